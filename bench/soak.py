#!/usr/bin/env python3
"""A soak of a target, everything side by side for --minutes (default 10):
sizesweep sweeping, one TCP echo session echoing random data, 10 clients that
connect to the echo port again and again (the session holds it, so each is
accepted and closed), a data source client asking for blocks and a data sink
client streaming into the sink. After minute one and at the end every client
holds still (the churn and the data clients leave), the target settles, and
its counters are read (the board adds each task's stack peak); what the
target holds and the kit's four tasks' stack peaks must read the same both
times, and no client may see a wrong byte in between. Under this load a stack
may drop frames: a sweep that stops at a lost datagram is started again and
counted. Prints one line a minute. Runs in a private network namespace
(bench/soak does that).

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
from kittest.net import connect, ending, open_session, pattern_ok, read_exact, request  # noqa: E402
from kittest.targets import held, launch  # noqa: E402

CHURN_CLIENTS = 10


class Client(threading.Thread):
    """A client that repeats one exchange (step) until stopped, and holds
    still, its connection closed, while `paused` is set. A failed exchange
    counts as refused (a stack under load may drop or reset a client) and is
    tried again, unless the client must last: then it is an error."""

    must_last = False

    def __init__(self, name):
        super().__init__(daemon=True, name=name)
        self.paused = threading.Event()
        self.still = threading.Event()
        self.stop = threading.Event()
        self.count = 0
        self.refused = 0
        self.error = None
        self.sock = None

    def drop(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def run(self):
        while not self.stop.is_set() and self.error is None:
            if self.paused.is_set():
                self.drop()
                self.still.set()
                time.sleep(0.05)
                continue
            self.still.clear()
            try:
                self.step()
                self.count += 1
            except (OSError, AssertionError) as e:
                self.drop()
                self.refused += 1
                if self.must_last or self.refused > 1000 + self.count:
                    self.error = "%s: nothing served, last %r" % (self.name, e)
                time.sleep(0.1)
        self.drop()
        self.still.set()


class EchoSession(Client):
    """One session that writes random pieces and checks every byte back; it
    stays open through the readings, as part of what the target holds."""

    must_last = True

    def __init__(self, addr):
        super().__init__("echo")
        self.addr = addr
        self.bytes = 0

    def step(self):
        if self.sock is None:
            self.sock = open_session(self.addr)
        # Pieces of up to 4 KiB: with the rest beside them they mostly fit the
        # board's Ethernet receive buffer (about 10 KiB), which drops frames
        # when full.
        piece = os.urandom(1 + int.from_bytes(os.urandom(2), "little") % 4096)
        self.sock.sendall(piece)
        back = read_exact(self.sock, len(piece), 20)
        if back != piece:
            raise OSError("echo %s after %d bytes"
                          % ("ended" if piece.startswith(back) else "differs", self.bytes))
        self.bytes += len(piece)


class Reconnecting(Client):
    """Connects to the echo port and waits to be closed, again and again."""

    def __init__(self, addr, k):
        super().__init__("churn%d" % k)
        self.addr = addr

    def step(self):
        with connect(self.addr, 7, 10) as s:
            data, how = ending(s, 20)
        if data:
            self.error = "churn: a client that sent nothing got %d bytes" % len(data)
        time.sleep(0.05)


class DataClient(Client):
    """A client of a data task (`label` at `port`) that keeps one session,
    connecting again when it has none, and does one exchange on it a step."""

    def __init__(self, addr):
        super().__init__(self.label)
        self.addr = addr

    def step(self):
        if self.sock is None:
            self.sock = connect(self.addr, self.port, 10)
        self.exchange()


class SourceClient(DataClient):
    """Asks the data source for 4 KiB blocks and checks each."""

    label, port = "source", 1000

    def exchange(self):
        self.sock.sendall(request(4096))
        block = read_exact(self.sock, 4096, 20)
        if len(block) != 4096:
            raise OSError("data source session ended")
        if not pattern_ok(block):
            self.error = "data source: a block differs from the pattern"


class SinkClient(DataClient):
    """Streams into the data sink, a segment at a time, paced."""

    label, port = "sink", 1001

    def exchange(self):
        self.sock.sendall(bytes(1460))
        time.sleep(0.005)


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
    addr = target.addr(4)
    sweep = {"proc": None, "sweeps": 0, "restarts": 0, "said": []}

    def start_sweep():
        sweep["proc"] = subprocess.Popen([os.path.join(args.client_bin, "sizesweep"), addr],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        proc = sweep["proc"]

        def count():
            for line in proc.stdout:
                sweep["sweeps"] += line.startswith(b"Test loop")
                sweep["said"] = (sweep["said"] + [line.decode(errors="replace").strip()])[-3:]
        threading.Thread(target=count, daemon=True).start()

    def sweep_on():
        """A sweep that stopped at a lost datagram starts again; any other end
        of sizesweep is a failure."""
        proc = sweep["proc"]
        if proc.poll() is None:
            return None
        if proc.returncode == 1 and any("failed on size" in l for l in sweep["said"]):
            sweep["restarts"] += 1
            start_sweep()
            return None
        return "sizesweep ended: status %s, %s" % (proc.returncode, " / ".join(sweep["said"]))

    start_sweep()
    echo = EchoSession(addr)
    echo.sock = open_session(addr)   # the session is the echo task's before the churn starts
    others = [Reconnecting(addr, k) for k in range(CHURN_CLIENTS)]
    others += [SourceClient(addr), SinkClient(addr)]
    for c in [echo] + others:
        c.start()
    failures = []

    def reading():
        """The counters with every client holding still."""
        os.kill(sweep["proc"].pid, signal.SIGSTOP)
        for c in others:
            c.paused.set()
        for c in others:
            c.still.wait(30)
        time.sleep(2.0)
        counters = target.settled(first or {}, 10) if first else target.counters()
        for c in others:
            c.paused.clear()
        os.kill(sweep["proc"].pid, signal.SIGCONT)
        return counters

    def errors():
        return [c.error for c in [echo] + others if c.error]

    began = time.monotonic()
    first = None
    minute = 0
    try:
        while time.monotonic() - began < args.minutes * 60:
            deadline = began + min((minute + 1) * 60, args.minutes * 60)
            while time.monotonic() < deadline and not failures:
                time.sleep(0.5)
                ended = sweep_on()
                if ended:
                    failures.append(ended)
            minute += 1
            failures += errors()
            if failures:
                break
            if first is None:
                first = reading()
                print("minute 1: %s" % first, flush=True)
            print("minute %d: %d sweeps (%d restarted after a lost datagram), %d bytes echoed, "
                  "%d churn connections, %d source blocks, %d sink segments, %d refused"
                  % (minute, sweep["sweeps"], sweep["restarts"], echo.bytes,
                     sum(c.count for c in others[:CHURN_CLIENTS]), others[-2].count,
                     others[-1].count, sum(c.refused for c in [echo] + others)), flush=True)
        last = reading() if not failures else None
    finally:
        for c in [echo] + others:
            c.stop.set()
        for c in [echo] + others:
            c.join(30)
        proc = sweep["proc"]
        try:
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
        finally:
            status, _ = target.stop()
    print("end: %s" % last)
    if last is not None and first is not None:
        moved = {k: (first[k], last.get(k)) for k in first if first[k] != last.get(k)}
        # What the target holds and the kit's own tasks' stack peaks must hold
        # still; counts of events (pool errors, frames dropped, connections
        # refused) and the stack peaks of the platform's threads (lwIP's tcpip
        # thread, the driver's) are high-water marks that load raises, and are
        # shown.
        kept = held(first)
        for k, (a, b) in moved.items():
            if k not in kept:
                print("%s: %d at minute 1, %d at the end" % (k, a, b))
        ours = {k: v for k, v in moved.items() if k in kept}
        if ours:
            failures.append("counters moved from minute 1 to the end: %s" % ours)
    if status != 0:
        failures.append("target exit status %s" % status)
    print("%.0f minutes: %d sweeps of 1468 sizes (%d restarted after a lost datagram), %d bytes "
          "echoed, %d churn connections, %d source blocks, %d sink segments, %d clients refused, "
          "%d failures" % (args.minutes, sweep["sweeps"], sweep["restarts"], echo.bytes,
                           sum(c.count for c in others[:CHURN_CLIENTS]), others[-2].count,
                           others[-1].count, sum(c.refused for c in [echo] + others),
                           len(failures)))
    for f in failures:
        print("FAILURE: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
