#!/usr/bin/env python3
"""Runs gdb with the host kernel helper on a stopped firmware and checks what it shows.

Usage: run_gdb_helper_test.py HELPER PROGRAM. Exits 77 (skipped) without a working gdb.
"""
import os
import re
import shutil
import subprocess
import sys

# What the listing, the backtraces and the end of the run must show.
EXPECTED = [
    ("the sleeper", r"\n\s+sleeper\s+sleeping\s+30\s+30\s+\d+/\d+"),
    ("the waiter", r"\n\s+waiter\s+waiting_semaphore\s+20\s+20\s"),
    ("the ready thread", r"\n\s+ready\s+ready\s+10\s+10\s"),
    ("the running thread, marked, with its stack use", r"\n\*\s+stopper\s+running\s+10\s+10\s+(5\d{4}|6\d{4})/\d+"),
    ("the interrupt stack", r"\n\s+\(interrupts\)\s+idle\s+\d+/\d+"),
    ("the sleeper's backtrace", r"thread \"sleeper\" \(sleeping\):\n(#\d+[^\n]*\n)*#\d+[^\n]*::sleeper \("),
    ("the waiter's backtrace", r"thread \"waiter\" \(waiting_semaphore\):\n(#\d+[^\n]*\n)*#\d+[^\n]*::waiter \("),
    ("the running thread's backtrace", r"thread \"stopper\" \(running\):\n#0 [^\n]*debugger_stops_here"),
    ("the run going on with its registers restored", r"exited normally"),
]


def main():
    helper, program = sys.argv[1], sys.argv[2]
    gdb = shutil.which("gdb")
    if gdb is None:
        print("gdb_helper skipped: gdb not found")
        return 77
    commands = ["source " + helper, "break debugger_stops_here", "run", "raviri-threads", "raviri-bt",
                "continue"]
    args = [gdb, "-batch", "-nx"] + [a for c in commands for a in ("-ex", c)] + [program]
    # The leak checker cannot run under a debugger; the sanitizer build's other checks can.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=100, env=env)
    out = result.stdout
    if "Breakpoint 1, " not in out and re.search(r"ptrace|Operation not permitted", out):
        print(out)
        print("gdb_helper skipped: the debugger may not trace here")
        return 77
    missing = [what for what, pattern in EXPECTED if not re.search(pattern, out)]
    if missing:
        print(out)
        print("missing: " + "; ".join(missing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
