#!/usr/bin/env python3
"""Builds the stand-in boot image that the firmware carries as "bootloader.bin".

The board's real bootloader is a separate program that this project does not provide.
The stand-in only starts the application: it loads the stack pointer and reset vector
from the application's vector table 64 KiB into flash, points the vector table register
there and jumps. So writing it to the first flash sector never leaves a board that
cannot start its firmware.

Usage: make_bootloader.py OUTPUT
"""
import struct
import sys

FLASH_BASE = 0x08000000
APP_BASE = FLASH_BASE + 0x10000
STACK_TOP = 0x20020000  # end of the 128 KiB main SRAM
VTOR = 0xE000ED08
VECTORS = 16
IDENT = b"Raviri stand-in boot image: starts the application at 0x08010000\0"


def thumb_code():
    """The reset handler, Cortex-M Thumb instructions, and its literal pool."""
    words = [
        0x4804,          # ldr r0, [pc, #16]   application base
        0x6801,          # ldr r1, [r0]        its stack pointer
        0xF381, 0x8808,  # msr msp, r1
        0x4A03,          # ldr r2, [pc, #12]   vector table offset register
        0x6010,          # str r0, [r2]
        0x6841,          # ldr r1, [r0, #4]    its reset handler
        0x4708,          # bx r1
        0xE7FE,          # b .                 fault handler
    ]
    code = b"".join(struct.pack("<H", w) for w in words)
    code += b"\0" * ((-len(code)) % 4)
    # Literal pool: the loads above address PC-relative words right after the code.
    pool = struct.pack("<II", APP_BASE, VTOR)
    return code + pool


def build():
    code_address = FLASH_BASE + VECTORS * 4
    code = thumb_code()
    reset = code_address | 1
    fault = (code_address + 16) | 1  # the "b ." loop
    vectors = [STACK_TOP, reset] + [fault] * (VECTORS - 2)
    image = b"".join(struct.pack("<I", v) for v in vectors) + code + IDENT
    image += b"\xff" * ((-len(image)) % 32)
    return image


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "wb") as f:
        f.write(build())


if __name__ == "__main__":
    main()
