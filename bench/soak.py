#!/usr/bin/env python3
"""A soak of a target: sizesweep sweeping and one TCP echo session echoing
random data, together, for --minutes (default 10). After minute one and at the
end both clients are paused, the target settles, and its counters are read
(the board adds each task's stack peak); the pools and the kit's four tasks
must read the same both times, and neither client may fail in between. Prints one line a minute. Runs in a
private network namespace (bench/soak does that).

Usage: soak.py --target board|lwip|hosted --bin DIR --client-bin DIR [--minutes N]
"""
import argparse
import os
import signal
import subprocess
import sys
import threading
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
from kittest.net import open_session, read_exact  # noqa: E402
from kittest.targets import launch  # noqa: E402


KIT_TASKS = ("reflector", "v6reflector", "datasource", "datasink")


class EchoSession(threading.Thread):
    """One session that writes random pieces and checks every byte back; it
    holds still while `paused` is set."""

    def __init__(self, addr):
        super().__init__(daemon=True)
        self.sock = open_session(addr)
        self.paused = threading.Event()
        self.still = threading.Event()
        self.stop = threading.Event()
        self.bytes = 0
        self.error = None

    def run(self):
        try:
            while not self.stop.is_set():
                if self.paused.is_set():
                    self.still.set()
                    time.sleep(0.05)
                    continue
                self.still.clear()
                # Pieces of up to 4 KiB: with a sweep's datagram beside them they
                # fit the board's Ethernet receive buffer (about 10 KiB), which
                # drops frames when full, and a sweep ends at one lost datagram.
                piece = os.urandom(1 + int.from_bytes(os.urandom(2), "little") % 4096)
                self.sock.sendall(piece)
                back = read_exact(self.sock, len(piece), 20)
                if back != piece:
                    self.error = "echo differs after %d bytes" % self.bytes
                    return
                self.bytes += len(piece)
        except OSError as e:
            self.error = repr(e)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", choices=("board", "lwip", "hosted"), default="board")
    ap.add_argument("--bin", required=True, help="the target's bin/ (lwiptarget, hostedtarget)")
    ap.add_argument("--client-bin", required=True, help="bin/ of the host clients")
    ap.add_argument("--minutes", type=float, default=10)
    args = ap.parse_args()
    # sizesweep ends on SIGINT; it must not inherit it ignored, as from a shell
    # that runs the soak in the background.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    target = launch(args.target, args.bin, root=ROOT).start()
    sweep = subprocess.Popen([os.path.join(args.client_bin, "sizesweep"), target.addr(4)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    sweeps = [0]
    said = []  # the last lines sizesweep printed, for the report of a failure

    def count():
        for line in sweep.stdout:
            sweeps[0] += line.startswith(b"Test loop")
            said[:] = (said + [line.decode(errors="replace").strip()])[-3:]
    threading.Thread(target=count, daemon=True).start()
    echo = EchoSession(target.addr(4))
    echo.start()
    failures = []

    def reading():
        """The counters with both clients holding still."""
        os.kill(sweep.pid, signal.SIGSTOP)
        echo.paused.set()
        echo.still.wait(30)
        time.sleep(1.0)
        counters = target.counters()
        echo.paused.clear()
        os.kill(sweep.pid, signal.SIGCONT)
        return counters

    began = time.monotonic()
    first = None
    minute = 0
    try:
        while time.monotonic() - began < args.minutes * 60:
            time.sleep(min(60, args.minutes * 60 - (time.monotonic() - began)))
            minute += 1
            if sweep.poll() is not None:
                failures.append("sizesweep ended after %d sweeps: status %s, %s"
                                % (sweeps[0], sweep.returncode, " / ".join(said)))
            if echo.error:
                failures.append("echo: " + echo.error)
            if failures:
                break
            if first is None:
                first = reading()
                print("minute 1: %s" % first, flush=True)
            print("minute %d: %d sweeps, %d bytes echoed" % (minute, sweeps[0], echo.bytes),
                  flush=True)
        last = reading() if not failures else None
    finally:
        echo.stop.set()
        try:
            if sweep.poll() is None:
                sweep.send_signal(signal.SIGINT)
            sweep.wait(10)
        except subprocess.TimeoutExpired:
            sweep.kill()
            sweep.wait(10)
        finally:
            status, _ = target.stop()
    print("end: %s" % last)
    if last is not None and first is not None:
        moved = {k: (first[k], last.get(k)) for k in first if first[k] != last.get(k)}
        # The pools and the kit's own tasks must hold still; a stack peak of
        # the platform's threads (lwIP's tcpip thread, the driver's) is a
        # high-water mark that a rare path may still raise, and is shown.
        theirs = {k: v for k, v in moved.items()
                  if k.startswith("stack ") and k[len("stack "):] not in KIT_TASKS}
        for k, (a, b) in theirs.items():
            print("%s: peak %d at minute 1, %d at the end" % (k, a, b))
        ours = {k: v for k, v in moved.items() if k not in theirs}
        if ours:
            failures.append("counters moved from minute 1 to the end: %s" % ours)
    if status != 0:
        failures.append("target exit status %s" % status)
    print("%.0f minutes: %d sweeps of 1468 sizes, %d bytes echoed, %d failures"
          % (args.minutes, sweeps[0], echo.bytes, len(failures)))
    for f in failures:
        print("FAILURE: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
