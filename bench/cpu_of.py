#!/usr/bin/python3
"""Runs a command and writes the CPU seconds (user + system) it used to a file.

    cpu_of.py OUTFILE CMD [ARGS...]

The command's output passes through unchanged; its exit status is returned.
"""
import resource
import subprocess
import sys

if len(sys.argv) < 3:
    sys.exit("usage: cpu_of.py OUTFILE CMD [ARGS...]")
before = resource.getrusage(resource.RUSAGE_CHILDREN)
rc = subprocess.call(sys.argv[2:])
after = resource.getrusage(resource.RUSAGE_CHILDREN)
used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
with open(sys.argv[1], "w") as out:
    out.write("%.3f\n" % used)
sys.exit(rc)
