"""End-to-end tests of the host clients sizesweep, greetprobe, recv and send.

The built programs run against fake peers on 127.0.0.1, and their exact
standard output, standard error and exit status are compared. Run inside a
private network namespace (tests/netns), where ports 7, 1000 and 1001 are free.

The cases that take `loop` run on both families, against peers on
127.0.0.1 and on ::1. Groups: cmdline, sizesweep, greetprobe, recv, send; and faults, the same
clients against peers that never answer, answer garbage or reset at each point
of the exchange, run under strace to show that each closes its socket itself.
"""

import errno
import os
import random
import re
import signal
import socket
import struct
import threading
import time

import pytest

from kittest.net import free_port, read_exact
from kittest.peers import LOOPBACK, TcpService, UdpEcho, drain, pending, reset, wait_acked
from kittest.programs import WAIT, Failure, check, expect, progress, shown, time_line

SIGINT = -signal.SIGINT
PROGRAMS = ('sizesweep', 'greetprobe', 'recv', 'send')
GARBAGE = bytes((i * 151 + 7) % 251 + 1 for i in range(4096))  # no zero byte

sizesweep, greetprobe, recv, send, cmdline, faults = (
    getattr(pytest.mark, g) for g in ('sizesweep', 'greetprobe', 'recv', 'send', 'cmdline', 'faults'))


@pytest.fixture(params=[LOOPBACK, '::1'], ids=['ipv4', 'ipv6'])
def loop(request):
    """The loopback address of one family."""
    return request.param


def ends(prog, status, stderr, stdout):
    """A traced client ended by itself as expected and closed its socket."""
    result = prog.finish(WAIT + 5)
    check(result, status, stdout, stderr)
    if not prog.closed_its_socket():
        raise Failure('%s did not close its socket' % prog.name)
    return result


def keeps_waiting(prog, stdout, seconds=2.0):
    """A client with no limit on its wait is still running, printing nothing
    more, `seconds` later; SIGINT then ends it."""
    time.sleep(seconds)
    before = prog.stdout
    if not prog.running():
        raise Failure('ended by itself: %r' % (prog.finish(),))
    time.sleep(0.5)
    if prog.stdout != before:
        raise Failure('still making progress')
    result = prog.interrupt()
    check(result, SIGINT, re.compile(stdout, re.S), b'')
    return result[1]


# ---------------------------------------------------------------- sizesweep

LARGEST = 1468
RAMP = bytes(range(256)) * 8


def pattern(size):
    return RAMP[size % 256:size % 256 + size]


def sweep_banner(port, host=LOOPBACK):
    return (b'\nTesting target client at %s\n'
            b'Testing UDP packet payloads from 1 to 1468 bytes...\n' % shown(host, port))


def sweep(misbehave=None):
    """An echo handler that checks each datagram is the next size of the sweep
    with the right bytes. misbehave(round, size, data) may return (delay, reply)
    to misbehave on that datagram."""
    def handler(peer, data):
        i = len(peer.received) - 1
        rnd, size = divmod(i, LARGEST)
        size += 1
        if data != pattern(size):
            peer.error('datagram %d: want size %d, got %d bytes starting %r'
                       % (i, size, len(data), data[:8]))
        action = misbehave(rnd, size, data) if misbehave else None
        return action if action is not None else (0, data)
    return handler


def fault_at(at, action):
    return lambda rnd, size, data: action(data) if (rnd, size) == (0, at) else None


def sizes(peer):
    return [len(d) for d in peer.received]


def corrupt(index):
    return lambda d: (0, d[:index] + bytes([d[index] ^ 0x5A]) + d[index + 1:])


@sizesweep
def test_sweep_passes_full_loop_and_starts_over(programs, peers, loop):
    held = threading.Event()

    def misbehave(rnd, size, data):
        if (rnd, size) == (1, 5):
            held.set()
            return (0, None)  # keep the client waiting until it is interrupted
    peer = peers(UdpEcho(sweep(misbehave), host=loop))
    prog = programs('sizesweep', loop, '0', peer.port)
    if not held.wait(3 * WAIT):
        raise Failure('second round never reached size 5; sizes %r' % sizes(peer)[-5:])
    check(prog.interrupt(), SIGINT,
          sweep_banner(peer.port, loop) + b'Test loop passed - resetting\n', b'')
    peers.check()
    expect('sizes sent', sizes(peer), list(range(1, LARGEST + 1)) + [1, 2, 3, 4, 5])
    got = peer.received
    expect('size 1', got[0], b'\x01')
    expect('size 255 start', got[254][:3], b'\xff\x00\x01')
    expect('size 256', got[255], bytes(range(256)))
    expect('size 1468 start', got[1467][:2], b'\xbc\xbd')
    expect('size 1468 end', got[1467][-1], (1468 + 1467) % 256)


