#!/usr/bin/env python3
"""End-to-end tests of the host clients sizesweep, greetprobe, recv and send.

Runs the built programs against fake peers on 127.0.0.1 and compares exact
standard output, standard error and exit status. It must run inside a private
network namespace (tests/netns), where it may bind ports 7, 1000 and 1001.

Usage: run_clients.py --bin BUILD/bin [--group G] [--case SUBSTRING] [--emulator CMD]
"""

import argparse
import errno
import os
import random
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import WAIT, Failure, Program, Skip, check, expect, progress, time_line  # noqa: E402
from peers import (LOOPBACK, TcpService, UdpEcho, drain, pending, recv_exact,  # noqa: E402
                   reset, wait_acked)

SIGINT = -signal.SIGINT
PROGRAMS = ('sizesweep', 'greetprobe', 'recv', 'send')

CASES = []


def case(group, name=None):
    def register(fn):
        CASES.append((group, name or fn.__name__, fn))
        return fn
    return register


class Context:
    """What one case has started, so that all of it is ended afterwards."""

    def __init__(self, bindir):
        self.bindir = bindir
        self.programs = []
        self.peers = []
        self.prog = None
        self.started = threading.Event()  # set once self.prog exists

    def path(self, name):
        return os.path.join(self.bindir, name)

    def run(self, name, *args, argv0=None, path=None, cwd=None, fail_call=None):
        prog = Program(path or self.path(name), argv0 or name, args, cwd=cwd,
                       fail_call=fail_call)
        self.programs.append(prog)
        self.prog = prog
        self.started.set()
        return prog

    def peer(self, peer):
        self.peers.append(peer.start())
        return peer

    def check_peers(self):
        errors = [e for p in self.peers for e in p.errors]
        if errors:
            raise Failure('peer: ' + '; '.join(errors))

    def cleanup(self):
        for prog in self.programs:
            prog.kill()
        for peer in self.peers:
            peer.close()


