#!/usr/bin/env python3
"""The clients against the kit's targets on lwIP, side by side in one run:

- lwiptarget (the tasks on the lwIP port) against lwipref, servers written
  straight on lwIP's sockets over the same lwIP and the same TAP link: what the
  port and the tasks cost;
- the emulated board (the firmware under qemu) against lwiptarget: figures of
  the emulated board, which say nothing about a real chip, next to the same
  clients against lwiptarget on this PC;
- with --lwip-ref LWIPBIN, lwiptarget against an earlier revision's (which
  bench/stacks --lwip-ref builds): the change's own before and after;
- with --board-ref IMAGE, only the board: this tree's image against IMAGE (an
  earlier revision's, which bench/stacks --ref builds), booted in turn.

Figures: sizesweep sweeps per second (between its sweep lines), and the rates
of recv and send (bytes the Linux side took in, or had acknowledged, between
two samples of `ss`). Each run starts every server afresh, in turn, so a busy
moment of the machine falls on all of them; medians over the runs. Runs in a
private network namespace (bench/stacks does that).

Usage: stacks.py --bin HOSTBIN (--lwip LWIPBIN [--board] [--lwip-ref LWIPBIN [--lwip-ref-name N]]
                 | --board-ref IMAGE) [--runs N] [--quick]
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)
from netbench import measure_rate, measure_sweep  # noqa: E402
from kittest.targets import launch  # noqa: E402

ADDR = {4: "10.0.0.2", 6: "fd00::2"}


class Reference:
    """lwipref, ready once it says it serves."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        line = self.proc.stderr.readline().decode().strip()
        if line != "lwipref: serving":
            self.stop()
            raise RuntimeError("lwipref did not come up: %r" % line)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


class Target:
    """lwiptarget or the board, through the tests' launcher."""

    def __init__(self, kind, bindir, image=None):
        self.target = launch(kind, bindir, root=ROOT, image=image).start()

    def stop(self):
        self.target.stop()


def measure(bindir, sweeps, warmup, duration, version=4):
    """(sweeps per second, recv bytes/s, send bytes/s) of the server now up."""
    b = lambda name: os.path.join(bindir, name)
    addr = ADDR[version]
    per_sweep = measure_sweep([b("sizesweep"), addr], 0, sweeps)
    recv = measure_rate([b("recv"), addr, "0"], 0, {"peer": 1000}, warmup, duration)
    # The sink is lwIP's: what it has acknowledged to the sending socket.
    send = measure_rate([b("send"), addr, "0"], 0, {"peer": 1001}, warmup, duration,
                        field="bytes_acked")
    return (1 / per_sweep if per_sweep else None), recv, send


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="bin/ of the host build: the clients")
    ap.add_argument("--lwip", help="bin/ of the lwip build: lwiptarget, lwipref")
    ap.add_argument("--board", action="store_true", help="measure the emulated board too")
    ap.add_argument("--lwip-ref", metavar="LWIPBIN",
                    help="bin/ of an earlier lwip build: its lwiptarget measured too")
    ap.add_argument("--lwip-ref-name", default="lwiptarget ref",
                    help="what the table calls the earlier lwiptarget")
    ap.add_argument("--board-ref", metavar="IMAGE",
                    help="measure only the board: this tree's image against IMAGE")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="one short run: a smoke check")
    args = ap.parse_args()
    if not args.lwip and not args.board_ref:
        ap.error("--lwip is needed unless --board-ref is given")
    runs = 1 if args.quick else args.runs
    sweeps, warmup, duration = (1, 0.3, 0.5) if args.quick else (3, 1.0, 3.0)

    # Each server with the families measured against it (lwipref serves IPv4).
    if args.board_ref:
        servers = {"board": (lambda: Target("board", args.bin), (4, 6)),
                   "board ref": (lambda: Target("board", args.bin, args.board_ref), (4, 6))}
    else:
        servers = {"lwiptarget": (lambda: Target("lwip", args.lwip), (4, 6)),
                   "lwipref": (lambda: Reference(os.path.join(args.lwip, "lwipref")), (4,))}
    if args.lwip_ref and not args.board_ref:
        servers[args.lwip_ref_name] = (lambda: Target("lwip", args.lwip_ref), (4, 6))
    if args.board:
        servers["board"] = (lambda: Target("board", args.lwip), (4, 6))
    figures = {(name, v): [] for name, (_, versions) in servers.items() for v in versions}
    for _ in range(runs):
        for name, (start, versions) in servers.items():
            server = start()
            try:
                for v in versions:
                    figures[(name, v)].append(measure(args.bin, sweeps, warmup, duration, v))
            finally:
                server.stop()
            time.sleep(0.5)  # the TAP device goes with its process

    def med(key, i):
        vals = [f[i] for f in figures[key] if f[i]]
        return statistics.median(vals) if vals else None

    print("\n%d run(s) each, median; clients pinned to CPU 0, servers unpinned\n" % runs)
    print("| workload | ours | figure | reference | figure | ratio | target |")
    print("|---|---|---|---|---|---|---|")
    work = [("sizesweep, 1468 sizes", "sweeps/s", 1), ("recv, 46720-byte blocks", "MB/s", 1e-6),
            ("send, 8192-byte blocks", "MB/s", 1e-6)]
    pairs = [(("lwiptarget", 4), ("lwipref", 4), ">= 0.90"),
             (("lwiptarget", 6), ("lwiptarget", 4), "- (IPv6 against IPv4)")]
    if args.board_ref:
        pairs = [(("board", 4), ("board ref", 4), ">= 0.90"),
                 (("board", 6), ("board ref", 6), ">= 0.90")]
    else:
        if args.lwip_ref:
            pairs += [(("lwiptarget", v), (args.lwip_ref_name, v), "- (after against before)")
                      for v in (4, 6)]
        if args.board:
            pairs += [(("board", 4), ("lwiptarget", 4), "- (emulated)"),
                      (("board", 6), ("lwiptarget", 6), "- (emulated)")]
    name = lambda key: key[0] if key[1] == 4 else "%s IPv6" % key[0]
    for ours, ref, target in pairs:
        for i, (what, unit, scale) in enumerate(work):
            o, r = med(ours, i), med(ref, i)
            fmt = lambda v: "failed" if v is None else "%.2f %s" % (v * scale, unit)
            ratio = "%.2f" % (o / r) if o and r else "-"
            print("| %s | %s | %s | %s | %s | %s | %s |" % (what, name(ours), fmt(o), name(ref),
                                                          fmt(r), ratio, target))
    return 0


if __name__ == "__main__":
    sys.exit(main())
