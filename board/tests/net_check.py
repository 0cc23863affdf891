#!/usr/bin/env python3
"""net_check: the board image's echo service end to end, over scripts/board.

Run it where scripts/board can make its TAP device: as root in a namespace of
its own, e.g. `unshare -rn board/tests/net_check.py --soak 10`. It starts
scripts/board, then from the Linux side (10.0.0.1, fd00::1):

  - times the first UDP echo answer from 10.0.0.2 after scripts/board started;
  - echoes UDP datagrams of 0, 1, 1468 and 1472 bytes on IPv4 and IPv6
    (1472 bytes over IPv6 are fragmented both ways);
  - echoes 1 MiB over TCP on each family and reports the throughput;
  - warms up with every soak size, asks for the counters (SIGUSR1) once the
    board has settled, soaks for --soak seconds with UDP and TCP echo on both
    families, asks again once settled, and requires that no pool, mailbox or
    heap is left holding more than before, that no allocation failed, and
    that no stack peak grew by more than an interrupt's frames;
  - stops the board with SIGTERM and requires status 0 and the device gone.

Prints one line per check, the figures, and "N passed, N failed"; exits 0
when all passed.
"""
import argparse
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
V4 = ("10.0.0.2", 7)
V6 = ("fd00::2", 7)
FAMILIES = ((socket.AF_INET, V4, "IPv4"), (socket.AF_INET6, V6, "IPv6"))
UDP_SIZES = (0, 1, 1468, 1472)
TCP_BYTES = 1 << 20
INTERRUPT_FRAMES = 64  # hardware exception frame (8 words) and the switch's r4-r11


class Run:
    """Results of the checks so far."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
            print(f"ok {what}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {what}", flush=True)
        return ok


def udp_echo(family, address, payload, timeout=1.0):
    """Sends one datagram and returns the answer, or None after timeout."""
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(payload, address)
        try:
            data, _ = s.recvfrom(65536)
            return data
        except socket.timeout:
            return None


def tcp_echo(family, address, payload, timeout=10.0):
    """Sends payload on one connection while reading the echo up to the
    board's close; returns what came back and the seconds it took."""
    got = bytearray()
    with socket.create_connection(address, timeout=timeout) as s:
        start = time.monotonic()
        error = []

        def send():
            try:
                s.sendall(payload)
                s.shutdown(socket.SHUT_WR)
            except OSError as e:
                error.append(e)

        sender = threading.Thread(target=send)
        sender.start()
        # Read to the end of the stream: the board closes its side once our
        # FIN has reached it, and a clean close on both sides is part of it.
        try:
            while len(got) <= len(payload):
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            pass
        elapsed = time.monotonic() - start
        sender.join(timeout)
    return bytes(got), elapsed


def first_answer(deadline_s):
    """Probes 10.0.0.2:7 every 5 ms until it answers; the seconds until then,
    or None."""
    start = time.monotonic()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.005)
        while time.monotonic() - start < deadline_s:
            try:
                s.sendto(b"probe", V4)
                data, _ = s.recvfrom(64)
                if data == b"probe":
                    return time.monotonic() - start
            except (socket.timeout, BlockingIOError):
                pass
            except OSError:  # the TAP device is not there or not up yet
                time.sleep(0.005)
    return None


class Uart:
    """The board's UART as scripts/board copies it to standard error, in a file."""

    def __init__(self, path):
        self.path = path

    def text(self):
        with open(self.path, errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, count=1, limit_s=10.0):
        end = time.monotonic() + limit_s
        while time.monotonic() < end:
            if len(re.findall(pattern, self.text(), re.M)) >= count:
                return True
            time.sleep(0.02)
        return False


