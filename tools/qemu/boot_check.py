#!/usr/bin/env python3
"""Boots the emulator board's image under qemu-system-arm and checks its console.

Usage: boot_check.py IMAGE.elf BOOT_IMAGE.bin [WALL_SECONDS]
The console (serial port 0, the machine's first USART) must show, in order: the
storage image opened and the first SD card start failed (the machine has none); and
the missing barometer and IMU each reported once (the machine has no sensor chips,
and the board starts without them), and then the card's retry twice. The retries come
every few seconds from the file system's thread, which sleeps between them while the
main thread starts the vehicle and runs its loop: the time base, its timer interrupt
and the switch between threads all work. Exits 0 when all are seen, 1 when the wall
time ends first or the emulator stops, 77 without qemu-system-arm.
"""
import os
import selectors
import shutil
import subprocess
import sys
import time

# The lines the boot prints (the board's storage, the vehicle's start-up banner, the
# card's first start), in order; the console lines of the sensors the machine
# lacks, each once, in any order (the ground station's copies of the texts come in the
# link's frames on the same port); then the line that a sleeping thread prints again
# and again.
EXPECTED = [
    "Initialised Storage type=",
    "Init Skelvar V",
    "SDCard failed to start",
]
ONCE = [
    "Config Error: Baro: unable to initialise driver",
    "Config Error: INS: unable to initialise driver",
]
PERIODIC = "No sdcard SPI device found"
# Every instruction takes 2^3 ns of the machine's time (125 million a second, about the
# board's processor), and the machine's time does not wait while the processor sleeps:
# the run does not depend on the host's speed or load.
ICOUNT = "shift=3,sleep=off"


def command(elf, boot_image, serial="stdio"):
    return ["qemu-system-arm", "-M", "netduinoplus2", "-display", "none", "-monitor", "none",
            "-serial", serial, "-kernel", elf, "-icount", ICOUNT,
            "-device", f"loader,file={boot_image},addr=0x08000000"]


def check(lines):
    """(passed, what is still missing) for the console lines seen so far."""
    at = 0
    periodic = 0
    once = {text: 0 for text in ONCE}
    for line in lines:
        for text in ONCE:
            once[text] += line.strip() == text
        if at < len(EXPECTED):
            if EXPECTED[at] in line:
                at += 1
        elif PERIODIC in line:
            periodic += 1
    if at < len(EXPECTED):
        return False, f'"{EXPECTED[at]}"'
    for text, count in once.items():
        if count != 1:
            return False, f'"{text}" once (seen {count})'
    if periodic < 2:
        return False, f'"{PERIODIC}" twice (seen {periodic})'
    return True, ""


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    if shutil.which("qemu-system-arm") is None:
        print("qemu boot test skipped: qemu-system-arm not found")
        return 77
    wall = float(argv[3]) if len(argv) == 4 else 30.0
    proc = subprocess.Popen(command(argv[1], argv[2]), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    start = time.monotonic()
    text = b""
    passed, missing = False, "the console's first line"
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    try:
        while not passed and time.monotonic() - start < wall:
            if not sel.select(timeout=0.5):
                continue
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            text += chunk
            lines = text.decode("ascii", "replace").splitlines()
            passed, missing = check(lines)
    finally:
        proc.kill()
        proc.wait()
    elapsed = time.monotonic() - start
    console = text.decode("ascii", "replace")
    if passed:
        print(f"qemu boot: passed in {elapsed:.1f} s")
        return 0
    print(f"qemu boot: FAILED after {elapsed:.1f} s, waiting for {missing}; console:\n{console}")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
