#!/usr/bin/env python3
"""Seeds fuzz/corpus/display_filter/ (run from anywhere; the results are committed): filters
of the shapes users type, a few broken ones, and one just past each bound on what is costly to
compile."""
import os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.normpath(os.path.join(here, "..", "corpus", "display_filter"))

seeds = [
    b'tcp.port == 443',
    b'ip.addr == 10.0.0.1 or ip.addr == 10.0.0.2',
    b'ip.addr in {10.0.0.1 10.0.0.2 192.168.0.0/16}',
    b'ip.src == 10.0.0.0/8 && !(tcp.flags.syn == 1)',
    b'eth.addr == 00-11-22-33-44-55',
    b'frame.len * 2 + 1 > 100',
    b'tcp.payload[0:4] == 16:03:01:00',
    b'tcp.port[1:-] == 1',
    b'http.host contains "example" and http.request.method == "GET"',
    b'dns.qry.name matches r"^www\\."',
    b'tls.handshake.extensions_server_name ~ "a\\"b"',
    b'tcp.flags bitwise_and 0x02',
    b'ip.ttl in {1..10, 64, 128}',
    b'udp.port == 53 xor tcp.port == 53',
    b'${tcp.port}',
    b'{1 2 3',
    b'tcp.port == "unterminated',
    b'ip.addr == 1.2.3.4/33',
    b'tcp.port == 80\x00 or garbage',
    b'',
    b'   ',
    b'frame.len' + b'*1' * 513 + b' > 0',
    b'ip.addr in {' + b' '.join(str(i).encode() for i in range(8193)) + b'}',
    b'ip || ' * 10000 + b'ip',
    b'a' * 65537,
]

os.makedirs(out, exist_ok=True)
for index, seed in enumerate(seeds, 1):
    with open(os.path.join(out, "seed-%03d" % index), "wb") as f:
        f.write(seed)
print("wrote", len(seeds), "seeds to", out)