def read_counters(board, uart):
    """Asks for a counters report and returns it parsed: pools, stacks and the
    other lines by name, or None when no report came."""
    reports = uart.text().count("counters: end")
    board.send_signal(signal.SIGUSR1)
    if not uart.wait_for(r"^counters: end$", reports + 1, 5.0):
        return None
    text = uart.text()
    last = text.rsplit("counters: end", 1)[0]
    block = last[last.rfind("counters: link"):]
    report = {"pool": {}, "stack": {}}
    for m in re.finditer(r"^counters: pool (\S+) used (\d+) max (\d+) err (\d+) of (\d+)$", block, re.M):
        report["pool"][m.group(1)] = {k: int(v) for k, v in zip(("used", "max", "err", "of"), m.groups()[1:])}
    for m in re.finditer(r"^counters: stack (\S+) peak (\d+) of (\d+)$", block, re.M):
        report["stack"][m.group(1)] = (int(m.group(2)), int(m.group(3)))
    m = re.search(r"^counters: mem used (\d+) max (\d+) err (\d+) of (\d+)$", block, re.M)
    report["mem"] = tuple(int(x) for x in m.groups()) if m else None
    m = re.search(r"^counters: mailboxes used (\d+) max (\d+) of (\d+)$", block, re.M)
    report["mailboxes"] = tuple(int(x) for x in m.groups()) if m else None
    m = re.search(r"^counters: link recv (\d+) xmit (\d+) drop (\d+) memerr (\d+) err (\d+)$", block, re.M)
    report["link"] = dict(zip(("recv", "xmit", "drop", "memerr", "err"), (int(x) for x in m.groups()))) if m else None
    m = re.search(r"^counters: lan9118 (.*)$", block, re.M)
    report["lan9118"] = m.group(1) if m else ""
    return report


SOAK_UDP_SIZES = (0, 1, 64, 512, 1200, 1468, 1472, 3000, 8000)
SOAK_TCP_SIZES = (1, 1000, 20000, 65536)


def quiet_counters(board, uart, limit_s=15.0):
    """Counters once the board has settled: connections that are closing
    hold PCBs, segments and heap for a moment (a FIN waiting for its ACK), so
    reports are taken a second apart until two in a row agree on everything
    in use. Returns the last report, or None."""
    end = time.monotonic() + limit_s
    last = read_counters(board, uart)
    while last is not None and time.monotonic() < end:
        time.sleep(1.0)
        report = read_counters(board, uart)
        if report is None:
            return None
        if in_use(report) == in_use(last):
            return report
        last = report
    return last


def in_use(report):
    return ({n: p["used"] for n, p in report["pool"].items()}, report["mem"][0], report["mailboxes"][0])


def traffic(seconds, rng, min_rounds=0, limit_rounds=100000):
    """UDP and TCP echo on both families for about seconds, and at least
    min_rounds rounds; the sizes go round SOAK_UDP_SIZES and SOAK_TCP_SIZES,
    so every size comes up within len(SOAK_UDP_SIZES) rounds. Returns
    (rounds, failures)."""
    end = time.monotonic() + seconds
    rounds = failures = 0
    while (time.monotonic() < end or rounds < min_rounds) and rounds < limit_rounds:
        for family, address, _ in FAMILIES:
            payload = rng.randbytes(SOAK_UDP_SIZES[rounds % len(SOAK_UDP_SIZES)])
            if udp_echo(family, address, payload, 1.0) != payload:
                failures += 1
            payload = rng.randbytes(SOAK_TCP_SIZES[rounds % len(SOAK_TCP_SIZES)])
            try:
                got, _ = tcp_echo(family, address, payload, 5.0)
                if got != payload:
                    failures += 1
            except OSError:
                failures += 1
        rounds += 1
    return rounds, failures