@sizesweep
@pytest.mark.parametrize('at, action, message, timing', [
    pytest.param(100, lambda d: (0, d[:-1]), b'unexpected return from recv (99)', None,
                 id='short_reply'),
    pytest.param(50, lambda d: (0, pattern(51)), b'unexpected return from recv (51)', None,
                 id='longer_reply'),
    pytest.param(10, lambda d: (0, b''), b'unexpected return from recv (0)', None, id='empty_reply'),
    pytest.param(300, corrupt(7), b'Data verify failed on byte 7 of 299!', None, id='byte_7_corrupt'),
    pytest.param(1, lambda d: (0, b'\x02'), b'Data verify failed on byte 0 of 0!', None,
                 id='first_byte_corrupt'),
    pytest.param(255, corrupt(1), b'Data verify failed on byte 1 of 254!', None,
                 id='byte_after_wrap_corrupt'),
    pytest.param(1468, corrupt(1467), b'Data verify failed on byte 1467 of 1467!', None,
                 id='last_byte_corrupt'),
    # A lost reply ends the test after the one-second limit; a reply later than
    # that ends it just the same.
    pytest.param(3, lambda d: (0, None), b'failed on size 3', (0.95, 1.45), id='dropped_reply'),
    pytest.param(4, lambda d: (1.5, d), b'failed on size 4', (0.95, 1.45), id='late_reply'),
])
def test_sweep_fault(programs, peers, loop, at, action, message, timing):
    arrived = {}

    def misbehave(rnd, size, data):
        if (rnd, size) == (0, at):
            arrived['t'] = time.monotonic()
            return action(data)
    peer = peers(UdpEcho(sweep(misbehave), host=loop))
    prog = programs('sizesweep', loop, '0', peer.port)
    check(prog.finish(WAIT + 5), 1, sweep_banner(peer.port, loop), b'sizesweep: ' + message + b'\n')
    peers.check()
    expect('sizes sent', sizes(peer), list(range(1, at + 1)))
    if timing:
        waited = prog.ended_mono - arrived['t']
        if not timing[0] <= waited <= timing[1]:
            raise Failure('ended %.2f s after size %d, want %.1f..%.1f s'
                          % (waited, at, timing[0], timing[1]))


@sizesweep
def test_sweep_limit_is_one_second_per_size(programs, peers):
    # Three replies 0.6 s late add up to more than a second; each still comes
    # within its own limit.
    def misbehave(rnd, size, data):
        if size <= 3:
            return (0.6, data)
        if size == 4:
            return (0, None)
    peer = peers(UdpEcho(sweep(misbehave)))
    prog = programs('sizesweep', LOOPBACK, '0', peer.port)
    check(prog.finish(WAIT + 5), 1, sweep_banner(peer.port), b'sizesweep: failed on size 4\n')
    peers.check()


@sizesweep
def test_sweep_takes_reply_from_any_sender(programs, peers):
    peer = peers(UdpEcho(sweep(fault_at(21, lambda d: (0, d[:-1]))), other_sender=True))
    prog = programs('sizesweep', LOOPBACK, '0', peer.port)
    check(prog.finish(), 1, sweep_banner(peer.port),
          b'sizesweep: unexpected return from recv (20)\n')
    peers.check()


@sizesweep
@pytest.mark.parametrize('port_text', [lambda p: '0x%x' % p, lambda p: str(p + 65536)],
                         ids=['hex', 'wrapped'])
def test_sweep_port_in_hex_and_wrapped(programs, peers, port_text):
    peer = peers(UdpEcho(sweep(fault_at(2, lambda d: (0, b'')))))
    prog = programs('sizesweep', LOOPBACK, 'x', port_text(peer.port))
    check(prog.finish(), 1, sweep_banner(peer.port), b'sizesweep: unexpected return from recv (0)\n')
    peers.check()


@sizesweep
def test_sweep_ignores_lone_second_argument(programs, peers):
    decoy = peers(UdpEcho(sweep()))
    seven = peers(UdpEcho(sweep(fault_at(1, lambda d: (0, b''))), port=7))
    prog = programs('sizesweep', LOOPBACK, decoy.port)
    check(prog.finish(), 1, sweep_banner(7), b'sizesweep: unexpected return from recv (0)\n')
    peers.check()
    expect('datagrams to port 7', sizes(seven), [1])
    expect('datagrams to argument 2', sizes(decoy), [])


