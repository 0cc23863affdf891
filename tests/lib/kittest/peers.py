"""Fake peers for the clients, on loopback (127.0.0.1, or ::1 when given): a UDP echo whose every reply a test
can drop, shorten, corrupt or delay, and TCP services driven by a per-test
script (a data source that answers requests, a sink that reads and resets).

Each peer runs in a thread, waits with limits and stops by itself; problems it
sees are collected in .errors for the test to report.
"""

import errno
import fcntl
import select
import socket
import struct
import termios
import threading
import time

from .net import LOOPBACK, reset  # noqa: F401 (reset is part of this module's kit)
from .net import family as family_of
from .programs import WAIT, Failure


class Peer:
    def __init__(self):
        self.errors = []
        self.done = threading.Event()   # set when the peer's thread has ended
        self.quit = threading.Event()   # set by the test to end the peer
        self.events = {}
        self._lock = threading.Lock()

    def event(self, name):
        with self._lock:
            return self.events.setdefault(name, threading.Event())

    def wait_event(self, name, timeout=WAIT):
        if not self.event(name).wait(timeout):
            raise Failure('peer: %s did not happen within %.1f s (peer errors: %s)'
                          % (name, timeout, self.errors))

    def error(self, text):
        with self._lock:
            self.errors.append(text)

    def close(self):
        self.quit.set()
        self._thread.join(WAIT)
        self._sock.close()

    def start(self):
        self._thread = threading.Thread(target=self._guarded, daemon=True)
        self._thread.start()
        return self

    def _guarded(self):
        try:
            self.run()
        except Exception as e:  # reported to the test, not lost in the thread
            if not self.quit.is_set():
                self.error('%s: %r' % (type(self).__name__, e))
        finally:
            self.done.set()


class UdpEcho(Peer):
    """Answers each datagram as handler(peer, data) says: it returns
    (delay, reply), reply None to drop the datagram. The default echoes at once.
    Replies go out from the bound socket, or from a second one when
    other_sender is set."""

    def __init__(self, handler=None, port=0, other_sender=False, host=LOOPBACK):
        super().__init__()
        self.handler = handler or (lambda peer, data: (0, data))
        self.received = []
        self._sock = socket.socket(family_of(host), socket.SOCK_DGRAM)
        self._sock.bind((host, port))
        self.port = self._sock.getsockname()[1]
        self._out = self._sock
        if other_sender:
            self._out = socket.socket(family_of(host), socket.SOCK_DGRAM)
            self._out.bind((host, 0))

    def run(self):
        while not self.quit.is_set():
            ready, _, _ = select.select([self._sock], [], [], 0.05)
            if not ready:
                continue
            data, sender = self._sock.recvfrom(65536)
            self.received.append(data)
            delay, reply = self.handler(self, data)
            if delay and self.quit.wait(delay):
                return
            if reply is not None:
                self._out.sendto(reply, sender)

    def close(self):
        super().close()
        if self._out is not self._sock:
            self._out.close()


class TcpService(Peer):
    """Accepts one connection and runs script(peer, conn) on it. The
    connection is closed afterwards unless the script did so itself."""

    def __init__(self, script, port=0, host=LOOPBACK):
        super().__init__()
        self.script = script
        self._sock = socket.socket(family_of(host), socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.listen(1)
        self.port = self._sock.getsockname()[1]
        self.conn = None

    def run(self):
        self._sock.settimeout(WAIT)
        conn, _ = self._sock.accept()
        self.conn = conn
        conn.settimeout(WAIT)
        try:
            self.script(self, conn)
        finally:
            if conn.fileno() >= 0:
                conn.close()

    def hold(self):
        """Keeps the connection as it is until the test ends the peer."""
        self.quit.wait(3 * WAIT)


class Peers:
    """Starts peers and closes every one afterwards (close_all)."""

    def __init__(self):
        self.started = []

    def __call__(self, peer):
        self.started.append(peer.start())
        return peer

    def check(self):
        """Fails with what the peers saw go wrong, if anything."""
        errors = [e for p in self.started for e in p.errors]
        if errors:
            raise Failure('peer: ' + '; '.join(errors))

    def close_all(self):
        for peer in self.started:
            peer.close()


def wait_acked(conn):
    """Waits until everything sent on conn has reached the other side's
    kernel, so that a reset sent next cannot overtake or discard it."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        unsent, = struct.unpack('i', fcntl.ioctl(conn, termios.TIOCOUTQ, b'\0' * 4))
        if unsent == 0:
            return
        time.sleep(0.002)
    raise Failure('sent data not acknowledged within %.1f s' % WAIT)


def pending(conn):
    """True when bytes are waiting to be read on conn."""
    ready, _, _ = select.select([conn], [], [], 0)
    return bool(ready)


def drain(conn, limit=WAIT):
    """Reads until the other side ends the stream; returns the byte count."""
    total = 0
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            chunk = conn.recv(1 << 20)
        except OSError as e:
            if e.errno == errno.ECONNRESET:
                return total
            raise
        if not chunk:
            return total
        total += len(chunk)
    raise Failure('stream did not end within %.1f s' % limit)
