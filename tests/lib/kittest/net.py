"""Client-side socket helpers for talking to a target (or to any service on
loopback): connect, read exactly, echo, see the peer close, exchange
datagrams, and the data source's protocol and byte pattern.

Every call here waits with a limit. An address decides its family: one with a
colon is IPv6.
"""

import array
import fcntl
import os
import select
import socket
import struct
import termios
import threading
import time

from .programs import WAIT, Failure

LOOPBACK = '127.0.0.1'


def family(addr):
    return socket.AF_INET6 if ':' in addr else socket.AF_INET


def free_port(kind=socket.SOCK_STREAM, addr=LOOPBACK):
    """A port on addr that nothing listens on."""
    with socket.socket(family(addr), kind) as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


def connect(addr, port, timeout=3, window=None):
    """A TCP connection to addr:port, with timeout set on it; with window, its
    receive buffer (set before the handshake, so the peer sees it) in bytes."""
    s = socket.socket(family(addr), socket.SOCK_STREAM)
    s.settimeout(timeout)
    if window:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    try:
        s.connect((addr, port))
    except OSError:
        s.close()
        raise
    return s


def read_exact(s, n, timeout=WAIT, whole=False):
    """Reads n bytes; returns fewer when the peer ends or resets the stream or
    the time is up first, or with `whole` raises Failure then. The socket
    keeps the timeout it had."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    kept = s.gettimeout()
    try:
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
    finally:
        s.settimeout(kept)
    if whole and len(data) < n:
        raise Failure('connection ended or silent after %d of %d bytes' % (len(data), n))
    return bytes(data)


def echo(s, payload, timeout=20):
    """Writes payload on a thread while reading it back; returns what came.
    The writing has the whole timeout too: a socket's timeout bounds a whole
    sendall, and the session's own (a few seconds) is short for a stream that
    a lossy path holds up."""
    kept = s.gettimeout()
    s.settimeout(timeout)
    writer = threading.Thread(target=s.sendall, args=(payload,), daemon=True)
    writer.start()
    back = read_exact(s, len(payload), timeout)
    writer.join(timeout)
    s.settimeout(kept)
    return back


def closed_by_peer(s, timeout=2):
    """True when the peer ends the connection without sending anything."""
    s.settimeout(timeout)
    try:
        return s.recv(1) == b''
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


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
            if s.recv(65536) == b'':
                return time.monotonic() - start
        except ConnectionResetError:
            return time.monotonic() - start
        except socket.timeout:
            return None


def ending(s, seconds):
    """Reads until the peer ends the connection or `seconds` pass. Returns
    (what came, how it ended): 'FIN' for an orderly end, 'RST' for a reset,
    None when it did not end in time."""
    data = bytearray()
    deadline = time.monotonic() + seconds
    kept = s.gettimeout()
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return bytes(data), None
            s.settimeout(left)
            try:
                chunk = s.recv(1 << 20)
            except ConnectionResetError:
                return bytes(data), 'RST'
            except (socket.timeout, BlockingIOError):
                return bytes(data), None
            if not chunk:
                return bytes(data), 'FIN'
            data += chunk
    finally:
        s.settimeout(kept)


def finish(s):
    """Ends a session in order: the service sees end of stream and closes its
    side with a FIN, so the next client is the session's. True when it did."""
    s.shutdown(socket.SHUT_WR)
    ok = ending(s, 3) == (b'', 'FIN')
    s.close()
    return ok


def acked(s, timeout):
    """True once the peer has acknowledged everything written on s (Linux's
    SIOCOUTQ: bytes sent and not acknowledged, or not yet sent, reach 0)."""
    deadline = time.monotonic() + timeout
    while True:
        left = array.array('i', [0])
        fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, left, True)
        if left[0] == 0:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)


def reset(s):
    """Closes s with a reset instead of an orderly end."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.close()


def exchange(addr, port, payload, timeout=2):
    """Sends one datagram to addr:port; returns (reply, sender), or None when
    nothing came back in time."""
    with socket.socket(family(addr), socket.SOCK_DGRAM) as u:
        u.settimeout(timeout)
        u.sendto(payload, (addr, port))
        try:
            return u.recvfrom(65536)
        except socket.timeout:
            return None


def udp_answered(addr, seconds=3, port=7):
    """True once a datagram to the echo port is answered exactly."""
    with socket.socket(family(addr), socket.SOCK_DGRAM) as s:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            msg = os.urandom(32)
            s.sendto(msg, (addr, port))
            r, _, _ = select.select([s], [], [], 0.2)
            if r and s.recv(2048) == msg:
                return True
        return False


def open_session(addr, port=7, hello=b'!', reply=b'!', seconds=10, window=None):
    """A connection that the task on port serves as its session: hello is
    answered with reply. A client that arrives before the task has seen the
    last one go is accepted and closed, so it tries again until `seconds` have
    passed. window: as for connect()."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            s = connect(addr, port, 5, window)
            s.sendall(hello)
            if read_exact(s, len(reply), 2) == reply:
                s.settimeout(10)
                return s
            s.close()
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError('%s port %d: no session within %d s' % (addr, port, seconds))


# The data source (TCP 1000) answers a request, the byte count as a 32-bit
# number in the machine's own order, with that many bytes of a ramp.

def request(count):
    return struct.pack('=I', count)


def source_pattern(n, offset=0):
    """What the data source sends, from byte `offset` of a block on."""
    ramp = bytes(range(256)) * (n // 256 + 2)
    return ramp[offset % 256:offset % 256 + n]


def pattern_ok(data, offset=0):
    return data == source_pattern(len(data), offset)
