#!/usr/bin/env python3
"""The defaults embedder on copies of a program with a defaults block: the text lands
after the marker with its length, comments left out; a text the block cannot hold, a
program without a block and one with two are refused and leave the program unchanged.

Usage: run_embed_test.py EMBEDDER PROGRAM
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

MARKER = b"PARMDEF\0" + bytes([0x55, 0x37, 0xF4, 0xA0, 0x38, 0x5D, 0x48, 0x5B])
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def embed(embedder, program, text):
    defaults = program + ".parm"
    with open(defaults, "w", encoding="ascii") as f:
        f.write(text)
    return subprocess.run([sys.executable, embedder, program, defaults], capture_output=True).returncode


def block(program):
    with open(program, "rb") as f:
        image = f.read()
    at = image.find(MARKER)
    capacity, length = struct.unpack_from("<HH", image, at + len(MARKER))
    data = at + len(MARKER) + 4
    return capacity, image[data:data + length], image[data + length:data + capacity]


def main():
    embedder, original = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as folder:
        program = os.path.join(folder, "program")
        shutil.copy(original, program)

        check(embed(embedder, program, "# a comment\n\nFRAME_CLASS 1\n  BRD_SAFETY_DEFLT 0\n") == 0, "small text")
        capacity, text, rest = block(program)
        check(capacity == 1024, "capacity %u" % capacity)
        check(text == b"FRAME_CLASS 1\nBRD_SAFETY_DEFLT 0\n", "text %r" % text)
        check(rest == bytes(len(rest)), "the rest of the block is zeros")

        line = "SOME_PARAM 1234567\n"
        fits = line * (1024 // len(line))
        check(embed(embedder, program, fits) == 0, "a text that fits")
        check(block(program)[1] == fits.encode(), "the text that fits")
        with open(program, "rb") as f:
            before = f.read()
        check(embed(embedder, program, fits + "X" * (1025 - len(fits) - 1) + "\n") == 1, "1,025 bytes refused")
        with open(program, "rb") as f:
            check(f.read() == before, "a refused text changes nothing")

        for image, what in ((b"no block here", "no block"), (MARKER + bytes(4) + MARKER + bytes(4), "two blocks")):
            other = os.path.join(folder, "other")
            with open(other, "wb") as f:
                f.write(image)
            check(embed(embedder, other, "FRAME_CLASS 1\n") == 1, what + " refused")
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