@sizesweep
def test_sweep_send_failure(programs):
    # Linux refuses a datagram to port 0, which makes the first send fail.
    prog = programs('sizesweep', LOOPBACK, '0', '0')
    check(prog.finish(), 1, time_line(prog, sweep_banner(0) + b'send failed (22)\n', line_end=b''), b'')


@sizesweep
def test_sweep_no_service(programs, loop):
    port = free_port(socket.SOCK_DGRAM, loop)
    prog = programs('sizesweep', loop, '0', port)
    check(prog.finish(), 1, sweep_banner(port, loop), b'sizesweep: failed on size 1\n')


def vanish_at_20(peer, data):
    # The UDP counterpart of a reset: the port closes; the ICMP error is not
    # reported on an unconnected socket, so the missing reply ends the test.
    if len(data) == 20:
        peer.quit.set()
        return (0, None)
    return (0, data)


# Sizes 1..9 echoed, size 10 answered with garbage: the first byte that
# differs from the pattern is reported.
FIRST_WRONG = next(i for i, (a, b) in enumerate(zip(GARBAGE, pattern(10))) if a != b)
VERIFY_FAILED = 'Data verify failed on byte %d of 9!' % FIRST_WRONG


@faults
@pytest.mark.parametrize('handler, message, row', [
    pytest.param(lambda p, d: (0, None), 'failed on size 1', (
        'silent peer', 'nothing', 'after 1 s "failed on size 1", status 1, socket closed'),
        id='silent'),
    pytest.param(lambda p, d: (0, d if len(d) < 10 else GARBAGE[:len(d)]), VERIFY_FAILED, (
        'garbage of the right length', 'sizes 1-9 echoed, size 10 garbage',
        '"%s", status 1, socket closed' % VERIFY_FAILED), id='garbage'),
    pytest.param(lambda p, d: (0, GARBAGE[:2000]), 'unexpected return from recv (1500)', (
        'oversized garbage', '2000 bytes to size 1', 'cut to its 1500-byte buffer: "unexpected '
        'return from recv (1500)", status 1, socket closed'), id='oversized_garbage'),
    pytest.param(vanish_at_20, 'failed on size 20', (
        'peer goes away', 'sizes 1-19 echoed, then the port closed',
        '"failed on size 20", status 1, socket closed'), id='peer_goes_away'),
])
def test_sweep_faults(programs, peers, report, handler, message, row):
    peer = peers(UdpEcho(handler))
    prog = programs('sizesweep', LOOPBACK, 0, peer.port, traced=True)
    ends(prog, 1, b'sizesweep: %s\n' % message.encode(), sweep_banner(peer.port))
    report('sizesweep: ' + row[0], *row[1:], 'nothing')


# --------------------------------------------------------------- greetprobe

GREETING = b'Hello, World!'


def probe_banner(port, host=LOOPBACK):
    return b'\nTesting UDP echo server at %s\n' % shown(host, port)


def probe_report(count, text):
    return b'\nReceived back %d bytes.\nData echoed: %s\n' % (count, text)


@greetprobe
def test_probe_echo(programs, peers, loop):
    peer = peers(UdpEcho(host=loop))
    prog = programs('greetprobe', loop, peer.port)
    check(prog.finish(), 0,
          time_line(prog, probe_banner(peer.port, loop) + probe_report(13, GREETING)), b'')
    expect('datagrams', peer.received, [GREETING])


@greetprobe
def test_probe_default_port_and_third_argument_ignored(programs, peers):
    peer = peers(UdpEcho(port=7))
    prog = programs('greetprobe', LOOPBACK)
    check(prog.finish(), 0, time_line(prog, probe_banner(7) + probe_report(13, GREETING)), b'')
    other = peers(UdpEcho())
    prog = programs('greetprobe', LOOPBACK, other.port, '7')
    check(prog.finish(), 0, time_line(prog, probe_banner(other.port) + probe_report(13, GREETING)), b'')
    expect('datagrams to port 7', peer.received, [GREETING])