def free_port(kind):
    """A loopback port that nothing listens on."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- sizesweep

SMALLEST, LARGEST = 1, 1468
RAMP = bytes(range(256)) * 8


def pattern(size):
    return RAMP[size % 256:size % 256 + size]


def sweep_banner(port):
    return (b'\nTesting target client at 127.0.0.1:%d\n'
            b'Testing UDP packet payloads from 1 to 1468 bytes...\n' % port)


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


@case('sizesweep')
def sweep_passes_full_loop_and_starts_over(ctx):
    held = threading.Event()

    def misbehave(rnd, size, data):
        if (rnd, size) == (1, 5):
            held.set()
            return (0, None)  # keep the client waiting until it is interrupted
    peer = ctx.peer(UdpEcho(sweep(misbehave)))
    prog = ctx.run('sizesweep', LOOPBACK, '0', peer.port)
    if not held.wait(3 * WAIT):
        raise Failure('second round never reached size 5; sizes %r' % sizes(peer)[-5:])
    check(prog.interrupt(), SIGINT, sweep_banner(peer.port) + b'Test loop passed - resetting\n', b'')
    ctx.check_peers()
    expect('sizes sent', sizes(peer), list(range(1, LARGEST + 1)) + [1, 2, 3, 4, 5])
    got = peer.received
    expect('size 1', got[0], b'\x01')
    expect('size 255 start', got[254][:3], b'\xff\x00\x01')
    expect('size 256', got[255], bytes(range(256)))
    expect('size 1468 start', got[1467][:2], b'\xbc\xbd')
    expect('size 1468 end', got[1467][-1], (1468 + 1467) % 256)


def sweep_fault(name, at, action, message, timing=None):
    @case('sizesweep', 'sweep_' + name)
    def run(ctx):
        arrived = {}

        def misbehave(rnd, size, data):
            if (rnd, size) == (0, at):
                arrived['t'] = time.monotonic()
                return action(data)
        peer = ctx.peer(UdpEcho(sweep(misbehave)))
        prog = ctx.run('sizesweep', LOOPBACK, '0', peer.port)
        check(prog.finish(WAIT + 5), 1, sweep_banner(peer.port), b'sizesweep: ' + message + b'\n')
        ctx.check_peers()
        expect('sizes sent', sizes(peer), list(range(1, at + 1)))
        if timing:
            waited = prog.ended_mono - arrived['t']
            if not timing[0] <= waited <= timing[1]:
                raise Failure('ended %.2f s after size %d, want %.1f..%.1f s'
                              % (waited, at, timing[0], timing[1]))


def corrupt(index):
    return lambda d: (0, d[:index] + bytes([d[index] ^ 0x5A]) + d[index + 1:])


sweep_fault('short_reply', 100, lambda d: (0, d[:-1]), b'unexpected return from recv (99)')
sweep_fault('longer_reply', 50, lambda d: (0, pattern(51)[:51]), b'unexpected return from recv (51)')
sweep_fault('empty_reply', 10, lambda d: (0, b''), b'unexpected return from recv (0)')
sweep_fault('byte_7_corrupt', 300, corrupt(7), b'Data verify failed on byte 7 of 299!')
sweep_fault('first_byte_corrupt', 1, lambda d: (0, b'\x02'), b'Data verify failed on byte 0 of 0!')
sweep_fault('byte_after_wrap_corrupt', 255, corrupt(1), b'Data verify failed on byte 1 of 254!')
sweep_fault('last_byte_corrupt', 1468, corrupt(1467), b'Data verify failed on byte 1467 of 1467!')
# A lost reply ends the test after the one-second limit; a reply later than
# that ends it just the same.
sweep_fault('dropped_reply', 3, lambda d: (0, None), b'failed on size 3', timing=(0.95, 1.45))
sweep_fault('late_reply', 4, lambda d: (1.5, d), b'failed on size 4', timing=(0.95, 1.45))


@case('sizesweep')
def sweep_limit_is_one_second_per_size(ctx):
    # Three replies 0.6 s late add up to more than a second; each still comes
    # within its own limit.
    def misbehave(rnd, size, data):
        if size <= 3:
            return (0.6, data)
        if size == 4:
            return (0, None)
    peer = ctx.peer(UdpEcho(sweep(misbehave)))
    prog = ctx.run('sizesweep', LOOPBACK, '0', peer.port)
    check(prog.finish(WAIT + 5), 1, sweep_banner(peer.port), b'sizesweep: failed on size 4\n')
    ctx.check_peers()


@case('sizesweep')
def sweep_takes_reply_from_any_sender(ctx):
    peer = ctx.peer(UdpEcho(sweep(fault_at(21, lambda d: (0, d[:-1]))), other_sender=True))
    prog = ctx.run('sizesweep', LOOPBACK, '0', peer.port)
    check(prog.finish(), 1, sweep_banner(peer.port),
          b'sizesweep: unexpected return from recv (20)\n')
    ctx.check_peers()


@case('sizesweep')
def sweep_port_in_hex_and_wrapped(ctx):
    peer = ctx.peer(UdpEcho(sweep(fault_at(2, lambda d: (0, b''))), port=0))
    for port_text in ('0x%x' % peer.port, str(peer.port + 65536)):
        peer.received.clear()
        prog = ctx.run('sizesweep', LOOPBACK, 'x', port_text)
        check(prog.finish(), 1, sweep_banner(peer.port),
              b'sizesweep: unexpected return from recv (0)\n')
        ctx.check_peers()


@case('sizesweep')
def sweep_ignores_lone_second_argument(ctx):
    decoy = ctx.peer(UdpEcho(sweep()))
    seven = ctx.peer(UdpEcho(sweep(fault_at(1, lambda d: (0, b''))), port=7))
    prog = ctx.run('sizesweep', LOOPBACK, decoy.port)
    check(prog.finish(), 1, sweep_banner(7), b'sizesweep: unexpected return from recv (0)\n')
    ctx.check_peers()
    expect('datagrams to port 7', sizes(seven), [1])
    expect('datagrams to argument 2', sizes(decoy), [])


@case('sizesweep')
def sweep_send_failure(ctx):
    # Linux refuses a datagram to port 0, which makes the first send fail.
    prog = ctx.run('sizesweep', LOOPBACK, '0', '0')
    result = prog.finish()
    check(result, 1, time_line(prog, sweep_banner(0) + b'send failed (22)\n', line_end=b''), b'')


@case('sizesweep')
def sweep_no_service(ctx):
    port = free_port(socket.SOCK_DGRAM)
    prog = ctx.run('sizesweep', LOOPBACK, '0', port)
    check(prog.finish(), 1, sweep_banner(port), b'sizesweep: failed on size 1\n')


# --------------------------------------------------------------- greetprobe

GREETING = b'Hello, World!'


def probe_banner(port):
    return b'\nTesting UDP echo server at 127.0.0.1:%d\n' % port


def probe_report(count, text):
    return b'\nReceived back %d bytes.\nData echoed: %s\n' % (count, text)


@case('greetprobe')
def probe_echo(ctx):
    peer = ctx.peer(UdpEcho())
    prog = ctx.run('greetprobe', LOOPBACK, peer.port)
    check(prog.finish(), 0,
          time_line(prog, probe_banner(peer.port) + probe_report(13, GREETING)), b'')
    expect('datagrams', peer.received, [GREETING])


@case('greetprobe')
def probe_default_port_and_third_argument_ignored(ctx):
    peer = ctx.peer(UdpEcho(port=7))
    prog = ctx.run('greetprobe', LOOPBACK)
    check(prog.finish(), 0, time_line(prog, probe_banner(7) + probe_report(13, GREETING)), b'')
    other = ctx.peer(UdpEcho())
    prog = ctx.run('greetprobe', LOOPBACK, other.port, '7')
    check(prog.finish(), 0,
          time_line(prog, probe_banner(other.port) + probe_report(13, GREETING)), b'')
    expect('datagrams to port 7', peer.received, [GREETING])


def probe_reply(name, reply, count, text):
    @case('greetprobe', 'probe_' + name)
    def run(ctx):
        peer = ctx.peer(UdpEcho(lambda peer, data: (0, reply)))
        prog = ctx.run('greetprobe', LOOPBACK, peer.port)
        check(prog.finish(), 0,
              time_line(prog, probe_banner(peer.port) + probe_report(count, text)), b'')


# A short reply overwrites only the start of the greeting.
probe_reply('short_reply', b'abc', 3, b'abclo, World!')
probe_reply('longer_reply', GREETING + b' and more', 22, GREETING + b' and more')
# The buffer holds 64 bytes and the text never runs past it.
probe_reply('reply_cut_at_64', b'x' * 100, 64, b'x' * 64)
probe_reply('reply_of_64', bytes(range(0x21, 0x61)), 64, bytes(range(0x21, 0x61)))
probe_reply('reply_with_zero_byte', b'ab\0cd', 5, b'ab')


@case('greetprobe')
def probe_empty_reply(ctx):
    peer = ctx.peer(UdpEcho(lambda peer, data: (0, b'')))
    prog = ctx.run('greetprobe', LOOPBACK, peer.port)
    check(prog.finish(), 1, time_line(prog, probe_banner(peer.port)),
          b'greetprobe: recv failed (0)\n')


@case('greetprobe')
def probe_no_service(ctx):
    port = free_port(socket.SOCK_DGRAM)
    prog = ctx.run('greetprobe', LOOPBACK, port)
    check(prog.finish(), 1, probe_banner(port), b'greetprobe: timed out waiting for reply\n')
    if prog.ended_mono - prog.started_mono < 0.95:
        raise Failure('gave up after %.2f s' % (prog.ended_mono - prog.started_mono))


@case('greetprobe')
def probe_late_reply(ctx):
    peer = ctx.peer(UdpEcho(lambda peer, data: (1.5, data)))
    prog = ctx.run('greetprobe', LOOPBACK, peer.port)
    check(prog.finish(), 1, probe_banner(peer.port), b'greetprobe: timed out waiting for reply\n')


@case('greetprobe')
def probe_send_failure(ctx):
    # 65536 keeps its low 16 bits, port 0, where Linux refuses the datagram.
    prog = ctx.run('greetprobe', LOOPBACK, '65536')
    check(prog.finish(), 1, probe_banner(0), b'greetprobe: send failed (22)\n')


# --------------------------------------------------------------------- recv

BLOCK = 46720
# The request is the block size in the client's byte order; on the little-endian
# machines this runs on that is 80 B6 00 00.
REQUEST = struct.pack('=I', BLOCK)
if sys.byteorder == 'little':
    assert REQUEST == b'\x80\xb6\x00\x00'
RECV_LINE = b'%d Requesting 46720 bytes ... receive... '
SOURCE_DATA = bytes(random.Random(1).randrange(256) for _ in range(BLOCK))


def read_request(peer, conn, k):
    request = recv_exact(conn, 4)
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


def hold(peer, conn):
    peer.hold()


def recv_interrupted(ctx, args, blocks, reported, port=None):
    peer = ctx.peer(TcpService(source(blocks, hold), port=port or 0))
    prog = ctx.run('recv', LOOPBACK, *[a if a != 'PORT' else peer.port for a in args])
    # The request for the next block goes out after the last line is flushed.
    peer.wait_event('request %d' % (blocks + 1))
    # A reported block's start shows while recv waits for its bytes.
    tail = b''
    if reported and (blocks + 1) % reported[0] == 0:
        tail = RECV_LINE % (blocks + 1)
        prog.wait_stdout(re.escape(tail) + rb'\Z')
    check(prog.interrupt(), SIGINT, progress(prog, RECV_LINE, BLOCK, reported, tail=tail), b'')
    ctx.check_peers()


@case('recv')
def recv_default_port_reports_every_block(ctx):
    recv_interrupted(ctx, [], 5, [1, 2, 3, 4, 5], port=1000)


@case('recv')
def recv_update_3_and_port_in_hex(ctx):
    peer_port = free_port(socket.SOCK_STREAM)
    recv_interrupted(ctx, ['3', '0x%x' % peer_port], 10, [3, 6, 9], port=peer_port)


@case('recv')
def recv_update_0_negative_or_huge_reports_nothing(ctx):
    for update in ('0', '-2', '99999999999'):
        recv_interrupted(ctx, [update, 'PORT'], 5, [])


@case('recv')
def recv_source_closes_mid_block(ctx):
    def after(peer, conn):
        conn.sendall(SOURCE_DATA[:1000])
        conn.shutdown(socket.SHUT_WR)
        peer.hold()
    peer = ctx.peer(TcpService(source(1, after)))
    prog = ctx.run('recv', LOOPBACK, '1', peer.port)
    check(prog.finish(), 1, progress(prog, RECV_LINE, BLOCK, [1], tail=RECV_LINE % 2),
          b'recv: recv failed - no data\nrecv: received 1000 (not 46720) bytes\n')
    ctx.check_peers()


@case('recv')
def recv_source_closes_before_request(ctx):
    def script(peer, conn):
        conn.shutdown(socket.SHUT_WR)
        peer.hold()
    peer = ctx.peer(TcpService(script))
    prog = ctx.run('recv', LOOPBACK, '1', peer.port)
    check(prog.finish(), 1, RECV_LINE % 1,
          b'recv: recv failed - no data\nrecv: received 0 (not 46720) bytes\n')


@case('recv')
def recv_source_resets_mid_block(ctx):
    def script(peer, conn):
        read_request(peer, conn, 1)
        conn.sendall(SOURCE_DATA[:1000])
        wait_acked(conn)
        reset(conn)
    peer = ctx.peer(TcpService(script))
    prog = ctx.run('recv', LOOPBACK, '1', peer.port)
    check(prog.finish(), 1, RECV_LINE % 1,
          b'recv: recv failed (104)\nrecv: received 1000 (not 46720) bytes\n')
    ctx.check_peers()


def recv_send_fails(ctx, orderly_end_first, code):
    """The source sends block 1 whole and then resets, all while the client is
    stopped, so the reset is there before the client's next request."""
    def script(peer, conn):
        read_request(peer, conn, 1)
        ctx.started.wait(WAIT)
        ctx.prog.stop()
        try:
            conn.sendall(SOURCE_DATA)
            if orderly_end_first:
                conn.shutdown(socket.SHUT_WR)
            wait_acked(conn)
            reset(conn)
        finally:
            ctx.prog.resume()
    peer = ctx.peer(TcpService(script))
    prog = ctx.run('recv', LOOPBACK, '1', peer.port)
    check(prog.finish(), 1, progress(prog, RECV_LINE, BLOCK, [1], tail=b'2 Requesting 46720 bytes ... '),
          b'recv: send failed (%d)\n' % code)
    ctx.check_peers()


