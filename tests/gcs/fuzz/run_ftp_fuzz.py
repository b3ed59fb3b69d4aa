#!/usr/bin/env python3
"""Runs the file-transfer fuzz target for a bounded time, seeded with the request
sequences of the corpus file (one hex line each, "#" lines are comments).

usage: run_ftp_fuzz.py fuzzer seconds work_dir requests.txt
"""

import os
import shutil
import subprocess
import sys


def main():
    fuzzer, seconds, work, requests = sys.argv[1:5]
    corpus = os.path.join(work, "ftp_corpus")
    shutil.rmtree(corpus, ignore_errors=True)
    os.makedirs(corpus)
    with open(requests, encoding="utf-8") as f:
        seeds = [bytes.fromhex(line.strip()) for line in f if line.strip() and not line.startswith("#")]
    for i, seed in enumerate(seeds):
        with open(os.path.join(corpus, f"seed{i:03d}"), "wb") as out:
            out.write(seed)
    return subprocess.call([fuzzer, f"-max_total_time={seconds}", "-max_len=4096", "-print_final_stats=1",
                            f"-artifact_prefix={work}/", corpus])


if __name__ == "__main__":
    sys.exit(main())
