#!/usr/bin/env python3
"""Writes the seed corpora of the PKTAP header and pcap byte-stream harnesses. Run once."""
import os
import struct
import subprocess

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, "..", ".."))


def write(target, name, data):
    folder = os.path.join(root, "fuzz", "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def pktap(length, dlt=1, ifname=b"en0", flags=1, pid=7, name=b"ssh", epid=0, ename=b""):
    h = bytearray(max(length, 108))
    struct.pack_into("<I", h, 0, length)
    struct.pack_into("<I", h, 8, dlt)
    h[12:12 + len(ifname)] = ifname
    struct.pack_into("<I", h, 36, flags)
    struct.pack_into("<i", h, 52, pid)
    h[56:56 + len(name)] = name
    struct.pack_into("<i", h, 84, epid)
    h[88:88 + len(ename)] = ename
    return bytes(h[:length])


eth_udp = bytes(12) + b"\x08\x00" + bytes.fromhex("4500001c0001400040110000" "7f0000017f000001") + bytes(8)
write("capturefiles_pktap_header", "full", pktap(108) + eth_udp)
write("capturefiles_pktap_header", "effective", pktap(108, flags=2, pid=3, name=b"a", epid=77, ename=b"Safari\xff") + eth_udp)
write("capturefiles_pktap_header", "minimal", pktap(12))
write("capturefiles_pktap_header", "cut_name", pktap(60, name=b"abcdefgh"))
write("capturefiles_pktap_header", "too_long", struct.pack("<I", 5000) + bytes(20))
write("capturefiles_pktap_header", "short", b"\x0c\x00\x00")


def stream(le=True, ns=False, link=1, records=()):
    e = "<" if le else ">"
    magic = 0xA1B23C4D if ns else 0xA1B2C3D4
    out = struct.pack(e + "IHHiIII", magic, 2, 4, 0, 0, 65535, link)
    for sec, frac, data, orig in records:
        out += struct.pack(e + "IIII", sec, frac, len(data), orig) + data
    return out


def seeded(steps, data):
    return bytes([len(steps)]) + bytes(steps) + data


write("capturefiles_pcap_stream_parser", "le_us", seeded([0, 3], stream(records=[(1, 2, eth_udp, 60), (3, 999999, b"", 0)])))
write("capturefiles_pcap_stream_parser", "be_ns", seeded([1], stream(le=False, ns=True, link=0x10000001,
                                                         records=[(5, 1999999999, b"abc", 2)])))
write("capturefiles_pcap_stream_parser", "oversized", seeded([], stream(records=[(1, 1, b"", 0)])[:32] + struct.pack("<I", 1048577) + bytes(4)))
write("capturefiles_pcap_stream_parser", "bad_magic", seeded([], b"not a pcap stream at all"))
write("capturefiles_pcap_stream_parser", "truncated", seeded([2, 0, 5], stream(records=[(1, 1, eth_udp, 42)])[:-3]))
fixture = os.path.join(root, "tests", "fixtures", "packetsources", "loopback-udp-tcp.pcapng")
first = subprocess.run(["editcap", "-F", "pcap", "-r", fixture, "-", "1-4", "12-21"],
                       check=True, capture_output=True).stdout
write("capturefiles_pcap_stream_parser", "loopback", seeded([7, 40, 200], first))


# Capture filters as users type them, without names (a name would ask the resolver), a few
# broken ones and one past each bound: the quick path's 32 and/or, the budget, the 65,536 bytes.
filters = [
    b"tcp port 443",
    b"udp and (port 53 or port 5353)",
    b"src net 10.0.0.0/8 and not dst port 22",
    b"ether proto 0x0800 && ip[8] < 64 || ip6",
    b"tcp[tcpflags] & (tcp-syn|tcp-fin) != 0",
    b"vlan 100 and portrange 1000-2000",
    b"host 10.0.0.1 and",
    b"port 80\x00 or port 22",
    b"((((",
    b"",
    b" or ".join(b"tcp port %d" % n for n in range(40)),
    b" or ".join(b"port %d" % n for n in range(400)),
    b"tcp" + b" " * 65536,
]
for index, text in enumerate(filters, 1):
    write("capturefiles_capture_filter", "seed-%03d" % index, text)
