#!/usr/bin/env python3
"""Instructions per main-loop pass of the emulator board's image, counted by the emulator.

Usage: loop_bench.py IMAGE.elf BOOT_IMAGE.bin [PASSES]
The image runs under qemu-system-arm with -icount (boot_check.ICOUNT): every
instruction takes a fixed time of the machine's, whatever the host's speed or load.
Through the emulator's debug port the script lets the loop run for 2 s of the
machine's time, then counts PASSES passes (default 1000) with a breakpoint at the
start of each (the scheduler's tick), and reads the kernel's time base (TIM4, whose
count the machine keeps in microseconds) and the idle thread's time on the processor
(g_idle_us) before and after. The
processor's busy time over the passes, divided by an instruction's time and by the
passes, is the instructions of one pass: the main loop's own, and those of every other
thread and handler in its 2.5 ms (on this machine that includes the kernel's 10 kHz
tick, which the board does not have). It prints them against the budget of the
board's processor (420,000 cycles per pass of the 400 Hz loop at 168 MHz), with the
loop's rate on the machine's time. Exits 0 with the figures, 1 when the loop is not
reached or runs below 95 % of its 400 Hz, 77 without qemu-system-arm or the toolchain's
nm.
"""
import os
import shutil
import socket
import subprocess
import sys
import time

from boot_check import ICOUNT, command

NS_PER_INSTRUCTION = 2 ** int(ICOUNT.split(",")[0].split("=")[1])
BUDGET_CYCLES = 420_000  # one pass of the 400 Hz loop at 168 MHz
WARMUP_S = 2.0
LOOP_HZ = 400
MIN_RATE_HZ = 0.95 * LOOP_HZ
START = "NV_Scheduler::tick()"
IDLE = "kernel::target::g_idle_us"
NAMES = (START, IDLE)
TIME_BASE_COUNT = 0x40000824  # TIM4's counter
COUNT_MASK = 0xFFFFFFFF


def symbols(elf):
    """Addresses of NAMES, from the image's symbol table."""
    nm = os.environ.get("ARM_NM", "arm-none-eabi-nm")
    out = subprocess.run([nm, "-C", elf], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[2] in NAMES:
            found[parts[2]] = int(parts[0], 16) & ~1
    missing = [name for name in NAMES if name not in found]
    if missing:
        raise RuntimeError(f"not in the image: {', '.join(missing)}")
    return found


class DebugPort:
    """The emulator's debug port: a client of the remote protocol's packets."""

    def __init__(self, port, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        # Small packets both ways: without this each waits for the other side's delayed
        # acknowledgement.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.breakpoints = set()

    def _read(self):
        chunk = self.sock.recv(4096)
        if not chunk:
            raise RuntimeError("the emulator closed its debug port")
        self.buffer += chunk

    def request(self, payload):
        data = payload.encode()
        self.sock.sendall(b"$" + data + b"#" + f"{sum(data) % 256:02x}".encode())
        return self.reply()

    def reply(self):
        while True:
            start = self.buffer.find(b"$")
            end = self.buffer.find(b"#", start)
            if start >= 0 and end >= 0 and len(self.buffer) >= end + 3:
                packet = self.buffer[start + 1:end].decode()
                self.buffer = self.buffer[end + 3:]
                self.sock.sendall(b"+")
                return packet
            self._read()

    def read32(self, address):
        return int.from_bytes(bytes.fromhex(self.request(f"m{address:x},4")), "little")

    def read64(self, address):
        return int.from_bytes(bytes.fromhex(self.request(f"m{address:x},8")), "little")

    def breakpoint(self, address, insert=True):
        if self.request(f"{'Z' if insert else 'z'}0,{address:x},2") != "OK":
            raise RuntimeError(f"cannot set a breakpoint at 0x{address:08x}")
        if insert:
            self.breakpoints.add(address)

    def pc(self):
        registers = self.request("g")  # r0-r15, 8 hex digits each
        return int.from_bytes(bytes.fromhex(registers[15 * 8:16 * 8]), "little") & ~1

    def resume(self):
        """Runs to the next breakpoint; the program counter there. The emulator stops at a
        breakpoint before its instruction: that one instruction is stepped with the
        breakpoint out of the way first."""
        at = self.pc()
        if at in self.breakpoints:
            self.request(f"z0,{at:x},2")
            self.request("s")
            self.request(f"Z0,{at:x},2")
        reply = self.request("c")
        if not reply.startswith(("T", "S")):
            raise RuntimeError(f"the machine stopped with {reply}")
        return self.pc()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(port, addresses, passes):
    """(microseconds the passes took, microseconds of them the processor was idle)."""
    debug = DebugPort(port, timeout=120)

    def now_us():
        return debug.read32(TIME_BASE_COUNT)

    debug.breakpoint(addresses[START])
    debug.resume()  # the loop is reached
    warm_up_from = now_us()
    while (now_us() - warm_up_from) & COUNT_MASK < WARMUP_S * 1e6:
        debug.resume()
    began, idle_before = now_us(), debug.read64(addresses[IDLE])
    for _ in range(passes):
        debug.resume()
    return (now_us() - began) & COUNT_MASK, debug.read64(addresses[IDLE]) - idle_before


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    if shutil.which("qemu-system-arm") is None or shutil.which(os.environ.get("ARM_NM", "arm-none-eabi-nm")) is None:
        print("loop benchmark skipped: qemu-system-arm or arm-none-eabi-nm not found")
        return 77
    passes = int(argv[3]) if len(argv) == 4 else 1000
    addresses = symbols(argv[1])
    port = free_port()
    cmd = command(argv[1], argv[2], serial="null") + ["-gdb", f"tcp:127.0.0.1:{port}", "-S"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    began = time.monotonic()
    try:
        for _ in range(50):
            try:
                took_us, idle_us = measure(port, addresses, passes)
                break
            except ConnectionRefusedError:
                time.sleep(0.1)
        else:
            print("loop benchmark: FAILED, the emulator's debug port did not open")
            return 1
    except (RuntimeError, OSError) as error:
        print(f"loop benchmark: FAILED: {error}")
        return 1
    finally:
        proc.kill()
        proc.wait()
    per_pass = (took_us - idle_us) * 1000 / NS_PER_INSTRUCTION / passes
    rate = passes * 1e6 / took_us
    print(f"main loop under -icount: {per_pass:,.0f} instructions per pass over {passes} passes, "
          f"{100 * per_pass / BUDGET_CYCLES:.1f} % of the {BUDGET_CYCLES:,}-cycle budget; "
          f"processor load {100 * (took_us - idle_us) / took_us:.1f} %, loop rate {rate:.1f} Hz "
          f"({time.monotonic() - began:.1f} s)")
    if rate < MIN_RATE_HZ:
        print(f"loop benchmark: FAILED, the loop runs below {MIN_RATE_HZ:.0f} Hz")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
