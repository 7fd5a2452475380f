#!/usr/bin/env python3
"""Seeds fuzz/corpus/dissection_inspect/ from the dissection fixtures (run from anywhere; the
results are committed). Each seed is one selector byte (the harness's link-type table: 0
Ethernet, 2 raw IP, 4 IPv4) and one frame, whole or with its Ethernet header stripped, plus a
few cut or bit-flipped copies."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, "..", ".."))
fixtures = os.path.join(root, "tests", "fixtures", "dissection")
out = os.path.join(root, "fuzz", "corpus", "dissection_inspect")


def frames(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    offset = 24
    while offset + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(endian + "IIII", data[offset:offset + 16])
        yield data[offset + 16:offset + 16 + caplen]
        offset += 16 + caplen


os.makedirs(out, exist_ok=True)
count = 0


def write(payload):
    global count
    count += 1
    with open(os.path.join(out, "seed-%03d" % count), "wb") as f:
        f.write(payload)


for name in ("http.pcap", "tls.pcap", "dns-udp.pcap", "truncated.pcap"):
    for index, frame in enumerate(frames(os.path.join(fixtures, name))):
        write(b"\x00" + frame)
        if index % 3 == 0:
            write(b"\x02" + frame[14:])
            write(b"\x84" + frame[14:len(frame) // 2])
        if index % 4 == 1:
            flipped = bytearray(frame)
            flipped[len(flipped) * 2 // 3] ^= 0xFF
            write(b"\x00" + bytes(flipped))
print("wrote", count, "seeds to", out)
