#!/usr/bin/env python3
"""The four clients against peers that fail them: a peer that accepts and never
answers, one that answers with garbage, one that resets at each point of the
exchange. Each client must end with its prescribed message and status (or keep
waiting, where it has no time limit, until it is interrupted), close its socket
itself, and never die of a signal other than the SIGINT the test sends.

Each client runs under strace, which records its socket and close calls: the
socket it created must be closed by the program before it exits. Run inside a
private network namespace (tests/netns).

Usage: run_faults.py --bin BUILD/bin [--case SUBSTRING]
Prints one line per case: "CASE name | peer sent | what happened | lost".
"""

import argparse
import os
import re
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e'))
from harness import WAIT, Failure, Program, expect  # noqa: E402
from peers import (LOOPBACK, TcpService, UdpEcho, recv_exact, reset,  # noqa: E402
                   wait_acked)

BLOCK = 46720
REQUEST = struct.pack('=I', BLOCK)
SEND_BLOCK = 8192
GARBAGE = bytes((i * 151 + 7) % 251 + 1 for i in range(4096))  # no zero byte

CASES = []


def case(name):
    def register(fn):
        CASES.append((name, fn))
        return fn
    return register


class Traced:
    """A client run under strace, its socket and close calls written to a file."""

    def __init__(self, tmp, name, *args):
        self.name = name
        self.trace = os.path.join(tmp, name + '.trace')
        self.prog = Program(shutil.which('strace'), 'strace',
                            ['-f', '-qq', '-e', 'trace=socket,close', '-o', self.trace,
                             name] + [str(a) for a in args])

    def child(self):
        """The client's PID (strace's child)."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                with open('/proc/%d/task/%d/children' % (self.prog.pid, self.prog.pid)) as f:
                    kids = f.read().split()
                if kids:
                    return int(kids[0])
            except OSError:
                pass
            time.sleep(0.01)
        raise Failure('%s: no child under strace' % self.name)

    def interrupt(self):
        """SIGINT to the client itself, as the terminal would send it."""
        os.kill(self.child(), signal.SIGINT)
        return self.prog.finish()

    def closed_its_socket(self):
        """True when every socket the program created was closed by it."""
        with open(self.trace) as f:
            text = f.read()
        created = [(int(m.group(1)), m.end()) for m in re.finditer(r'socket\(.*\) = (\d+)', text)]
        if not created:
            return False
        return all(re.search(r'close\(%d\)\s+= 0' % fd, text[end:]) for fd, end in created)


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


class Run:
    def __init__(self, tmp):
        self.tmp = tmp
        self.peers = []
        self.clients = []

    def peer(self, p):
        self.peers.append(p.start())
        return p

    def client(self, name, *args):
        c = Traced(self.tmp, name, *args)
        self.clients.append(c)
        return c

    def cleanup(self):
        for c in self.clients:
            c.prog.kill()
        for p in self.peers:
            p.close()


ROWS = []


def row(case_name, sent, happened, lost='nothing'):
    ROWS.append((case_name, sent, happened, lost))


def ends(c, status, stderr, stdout=None, closes=True):
    """The client ended by itself with this status and standard error."""
    got_status, out, err = c.prog.finish(WAIT + 5)
    expect('%s exit status' % c.name, got_status, status)
    expect('%s stderr' % c.name, err, stderr)
    if stdout is not None:
        expect('%s stdout' % c.name, out, stdout)
    if closes and not c.closed_its_socket():
        raise Failure('%s did not close its socket' % c.name)
    return out, err


def keeps_waiting(c, stdout_pattern, seconds=2.0):
    """A client with no limit on its wait is still running, printing nothing
    more, `seconds` later; SIGINT then ends it."""
    time.sleep(seconds)
    before = c.prog.stdout
    if not c.prog.running():
        raise Failure('%s ended by itself: %r' % (c.name, c.prog.finish()))
    time.sleep(0.5)
    if c.prog.stdout != before:
        raise Failure('%s still making progress' % c.name)
    status, out, err = c.interrupt()
    expect('%s status' % c.name, status, -signal.SIGINT)
    expect('%s stdout' % c.name, out, re.compile(stdout_pattern, re.S))
    expect('%s stderr' % c.name, err, b'')
    return out


# ------------------------------------------------------------------ sizesweep

def pattern(size):
    return bytes((size + i) & 0xFF for i in range(size))


SWEEP_BANNER = (b'\nTesting target client at 127.0.0.1:%d\n'
                b'Testing UDP packet payloads from 1 to 1468 bytes...\n')


@case('sizesweep: silent peer')
def sweep_silent(run):
    peer = run.peer(UdpEcho(lambda p, d: (0, None)))
    c = run.client('sizesweep', LOOPBACK, 0, peer.port)
    ends(c, 1, b'sizesweep: failed on size 1\n', SWEEP_BANNER % peer.port)
    row('sizesweep: silent peer', 'nothing', 'after 1 s "failed on size 1", status 1, socket closed')


@case('sizesweep: garbage of the right length')
def sweep_garbage(run):
    # Sizes 1..9 echoed, size 10 answered with garbage: the first byte that
    # differs from the pattern is reported.
    def handler(p, d):
        if len(d) < 10:
            return (0, d)
        return (0, GARBAGE[:len(d)])
    peer = run.peer(UdpEcho(handler))
    c = run.client('sizesweep', LOOPBACK, 0, peer.port)
    first = next(i for i, (a, b) in enumerate(zip(GARBAGE, pattern(10))) if a != b)
    ends(c, 1, b'sizesweep: Data verify failed on byte %d of 9!\n' % first,
         SWEEP_BANNER % peer.port)
    row('sizesweep: garbage of the right length', 'sizes 1-9 echoed, size 10 garbage',
        '"Data verify failed on byte %d of 9!", status 1, socket closed' % first)


@case('sizesweep: oversized garbage')
def sweep_oversized(run):
    peer = run.peer(UdpEcho(lambda p, d: (0, GARBAGE[:2000])))
    c = run.client('sizesweep', LOOPBACK, 0, peer.port)
    ends(c, 1, b'sizesweep: unexpected return from recv (1500)\n', SWEEP_BANNER % peer.port)
    row('sizesweep: oversized garbage', '2000 bytes to size 1',
        'cut to its 1500-byte buffer: "unexpected return from recv (1500)", status 1, socket closed')


@case('sizesweep: peer goes away')
def sweep_vanishes(run):
    # The UDP counterpart of a reset: the port closes; the ICMP error is not
    # reported on an unconnected socket, so the missing reply ends the test.
    def handler(p, d):
        if len(d) == 20:
            p.quit.set()
            return (0, None)
        return (0, d)
    peer = run.peer(UdpEcho(handler))
    c = run.client('sizesweep', LOOPBACK, 0, peer.port)
    peer.done.wait(WAIT)
    ends(c, 1, b'sizesweep: failed on size 20\n', SWEEP_BANNER % peer.port)
    row('sizesweep: peer goes away', 'sizes 1-19 echoed, then the port closed',
        '"failed on size 20", status 1, socket closed')


# ------------------------------------------------------------------ greetprobe

def probe_out(port, count, text):
    return re.compile(re.escape(b'\nTesting UDP echo server at 127.0.0.1:%d\n'
                                b'\nReceived back %d bytes.\nData echoed: %s\n' % (port, count, text))
                      + rb'Exiting test\. Time = \d+ seconds\n')


@case('greetprobe: silent peer')
def probe_silent(run):
    peer = run.peer(UdpEcho(lambda p, d: (0, None)))
    c = run.client('greetprobe', LOOPBACK, peer.port)
    ends(c, 1, b'greetprobe: timed out waiting for reply\n',
         b'\nTesting UDP echo server at 127.0.0.1:%d\n' % peer.port)
    row('greetprobe: silent peer', 'nothing', '"timed out waiting for reply", status 1, socket closed')


@case('greetprobe: garbage')
def probe_garbage(run):
    peer = run.peer(UdpEcho(lambda p, d: (0, GARBAGE[:300])))
    c = run.client('greetprobe', LOOPBACK, peer.port)
    ends(c, 0, b'', probe_out(peer.port, 64, GARBAGE[:64]))
    row('greetprobe: garbage', '300 bytes with no zero byte',
        'taken as the reply, cut to 64 bytes and printed as such, status 0, socket closed')


@case('greetprobe: garbage with a zero byte')
def probe_garbage_zero(run):
    reply = GARBAGE[:5] + b'\0' + GARBAGE[5:40]
    peer = run.peer(UdpEcho(lambda p, d: (0, reply)))
    c = run.client('greetprobe', LOOPBACK, peer.port)
    ends(c, 0, b'', probe_out(peer.port, len(reply), GARBAGE[:5]))
    row('greetprobe: garbage with a zero byte', '41 bytes, zero at 5',
        'count 41, text up to the zero, status 0, socket closed')


# ------------------------------------------------------------------ recv

RECV_LINE = b'%d Requesting 46720 bytes ... receive... '


def read_request(conn):
    got = recv_exact(conn, 4)
    if got != REQUEST:
        raise Failure('request %r' % got)


@case('recv: silent peer')
def recv_silent(run):
    closed = threading.Event()

    def script(p, conn):
        read_request(conn)
        conn.settimeout(3 * WAIT)
        if conn.recv(1) == b'':
            closed.set()
    peer = run.peer(TcpService(script))
    c = run.client('recv', LOOPBACK, 1, peer.port)
    # The start line has no line end yet, but it is flushed before the wait, so
    # a user sees which block the program is waiting for.
    keeps_waiting(c, re.escape(RECV_LINE % 1))
    if not closed.wait(WAIT):
        raise Failure('the peer did not see the connection end')
    row('recv: silent peer', 'nothing after accepting the request',
        'waits for the block with no limit (by design); SIGINT ends it; the kernel closes its socket')


@case('recv: garbage then close')
def recv_garbage(run):
    def script(p, conn):
        read_request(conn)
        conn.sendall((GARBAGE * 12)[:BLOCK])  # content is not checked
        read_request(conn)
        conn.sendall(GARBAGE[:100])
        conn.shutdown(socket.SHUT_WR)
        p.hold()
    peer = run.peer(TcpService(script))
    c = run.client('recv', LOOPBACK, 1, peer.port)
    ends(c, 1, b'recv: recv failed - no data\nrecv: received 100 (not 46720) bytes\n',
         re.compile(re.escape(RECV_LINE % 1) + rb'passed(?: - \d+ bytes/s)?\n'
                    + re.escape(RECV_LINE % 2)))
    row('recv: garbage then close', 'a block of garbage, then 100 bytes and FIN',
        'block 1 counted (content is not checked); "recv failed - no data", '
        '"received 100 (not 46720) bytes", status 1, socket closed',
        'nothing unreported: the 100 bytes are named')


@case('recv: refused')
def recv_refused(run):
    c = run.client('recv', LOOPBACK, 1, free_port(socket.SOCK_STREAM))
    ends(c, 1, b'recv: failed connect (111)\n', b'')
    row('recv: refused', 'RST to the SYN', '"failed connect (111)", status 1, socket closed')


@case('recv: reset after the request')
def recv_reset_request(run):
    def script(p, conn):
        read_request(conn)
        reset(conn)
    peer = run.peer(TcpService(script))
    c = run.client('recv', LOOPBACK, 1, peer.port)
    ends(c, 1, b'recv: recv failed (104)\nrecv: received 0 (not 46720) bytes\n', RECV_LINE % 1)
    row('recv: reset after the request', 'RST', '"recv failed (104)", "received 0 (not 46720) bytes", '
        'status 1, socket closed')


@case('recv: reset mid-block')
def recv_reset_mid(run):
    def script(p, conn):
        read_request(conn)
        conn.sendall(GARBAGE[:3000])
        wait_acked(conn)
        reset(conn)
    peer = run.peer(TcpService(script))
    c = run.client('recv', LOOPBACK, 1, peer.port)
    ends(c, 1, b'recv: recv failed (104)\nrecv: received 3000 (not 46720) bytes\n', RECV_LINE % 1)
    row('recv: reset mid-block', '3000 bytes, then RST',
        '"recv failed (104)", "received 3000 (not 46720) bytes", status 1, socket closed')


@case('recv: reset between blocks')
def recv_reset_between(run):
    def script(p, conn):
        read_request(conn)
        conn.sendall((GARBAGE * 12)[:BLOCK])
        wait_acked(conn)
        reset(conn)
    peer = run.peer(TcpService(script))
    c = run.client('recv', LOOPBACK, 1, peer.port)
    # Whether the reset arrives before or after the next request went out
    # decides which of the two prescribed failures the client sees.
    out, err = ends(c, 1, re.compile(rb'recv: send failed \((104|32)\)\n|recv: recv failed \(104\)\n'
                                     rb'recv: received 0 \(not 46720\) bytes\n'),
                    re.compile(re.escape(RECV_LINE % 1) + rb'passed(?: - \d+ bytes/s)?\n'
                               rb'2 Requesting 46720 bytes \.\.\. (receive\.\.\. )?'))
    row('recv: reset between blocks', 'one whole block, then RST',
        '%s, status 1, socket closed' % err.decode().strip().replace('\n', ', '))


# ------------------------------------------------------------------ send

SEND_OUT = re.compile(rb'(\d+ Sending 8192 bytes\.\.\.passed(?: - \d+ bytes/s)?\n)*'
                      rb'(\d+ Sending 8192 bytes\.\.\.)?')
SEND_FAILED = re.compile(rb'send: send failed \((104|32)\)\n')


@case('send: silent peer')
def send_silent(run):
    closed = threading.Event()

    def script(p, conn):
        p.quit.wait(3 * WAIT)  # never reads
        conn.settimeout(WAIT)
        try:
            while conn.recv(1 << 20):
                pass
            closed.set()
        except OSError:
            closed.set()
    peer = run.peer(TcpService(script))
    c = run.client('send', LOOPBACK, 1, peer.port)
    out = keeps_waiting(c, SEND_OUT.pattern, 3.0)
    peer.quit.set()
    if not closed.wait(WAIT):
        raise Failure('the peer did not see the connection end')
    blocks = out.count(b'Sending')
    row('send: silent peer', 'nothing, reads nothing',
        'blocks in send after %d blocks fill the buffers (no limit, by design); SIGINT ends it; '
        'the kernel closes its socket' % blocks)


@case('send: garbage back, then close')
def send_garbage(run):
    def script(p, conn):
        conn.sendall(GARBAGE * 16)
        recv_exact(conn, 20 * SEND_BLOCK)
        conn.close()  # unread data pending: the kernel resets
    peer = run.peer(TcpService(script))
    c = run.client('send', LOOPBACK, 1, peer.port)
    ends(c, 1, SEND_FAILED, SEND_OUT)
    row('send: garbage back, then close', '64 KiB of garbage, then close with data unread',
        '"send failed (104|32)", status 1, socket closed, no SIGPIPE')


@case('send: refused')
def send_refused(run):
    c = run.client('send', LOOPBACK, 1, free_port(socket.SOCK_STREAM))
    ends(c, 1, b'send: failed connect (111)\n', b'')
    row('send: refused', 'RST to the SYN', '"failed connect (111)", status 1, socket closed')


@case('send: reset at once')
def send_reset_now(run):
    peer = run.peer(TcpService(lambda p, conn: reset(conn)))
    c = run.client('send', LOOPBACK, 1, peer.port)
    ends(c, 1, SEND_FAILED, SEND_OUT)
    row('send: reset at once', 'RST right after the accept',
        '"send failed (104|32)", status 1, socket closed')


@case('send: reset mid-stream')
def send_reset_mid(run):
    def script(p, conn):
        recv_exact(conn, 10 * SEND_BLOCK + 100)
        reset(conn)
    peer = run.peer(TcpService(script))
    c = run.client('send', LOOPBACK, 1, peer.port)
    ends(c, 1, SEND_FAILED, SEND_OUT)
    row('send: reset mid-stream', 'RST after 10 blocks and 100 bytes',
        '"send failed (104|32)", status 1, socket closed')


@case('send: end of stream, then reset')
def send_fin_reset(run):
    def script(p, conn):
        recv_exact(conn, 4 * SEND_BLOCK)
        conn.shutdown(socket.SHUT_WR)
        wait_acked(conn)
        reset(conn)
    peer = run.peer(TcpService(script))
    c = run.client('send', LOOPBACK, 1, peer.port)
    ends(c, 1, SEND_FAILED, SEND_OUT)
    row('send: end of stream, then reset', 'FIN, then RST',
        '"send failed (32|104)", status 1 (MSG_NOSIGNAL: no SIGPIPE), socket closed')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True)
    parser.add_argument('--case')
    args = parser.parse_args()
    if shutil.which('strace') is None:
        print('strace is needed')
        return 1
    os.environ['PATH'] = os.path.abspath(args.bin) + os.pathsep + os.environ.get('PATH', '')
    # LeakSanitizer cannot work under ptrace; in a sanitizer build the leak checks
    # of these exits come from the same paths in clients.e2e, and from memcheck
    # in the plain build.
    os.environ['ASAN_OPTIONS'] = ':'.join(filter(None, [os.environ.get('ASAN_OPTIONS'),
                                                        'detect_leaks=0']))
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    selected = [(n, f) for n, f in CASES if args.case is None or args.case in n]
    failed = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, fn in selected:
            run = Run(tmp)
            began = time.monotonic()
            try:
                fn(run)
                verdict = 'ok'
            except Failure as e:
                verdict = 'FAIL: %s' % e
                failed.append(name)
            except Exception:
                verdict = 'ERROR: %s' % traceback.format_exc()
                failed.append(name)
            finally:
                run.cleanup()
            print('%-44s %5.2fs %s' % (name, time.monotonic() - began, verdict), flush=True)
    for r in ROWS:
        print('CASE %s | %s | %s | %s' % r)
    print('%d passed, %d failed' % (len(selected) - len(failed), len(failed)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