@case('recv')
def recv_send_fails_after_reset(ctx):
    recv_send_fails(ctx, False, 104)


@case('recv')
def recv_send_fails_with_broken_pipe_not_sigpipe(ctx):
    # A reset after the source's own end of stream makes the next send fail
    # with EPIPE, which would raise SIGPIPE unless the send suppresses it.
    recv_send_fails(ctx, True, 32)


@case('recv')
def recv_connect_refused(ctx):
    prog = ctx.run('recv', LOOPBACK, '1', free_port(socket.SOCK_STREAM))
    check(prog.finish(), 1, b'', b'recv: failed connect (111)\n')


# --------------------------------------------------------------------- send

SEND_BLOCK = 8192
SEND_LINE = b'%d Sending 8192 bytes...'
SINK_READS = 64 * SEND_BLOCK  # then it stops reading until told to drain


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


def send_interrupted(ctx, args, update, wait_block, port=None):
    peer = ctx.peer(TcpService(sink, port=port or 0))
    prog = ctx.run('send', LOOPBACK, *[a if a != 'PORT' else peer.port for a in args])
    if wait_block:
        prog.wait_stdout(rb'^%d Sending 8192 bytes\.\.\.passed.*\n' % wait_block)
    else:
        peer.wait_event('full')
    result = prog.interrupt()
    peer.event('drain').set()
    peer.wait_event('drained')
    ctx.check_peers()
    lines = result[1].count(b'\n')
    reported = list(range(update, update * lines + 1, update)) if update > 0 else []
    check(result, SIGINT, progress(prog, SEND_LINE, SEND_BLOCK, reported), b'')
    # Every block sent counts, blocks without a line too; the client may have
    # been stopped inside the send after the last line.
    last = reported[-1] if reported else SINK_READS // SEND_BLOCK
    step = update if update > 0 else 10 ** 9
    if not last * SEND_BLOCK <= peer.total <= (last + step) * SEND_BLOCK:
        raise Failure('sink got %d bytes, last line for block %d' % (peer.total, last))


