#!/usr/bin/env python3
"""Each task's peak stack use on the emulated board: boots the firmware, works
every task the way the tests do (a full sweep, UDP echo of every test size and
TCP echo of 1 MiB, data source blocks and the data sink, on both families), then
reads the stack peaks the board's painted stacks show, and prints them next to
the stacks the image gives its tasks (board/app/app.h, the sizes the README
recommends). Runs in a private network namespace (bench/footprint does that).

Usage: boardstacks.py --client-bin DIR
"""
import argparse
import os
import subprocess
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
from kittest.net import (connect, echo, exchange, finish, open_session,  # noqa: E402
                         read_exact, request, source_pattern)
from kittest.targets import STACKS, launch  # noqa: E402



def given_sizes():
    """The image's stacks, by task, from the table that sets them."""
    return dict(STACKS)


def work(target, client_bin):
    sweep = subprocess.run(["timeout", "-s", "INT", "20", os.path.join(client_bin, "sizesweep"),
                            target.addr(4)], capture_output=True)
    assert b"Test loop passed" in sweep.stdout, sweep.stdout[-300:]
    for version in (4, 6):
        addr = target.addr(version)
        for size in (0, 1, 1468, 1472):
            payload = os.urandom(size)
            reply = exchange(addr, 7, payload)
            assert reply and reply[0] == payload, "UDP %d on %s" % (size, addr)
        with open_session(addr) as s:
            payload = os.urandom(1 << 20)
            assert echo(s, payload, 60) == payload, "TCP echo on %s" % addr
    for version in (4, 6):
        with open_session(target.addr(version), 1000, request(1), b"\0") as s:
            for count in (46720, 46720, 100000):
                s.sendall(request(count))
                assert read_exact(s, count, 30) == source_pattern(count)
        s = connect(target.addr(version), 1001, 10)
        for _ in range(256):
            s.sendall(bytes(8192))
        # The sink serves one client at a time: the next waits for its close.
        assert finish(s), "the sink did not close after the end of the stream"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client-bin", required=True)
    args = ap.parse_args()
    target = launch("board", args.client_bin, root=ROOT).start()
    try:
        work(target, args.client_bin)
        counters = target.counters()
    finally:
        target.stop()
    given = given_sizes()
    print("%-14s %10s %10s" % ("task", "peak B", "stack B"))
    for name, peak in counters.items():
        if name.startswith("stack "):
            task = name[len("stack "):]
            print("%-14s %10d %10s" % (task, peak, given.get(task, "-")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
