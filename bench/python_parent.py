#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Runs a command ROUNDS times as Python programs start one, with
# subprocess.run and its default close_fds=True, so that the command starts
# with descriptors 0 to 2 alone and a descriptor table of the kernel's
# smallest size; prints the median wall time in milliseconds, from just
# before the start to the end. A status of 1 (a partial report) is a run.
#   bench/python_parent.py ROUNDS COMMAND [ARG...]
import statistics
import subprocess
import sys
import time

rounds = int(sys.argv[1])
command = sys.argv[2:]
walls = []
for _ in range(rounds):
    start = time.monotonic()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    walls.append((time.monotonic() - start) * 1e3)
    if done.returncode not in (0, 1):
        sys.exit("%s failed (status %d)" % (command[0], done.returncode))
print("%.3f" % statistics.median(walls))
