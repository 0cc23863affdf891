#!/usr/bin/env python3
"""End-to-end tests of hostedtarget: the program runs as a child process and is
driven over loopback. Run inside a private network namespace (tests/netns).

Usage: target_e2e.py HOSTEDTARGET GROUP
GROUP is one of udp, tcp, sessions, idle, datasvc, signals. Each group starts its
own hostedtarget, ends it with a signal, and checks its exit status and its
standard error (the four ready lines, no fatal line). Every wait is bounded.
A hostedtarget built for another machine runs under the command in the
environment variable KIT_EMULATOR (for instance qemu-arm).
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

READY = {"Reflector Initialized", "V6Reflector Initialized",
         "Datasource Initialized", "Datasink Initialized"}
LOOPBACK = {4: "127.0.0.1", 6: "::1"}
FAMILY = {4: socket.AF_INET, 6: socket.AF_INET6}

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return cond


class Target:
    """hostedtarget as a child process, with its standard error collected."""

    def __init__(self, binary):
        command = os.environ.get("KIT_EMULATOR", "").split() + [binary]
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def wait_ready(self, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self.lock:
                if READY <= set(self.lines):
                    return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        return False

    def stop(self, sig=signal.SIGTERM, seconds=5):
        """Sends `sig`; returns (exit status or None, seconds taken)."""
        start = time.monotonic()
        self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            status = None
            self.proc.kill()
            self.proc.wait(timeout=5)
        self.reader.join(timeout=5)
        self.proc.stdout.close()
        return status, time.monotonic() - start

    def stderr_lines(self):
        with self.lock:
            return list(self.lines)


def connect(version, port, timeout=3):
    s = socket.socket(FAMILY[version], socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect((LOOPBACK[version], port))
    return s


def read_exact(s, n, timeout=20):
    """Reads n bytes or until the peer closes or the time is up."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while len(data) < n and time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(min(n - len(data), 1 << 20))
        except socket.timeout:
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


def echo(s, payload, timeout=20):
    """Writes payload on a thread while reading it back; returns what came."""
    writer = threading.Thread(target=s.sendall, args=(payload,), daemon=True)
    writer.start()
    back = read_exact(s, len(payload), timeout)
    writer.join(timeout)
    return back


def closed_by_peer(s, timeout=2):
    """True when the peer ends the connection without sending anything."""
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def finish(s):
    """Ends a session in order: the service sees end of stream and closes its
    side, so the next client is the session's."""
    s.shutdown(socket.SHUT_WR)
    ok = closed_by_peer(s, 3)
    s.close()
    return ok


def pattern(n, seed=0):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def group_udp():
    for version in (4, 6):
        u = socket.socket(FAMILY[version], socket.SOCK_DGRAM)
        u.settimeout(2)
        for size in (0, 1, 1468, 1472):
            payload = pattern(size, size)
            u.sendto(payload, (LOOPBACK[version], 7))
            try:
                reply, sender = u.recvfrom(65536)
            except socket.timeout:
                check(False, f"IPv{version} UDP {size}: no reply")
                continue
            check(reply == payload, f"IPv{version} UDP {size}: reply differs ({len(reply)} bytes)")
            check(sender[0] == LOOPBACK[version] and sender[1] == 7,
                  f"IPv{version} UDP {size}: reply from {sender}")
        u.close()


def group_tcp():
    for version in (4, 6):
        for size in (1, 1500, 1501, 65536, 300000, 1 << 20):
            s = connect(version, 7)
            payload = pattern(size, size & 0xFF)
            back = echo(s, payload)
            check(back == payload, f"IPv{version} TCP {size}: got {len(back)} bytes back"
                  + ("" if len(back) != size else ", content differs"))
            check(finish(s), f"IPv{version} TCP {size}: session not closed after end of stream")


def group_sessions():
    for version in (4, 6):
        first = connect(version, 7)
        check(echo(first, b"one") == b"one", f"IPv{version}: first client not echoed")
        second = connect(version, 7)
        check(closed_by_peer(second, 2), f"IPv{version}: second client not closed at once")
        second.close()
        check(echo(first, b"two") == b"two", f"IPv{version}: first client not served after second")
        check(finish(first), f"IPv{version}: first session not closed at end of stream")
        third = connect(version, 7)
        check(echo(third, b"three") == b"three", f"IPv{version}: next client not served")
        check(finish(third), f"IPv{version}: third session not closed")


