#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a corpus of byte strings with Python's strict UTF-8 verdict.

One line per string: its bytes in hex, a blank, and 1 when
bytes.decode('utf-8') (strict) accepts them, else 0. The strings hold no
NUL, since the library's check stops at the first one. The corpus covers
every string of one and two bytes, every second byte of three- and
four-byte sequences with their boundary continuation bytes, and random
mixtures of valid characters and stray bytes (a fixed seed, so every run
writes the same corpus).
"""
import random
import sys

BYTES = range(0x01, 0x100)
EDGES = (0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0)


def verdict(b):
    try:
        b.decode("utf-8")
        return 1
    except UnicodeDecodeError:
        return 0


def corpus():
    for a in BYTES:
        yield bytes([a])
        for b in BYTES:
            yield bytes([a, b])
    for a in list(range(0xE0, 0xF8)) + [0xC0, 0xC2, 0xDF, 0xF8, 0xFF]:
        for b in BYTES:
            for c in EDGES:
                yield bytes([a, b, c])
                if a >= 0xF0:
                    for d in (0x7F, 0x80, 0xBF, 0xC0):
                        yield bytes([a, b, c, d])
    rng = random.Random(20260101)
    chars = [0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF]
    for _ in range(20000):
        out = bytearray()
        for _ in range(rng.randint(1, 8)):
            if rng.random() < 0.7:
                out += chr(rng.choice(chars) if rng.random() < 0.5 else rng.randint(1, 0x10FFFF)).encode(
                    "utf-8", "surrogatepass")
            else:
                out.append(rng.randint(1, 0xFF))
        yield bytes(out)


def main():
    w = sys.stdout.write
    for b in corpus():
        w("%s %d\n" % (b.hex(), verdict(b)))


if __name__ == "__main__":
    main()
