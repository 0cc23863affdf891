#!/usr/bin/env python3
"""Smoke check of the benchmark harness: one short run of every workload must
produce the whole table with a figure in every cell. The figures themselves are
not judged; they mean nothing on a short run on a busy machine.

Usage: smoke.py BUILD_DIR   (exits 77, a skip, when a tool the harness needs is missing)
"""
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKLOADS = ["sweep, 1468 sizes", "46720-byte blocks", "8192-byte blocks", "TCP echo IPv4",
             "TCP echo IPv6"]
TRACED = ["sizesweep", "recv", "send", "hostedtarget"]


def main():
    build = sys.argv[1]
    missing = [t for t in ("iperf3", "strace", "taskset", "ss") if shutil.which(t) is None]
    if not os.path.exists("/usr/bin/time"):
        missing.append("/usr/bin/time")
    if missing:
        print("skipped: missing", " ".join(missing))
        return 77
    run = subprocess.run([os.path.join(ROOT, "bench", "run"), "--quick", "--build", build],
                         capture_output=True, text=True, timeout=120)
    out = run.stdout
    print(out)
    print(run.stderr, file=sys.stderr)
    faults = []
    if run.returncode != 0:
        faults.append(f"bench/run exited with {run.returncode}")
    rows = [l for l in out.splitlines() if l.startswith("| ") and not l.startswith("| workload")]
    for work in WORKLOADS:
        if not any(r.startswith("| " + work) and "| one CPU |" in r for r in rows):
            faults.append(f"no row for {work}")
    for r in rows:
        cells = [c.strip() for c in r.strip("|").split("|")]
        if "failed" in cells:
            faults.append("a workload failed: " + r)
    for prog in TRACED:
        if not re.search(r"^\| %s \| .* \| \d+\.\d\d \|$" % prog, out, re.M):
            faults.append(f"no system call count for {prog}")
        if not re.search(r"^\| %s \| [\d,]+ KiB \|$" % prog, out, re.M):
            faults.append(f"no peak memory for {prog}")
    for f in faults:
        print("FAULT:", f, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
