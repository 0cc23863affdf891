"""End-to-end tests of a target: hostedtarget (or, with --target, lwiptarget or
the board) as a child process, driven over the network at target.addr(4) and
target.addr(6). Run inside a private network namespace (tests/netns).

Groups: udp, tcp, sessions, idle, datasvc, signals, and clients, the host's
own clients run against the target as a user runs them. Each group but signals
shares one target, which must afterwards stop with status 0 on SIGTERM having
printed only its four ready lines; signals starts one per case.
"""

import re
import signal
import time

import pytest

from kittest.net import (closed_by_peer, connect, echo, exchange, finish, read_exact, request,
                         reset, source_pattern)
from kittest.programs import WAIT, check, progress, shown, time_line
from kittest.targets import READY

VERSIONS = [4, 6]


def pattern(n, seed=0):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


# These come first: each case starts a target of its own, which would find the
# ports taken while the other groups' shared target runs.
@pytest.mark.signals
@pytest.mark.parametrize('sig', [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
def test_stops_on_signal_while_busy(own_target, sig):
    # Leave the tasks busy: a session open on port 7, the source blocked in a
    # send to a client that does not read.
    idle = connect(own_target.addr(4), 7)
    stuck = connect(own_target.addr(4), 1000)
    stuck.sendall(request(16 << 20))
    time.sleep(0.2)
    status, took = own_target.stop(sig)
    idle.close()
    stuck.close()
    assert status == 0, 'exit status %s' % status
    assert took < 3, 'took %.1f s to exit' % took
    assert sorted(own_target.lines()) == sorted(READY), 'standard error was %s' % own_target.lines()


@pytest.mark.udp
@pytest.mark.parametrize('size', [0, 1, 1468, 1472])
@pytest.mark.parametrize('version', VERSIONS)
def test_udp_echo(target, version, size):
    payload = pattern(size, size)
    answer = exchange(target.addr(version), 7, payload)
    assert answer is not None, 'no reply'
    reply, sender = answer
    assert reply == payload, 'reply differs (%d bytes)' % len(reply)
    assert sender[:2] == (target.addr(version), 7), 'reply from %s' % (sender,)


@pytest.mark.tcp
@pytest.mark.parametrize('size', [1, 1500, 1501, 65536, 300000, 1 << 20])
@pytest.mark.parametrize('version', VERSIONS)
def test_tcp_echo(target, version, size):
    s = connect(target.addr(version), 7)
    payload = pattern(size, size & 0xFF)
    back = echo(s, payload)
    ended = finish(s)
    assert back == payload, 'got %d bytes back%s' % (len(back), ', content differs' * (len(back) == size))
    assert ended, 'session not closed after end of stream'


@pytest.mark.sessions
@pytest.mark.parametrize('version', VERSIONS)
def test_one_session_at_a_time(target, version):
    first = connect(target.addr(version), 7)
    assert echo(first, b'one') == b'one', 'first client not echoed'
    second = connect(target.addr(version), 7)
    assert closed_by_peer(second, 2), 'second client not closed at once'
    second.close()
    assert echo(first, b'two') == b'two', 'first client not served after second'
    assert finish(first), 'first session not closed at end of stream'
    third = connect(target.addr(version), 7)
    assert echo(third, b'three') == b'three', 'next client not served'
    assert finish(third), 'third session not closed'


@pytest.mark.idle
def test_idle_session_closed_after_15_s(target):
    first = connect(target.addr(4), 7, timeout=30)
    assert echo(first, b'x') == b'x', 'first client not echoed'
    start = time.monotonic()
    closed = closed_by_peer(first, 25)
    idle = time.monotonic() - start
    first.close()
    assert closed, 'session not closed within 25 s'
    assert 14.0 <= idle <= 17.0, 'session closed after %.1f s, not about 15 s' % idle
    nxt = connect(target.addr(4), 7)
    assert echo(nxt, b'next') == b'next', 'next client not served'
    assert finish(nxt), 'next session not closed'


@pytest.mark.datasvc
def test_source_session_and_sink(target):
    src = connect(target.addr(4), 1000)
    for count in (46720, 46720, 1, 100000):
        src.sendall(request(count))
        block = read_exact(src, count, 20)
        assert block == source_pattern(count), 'source: %d asked, %d came' % (count, len(block))
    src.sendall(request(0))
    src.settimeout(0.3)
    with pytest.raises(TimeoutError):  # a request for 0 bytes is neither answered nor closed
        src.recv(1)
    for b in request(5000):  # a request in four pieces
        src.sendall(bytes([b]))
        time.sleep(0.02)
    assert read_exact(src, 5000, 20) == source_pattern(5000), 'split request not served'

    # Someone else's turn waits; the sink serves in the meantime.
    other = connect(target.addr(4), 1000)
    assert closed_by_peer(other, 2), 'source: second client not closed at once'
    other.close()
    sink = connect(target.addr(4), 1001)
    for _ in range(1024):  # 8 MiB, far more than the socket buffers hold
        sink.sendall(bytes(8192))
    assert finish(sink), 'sink: did not close after end of stream'

    src.sendall(request((16 << 20) + 1))
    assert closed_by_peer(src, 2), 'a request above 16 MiB did not close the connection'
    src.close()


@pytest.mark.datasvc
def test_data_services_on_both_families(target):
    # One client at a time, whatever the family: an IPv4 newcomer is turned
    # away while an IPv6 client holds the source.
    src = connect(target.addr(6), 1000)
    src.sendall(request(46720))
    assert read_exact(src, 46720, 20) == source_pattern(46720), 'source over IPv6'
    other = connect(target.addr(4), 1000)
    assert closed_by_peer(other, 2), 'source: an IPv4 client beside an IPv6 session not closed'
    other.close()
    sink = connect(target.addr(6), 1001)
    for _ in range(128):
        sink.sendall(bytes(8192))
    assert finish(sink), 'sink over IPv6: did not close after end of stream'
    src.close()


@pytest.mark.datasvc
def test_source_serves_after_a_client_left_mid_block(target):
    quitter = connect(target.addr(4), 1000)
    quitter.sendall(request(16 << 20))
    assert len(read_exact(quitter, 1000, 20)) == 1000, '16 MiB request not served'
    reset(quitter)
    deadline = time.monotonic() + 5
    served = False
    while not served and time.monotonic() < deadline:
        s = connect(target.addr(4), 1000)
        s.sendall(request(46720))
        served = read_exact(s, 46720, 5) == source_pattern(46720)
        s.close()
        if not served:
            time.sleep(0.05)  # the source may still be closing the quitter's session
    assert served, 'not serving after a client left mid-block'


# The clients against the target. Under an emulator everything takes longer.

@pytest.fixture
def slow(kit):
    return 6 if kit.emulator or kit.kind == 'board' else 1


@pytest.mark.clients
@pytest.mark.parametrize('version', VERSIONS)
def test_greetprobe(target, programs, slow, version):
    prog = programs('greetprobe', target.addr(version))
    check(prog.finish(WAIT * slow), 0, time_line(prog, b'\nTesting UDP echo server at %s\n\n'
          b'Received back 13 bytes.\nData echoed: Hello, World!\n' % shown(target.addr(version), 7)),
          b'')


@pytest.mark.clients
@pytest.mark.parametrize('version', VERSIONS)
def test_sizesweep_two_full_sweeps(target, programs, slow, version):
    # Over IPv6 the sizes from 1453 up cross as fragments both ways.
    prog = programs('sizesweep', target.addr(version))
    passed = rb'Test loop passed - resetting\n'
    prog.wait_stdout(passed * 2, timeout=3 * WAIT * slow)
    banner = (b'\nTesting target client at %s\nTesting UDP packet payloads from 1 to 1468 '
              b'bytes...\n' % shown(target.addr(version), 7))
    check(prog.interrupt(), -signal.SIGINT, re.compile(re.escape(banner) + b'(%s){2,}' % passed), b'')


@pytest.mark.clients
@pytest.mark.parametrize('name, line, block, update', [
    ('recv', b'%d Requesting 46720 bytes ... receive... ', 46720, 100),
    ('send', b'%d Sending 8192 bytes...', 8192, 1000),
])
@pytest.mark.parametrize('version', VERSIONS)
def test_data_client_runs_until_interrupted(target, programs, slow, version, name, line, block,
                                            update):
    prog = programs(name, target.addr(version), update)
    time.sleep(2)
    prog.wait_stdout(rb'passed', timeout=WAIT * slow)
    status, out, err = result = prog.interrupt()
    lines = out.count(b'\n')
    # recv flushes the start of a reported block before it waits for the bytes.
    tail = out[out.rfind(b'\n') + 1:]
    assert tail in [b''] + [line % (update * (lines + 1))] * (name == 'recv'), 'ends with %r' % tail
    check(result, -signal.SIGINT, progress(prog, line, block, range(update, update * lines + 1, update),
                                           tail), b'')