@greetprobe
@pytest.mark.parametrize('reply, count, text', [
    # A short reply overwrites only the start of the greeting.
    pytest.param(b'abc', 3, b'abclo, World!', id='short_reply'),
    pytest.param(GREETING + b' and more', 22, GREETING + b' and more', id='longer_reply'),
    # The buffer holds 64 bytes and the text never runs past it.
    pytest.param(b'x' * 100, 64, b'x' * 64, id='reply_cut_at_64'),
    pytest.param(bytes(range(0x21, 0x61)), 64, bytes(range(0x21, 0x61)), id='reply_of_64'),
    pytest.param(b'ab\0cd', 5, b'ab', id='reply_with_zero_byte'),
])
def test_probe_reply(programs, peers, reply, count, text):
    peer = peers(UdpEcho(lambda peer, data: (0, reply)))
    prog = programs('greetprobe', LOOPBACK, peer.port)
    check(prog.finish(), 0, time_line(prog, probe_banner(peer.port) + probe_report(count, text)), b'')


@greetprobe
def test_probe_empty_reply(programs, peers):
    peer = peers(UdpEcho(lambda peer, data: (0, b'')))
    prog = programs('greetprobe', LOOPBACK, peer.port)
    check(prog.finish(), 1, time_line(prog, probe_banner(peer.port)), b'greetprobe: recv failed (0)\n')


@greetprobe
def test_probe_no_service(programs, loop):
    port = free_port(socket.SOCK_DGRAM, loop)
    prog = programs('greetprobe', loop, port)
    check(prog.finish(), 1, probe_banner(port, loop), b'greetprobe: timed out waiting for reply\n')
    if prog.ended_mono - prog.started_mono < 0.95:
        raise Failure('gave up after %.2f s' % (prog.ended_mono - prog.started_mono))


@greetprobe
def test_probe_late_reply(programs, peers):
    peer = peers(UdpEcho(lambda peer, data: (1.5, data)))
    prog = programs('greetprobe', LOOPBACK, peer.port)
    check(prog.finish(), 1, probe_banner(peer.port), b'greetprobe: timed out waiting for reply\n')


@greetprobe
def test_probe_send_failure(programs):
    # 65536 keeps its low 16 bits, port 0, where Linux refuses the datagram.
    prog = programs('greetprobe', LOOPBACK, '65536')
    check(prog.finish(), 1, probe_banner(0), b'greetprobe: send failed (22)\n')


@faults
@pytest.mark.parametrize('reply, status, stdout, stderr, row', [
    pytest.param(None, 1, b'', b'greetprobe: timed out waiting for reply\n', (
        'silent peer', 'nothing', '"timed out waiting for reply", status 1, socket closed'),
        id='silent'),
    pytest.param(GARBAGE[:300], 0, probe_report(64, GARBAGE[:64]), b'', (
        'garbage', '300 bytes with no zero byte',
        'taken as the reply, cut to 64 bytes and printed as such, status 0, socket closed'),
        id='garbage'),
    pytest.param(GARBAGE[:5] + b'\0' + GARBAGE[5:40], 0, probe_report(41, GARBAGE[:5]), b'', (
        'garbage with a zero byte', '41 bytes, zero at 5',
        'count 41, text up to the zero, status 0, socket closed'), id='garbage_with_a_zero_byte'),
])
def test_probe_faults(programs, peers, report, reply, status, stdout, stderr, row):
    peer = peers(UdpEcho(lambda p, d: (0, reply)))
    prog = programs('greetprobe', LOOPBACK, peer.port, traced=True)
    out = probe_banner(peer.port) + stdout
    ends(prog, status, stderr, time_line(prog, out) if status == 0 else out)
    report('greetprobe: ' + row[0], *row[1:], 'nothing')


# --------------------------------------------------------------------- recv

BLOCK = 46720
# The request is the block size in the client's byte order; on the little-endian
# machines this runs on that is 80 B6 00 00.
REQUEST = struct.pack('=I', BLOCK)
RECV_LINE = b'%d Requesting 46720 bytes ... receive... '
SOURCE_DATA = bytes(random.Random(1).randrange(256) for _ in range(BLOCK))


def read_request(peer, conn, k):
    request = read_exact(conn, 4, whole=True)
    if request != REQUEST:
        peer.error('request %d is %r' % (k, request))
    peer.event('request %d' % k).set()


def send_block(peer, conn, rng, size=BLOCK):
    """Sends size bytes of a block in pieces of 1 to 3000 bytes."""
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sent = 0
    while sent < size:
        n = min(size - sent, rng.randint(1, 3000))
        if sent + n == BLOCK and pending(conn):
            peer.error('next request arrived before the block was complete')
        conn.sendall(SOURCE_DATA[sent:sent + n])
        sent += n


