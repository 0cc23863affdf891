"""Each client briefly against a loopback peer, and hostedtarget briefly under a
few clients, all under valgrind's memcheck. Any invalid read or write, any use
of an undefined value and any definitely or indirectly lost block is an error.
Run inside a private network namespace (tests/netns).

The clients that would run until interrupted are ended through their own failure
paths instead: the peer stops answering, closes or resets after a while. A client
killed by SIGINT in an optimised build holds its buffer only in a register when
the signal lands, and memcheck then calls that live buffer "definitely lost".
Each run adds its memcheck summary to the report.
"""

import re
import socket
import struct
import time

import pytest

from kittest.net import connect, exchange, read_exact, request
from kittest.peers import LOOPBACK, TcpService, UdpEcho, reset

pytestmark = pytest.mark.valgrind

VALGRIND = ['valgrind', '--tool=memcheck', '--error-exitcode=99', '--leak-check=full',
            '--errors-for-leak-kinds=definite,indirect', '--show-leak-kinds=definite,indirect',
            '--track-origins=yes']


def memcheck(log):
    """The command that runs a program under memcheck, its log written to log."""
    return VALGRIND + ['--log-file=%s' % log]


def summary(log):
    """Checks a memcheck log: no errors (leaks of the checked kinds included).
    Returns its figures."""
    text = log.read_text()
    m = re.search(r'ERROR SUMMARY: (\d+) errors', text)
    lost = {k: re.search(r'%s lost: ([\d,]+) bytes' % k, text) for k in ('definitely', 'indirectly')}
    assert m is not None and m.group(1) == '0', text[-4000:]
    for k, v in lost.items():
        assert v is None or v.group(1) == '0', '%s lost %s bytes' % (k, v.group(1))
    return m.group(0) + ''.join('; %s lost %s' % (k, v.group(1) if v else '0') for k, v in lost.items())


def sweep_then_silence(peer, data):
    """Echoes one whole sweep and a little more, then answers no more."""
    return (0, data if len(peer.received) <= 1500 else None)


def source(peer, conn):
    """Serves 20 blocks, then ends the stream."""
    for _ in range(20):
        n, = struct.unpack('=I', read_exact(conn, 4, whole=True))
        conn.sendall(b'\x5a' * n)
    read_exact(conn, 4, whole=True)
    conn.shutdown(socket.SHUT_WR)
    peer.hold()


def sink(peer, conn):
    """Takes 4 MiB, then resets the connection."""
    read_exact(conn, 4 << 20, whole=True)
    reset(conn)


@pytest.mark.parametrize('name, peer, args, status', [
    pytest.param('sizesweep', lambda: UdpEcho(sweep_then_silence), [0], 1, id='sizesweep'),
    pytest.param('greetprobe', UdpEcho, [], 0, id='greetprobe'),
    pytest.param('greetprobe', lambda: UdpEcho(lambda p, d: (0, None)), [], 1, id='greetprobe_silent'),
    pytest.param('recv', lambda: TcpService(source), [1], 1, id='recv'),
    pytest.param('send', lambda: TcpService(sink), [1], 1, id='send'),
])
def test_client(programs, peers, tmp_path, report, request, name, peer, args, status):
    args = [LOOPBACK, *args, peers(peer()).port]
    log = tmp_path / (name + '.log')
    got, _, _ = programs(name, *args, wrapper=memcheck(log)).finish(60)
    assert got == status, 'exit status %s, want %s' % (got, status)
    report('memcheck: ' + request.node.name, ' '.join(map(str, [name] + args)), summary(log),
           'nothing')


def test_hostedtarget(kit, tmp_path, report):
    log = tmp_path / 'hostedtarget.log'
    with kit.launch(wrapper=memcheck(log)) as t:
        # A little of everything: UDP and TCP echo on both families, a block from
        # the data source, a few blocks into the sink.
        for version in (4, 6):
            answer = exchange(t.addr(version), 7, b'valgrind', 10)
            assert answer and answer[0] == b'valgrind', 'IPv%d UDP echo' % version
            with connect(t.addr(version), 7, 10) as s:
                s.sendall(b'x' * 5000)
                assert len(read_exact(s, 5000, 10)) == 5000, 'IPv%d TCP echo' % version
        with connect(t.addr(4), 1000, 10) as s:
            s.sendall(request(46720))
            assert len(read_exact(s, 46720, 10)) == 46720, 'data source'
        with connect(t.addr(4), 1001, 10) as s:
            s.sendall(b'\0' * (1 << 20))
        time.sleep(0.5)
        status, _ = t.stop(timeout=60)
    assert status == 0, 'exit status %s' % status
    report('memcheck: hostedtarget', 'UDP and TCP echo, a block, 1 MiB into the sink',
           summary(log), 'nothing')
