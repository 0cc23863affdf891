#!/usr/bin/env python3
"""hostedtarget under load and abuse, on loopback in a private network namespace
(run it through tests/netns).

Usage: load.py HOSTEDTARGET [--sanitized]

One hostedtarget serves the whole run. While 50 clients connect to the IPv4 echo
port again and again for CHURN seconds and one session echoes continuously, two
more threads abuse the IPv6 echo task and the data source and sink. Then the IPv4
echo is stalled by a client that never reads, and both echo tasks are flooded
with datagrams. At the end the process must hold as many descriptors, handles and
no-copy buffers as before, and about as much memory.

Every case prints one line "CASE | sent | happened | lost" for the report; every
wait is bounded, and hostedtarget is ended by its own PID. --sanitized (a
sanitizer build) only reports the resident memory instead of checking it.
"""
import collections
import errno
import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

CHURN = float(os.environ.get("LOAD_CHURN_SECONDS", "60"))
CLIENTS = 50
LOOPBACK = {4: "127.0.0.1", 6: "::1"}
FAMILY = {4: socket.AF_INET, 6: socket.AF_INET6}
READY = {"Reflector Initialized", "V6Reflector Initialized",
         "Datasource Initialized", "Datasink Initialized"}
COUNTERS = re.compile(r"hostedtarget: open handles (\d+), outstanding buffers (\d+), "
                      r"bad handle uses (\d+), bad buffer frees (\d+)$")

failures = []
report_lock = threading.Lock()


def check(cond, what):
    if not cond:
        with report_lock:
            failures.append(what)
            print("FAIL: " + what, flush=True)
    return cond


def report(case, sent, happened, lost):
    with report_lock:
        print("CASE %s | %s | %s | %s" % (case, sent, happened, lost), flush=True)