def source(blocks, after):
    """A data source script: serves `blocks` whole blocks, then reads the next
    request and does after(peer, conn)."""
    def script(peer, conn):
        rng = random.Random(blocks)
        for k in range(1, blocks + 1):
            read_request(peer, conn, k)
            send_block(peer, conn, rng)
        read_request(peer, conn, blocks + 1)
        after(peer, conn)
    return script


@recv
@pytest.mark.parametrize('args, blocks, update, port', [
    pytest.param([], 5, 1, 1000, id='default_port_reports_every_block'),
    pytest.param(['3', 'HEX'], 10, 3, None, id='update_3_and_port_in_hex'),
    pytest.param(['0', 'PORT'], 5, 0, 0, id='update_0_reports_nothing'),
    pytest.param(['-2', 'PORT'], 5, 0, 0, id='update_negative_reports_nothing'),
    pytest.param(['99999999999', 'PORT'], 5, 0, 0, id='update_huge_reports_nothing'),
])
def test_recv_interrupted(programs, peers, loop, args, blocks, update, port):
    port = free_port(addr=loop) if port is None else port
    peer = peers(TcpService(source(blocks, lambda peer, conn: peer.hold()), port=port, host=loop))
    given = {'PORT': str(peer.port), 'HEX': '0x%x' % peer.port}
    prog = programs('recv', loop, *[given.get(a, a) for a in args])
    # The request for the next block goes out after the last line is flushed;
    # the start of that block's line, when it has one, is flushed right after.
    peer.wait_event('request %d' % (blocks + 1))
    tail = b''
    if update > 0 and (blocks + 1) % update == 0:
        tail = RECV_LINE % (blocks + 1)
        prog.wait_stdout(re.escape(tail) + rb'\Z')
    reported = range(update, blocks + 1, update) if update > 0 else []
    check(prog.interrupt(), SIGINT, progress(prog, RECV_LINE, BLOCK, reported, tail), b'')
    peers.check()


@recv
def test_recv_source_closes_mid_block(programs, peers):
    def after(peer, conn):
        conn.sendall(SOURCE_DATA[:1000])
        conn.shutdown(socket.SHUT_WR)
        peer.hold()
    peer = peers(TcpService(source(1, after)))
    prog = programs('recv', LOOPBACK, '1', peer.port)
    check(prog.finish(), 1, progress(prog, RECV_LINE, BLOCK, [1], tail=RECV_LINE % 2),
          b'recv: recv failed - no data\nrecv: received 1000 (not 46720) bytes\n')
    peers.check()


@recv
def test_recv_source_closes_before_request(programs, peers):
    def script(peer, conn):
        conn.shutdown(socket.SHUT_WR)
        peer.hold()
    peer = peers(TcpService(script))
    prog = programs('recv', LOOPBACK, '1', peer.port)
    check(prog.finish(), 1, RECV_LINE % 1,
          b'recv: recv failed - no data\nrecv: received 0 (not 46720) bytes\n')


@recv
def test_recv_source_resets_mid_block(programs, peers):
    def script(peer, conn):
        read_request(peer, conn, 1)
        conn.sendall(SOURCE_DATA[:1000])
        wait_acked(conn)
        reset(conn)
    peer = peers(TcpService(script))
    prog = programs('recv', LOOPBACK, '1', peer.port)
    check(prog.finish(), 1, RECV_LINE % 1,
          b'recv: recv failed (104)\nrecv: received 1000 (not 46720) bytes\n')
    peers.check()


@recv
@pytest.mark.parametrize('orderly_end_first, code', [
    pytest.param(False, 104, id='after_reset'),
    # A reset after the source's own end of stream makes the next send fail
    # with EPIPE, which would raise SIGPIPE unless the send suppresses it.
    pytest.param(True, 32, id='with_broken_pipe_not_sigpipe'),
])
def test_recv_send_fails(programs, peers, orderly_end_first, code):
    """The source sends block 1 whole and then resets, all while the client is
    stopped, so the reset is there before the client's next request."""
    def script(peer, conn):
        read_request(peer, conn, 1)
        prog = programs.latest()
        prog.stop()
        try:
            conn.sendall(SOURCE_DATA)
            if orderly_end_first:
                conn.shutdown(socket.SHUT_WR)
            wait_acked(conn)
            reset(conn)
        finally:
            prog.resume()
    peer = peers(TcpService(script))
    prog = programs('recv', LOOPBACK, '1', peer.port)
    check(prog.finish(), 1, progress(prog, RECV_LINE, BLOCK, [1], tail=b'2 Requesting 46720 bytes ... '),
          b'recv: send failed (%d)\n' % code)
    peers.check()