def group_idle():
    first = connect(4, 7, timeout=30)
    check(echo(first, b"x") == b"x", "idle: first client not echoed")
    start = time.monotonic()
    closed = closed_by_peer(first, 25)
    idle = time.monotonic() - start
    check(closed, "idle: session not closed within 25 s")
    check(14.0 <= idle <= 17.0, f"idle: session closed after {idle:.1f} s, not about 15 s")
    first.close()
    nxt = connect(4, 7)
    check(echo(nxt, b"next") == b"next", "idle: next client not served")
    check(finish(nxt), "idle: next session not closed")


def source_pattern(n):
    return bytes(k & 0xFF for k in range(n))


def group_datasvc():
    src = connect(4, 1000)
    for count in (46720, 46720, 1, 100000):
        src.sendall(struct.pack("=I", count))
        block = read_exact(src, count)
        check(block == source_pattern(count), f"source: {count} asked, {len(block)} came")
    src.sendall(struct.pack("=I", 0))
    src.settimeout(0.3)
    try:
        extra = src.recv(1)
    except socket.timeout:
        extra = None
    check(extra is None, "source: a request for 0 bytes was answered or closed")
    req = struct.pack("=I", 5000)
    for b in req:  # a request in four pieces
        src.sendall(bytes([b]))
        time.sleep(0.02)
    check(read_exact(src, 5000) == source_pattern(5000), "source: split request not served")

    # Someone else's turn waits; the sink serves in the meantime.
    other = connect(4, 1000)
    check(closed_by_peer(other, 2), "source: second client not closed at once")
    other.close()
    sink = connect(4, 1001)
    block = bytes(8192)
    for _ in range(1024):  # 8 MiB, far more than the socket buffers hold
        sink.sendall(block)
    check(finish(sink), "sink: did not close after end of stream")

    src.sendall(struct.pack("=I", (16 << 20) + 1))
    check(closed_by_peer(src, 2), "source: a request above 16 MiB did not close the connection")
    src.close()

    # A client that leaves mid-block does not stop the source.
    quitter = connect(4, 1000)
    quitter.sendall(struct.pack("=I", 16 << 20))
    check(len(read_exact(quitter, 1000)) == 1000, "source: 16 MiB request not served")
    quitter.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    quitter.close()
    deadline = time.monotonic() + 5
    served = False
    while not served and time.monotonic() < deadline:
        s = connect(4, 1000)
        s.sendall(struct.pack("=I", 46720))
        served = read_exact(s, 46720, 5) == source_pattern(46720)
        s.close()
        if not served:
            time.sleep(0.05)  # the source may still be closing the quitter's session
    check(served, "source: not serving after a client left mid-block")


def group_signals(binary):
    for sig in (signal.SIGINT, signal.SIGTERM):
        target = Target(binary)
        if not check(target.wait_ready(), f"{sig.name}: hostedtarget did not come up"):
            target.stop(signal.SIGKILL)
            continue
        # Leave the tasks busy: a session open on port 7, the source blocked in a
        # send to a client that does not read.
        idle = connect(4, 7)
        stuck = connect(4, 1000)
        stuck.sendall(struct.pack("=I", 16 << 20))
        time.sleep(0.2)
        status, took = target.stop(sig)
        check(status == 0, f"{sig.name}: exit status {status}")
        check(took < 3, f"{sig.name}: took {took:.1f} s to exit")
        lines = target.stderr_lines()
        check(sorted(lines) == sorted(READY),
              f"{sig.name}: standard error was {lines}")
        idle.close()
        stuck.close()


GROUPS = {"udp": group_udp, "tcp": group_tcp, "sessions": group_sessions,
          "idle": group_idle, "datasvc": group_datasvc}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in list(GROUPS) + ["signals"]:
        print(__doc__, file=sys.stderr)
        return 2
    binary, group = sys.argv[1], sys.argv[2]
    if group == "signals":
        group_signals(binary)
    else:
        target = Target(binary)
        try:
            if check(target.wait_ready(), "hostedtarget did not come up"):
                GROUPS[group]()
        except (OSError, socket.timeout) as e:
            check(False, f"{group}: {e!r}")
        finally:
            status, took = target.stop(signal.SIGTERM)
        check(status == 0, f"exit status {status} after SIGTERM")
        lines = target.stderr_lines()
        check(sorted(lines) == sorted(READY), f"standard error was {lines}")
    print(f"{group}: {'FAILED' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
