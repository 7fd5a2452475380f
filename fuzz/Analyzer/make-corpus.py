#!/usr/bin/env python3
"""Builds fuzz/corpus/analyzer_packet from the analyzer's fixture captures: one file per packet,
a link-type selector byte followed by the packet (at most 200 bytes, to keep the corpus small).
Frames with the same first 60 bytes are kept once, and at most 40 frames per capture. Inputs
named afl-* were found by afl-fuzz and are kept."""
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "analyzer")
OUT = os.path.join(ROOT, "fuzz", "corpus", "analyzer_packet")
SELECTOR = {0: 0, 1: 1, 12: 2, 101: 3, 113: 4, 228: 5, 229: 6, 276: 7, 147: 8}

os.makedirs(OUT, exist_ok=True)
for name in os.listdir(OUT):
    if not name.startswith("afl-"):
        os.remove(os.path.join(OUT, name))
seen = set()
for name in sorted(os.listdir(FIXTURES)):
    if not name.endswith(".pcap"):
        continue
    data = open(os.path.join(FIXTURES, name), "rb").read()
    magic, = struct.unpack("<I", data[:4])
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype, = struct.unpack(endian + "I", data[20:24])
    pos, index, kept = 24, 0, 0
    while pos + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(endian + "IIII", data[pos:pos + 16])
        frame = data[pos + 16:pos + 16 + caplen]
        pos += 16 + caplen
        index += 1
        key = (linktype, frame[:60])
        if key in seen or kept >= 40:
            continue
        kept += 1
        seen.add(key)
        with open(os.path.join(OUT, "%s-%03d" % (name[:-5], index)), "wb") as out:
            out.write(bytes([SELECTOR[linktype]]) + frame[:200])
print(len(seen), "inputs")