class Target:
    """hostedtarget as a child process, its standard error collected by line."""

    def __init__(self, binary):
        self.proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_ready(self, seconds=20):
        with self.cond:
            return self.cond.wait_for(lambda: READY <= set(self.lines), seconds)

    def counters(self, seconds=10):
        """Asks for the port's counters (SIGUSR1); returns (handles, buffers,
        bad handle uses, bad frees) or None."""
        with self.cond:
            seen = len(self.lines)
        os.kill(self.pid, signal.SIGUSR1)
        with self.cond:
            def found():
                return any(COUNTERS.match(l) for l in self.lines[seen:])
            if not self.cond.wait_for(found, seconds):
                return None
            for line in self.lines[seen:]:
                m = COUNTERS.match(line)
                if m:
                    return tuple(int(g) for g in m.groups())
        return None

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def stop(self, seconds=10):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            os.kill(self.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
            status = None
        self.reader.join(timeout=5)
        return status


def connect(version, port, timeout=10):
    s = socket.socket(FAMILY[version], socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect((LOOPBACK[version], port))
    except OSError:
        s.close()
        raise
    return s


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def read_exact(s, n, timeout):
    data = bytearray()
    deadline = time.monotonic() + timeout
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            chunk = s.recv(min(n - len(data), 1 << 20))
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


def closed_within(s, seconds):
    """Seconds until the peer ended the connection (reading and dropping what
    arrives), or None if it did not within `seconds`."""
    start = time.monotonic()
    deadline = start + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        s.settimeout(left)
        try:
            if s.recv(65536) == b"":
                return time.monotonic() - start
        except ConnectionResetError:
            return time.monotonic() - start
        except socket.timeout:
            return None


def fresh_echo(version, seconds=10):
    """A new TCP client is served: 3000 bytes come back exactly. A client that
    arrives before the task has seen the last one go is accepted and closed, so
    it tries again until `seconds` have passed. Returns the tries, or 0."""
    payload = os.urandom(3000)
    deadline = time.monotonic() + seconds
    tries = 0
    while time.monotonic() < deadline:
        tries += 1
        try:
            s = connect(version, 7, 5)
        except OSError:
            time.sleep(0.1)
            continue
        try:
            s.sendall(payload)
            back = read_exact(s, len(payload), 5)
        except OSError:
            back = b""
        finally:
            s.close()
        if back == payload:
            return tries
        check(payload.startswith(back), "IPv%d fresh client got bytes it did not send" % version)
        time.sleep(0.1)
    return 0


def open_session(version, port=7, hello=b"!", reply=b"!", seconds=10):
    """A connection that the task on `port` serves as its session: `hello` is
    answered with `reply`. Clients that arrive before the task has seen the
    last one go are accepted and closed, so it tries again until `seconds` have
    passed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            s = connect(version, port, 5)
            s.sendall(hello)
            if read_exact(s, len(reply), 2) == reply:
                s.settimeout(10)
                return s
            s.close()
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("IPv%d port %d: no session within %d s" % (version, port, seconds))


def udp_answered(version, seconds=3):
    """True once a datagram to the echo port is answered exactly."""
    s = socket.socket(FAMILY[version], socket.SOCK_DGRAM)
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            msg = os.urandom(32)
            s.sendto(msg, (LOOPBACK[version], 7))
            r, _, _ = select.select([s], [], [], 0.2)
            if r and s.recv(2048) == msg:
                return True
        return False
    finally:
        s.close()


# ---------------------------------------------------------------------------
# The 50-client churn on IPv4 port 7 while one session echoes.

class EchoSession(threading.Thread):
    """One session that writes random data and checks every byte it gets back."""

    def __init__(self, version, stop):
        super().__init__(daemon=True)
        self.version, self.stop = version, stop
        self.sent = self.back = 0
        self.error = None

    def run(self):
        try:
            s = open_session(self.version)
            s.setblocking(False)
            pending = bytearray()
            while not self.stop.is_set():
                want_write = len(pending) < (1 << 20)
                r, w, _ = select.select([s], [s] if want_write else [], [], 0.2)
                if w:
                    chunk = random.randbytes(random.randint(1, 65536))
                    try:
                        n = s.send(chunk)
                    except BlockingIOError:
                        n = 0
                    pending += chunk[:n]
                    self.sent += n
                if r:
                    data = s.recv(1 << 20)
                    if not data:
                        self.error = "session closed by the service"
                        return
                    if bytes(pending[:len(data)]) != data:
                        self.error = "echo differs at byte %d" % self.back
                        return
                    del pending[:len(data)]
                    self.back += len(data)
            # Collect what is still on the way back.
            deadline = time.monotonic() + 10
            while pending and time.monotonic() < deadline:
                r, _, _ = select.select([s], [], [], 0.5)
                if r:
                    data = s.recv(1 << 20)
                    if not data or bytes(pending[:len(data)]) != data:
                        self.error = "echo differs or ends at byte %d" % self.back
                        return
                    del pending[:len(data)]
                    self.back += len(data)
            if pending:
                self.error = "%d bytes never came back" % len(pending)
            s.close()
        except Exception as e:  # reported, not lost in the thread
            self.error = repr(e)


def churn(seconds):
    """CLIENTS threads connect, wait to be closed and connect again."""
    stop_at = time.monotonic() + seconds
    stats = collections.Counter()
    lock = threading.Lock()

    def client():
        while time.monotonic() < stop_at:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(10)
            try:
                s.connect((LOOPBACK[4], 7))
            except OSError:
                s.close()
                with lock:
                    stats["connect failed"] += 1
                continue
            # FIN: the task accepted and closed it. RST: the kernel's accept
            # queue (backlog 1) was full when the handshake ended.
            kind = "not closed within 10 s"
            s.settimeout(10)
            try:
                if s.recv(1) == b"":
                    kind = "closed (FIN)"
                else:
                    kind = "got data"
            except ConnectionResetError:
                kind = "reset (RST)"
            except socket.timeout:
                pass
            s.close()
            with lock:
                stats["connected"] += 1
                stats[kind] += 1

    threads = [threading.Thread(target=client, daemon=True) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 30)
    return stats


# ---------------------------------------------------------------------------
# Misbehaving echo clients (run on IPv6 during the churn).

def misbehave(version, target):
    # Connect and reset at once, twenty times.
    for _ in range(20):
        s = connect(version, 7)
        reset(s)
    tries = fresh_echo(version)
    check(tries > 0, "IPv%d: no fresh client served after reset clients" % version)
    report("IPv%d echo: connect and reset x20" % version, "20 connections, RST at once",
           "fresh client served (try %d)" % tries, "nothing")

    # Half-close: the echo of what was sent, then the end of the stream.
    s = open_session(version)
    payload = os.urandom(5000)
    s.sendall(payload)
    s.shutdown(socket.SHUT_WR)
    back = read_exact(s, len(payload), 10)
    ended = closed_within(s, 5)
    s.close()
    check(back == payload, "IPv%d half-close: echo %d of %d bytes" % (version, len(back), 5000))
    check(ended is not None, "IPv%d half-close: session not ended" % version)
    tries = fresh_echo(version)
    check(tries > 0, "IPv%d: no fresh client served after half-close" % version)
    report("IPv%d echo: half-close" % version, "5000 bytes then FIN",
           "%d bytes echoed, then closed; fresh client served" % len(back),
           "nothing" if back == payload else "%d bytes" % (5000 - len(back)))

    # One byte per second: each is echoed and the session stays.
    s = open_session(version)
    good = 0
    for i in range(5):
        b = bytes([0x41 + i])
        s.sendall(b)
        if read_exact(s, 1, 3) == b:
            good += 1
        time.sleep(1)
    s.close()
    check(good == 5, "IPv%d one byte per second: %d of 5 echoed" % (version, good))
    tries = fresh_echo(version)
    check(tries > 0, "IPv%d: no fresh client served after the slow client" % version)
    report("IPv%d echo: one byte per second" % version, "5 bytes, 1 s apart",
           "%d of 5 echoed, session kept; fresh client served" % good,
           "nothing" if good == 5 else "%d bytes" % (5 - good))

    # Idle: closed after 15 s.
    s = open_session(version)
    took = closed_within(s, 25)
    s.close()
    check(took is not None and 14.0 <= took <= 20.0,
          "IPv%d idle client closed after %s s" % (version, took))
    tries = fresh_echo(version)
    check(tries > 0, "IPv%d: no fresh client served after the idle client" % version)
    report("IPv%d echo: idle" % version, "nothing",
           "closed after %.1f s; fresh client served" % (took or -1), "nothing")

    # Send and never read, held past the 15-second idle limit.
    stall(version, target, hold=20.0)


def stall(version, target, hold=5.0):
    """A client sends and never reads: the task blocks in its echo send. Measures
    what stops working and when it works again."""
    s = open_session(version)
    s.setblocking(False)
    sent = 0
    chunk = b"\x55" * 65536
    deadline = time.monotonic() + 10
    # Write until nothing more fits anywhere: our send queue, the task's socket.
    quiet_since = time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - quiet_since < 1.0:
        try:
            sent += s.send(chunk)
            quiet_since = time.monotonic()
        except BlockingIOError:
            time.sleep(0.05)
    stalled_at = time.monotonic()
    udp_ok = udp_answered(version, 1.5)
    counters = target.counters()
    # A client arriving now is not even accepted: the task never gets back to it.
    try:
        probe = connect(version, 7, 2)
        probe_closed = closed_within(probe, 1.0)
        probe_state = "connected, not accepted" if probe_closed is None else "closed"
    except OSError:
        probe, probe_state = None, "could not even connect (backlog full)"
    remaining = hold - 1.0 - (time.monotonic() - stalled_at)
    if remaining > 0:
        time.sleep(remaining)
    # Still stuck at the end: the session's idle limit belongs to the wait, and
    # the task is not waiting.
    still = not udp_answered(version, 1.0)
    held = time.monotonic() - stalled_at
    reset(s)
    released = time.monotonic()
    recovered = None
    while time.monotonic() - released < 10:
        if udp_answered(version, 0.2):
            recovered = time.monotonic() - released
            break
    # The probe that waited in the backlog is accepted once the task runs again,
    # and is closed or served like any client.
    if probe is not None:
        probe.close()
    tries = fresh_echo(version)
    check(not udp_ok, "IPv%d stall: datagrams still answered while stalled" % version)
    check(still, "IPv%d stall: answering again before the client went" % version)
    check(recovered is not None, "IPv%d stall: no recovery after the reset" % version)
    check(tries > 0, "IPv%d stall: no fresh client served afterwards" % version)
    buffers = counters[1] if counters else None
    report("IPv%d echo: send, never read" % version,
           "%d bytes written, none read; reset after %.1f s" % (sent, held),
           "task stalled in its echo send: UDP unanswered, new client %s, %s no-copy buffer(s) "
           "out; %s after %.1f s; answers again %.3f s after the reset; fresh client served"
           % (probe_state, buffers, "still stalled" if still else "NOT stalled", held,
              recovered if recovered is not None else -1),
           "the stalled client's unread echo (it reset)")
    return recovered


# ---------------------------------------------------------------------------
# Data source (TCP 1000) and sink (TCP 1001).

def pattern_ok(data, offset=0):
    return all(b == (offset + i) & 0xFF for i, b in enumerate(data))


def fresh_source(seconds=10, count=46720):
    """A new client gets a correct block; tries again while clients are
    accepted and closed. Returns the tries, or 0."""
    deadline = time.monotonic() + seconds
    tries = 0
    while time.monotonic() < deadline:
        tries += 1
        try:
            s = connect(4, 1000, 5)
            s.sendall(struct.pack("=I", count))
            data = read_exact(s, count, 5)
            s.close()
        except OSError:
            data = b""
        if len(data) == count:
            check(pattern_ok(data), "data source: block content wrong")
            return tries
        time.sleep(0.1)
    return 0


def source_session():
    """A data source session: a request for one byte brings the pattern's first."""
    return open_session(4, 1000, struct.pack("=I", 1), b"\x00")


def source_and_sink():
    # Asked for 0 bytes: nothing comes, and the session stays for the next request.
    s = source_session()
    s.sendall(struct.pack("=I", 0))
    s.settimeout(0.5)
    try:
        early = s.recv(1)
    except socket.timeout:
        early = None
    s.sendall(struct.pack("=I", 1000))
    data = read_exact(s, 1000, 5)
    s.close()
    check(early is None, "data source, 0 bytes: got %r" % early)
    check(len(data) == 1000 and pattern_ok(data), "data source after 0: %d bytes" % len(data))
    report("datasource: 0 bytes", "request 0, then 1000", "nothing for 0; 1000 correct bytes",
           "nothing")

    # Asked for 2^31 bytes: the source drops the client without sending.
    s = source_session()
    s.sendall(struct.pack("=I", 1 << 31))
    took = closed_within(s, 5)
    s.close()
    check(took is not None, "data source, 2^31: connection not closed")
    tries = fresh_source()
    check(tries > 0, "data source: no fresh client served after 2^31")
    report("datasource: 2^31 bytes", "request 0x80000000",
           "closed after %.3f s, no data; fresh client served" % (took or -1), "nothing")

    # A request cut after 2 of its 4 bytes, then the client goes.
    s = source_session()
    s.sendall(b"\x80\xb6")
    time.sleep(0.2)
    s.close()
    tries = fresh_source()
    check(tries > 0, "data source: no fresh client after a cut request")
    report("datasource: request cut, client closes", "2 of 4 bytes, FIN",
           "session ended; fresh client served (try %d)" % tries, "nothing")

    # A request cut after 2 bytes, and the client stays: the idle limit ends it.
    s = source_session()
    s.sendall(b"\x80\xb6")
    took = closed_within(s, 25)
    s.close()
    check(took is not None and 14.0 <= took <= 20.0, "data source: cut request held %s s" % took)
    tries = fresh_source()
    check(tries > 0, "data source: no fresh client after the idle cut request")
    report("datasource: request cut, client stays", "2 of 4 bytes, then nothing",
           "closed after %.1f s; fresh client served" % (took or -1), "nothing")

    # A client that stops reading in the middle of a 16 MiB block.
    s = source_session()
    s.sendall(struct.pack("=I", 16 << 20))
    head = read_exact(s, 1 << 20, 10)
    check(len(head) == 1 << 20 and pattern_ok(head), "data source: first MiB wrong")
    probe = connect(4, 1000)
    probe.sendall(struct.pack("=I", 4096))
    stalled = read_exact(probe, 4096, 3)
    s.close()
    closed = time.monotonic()
    served = read_exact(probe, 4096 - len(stalled), 10)
    recovered = time.monotonic() - closed
    probe.close()
    check(stalled == b"", "data source: a second client was answered during the stall")
    check(len(served) == 4096 and pattern_ok(served),
          "data source: the waiting client got %d bytes after the stall" % len(served))
    report("datasource: stops reading mid-block", "request 16 MiB, read 1 MiB, then close",
           "task waits in its send; a waiting client is answered %.3f s after the close"
           % recovered, "the rest of the block the client gave up")

    # The sink fed 1 GiB.
    s = connect(4, 1001)
    chunk = b"\0" * (1 << 20)
    start = time.monotonic()
    fed = 0
    try:
        for _ in range(1024):
            s.sendall(chunk)
            fed += len(chunk)
            if time.monotonic() - start > 90:
                break
    except OSError as e:
        check(False, "data sink: send failed after %d bytes: %r" % (fed, e))
    took = time.monotonic() - start
    s.close()
    check(fed == 1 << 30, "data sink took %d of 1 GiB" % fed)
    # A fresh client is served: 32 MiB, more than all socket buffers together, go in.
    served = False
    deadline = time.monotonic() + 10
    while not served and time.monotonic() < deadline:
        c = connect(4, 1001)
        c.settimeout(10)
        try:
            for _ in range(32):
                c.sendall(chunk)
            served = True
        except OSError:
            time.sleep(0.1)
        finally:
            c.close()
    check(served, "data sink: no fresh client served after 1 GiB")
    report("datasink: 1 GiB", "1 GiB in 1 MiB writes",
           "taken in %.1f s (%.0f MiB/s); fresh client took 32 MiB" % (took, 1024 / took),
           "nothing")


# ---------------------------------------------------------------------------
# The UDP flood.

def flood(seconds=8.0, senders=4):
    """`senders` sockets per family send datagrams of 0 to 1472 bytes, each
    keeping up to 8 unanswered; every answer must equal a datagram that sender
    sent and that was not answered yet."""
    stop_at = time.monotonic() + seconds
    results = {}
    lock = threading.Lock()

    def sender(version, k):
        s = socket.socket(FAMILY[version], socket.SOCK_DGRAM)
        s.setblocking(False)
        dest = (LOOPBACK[version], 7)
        outstanding = collections.Counter()
        sent = answered = wrong = 0
        last_send = time.monotonic()
        while time.monotonic() < stop_at:
            if sum(outstanding.values()) < 8 or time.monotonic() - last_send > 0.2:
                size = random.randint(0, 1472)
                msg = bytes([k]) + os.urandom(size - 1) if size else b""
                try:
                    s.sendto(msg, dest)
                    outstanding[msg] += 1
                    sent += 1
                    last_send = time.monotonic()
                except BlockingIOError:
                    pass
            r, _, _ = select.select([s], [], [], 0.01)
            while r:
                try:
                    data = s.recv(2048)
                except BlockingIOError:
                    break
                if outstanding[data] > 0:
                    outstanding[data] -= 1
                    answered += 1
                else:
                    wrong += 1
        # Late answers.
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            r, _, _ = select.select([s], [], [], 0.1)
            if not r:
                continue
            data = s.recv(2048)
            if outstanding[data] > 0:
                outstanding[data] -= 1
                answered += 1
            else:
                wrong += 1
        s.close()
        with lock:
            results[(version, k)] = (sent, answered, wrong)

    threads = [threading.Thread(target=sender, args=(v, k), daemon=True)
               for v in (4, 6) for k in range(1, senders + 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 20)
    return results


# ---------------------------------------------------------------------------

def main():
    binary = sys.argv[1]
    sanitized = "--sanitized" in sys.argv[2:]
    # Only ever in a namespace of our own, with loopback alone.
    if [name for _, name in socket.if_nameindex()] != ["lo"]:
        print("load.py runs only in a private network namespace (tests/netns)")
        return 1
    # The echo task listens with a backlog of 1, and 50 clients overrun it all
    # the time. By default Linux then answers with SYN cookies and silently drops
    # the final ACK of a handshake that finds the accept queue full: that client
    # believes it is connected to a server that never heard of it, and waits for
    # ever. That is the kernel's doing, not the task's, so in this namespace an
    # overrun SYN is dropped (the client's connect retries or times out) and an
    # overrun accept queue resets the client at once.
    for name, value in (("tcp_syncookies", "0"), ("tcp_abort_on_overflow", "1")):
        with open("/proc/sys/net/ipv4/" + name, "w") as f:
            f.write(value)
    target = Target(binary)
    try:
        if not check(target.wait_ready(), "hostedtarget did not come up"):
            return 1
        # Warm up every service once, so that "before" holds what a served
        # client touches anyway.
        check(fresh_echo(4) > 0 and fresh_echo(6) > 0, "echo not served at start")
        check(udp_answered(4) and udp_answered(6), "UDP echo not answered at start")
        check(fresh_source() > 0, "data source not served at start")
        time.sleep(0.5)
        fds_before = target.descriptors()
        rss_before = target.rss_kib()
        counters_before = target.counters()
        check(counters_before is not None, "no counter line on SIGUSR1")
        print("before: %d descriptors, VmRSS %d KiB, counters %s"
              % (fds_before, rss_before, counters_before), flush=True)

        stop = threading.Event()
        session = EchoSession(4, stop)
        session.start()
        time.sleep(0.5)  # the session is the task's before the crowd arrives
        side = [threading.Thread(target=lambda: guarded(misbehave, 6, target), daemon=True),
                threading.Thread(target=lambda: guarded(source_and_sink), daemon=True)]
        for t in side:
            t.start()
        stats = churn(CHURN)
        stop.set()
        session.join(30)
        for t in side:
            t.join(120)
            check(not t.is_alive(), "a side thread did not finish")
        check(session.error is None, "echo session: %s" % session.error)
        check(session.back > 0 and session.back == session.sent,
              "echo session: %d sent, %d back" % (session.sent, session.back))
        check(stats["connected"] > 0 and stats["not closed within 10 s"] == 0
              and stats["got data"] == 0, "churn: %s" % dict(stats))
        report("IPv4 echo: 50-client churn, %.0f s" % CHURN,
               "50 clients connecting again and again (%d connections, %d connects timed out); "
               "one session echoing %d bytes" % (stats["connected"], stats["connect failed"],
                                                 session.sent),
               "%d closed by the task (FIN), %d reset by the kernel (accept queue full), "
               "%d not closed; session echo byte-exact, %d bytes back"
               % (stats["closed (FIN)"], stats["reset (RST)"], stats["not closed within 10 s"],
                  session.back),
               "nothing" if session.error is None else session.error)

        stall(4, target)

        results = flood()
        for version in (4, 6):
            sent = sum(r[0] for k, r in results.items() if k[0] == version)
            answered = sum(r[1] for k, r in results.items() if k[0] == version)
            wrong = sum(r[2] for k, r in results.items() if k[0] == version)
            check(wrong == 0, "UDP flood IPv%d: %d answers matched nothing sent" % (version, wrong))
            check(answered > 0, "UDP flood IPv%d: nothing answered" % version)
            report("IPv%d UDP flood, 4 senders, 8 s" % version,
                   "%d datagrams of 0..1472 bytes" % sent,
                   "%d answered byte-exact to their sender, %d wrong" % (answered, wrong),
                   "%d unanswered (UDP drops allowed)" % (sent - answered))
        check(udp_answered(4) and udp_answered(6), "UDP echo not answered after the flood")
        check(fresh_echo(4) > 0 and fresh_echo(6) > 0, "TCP echo not served after the flood")

        # Settle: every client above has gone; give the tasks a moment to see it.
        deadline = time.monotonic() + 20
        while True:
            fds_after = target.descriptors()
            counters_after = target.counters()
            if (fds_after == fds_before and counters_after == counters_before) or \
                    time.monotonic() > deadline:
                break
            time.sleep(0.5)
        rss_after = target.rss_kib()
        print("after: %d descriptors, VmRSS %d KiB, counters %s"
              % (fds_after, rss_after, counters_after), flush=True)
        check(fds_after == fds_before, "descriptors %d before, %d after" % (fds_before, fds_after))
        check(counters_after is not None and counters_after[1] == 0,
              "no-copy buffers outstanding: %s" % (counters_after,))
        check(counters_after == counters_before,
              "counters %s before, %s after" % (counters_before, counters_after))
        growth = rss_after - rss_before
        if sanitized:
            print("resident memory grew by %d KiB (not checked in a sanitizer build)" % growth)
        else:
            check(growth <= 1024, "resident memory grew by %d KiB" % growth)
        report("whole run", "all of the above",
               "descriptors %d -> %d, handles %s -> %s, buffers out %s, VmRSS %d -> %d KiB"
               % (fds_before, fds_after, counters_before and counters_before[0],
                  counters_after and counters_after[0], counters_after and counters_after[1],
                  rss_before, rss_after), "nothing")

        # Last, a stop while two tasks are stuck in their sends: the echo with a
        # client that never reads, the data source with one that stopped reading.
        stuck = [open_session(4), connect(4, 1000)]
        stuck[1].sendall(struct.pack("=I", 16 << 20))
        for s in stuck:
            s.setblocking(False)
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 1.0:
            try:
                stuck[0].send(b"\x55" * 65536)
                quiet_since = time.monotonic()
            except BlockingIOError:
                time.sleep(0.05)
    finally:
        began = time.monotonic()
        status = target.stop()
        took = time.monotonic() - began
        check(status == 0, "hostedtarget exit status %s" % status)
        check(took < 5, "hostedtarget took %.1f s to stop" % took)
        report("stop while stalled", "SIGTERM with the echo and the data source stuck in sends",
               "exit status %s after %.3f s" % (status, took), "nothing")
        fatal = [l for l in target.lines if "Fatal" in l]
        check(not fatal, "fatal lines: %s" % fatal)
    print("%d failures" % len(failures))
    return 1 if failures else 0


def guarded(fn, *args):
    try:
        fn(*args)
    except Exception as e:  # a broken case fails the run, never hangs it
        check(False, "%s: %r" % (fn.__name__, e))


if __name__ == "__main__":
    sys.exit(main())