@pytest.mark.parametrize('name', [pytest.param('recv', marks=recv), pytest.param('send', marks=send)])
def test_connect_refused(programs, name, loop):
    prog = programs(name, loop, '1', free_port(addr=loop))
    check(prog.finish(), 1, b'', b'%s: failed connect (111)\n' % name.encode())


def silent_source(closed):
    def script(peer, conn):
        read_request(peer, conn, 1)
        conn.settimeout(3 * WAIT)
        if conn.recv(1) == b'':
            closed.set()
    return script


@faults
def test_recv_silent_peer(programs, peers, report):
    closed = threading.Event()
    peer = peers(TcpService(silent_source(closed)))
    prog = programs('recv', LOOPBACK, 1, peer.port, traced=True)
    # The start line has no line end yet, but it is flushed before the wait, so
    # a user sees which block the program is waiting for.
    keeps_waiting(prog, re.escape(RECV_LINE % 1))
    if not closed.wait(WAIT):
        raise Failure('the peer did not see the connection end')
    peers.check()
    report('recv: silent peer', 'nothing after accepting the request',
           'waits for the block with no limit (by design); SIGINT ends it; the kernel closes '
           'its socket', 'nothing')


@faults
def test_recv_garbage_then_close(programs, peers, report):
    def script(p, conn):
        read_request(p, conn, 1)
        conn.sendall((GARBAGE * 12)[:BLOCK])  # content is not checked
        read_request(p, conn, 2)
        conn.sendall(GARBAGE[:100])
        conn.shutdown(socket.SHUT_WR)
        p.hold()
    peer = peers(TcpService(script))
    prog = programs('recv', LOOPBACK, 1, peer.port, traced=True)
    ends(prog, 1, b'recv: recv failed - no data\nrecv: received 100 (not 46720) bytes\n',
         re.compile(re.escape(RECV_LINE % 1) + rb'passed(?: - \d+ bytes/s)?\n'
                    + re.escape(RECV_LINE % 2)))
    peers.check()
    report('recv: garbage then close', 'a block of garbage, then 100 bytes and FIN',
           'block 1 counted (content is not checked); "recv failed - no data", '
           '"received 100 (not 46720) bytes", status 1, socket closed',
           'nothing unreported: the 100 bytes are named')


@faults
@pytest.mark.parametrize('name', ['recv', 'send'])
def test_refused_faults(programs, report, name):
    prog = programs(name, LOOPBACK, 1, free_port(), traced=True)
    ends(prog, 1, b'%s: failed connect (111)\n' % name.encode(), b'')
    report('%s: refused' % name, 'RST to the SYN', '"failed connect (111)", status 1, socket closed',
           'nothing')


@faults
@pytest.mark.parametrize('count', [pytest.param(0, id='after_the_request'),
                                   pytest.param(3000, id='mid_block')])
def test_recv_reset_faults(programs, peers, report, count):
    def script(p, conn):
        read_request(p, conn, 1)
        conn.sendall(GARBAGE[:count])
        wait_acked(conn)
        reset(conn)
    peer = peers(TcpService(script))
    prog = programs('recv', LOOPBACK, 1, peer.port, traced=True)
    ends(prog, 1, b'recv: recv failed (104)\nrecv: received %d (not 46720) bytes\n' % count,
         RECV_LINE % 1)
    peers.check()
    report('recv: reset ' + ('after the request' if count == 0 else 'mid-block'),
           '%d bytes, then RST' % count, '"recv failed (104)", "received %d (not 46720) bytes", '
           'status 1, socket closed' % count, 'nothing')


@faults
def test_recv_reset_between_blocks(programs, peers, report):
    def script(p, conn):
        read_request(p, conn, 1)
        conn.sendall((GARBAGE * 12)[:BLOCK])
        wait_acked(conn)
        reset(conn)
    peer = peers(TcpService(script))
    prog = programs('recv', LOOPBACK, 1, peer.port, traced=True)
    # Whether the reset arrives before or after the next request went out
    # decides which of the two prescribed failures the client sees.
    _, _, err = ends(prog, 1, re.compile(rb'recv: send failed \((104|32)\)\n|recv: recv failed '
                                         rb'\(104\)\nrecv: received 0 \(not 46720\) bytes\n'),
                     re.compile(re.escape(RECV_LINE % 1) + rb'passed(?: - \d+ bytes/s)?\n'
                                rb'2 Requesting 46720 bytes \.\.\. (receive\.\.\. )?'))
    peers.check()
    report('recv: reset between blocks', 'one whole block, then RST',
           '%s, status 1, socket closed' % err.decode().strip().replace('\n', ', '), 'nothing')