@case('send')
def send_default_port_reports_every_block(ctx):
    send_interrupted(ctx, [], 1, 10, port=1001)


@case('send')
def send_update_4_with_port(ctx):
    send_interrupted(ctx, ['4', 'PORT'], 4, 12)


@case('send')
def send_update_0_reports_nothing(ctx):
    send_interrupted(ctx, ['0', 'PORT'], 0, None)


def send_failure(ctx, orderly_end_first, stderr):
    def script(peer, conn):
        recv_exact(conn, 3 * SEND_BLOCK)
        if orderly_end_first:
            conn.shutdown(socket.SHUT_WR)
            wait_acked(conn)
        reset(conn)
    peer = ctx.peer(TcpService(script))
    prog = ctx.run('send', LOOPBACK, '1', peer.port)
    status, out, err = result = prog.finish()
    expect('exit status', status, 1)
    m = re.search(rb'(\d+) Sending 8192 bytes\.\.\.\Z', out)
    if m is None or int(m.group(1)) < 4:
        raise Failure('stdout does not end with the start line of block 4 or later: %r' % out[-200:])
    last = int(m.group(1))
    check(result, 1, progress(prog, SEND_LINE, SEND_BLOCK, range(1, last), tail=m.group(0)), stderr)
    ctx.check_peers()