def compare(run, before, after):
    """The soak left no pool, heap or mailbox fuller, moved no stack peak and
    failed no allocation."""
    leaks = [n for n, p in after["pool"].items() if p["used"] != before["pool"].get(n, {}).get("used")]
    run.check(not leaks, f"no pool holds more after the soak {leaks or ''}".rstrip())
    failures = [n for n, p in after["pool"].items() if p["err"] != 0]
    run.check(not failures, f"no pool allocation failed {failures or ''}".rstrip())
    run.check(after["mem"] is not None and after["mem"][0] == before["mem"][0] and after["mem"][2] == 0,
              f"heap use back to {before['mem'][0]} bytes, no failed allocation")
    run.check(after["mailboxes"][0] == before["mailboxes"][0], f"mailboxes in use back to {before['mailboxes'][0]}")
    # A peak can still creep by what an interrupt that lands at the deepest
    # point adds on the task's stack: the exception frame and, when it
    # switches tasks, r4-r11. More than that is a path the warm-up missed.
    moved = {n: (before["stack"].get(n), s) for n, s in after["stack"].items() if before["stack"].get(n) != s}
    grown = {n: m for n, m in moved.items() if m[0] is None or m[1][0] > m[0][0] + INTERRUPT_FRAMES}
    run.check(not grown, f"no stack peak grew by more than {INTERRUPT_FRAMES} bytes {grown or ''}".rstrip())
    full = [n for n, (peak, size) in after["stack"].items() if peak * 4 > size * 3]
    run.check(not full, f"every stack peak below 3/4 of its stack {full or ''}".rstrip())
    print("stack peaks that moved: " + (", ".join(f"{n} {a[0]} -> {b[0]}" for n, (a, b) in moved.items()) or "none"))
    run.check(after["link"]["memerr"] == 0 and after["link"]["err"] == 0, "no link receive error or buffer shortage")
    print("stack peaks after the soak: " + ", ".join(f"{n} {p}/{s}" for n, (p, s) in after["stack"].items()))
    print("pool high-water marks: " + ", ".join(f"{n} {p['max']}/{p['of']}" for n, p in after["pool"].items()))
    print(f"heap high-water mark: {after['mem'][1]} of {after['mem'][3]} bytes; mailboxes {after['mailboxes'][1]}"
          f" of {after['mailboxes'][2]}")
    print(f"link: {after['link']}; lan9118: {after['lan9118']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--image", default=os.path.join(ROOT, "build-board", "kitboard.elf"))
    parser.add_argument("--soak", type=float, default=10.0, help="seconds of soak traffic (default 10)")
    parser.add_argument("--tap", default="kit0")
    args = parser.parse_args()
    run = Run()
    rng = random.Random(862)
    with tempfile.TemporaryDirectory() as tmp:
        uart = Uart(os.path.join(tmp, "uart"))
        with open(uart.path, "w") as log:
            board = subprocess.Popen([os.path.join(ROOT, "scripts", "board"), "--tap", args.tap,
                                      "--image", args.image], stderr=log, stdout=subprocess.DEVNULL)
        try:
            first = first_answer(10.0)
            if run.check(first is not None, "first UDP echo answer within 10 s of scripts/board's start"):
                print(f"first UDP answer {first * 1000:.0f} ms after scripts/board started "
                      f"(TAP set-up and qemu start included)")
            run.check(uart.wait_for(r"^Initialized tcp6echo", 1, 10.0), "all four echo tasks initialized")
            for family, address, name in FAMILIES:
                for size in UDP_SIZES:
                    payload = rng.randbytes(size)
                    run.check(udp_echo(family, address, payload) == payload, f"UDP echo of {size} bytes over {name}")
            for family, address, name in FAMILIES:
                payload = rng.randbytes(TCP_BYTES)
                try:
                    got, elapsed = tcp_echo(family, address, payload, 20.0)
                except OSError as e:
                    got, elapsed = b"", 0.0
                    print(f"TCP over {name}: {e}")
                if run.check(got == payload, f"TCP echo of 1 MiB over {name} ({len(got)} bytes back)"):
                    print(f"TCP echo over {name}: 1 MiB each way in {elapsed * 1000:.0f} ms, "
                          f"{TCP_BYTES * 8 / elapsed / 1e6:.1f} Mbit/s each way")
            traffic(3.0, rng, min_rounds=2 * len(SOAK_UDP_SIZES))
            before = quiet_counters(board, uart)
            if run.check(before is not None, "counters report on SIGUSR1"):
                rounds, failures = traffic(args.soak, rng)
                print(f"soak: {rounds} rounds of UDP and TCP echo on both families in {args.soak:.0f} s")
                run.check(failures == 0, f"every soak echo came back intact ({failures} did not)")
                after = quiet_counters(board, uart)
                if run.check(after is not None, "counters report after the soak"):
                    compare(run, before, after)
        finally:
            board.send_signal(signal.SIGTERM)
            try:
                status = board.wait(10)
            except subprocess.TimeoutExpired:
                board.kill()
                status = board.wait()
        run.check(status == 0, f"scripts/board ends with status 0 on SIGTERM (got {status})")
        gone = subprocess.run(["ip", "link", "show", args.tap], capture_output=True).returncode != 0
        run.check(gone, f"TAP device {args.tap} removed")
        faults = [l for l in uart.text().splitlines() if re.match(r"(fault|kernel|stack overflow|lwIP assertion)", l)]
        run.check(not faults, f"no fault line on the UART {faults or ''}".rstrip())
    print(f"{run.passed} passed, {run.failed} failed")
    return 0 if run.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
