#!/usr/bin/env python3
"""Cuts the seed corpora of the application-layer harnesses from the applayers fixtures and
adds a few crafted edge cases. Run once; the outputs are committed."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, "..", ".."))
fixtures = os.path.join(root, "tests", "fixtures", "applayers")
corpus = os.path.join(root, "fuzz", "corpus")


def packets(name):
    data = open(os.path.join(fixtures, name), "rb").read()
    offset = 24
    while offset + 16 <= len(data):
        _, _, caplen, _ = struct.unpack_from("<IIII", data, offset)
        yield data[offset + 16:offset + 16 + caplen]
        offset += 16 + caplen


def transport(frame):
    """(protocol, sport, dport, seq, flags, payload) of an Ethernet frame, or None."""
    ethertype = struct.unpack_from(">H", frame, 12)[0]
    if ethertype == 0x0800:
        ihl = (frame[14] & 0x0F) * 4
        proto = frame[23]
        total = struct.unpack_from(">H", frame, 16)[0]
        start, end = 14 + ihl, 14 + total
    elif ethertype == 0x86DD:
        proto = frame[20]
        start = 54
        end = 54 + struct.unpack_from(">H", frame, 18)[0]
    else:
        return None
    if proto == 17:
        sport, dport = struct.unpack_from(">HH", frame, start)
        return ("udp", sport, dport, 0, 0, frame[start + 8:end])
    if proto == 6:
        sport, dport, seq = struct.unpack_from(">HHI", frame, start)
        header = (frame[start + 12] >> 4) * 4
        return ("tcp", sport, dport, seq, frame[start + 13], frame[start + header:end])
    return None


def write(target, name, data):
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def name(dotted):
    out = b""
    for label in dotted.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


header = struct.pack(">HHHHHH", 0x1234, 0x8180, 1, 1, 0, 0)
crafted = {
    "pointer-loop": struct.pack(">HHHHHH", 1, 0x8180, 1, 0, 0, 0) + b"\xc0\x0c\x00\x01\x00\x01",
    "pointer-chain-9": header + b"\xc0\x12\x00\x01\x00\x01" + b"".join(
        struct.pack(">H", 0xC000 | (0x14 + 2 * i)) for i in range(8)) + name("deep.test"),
    "cname-chain": struct.pack(">HHHHHH", 2, 0x8180, 1, 3, 0, 0) + name("a.test") + b"\0\1\0\1"
    + name("a.test") + struct.pack(">HHIH", 5, 1, 300, 8) + name("b.test")
    + name("b.test") + struct.pack(">HHIH", 5, 1, 60, 8) + name("c.test")
    + name("c.test") + struct.pack(">HHIH", 1, 1, 120, 4) + b"\x0a\0\0\1",
    "name-253": header + name(".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 61])) + b"\0\1\0\1",
}

dns_messages = []
for frame in packets("dns.pcap"):
    t = transport(frame)
    if t and t[0] == "udp" and 53 in (t[1], t[2]):
        dns_messages.append(t[5])
for i, message in enumerate(dns_messages[:8]):
    write("dns_message", "real-%02d" % i, message)
    write("dns_layer", "real-%02d" % i, b"\0" + message)
for key, message in crafted.items():
    write("dns_message", key, message)
    write("dns_layer", key, b"\0" + message)

hellos = 0
for frame in packets("tls.pcap"):
    t = transport(frame)
    if t and t[0] == "tcp" and len(t[5]) >= 6 and t[5][0] == 22 and hellos < 6:
        write("tls_record", "real-%02d" % hellos, b"\0" + bytes(t[5]))
        hellos += 1
write("tls_record", "appdata", b"\0\x17\x03\x03\x00\x04abcd")

# DNS-over-TCP segment sequences: the server side of each TCP answer, in order.
streams = {}
for frame in packets("dns.pcap"):
    t = transport(frame)
    if t and t[0] == "tcp" and t[1] == 53:
        streams.setdefault(t[2], []).append(t)
for index, (port, segments) in enumerate(sorted(streams.items())):
    out = b""
    last = None
    for _, _, _, seq, flags, payload in segments:
        payload = bytes(payload[:4000])
        step = 0 if last is None else (seq - last) & 0xFFFF
        last = seq
        control = (1 if flags & 0x06 else 0) | (2 if flags & 0x01 else 0)
        out += struct.pack(">BHH", control, step, len(payload)) + payload
    write("dns_tcp_segments", "real-%02d" % index, out)
message = crafted["cname-chain"]
framed = struct.pack(">H", len(message)) + message
write("dns_tcp_segments", "split-and-gap",
      struct.pack(">BHH", 0, 0, 20) + framed[:20] + struct.pack(">BHH", 0, 20, len(framed) - 20)
      + framed[20:] + struct.pack(">BHH", 0, 500, 10) + framed[:10])