@case('send')
def send_sink_resets(ctx):
    send_failure(ctx, False, re.compile(rb'send: send failed \((104|32)\)\n'))


@case('send')
def send_broken_pipe_not_sigpipe(ctx):
    send_failure(ctx, True, b'send: send failed (32)\n')


@case('send')
def send_connect_refused(ctx):
    prog = ctx.run('send', LOOPBACK, '1', free_port(socket.SOCK_STREAM))
    check(prog.finish(), 1, b'', b'send: failed connect (111)\n')


# ------------------------------------------------------------- command line

USAGE = {
    'sizesweep': b'ip-addr [update] [port]',
    'greetprobe': b'ip-addr [port]',
    'recv': b'ip-addr [update]',
    'send': b'ip-addr [update]',
}


@case('cmdline')
def usage_names_the_program_as_typed(ctx):
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, 'my-sweep')
        os.symlink(ctx.path('sizesweep'), link)
        prog = ctx.run('sizesweep', argv0='./my-sweep', path=link, cwd=tmp)
        check(prog.finish(), 1, b'', b'Usage: ./my-sweep ip-addr [update] [port]\n')
        for name in PROGRAMS:
            typed = os.path.relpath(ctx.path(name), tmp)
            prog = ctx.run(name, argv0=typed, cwd=tmp)
            check(prog.finish(), 1, b'', b'Usage: %s %s\n' % (typed.encode(), USAGE[name]))


