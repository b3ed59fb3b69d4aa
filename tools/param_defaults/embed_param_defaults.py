#!/usr/bin/env python3
"""Writes a parameter defaults file into a linked program's embedded defaults block.

The block is found by its marker ("PARMDEF" and eight magic bytes); after the marker come
the block's capacity and the text's length (both 16-bit, little-endian) and the text
itself. Comment lines and blank lines are left out. A text longer than the block holds
fails, so that a build cannot ship defaults cut short.

Usage: embed_param_defaults.py PROGRAM DEFAULTS_FILE
"""
import struct
import sys

MARKER = b"PARMDEF\0" + bytes([0x55, 0x37, 0xF4, 0xA0, 0x38, 0x5D, 0x48, 0x5B])


def defaults_text(path):
    lines = []
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                lines.append(line)
    return ("\n".join(lines) + "\n").encode("ascii") if lines else b""


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    program, defaults = sys.argv[1], sys.argv[2]
    text = defaults_text(defaults)
    with open(program, "rb") as f:
        image = bytearray(f.read())
    at = image.find(MARKER)
    if at < 0 or image.find(MARKER, at + 1) >= 0:
        sys.stderr.write("%s: %s defaults block marker\n" % (program, "no" if at < 0 else "more than one"))
        return 1
    capacity, _ = struct.unpack_from("<HH", image, at + len(MARKER))
    if len(text) > capacity:
        sys.stderr.write("%s: %u bytes of defaults, the block holds %u\n" % (defaults, len(text), capacity))
        return 1
    data = at + len(MARKER) + 4
    struct.pack_into("<H", image, at + len(MARKER) + 2, len(text))
    image[data:data + capacity] = text + bytes(capacity - len(text))
    with open(program, "r+b") as f:
        f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