# --------------------------------------------------------------------- send

SEND_BLOCK = 8192
SEND_LINE = b'%d Sending 8192 bytes...'
SINK_READS = 64 * SEND_BLOCK  # then it stops reading until told to drain
SEND_OUT = re.compile(rb'(\d+ Sending 8192 bytes\.\.\.passed(?: - \d+ bytes/s)?\n)*'
                      rb'(\d+ Sending 8192 bytes\.\.\.)?')
SEND_FAILED = re.compile(rb'send: send failed \((104|32)\)\n')


def sink(peer, conn):
    """Reads SINK_READS bytes, or less if the client goes first, then reads
    nothing until the test has interrupted the client, then reads to the end."""
    total = 0
    while total < SINK_READS:
        chunk = conn.recv(SINK_READS - total)
        if not chunk:
            break
        total += len(chunk)
    else:
        peer.event('full').set()
        peer.event('drain').wait(3 * WAIT)
        total += drain(conn)
    peer.total = total
    peer.event('drained').set()


@send
@pytest.mark.parametrize('args, update, wait_block, port', [
    pytest.param([], 1, 10, 1001, id='default_port_reports_every_block'),
    pytest.param(['4', 'PORT'], 4, 12, 0, id='update_4_with_port'),
    pytest.param(['0', 'PORT'], 0, None, 0, id='update_0_reports_nothing'),
])
def test_send_interrupted(programs, peers, loop, args, update, wait_block, port):
    peer = peers(TcpService(sink, port=port, host=loop))
    prog = programs('send', loop, *[a if a != 'PORT' else peer.port for a in args])
    if wait_block:
        prog.wait_stdout(rb'^%d Sending 8192 bytes\.\.\.passed.*\n' % wait_block)
    else:
        peer.wait_event('full')
    result = prog.interrupt()
    peer.event('drain').set()
    peer.wait_event('drained')
    peers.check()
    lines = result[1].count(b'\n')
    reported = list(range(update, update * lines + 1, update)) if update > 0 else []
    check(result, SIGINT, progress(prog, SEND_LINE, SEND_BLOCK, reported), b'')
    # Every block sent counts, blocks without a line too; the client may have
    # been stopped inside the send after the last line.
    last = reported[-1] if reported else SINK_READS // SEND_BLOCK
    step = update if update > 0 else 10 ** 9
    if not last * SEND_BLOCK <= peer.total <= (last + step) * SEND_BLOCK:
        raise Failure('sink got %d bytes, last line for block %d' % (peer.total, last))


@send
@pytest.mark.parametrize('orderly_end_first, stderr', [
    pytest.param(False, SEND_FAILED, id='sink_resets'),
    pytest.param(True, b'send: send failed (32)\n', id='broken_pipe_not_sigpipe'),
])
def test_send_failure(programs, peers, loop, orderly_end_first, stderr):
    def script(peer, conn):
        read_exact(conn, 3 * SEND_BLOCK, whole=True)
        if orderly_end_first:
            conn.shutdown(socket.SHUT_WR)
            wait_acked(conn)
        reset(conn)
    peer = peers(TcpService(script, host=loop))
    prog = programs('send', loop, '1', peer.port)
    status, out, err = result = prog.finish()
    expect('exit status', status, 1)
    m = re.search(rb'(\d+) Sending 8192 bytes\.\.\.\Z', out)
    if m is None or int(m.group(1)) < 4:
        raise Failure('stdout does not end with the start line of block 4 or later: %r' % out[-200:])
    last = int(m.group(1))
    check(result, 1, progress(prog, SEND_LINE, SEND_BLOCK, range(1, last), tail=m.group(0)), stderr)
    peers.check()


@faults
def test_send_silent_peer(programs, peers, report):
    closed = threading.Event()

    def script(p, conn):
        p.quit.wait(3 * WAIT)  # never reads
        conn.settimeout(WAIT)
        try:
            while conn.recv(1 << 20):
                pass
        except OSError:
            pass
        closed.set()
    peer = peers(TcpService(script))
    prog = programs('send', LOOPBACK, 1, peer.port, traced=True)
    out = keeps_waiting(prog, SEND_OUT.pattern, 3.0)
    peer.quit.set()
    if not closed.wait(WAIT):
        raise Failure('the peer did not see the connection end')
    report('send: silent peer', 'nothing, reads nothing',
           'blocks in send after %d blocks fill the buffers (no limit, by design); SIGINT ends '
           'it; the kernel closes its socket' % out.count(b'Sending'), 'nothing')


