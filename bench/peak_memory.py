#!/usr/bin/env python3
"""Runs a command and prints the peak, over its run, of the memory that it
and every process it started hold together: the sum of their proportional
set sizes (a page shared by several counts in part for each), in KiB, as
Linux's /proc/PID/smaps_rollup gives it, sampled every few milliseconds.
Usage: bench/peak_memory.py COMMAND [ARG...]   (prints the peak on stderr
after the command's own output; the exit status is the command's)"""
import os
import subprocess
import sys
import time


def children_of(pid):
    found = []
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            found = [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_pss(root):
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += pss_kib(pid)
        todo.extend(children_of(pid))
    return total


def main():
    process = subprocess.Popen(sys.argv[1:])
    peak = 0
    while process.poll() is None:
        # The command's own process is a shell or a driver: what it starts
        # holds the memory.
        peak = max(peak, tree_pss(process.pid))
        time.sleep(0.003)
    print(f"peak-pss-kib {peak}", file=sys.stderr)
    sys.exit(process.returncode)


main()
