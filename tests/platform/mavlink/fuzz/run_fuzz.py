#!/usr/bin/env python3
"""Runs the parser fuzz target for a bounded time, seeded with the reference frames and
the malformed-frame corpus (each seed behind option bytes 0 and 3).

usage: run_fuzz.py fuzzer seconds work_dir frames.txt malformed_frames.txt [max_len]
"""

import os
import shutil
import subprocess
import sys


def seeds(frames_path, malformed_path):
    with open(frames_path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                yield bytes.fromhex(line)
    with open(malformed_path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if parts and not parts[0].startswith("#"):
                yield bytes.fromhex(parts[-1])


def main():
    fuzzer, seconds, work, frames, malformed = sys.argv[1:6]
    max_len = sys.argv[6] if len(sys.argv) > 6 else "1024"
    corpus = os.path.join(work, "corpus")
    shutil.rmtree(corpus, ignore_errors=True)
    os.makedirs(corpus)
    for i, seed in enumerate(seeds(frames, malformed)):
        for option in (0, 3):
            with open(os.path.join(corpus, f"seed{i:03d}_{option}"), "wb") as out:
                out.write(bytes([option]) + seed)
    return subprocess.call([fuzzer, f"-max_total_time={seconds}", f"-max_len={max_len}",
                            "-print_final_stats=1", f"-artifact_prefix={work}/", corpus])


if __name__ == "__main__":
    sys.exit(main())