def reads_then(count, finish):
    def script(p, conn):
        read_exact(conn, count, whole=True)
        finish(conn)
    return script


def fin_then_reset(conn):
    conn.shutdown(socket.SHUT_WR)
    wait_acked(conn)
    reset(conn)


def garbage_then_close(p, conn):
    conn.sendall(GARBAGE * 16)
    read_exact(conn, 20 * SEND_BLOCK, whole=True)
    conn.close()  # unread data pending: the kernel resets


@faults
@pytest.mark.parametrize('script, row', [
    pytest.param(garbage_then_close, ('garbage back, then close', '64 KiB of garbage, then close '
                 'with data unread', '"send failed (104|32)", status 1, socket closed, no SIGPIPE'),
                 id='garbage_back_then_close'),
    pytest.param(lambda p, conn: reset(conn), ('reset at once', 'RST right after the accept',
                 '"send failed (104|32)", status 1, socket closed'), id='reset_at_once'),
    pytest.param(reads_then(10 * SEND_BLOCK + 100, reset), ('reset mid-stream', 'RST after 10 '
                 'blocks and 100 bytes', '"send failed (104|32)", status 1, socket closed'),
                 id='reset_mid_stream'),
    pytest.param(reads_then(4 * SEND_BLOCK, fin_then_reset), ('end of stream, then reset',
                 'FIN, then RST', '"send failed (32|104)", status 1 (MSG_NOSIGNAL: no SIGPIPE), '
                 'socket closed'), id='end_of_stream_then_reset'),
])
def test_send_faults(programs, peers, report, script, row):
    peer = peers(TcpService(script))
    prog = programs('send', LOOPBACK, 1, peer.port, traced=True)
    ends(prog, 1, SEND_FAILED, SEND_OUT)
    report('send: ' + row[0], *row[1:], 'nothing')


# ------------------------------------------------------------- command line

USAGE = {
    'sizesweep': b'ip-addr [update] [port]',
    'greetprobe': b'ip-addr [port]',
    'recv': b'ip-addr [update]',
    'send': b'ip-addr [update]',
}


@cmdline
def test_usage_names_the_program_as_typed(programs, tmp_path):
    link = str(tmp_path / 'my-sweep')
    os.symlink(programs.path('sizesweep'), link)
    prog = programs('sizesweep', argv0='./my-sweep', path=link, cwd=tmp_path)
    check(prog.finish(), 1, b'', b'Usage: ./my-sweep ip-addr [update] [port]\n')
    for name in PROGRAMS:
        typed = os.path.relpath(programs.path(name), tmp_path)
        prog = programs(name, argv0=typed, cwd=tmp_path)
        check(prog.finish(), 1, b'', b'Usage: %s %s\n' % (typed.encode(), USAGE[name]))


@cmdline
@pytest.mark.parametrize('text', ['10.0.0.256', '1.2.3', 'localhost', '127.0.0.1.1', '',
                                  'fd00::g', '[::1]', 'fe80::1%nosuchzone', 'fd00::2%lo',
                                  'fe80::1%0', 'fe80::1%'])
@pytest.mark.parametrize('name', PROGRAMS)
def test_invalid_address(programs, name, text):
    prog = programs(name, text, '1', '7')
    check(prog.finish(), 1, b'', b'%s: invalid ip-addr (%s)\n' % (name.encode(), text.encode()))


@cmdline
@pytest.mark.parametrize('step', ['socket', 'set-up'])
@pytest.mark.parametrize('name', PROGRAMS)
def test_failed_set_up(programs, name, step):
    # The banners of the UDP programs come before their socket.
    banners = {'sizesweep': sweep_banner(7), 'greetprobe': probe_banner(7)}
    call, err = ('socket', errno.EMFILE) if step == 'socket' else (
        'bind' if name in banners else 'connect', errno.EACCES)
    prog = programs(name, LOOPBACK, fail_call=(call, err))
    result = prog.finish()
    if result[0] == 125:
        pytest.skip('no system call numbers for this machine')
    check(result, 1, banners.get(name, b''), b'%s: failed %s (%d)\n' % (name.encode(), call.encode(), err))
