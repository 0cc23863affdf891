"""lwiptarget built with pools just big enough for its four tasks and one client
(9 sockets, 8 receive buffers, 2 datagrams waiting): when lwIP runs out, the
client is dropped, or the frame waits a little for a buffer (or is lost and
sent again when none comes), a datagram may be lost, a short frame still comes
in, the task serves on, nothing is leaked, and the target ends as it should (the module's target
fixture checks its status and that it printed nothing but the ready lines, so
a crash or a fatal line fails every case).
"""

import os
import socket
import threading
import time

import pytest

from kittest.net import (closed_by_peer, connect, echo, family, open_session, read_exact, request,
                         source_pattern, udp_answered)
from kittest.targets import held

pytestmark = pytest.mark.pools


def test_no_socket_left_drops_the_next_client(target):
    before = target.steady()
    # The last free socket goes to an echo session.
    session = open_session(target.addr(4))
    # lwIP cannot give the data source a socket for the next client: it resets
    # it, as soon as the handshake ends, and the data source's accept fails
    # without a session.
    try:
        with connect(target.addr(4), 1000, 5) as source:
            source.sendall(request(100))
            dropped = closed_by_peer(source, 5)
    except ConnectionResetError:
        dropped = True
    assert dropped, 'the client without a socket was not dropped'

    assert echo(session, b'still served') == b'still served'
    session.close()
    # Once the echo task has closed the session there is a socket again; until
    # then a client is dropped as before.
    deadline = time.monotonic() + 10
    served = b''
    while served != source_pattern(100) and time.monotonic() < deadline:
        try:
            with connect(target.addr(4), 1000, 5) as s:
                s.sendall(request(100))
                served = read_exact(s, 100, 2)
        except ConnectionResetError:
            time.sleep(0.1)
    assert served == source_pattern(100), 'the data source did not serve once a socket was free'
    after = target.settled(before)
    assert after['pool errors'] > before['pool errors'], after
    assert held(after) == held(before), after


def datagrams(addr, count):
    with socket.socket(family(addr), socket.SOCK_DGRAM) as u:
        for _ in range(count):
            u.sendto(os.urandom(1400), (addr, 7))


def test_a_task_blocked_in_a_send_hears_the_window_open(target):
    # The client writes and does not read, with a window shorter than a
    # segment: the echo task blocks in its first send, and what it has not read
    # takes most receive buffers.
    session = open_session(target.addr(4), window=1024)
    payload = os.urandom(1 << 20)
    session.settimeout(30)
    writer = threading.Thread(target=session.sendall, args=(payload,), daemon=True)
    writer.start()
    deadline = time.monotonic() + 10
    seen = 0  # readings in a row with the task in a send and its window full
    while seen < 3 and time.monotonic() < deadline:
        now = target.counters()
        seen = seen + 1 if now['buffers lent'] == 1 and now['pbufs in use'] >= 6 else 0
        time.sleep(0.2)
    # Datagrams for the same task wait in its socket, in the last buffers.
    for _ in range(5):
        datagrams(target.addr(4), 8)
        taken = target.counters()
        if taken['pbufs in use'] == 8:
            break
    assert taken['buffers lent'] == 1 and taken['pbufs in use'] == 8, taken
    # Then it reads: the acknowledgements that open its window come in short
    # frames while the pool is still taken, and the task goes on.
    back = read_exact(session, len(payload), 30)
    writer.join(5)
    session.close()
    assert back == payload, 'echo of 1 MiB: %d bytes came back' % len(back)


def test_no_receive_buffer_left_loses_frames_not_data(target):
    before = target.steady()
    stop = threading.Event()

    def flood(addr):
        with socket.socket(socket.AF_INET6 if ':' in addr else socket.AF_INET,
                           socket.SOCK_DGRAM) as u:
            payload = os.urandom(1400)
            deadline = time.monotonic() + 20
            # Bursts that fill the eight buffers, with room between them for
            # the stream's segments to get through now and then.
            while not stop.is_set() and time.monotonic() < deadline:
                for _ in range(16):
                    u.sendto(payload, (addr, 7))
                time.sleep(0.01)

    floods = [threading.Thread(target=flood, args=(target.addr(v),), daemon=True) for v in (4, 6)]
    for f in floods:
        f.start()
    try:
        # A stream of 1 MiB with eight receive buffers for everything: frames
        # are dropped and sent again, and every byte comes back in order.
        session = open_session(target.addr(4))
        payload = os.urandom(1 << 20)
        back = echo(session, payload, timeout=60)
        session.close()
    finally:
        stop.set()
        for f in floods:
            f.join(10)
    assert back == payload, 'echo of 1 MiB: %d bytes came back' % len(back)
    assert udp_answered(target.addr(4)) and udp_answered(target.addr(6))
    after = target.settled(before)
    assert after['pool errors'] > before['pool errors'], 'the pools never ran out: %s' % after
    assert held(after) == held(before), after