@case('cmdline')
def invalid_address(ctx):
    for name in PROGRAMS:
        for text in ('10.0.0.256', '1.2.3', 'localhost', '127.0.0.1.1', ''):
            prog = ctx.run(name, text, '1', '7')
            check(prog.finish(), 1, b'',
                  b'%s: invalid ip-addr (%s)\n' % (name.encode(), text.encode()))


@case('cmdline')
def failed_set_up(ctx):
    # The banners of the UDP programs come before their socket.
    banners = {'sizesweep': sweep_banner(7), 'greetprobe': probe_banner(7)}
    steps = {'sizesweep': 'bind', 'greetprobe': 'bind', 'recv': 'connect', 'send': 'connect'}
    for name in PROGRAMS:
        for call, err, what in (('socket', errno.EMFILE, 'failed socket'),
                                (steps[name], errno.EACCES, 'failed ' + steps[name])):
            prog = ctx.run(name, LOOPBACK, fail_call=(call, err))
            result = prog.finish()
            if result[0] == 125:
                raise Skip('no system call numbers for this machine')
            check(result, 1, banners.get(name, b''),
                  b'%s: %s (%d)\n' % (name.encode(), what.encode(), err))


# ------------------------------------------------------------------- runner

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True, help='directory of the built programs')
    parser.add_argument('--group', help='run only this group')
    parser.add_argument('--case', help='run only cases whose name contains this')
    parser.add_argument('--emulator', help='command running programs built for another machine')
    args = parser.parse_args()
    if args.emulator:
        emulator = args.emulator.split()
        emulator[0] = shutil.which(emulator[0]) or emulator[0]
        Program.emulator = emulator
    # The clients are ended with SIGINT; make sure they do not inherit it ignored.
    signal.signal(signal.SIGINT, signal.SIG_DFL)

    selected = [(g, n, f) for g, n, f in CASES
                if (args.group is None or g == args.group)
                and (args.case is None or args.case in n)]
    if not selected:
        print('no cases selected')
        return 1
    failed = []
    for group, name, fn in selected:
        ctx = Context(os.path.abspath(args.bin))
        began = time.monotonic()
        try:
            fn(ctx)
            verdict = 'ok'
        except Skip as e:
            verdict = 'skipped: %s' % e
        except Failure as e:
            verdict = 'FAIL: %s' % e
            failed.append(name)
        except Exception:
            verdict = 'ERROR: %s' % traceback.format_exc()
            failed.append(name)
        finally:
            ctx.cleanup()
        print('%-10s %-52s %5.2fs %s' % (group, name, time.monotonic() - began, verdict), flush=True)
    print('%d of %d cases passed' % (len(selected) - len(failed), len(selected)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
