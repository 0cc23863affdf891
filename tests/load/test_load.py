"""The target under load and abuse, on loopback in a private network namespace
(run it through tests/netns).

One target serves the whole run. While 50 clients connect to the IPv4 echo port
again and again for CHURN seconds (LOAD_CHURN_SECONDS, default 60) and one
session echoes continuously, two more threads abuse the IPv6 echo task and the
data source and sink. Then the IPv4 echo is stalled by a client that never
reads, and both echo tasks are flooded with datagrams. At the end the process
must hold as many descriptors as before, report the same counters (SIGUSR1)
with no buffer outstanding, and about as much memory; last it is stopped while
two tasks are stuck in sends.

Every case adds a "CASE | sent | happened | lost" row to the report.
--sanitized (a sanitizer build) only reports the resident memory.
"""

import collections
import os
import random
import select
import socket
import threading
import time

import pytest

from kittest.net import (closed_within, connect, open_session, pattern_ok, read_exact, request,
                         reset, udp_answered)

CHURN = float(os.environ.get('LOAD_CHURN_SECONDS', '60'))
CLIENTS = 50

pytestmark = pytest.mark.load


class Checks:
    """Checks made from several threads; the case fails afterwards with every
    one that did not hold."""

    def __init__(self):
        self.failed = []
        self._lock = threading.Lock()

    def __call__(self, cond, what):
        if not cond:
            with self._lock:
                self.failed.append(what)
        return cond

    def guarded(self, fn, *args):
        """Runs fn; an exception fails the case instead of hanging or ending it."""
        try:
            fn(*args)
        except Exception as e:
            self(False, '%s: %r' % (fn.__name__, e))


@pytest.fixture
def check():
    checks = Checks()
    yield checks
    assert not checks.failed, '; '.join(checks.failed)


@pytest.fixture(scope='module')
def loaded(kit):
    """The target of the whole run, every service used once, and what it held then."""
    # Only ever in a namespace of our own, with loopback alone.
    assert [name for _, name in socket.if_nameindex()] == ['lo'], 'run inside tests/netns'
    # The echo task listens with a backlog of 1, and 50 clients overrun it all
    # the time. By default Linux then answers with SYN cookies and silently drops
    # the final ACK of a handshake that finds the accept queue full: that client
    # believes it is connected to a server that never heard of it, and waits for
    # ever. That is the kernel's doing, not the task's, so in this namespace an
    # overrun SYN is dropped (the client's connect retries or times out) and an
    # overrun accept queue resets the client at once.
    for name, value in (('tcp_syncookies', '0'), ('tcp_abort_on_overflow', '1')):
        with open('/proc/sys/net/ipv4/' + name, 'w') as f:
            f.write(value)
    with kit.launch() as t:
        # Warm up every service once, so that "before" holds what a served
        # client touches anyway.
        assert fresh_echo(t, 4) > 0 and fresh_echo(t, 6) > 0, 'echo not served at start'
        assert udp_answered(t.addr(4)) and udp_answered(t.addr(6)), 'UDP echo not answered at start'
        assert fresh_source(t, Checks()) > 0, 'data source not served at start'
        time.sleep(0.5)
        before = {'descriptors': t.descriptors(), 'rss': t.rss_kib(), 'counters': t.counters()}
        print('before: %s' % before)
        yield t, before


def fresh_echo(t, version, seconds=10):
    """A new TCP client is served: 3000 bytes come back exactly. A client that
    arrives before the task has seen the last one go is accepted and closed, so
    it tries again until `seconds` have passed. Returns the tries, or 0."""
    payload = os.urandom(3000)
    deadline = time.monotonic() + seconds
    tries = 0
    while time.monotonic() < deadline:
        tries += 1
        try:
            s = connect(t.addr(version), 7, 5)
        except OSError:
            time.sleep(0.1)
            continue
        try:
            s.sendall(payload)
            back = read_exact(s, len(payload), 5)
        except OSError:
            back = b''
        finally:
            s.close()
        if back == payload:
            return tries
        assert payload.startswith(back), 'IPv%d fresh client got bytes it did not send' % version
        time.sleep(0.1)
    return 0


def fresh_source(t, check, seconds=10, count=46720):
    """A new client gets a correct block; tries again while clients are
    accepted and closed. Returns the tries, or 0."""
    deadline = time.monotonic() + seconds
    tries = 0
    while time.monotonic() < deadline:
        tries += 1
        try:
            s = connect(t.addr(4), 1000, 5)
            s.sendall(request(count))
            data = read_exact(s, count, 5)
            s.close()
        except OSError:
            data = b''
        if len(data) == count:
            check(pattern_ok(data), 'data source: block content wrong')
            return tries
        time.sleep(0.1)
    return 0


def source_session(t):
    """A data source session: a request for one byte brings the pattern's first."""
    return open_session(t.addr(4), 1000, request(1), b'\x00')


# ---------------------------------------------------------------------------
# The 50-client churn on IPv4 port 7 while one session echoes.

class EchoSession(threading.Thread):
    """One session that writes random data and checks every byte it gets back."""

    def __init__(self, addr, stop):
        super().__init__(daemon=True)
        self.addr, self.stop = addr, stop
        self.sent = self.back = 0
        self.error = None

    def run(self):
        try:
            s = open_session(self.addr)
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
                        self.error = 'session closed by the service'
                        return
                    if bytes(pending[:len(data)]) != data:
                        self.error = 'echo differs at byte %d' % self.back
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
                        self.error = 'echo differs or ends at byte %d' % self.back
                        return
                    del pending[:len(data)]
                    self.back += len(data)
            if pending:
                self.error = '%d bytes never came back' % len(pending)
            s.close()
        except Exception as e:  # reported, not lost in the thread
            self.error = repr(e)


def churn(addr, seconds):
    """CLIENTS threads connect, wait to be closed and connect again."""
    stop_at = time.monotonic() + seconds
    stats = collections.Counter()
    lock = threading.Lock()

    def client():
        while time.monotonic() < stop_at:
            try:
                s = connect(addr, 7, 10)
            except OSError:
                with lock:
                    stats['connect failed'] += 1
                continue
            # FIN: the task accepted and closed it. RST: the kernel's accept
            # queue (backlog 1) was full when the handshake ended.
            kind = 'not closed within 10 s'
            try:
                kind = 'closed (FIN)' if s.recv(1) == b'' else 'got data'
            except ConnectionResetError:
                kind = 'reset (RST)'
            except socket.timeout:
                pass
            s.close()
            with lock:
                stats['connected'] += 1
                stats[kind] += 1

    threads = [threading.Thread(target=client, daemon=True) for _ in range(CLIENTS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(seconds + 30)
    return stats


def misbehave(t, version, check, report):
    """Misbehaving echo clients, one after the other (on IPv6 during the churn)."""
    addr = t.addr(version)
    # Connect and reset at once, twenty times.
    for _ in range(20):
        reset(connect(addr, 7, 10))
    tries = fresh_echo(t, version)
    check(tries > 0, 'IPv%d: no fresh client served after reset clients' % version)
    report('IPv%d echo: connect and reset x20' % version, '20 connections, RST at once',
           'fresh client served (try %d)' % tries, 'nothing')

    # Half-close: the echo of what was sent, then the end of the stream.
    s = open_session(addr)
    payload = os.urandom(5000)
    s.sendall(payload)
    s.shutdown(socket.SHUT_WR)
    back = read_exact(s, len(payload), 10)
    ended = closed_within(s, 5)
    s.close()
    check(back == payload, 'IPv%d half-close: echo %d of %d bytes' % (version, len(back), 5000))
    check(ended is not None, 'IPv%d half-close: session not ended' % version)
    tries = fresh_echo(t, version)
    check(tries > 0, 'IPv%d: no fresh client served after half-close' % version)
    report('IPv%d echo: half-close' % version, '5000 bytes then FIN',
           '%d bytes echoed, then closed; fresh client served' % len(back),
           'nothing' if back == payload else '%d bytes' % (5000 - len(back)))

    # One byte per second: each is echoed and the session stays.
    s = open_session(addr)
    good = 0
    for i in range(5):
        b = bytes([0x41 + i])
        s.sendall(b)
        good += read_exact(s, 1, 3) == b
        time.sleep(1)
    s.close()
    check(good == 5, 'IPv%d one byte per second: %d of 5 echoed' % (version, good))
    tries = fresh_echo(t, version)
    check(tries > 0, 'IPv%d: no fresh client served after the slow client' % version)
    report('IPv%d echo: one byte per second' % version, '5 bytes, 1 s apart',
           '%d of 5 echoed, session kept; fresh client served' % good,
           'nothing' if good == 5 else '%d bytes' % (5 - good))

    # Idle: closed after 15 s.
    s = open_session(addr)
    took = closed_within(s, 25)
    s.close()
    check(took is not None and 14.0 <= took <= 20.0,
          'IPv%d idle client closed after %s s' % (version, took))
    tries = fresh_echo(t, version)
    check(tries > 0, 'IPv%d: no fresh client served after the idle client' % version)
    report('IPv%d echo: idle' % version, 'nothing',
           'closed after %.1f s; fresh client served' % (took or -1), 'nothing')

    # Send and never read, held past the 15-second idle limit.
    stall(t, version, check, report, hold=20.0)


def fill(s, chunk=b'\x55' * 65536, limit=10):
    """Writes on non-blocking s until nothing more fits anywhere (our send
    queue, the task's socket) for a second; returns the bytes written."""
    sent = 0
    deadline = time.monotonic() + limit
    quiet_since = time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - quiet_since < 1.0:
        try:
            sent += s.send(chunk)
            quiet_since = time.monotonic()
        except BlockingIOError:
            time.sleep(0.05)
    return sent


def stall(t, version, check, report, hold=5.0):
    """A client sends and never reads: the task blocks in its echo send. Measures
    what stops working and when it works again."""
    addr = t.addr(version)
    s = open_session(addr)
    s.setblocking(False)
    sent = fill(s)
    stalled_at = time.monotonic()
    udp_ok = udp_answered(addr, 1.5)
    counters = t.counters()
    # A client arriving now is not even accepted: the task never gets back to it.
    try:
        probe = connect(addr, 7, 2)
        probe_state = 'connected, not accepted' if closed_within(probe, 1.0) is None else 'closed'
    except OSError:
        probe, probe_state = None, 'could not even connect (backlog full)'
    remaining = hold - 1.0 - (time.monotonic() - stalled_at)
    if remaining > 0:
        time.sleep(remaining)
    # Still stuck at the end: the session's idle limit belongs to the wait, and
    # the task is not waiting.
    still = not udp_answered(addr, 1.0)
    held = time.monotonic() - stalled_at
    reset(s)
    released = time.monotonic()
    recovered = None
    while time.monotonic() - released < 10:
        if udp_answered(addr, 0.2):
            recovered = time.monotonic() - released
            break
    # The probe that waited in the backlog is accepted once the task runs again,
    # and is closed or served like any client.
    if probe is not None:
        probe.close()
    tries = fresh_echo(t, version)
    check(not udp_ok, 'IPv%d stall: datagrams still answered while stalled' % version)
    check(still, 'IPv%d stall: answering again before the client went' % version)
    check(recovered is not None, 'IPv%d stall: no recovery after the reset' % version)
    check(tries > 0, 'IPv%d stall: no fresh client served afterwards' % version)
    report('IPv%d echo: send, never read' % version,
           '%d bytes written, none read; reset after %.1f s' % (sent, held),
           'task stalled in its echo send: UDP unanswered, new client %s, counters %s; %s after '
           '%.1f s; answers again %.3f s after the reset; fresh client served'
           % (probe_state, counters, 'still stalled' if still else 'NOT stalled', held,
              recovered if recovered is not None else -1),
           "the stalled client's unread echo (it reset)")


# ---------------------------------------------------------------------------
# Data source (TCP 1000) and sink (TCP 1001).

def source_and_sink(t, check, report):
    # Asked for 0 bytes: nothing comes, and the session stays for the next request.
    s = source_session(t)
    s.sendall(request(0))
    early = read_exact(s, 1, 0.5)
    s.sendall(request(1000))
    data = read_exact(s, 1000, 5)
    s.close()
    check(early == b'', 'data source, 0 bytes: got %r' % early)
    check(len(data) == 1000 and pattern_ok(data), 'data source after 0: %d bytes' % len(data))
    report('datasource: 0 bytes', 'request 0, then 1000', 'nothing for 0; 1000 correct bytes',
           'nothing')

    # Asked for 2^31 bytes: the source drops the client without sending.
    s = source_session(t)
    s.sendall(request(1 << 31))
    took = closed_within(s, 5)
    s.close()
    check(took is not None, 'data source, 2^31: connection not closed')
    tries = fresh_source(t, check)
    check(tries > 0, 'data source: no fresh client served after 2^31')
    report('datasource: 2^31 bytes', 'request 0x80000000',
           'closed after %.3f s, no data; fresh client served' % (took or -1), 'nothing')

    # A request cut after 2 of its 4 bytes, then the client goes.
    s = source_session(t)
    s.sendall(b'\x80\xb6')
    time.sleep(0.2)
    s.close()
    tries = fresh_source(t, check)
    check(tries > 0, 'data source: no fresh client after a cut request')
    report('datasource: request cut, client closes', '2 of 4 bytes, FIN',
           'session ended; fresh client served (try %d)' % tries, 'nothing')

    # A request cut after 2 bytes, and the client stays: the idle limit ends it.
    s = source_session(t)
    s.sendall(b'\x80\xb6')
    took = closed_within(s, 25)
    s.close()
    check(took is not None and 14.0 <= took <= 20.0, 'data source: cut request held %s s' % took)
    tries = fresh_source(t, check)
    check(tries > 0, 'data source: no fresh client after the idle cut request')
    report('datasource: request cut, client stays', '2 of 4 bytes, then nothing',
           'closed after %.1f s; fresh client served' % (took or -1), 'nothing')

    # A client that stops reading in the middle of a 16 MiB block.
    s = source_session(t)
    s.sendall(request(16 << 20))
    head = read_exact(s, 1 << 20, 10)
    check(len(head) == 1 << 20 and pattern_ok(head), 'data source: first MiB wrong')
    probe = connect(t.addr(4), 1000, 10)
    probe.sendall(request(4096))
    stalled = read_exact(probe, 4096, 3)
    s.close()
    closed = time.monotonic()
    served = read_exact(probe, 4096 - len(stalled), 10)
    recovered = time.monotonic() - closed
    probe.close()
    check(stalled == b'', 'data source: a second client was answered during the stall')
    check(len(served) == 4096 and pattern_ok(served),
          'data source: the waiting client got %d bytes after the stall' % len(served))
    report('datasource: stops reading mid-block', 'request 16 MiB, read 1 MiB, then close',
           'task waits in its send; a waiting client is answered %.3f s after the close'
           % recovered, 'the rest of the block the client gave up')

    # The sink fed 1 GiB.
    s = connect(t.addr(4), 1001, 10)
    chunk = b'\0' * (1 << 20)
    start = time.monotonic()
    fed = 0
    try:
        for _ in range(1024):
            s.sendall(chunk)
            fed += len(chunk)
            if time.monotonic() - start > 90:
                break
    except OSError as e:
        check(False, 'data sink: send failed after %d bytes: %r' % (fed, e))
    took = time.monotonic() - start
    s.close()
    check(fed == 1 << 30, 'data sink took %d of 1 GiB' % fed)
    # A fresh client is served: 32 MiB, more than all socket buffers together, go in.
    served = False
    deadline = time.monotonic() + 10
    while not served and time.monotonic() < deadline:
        c = connect(t.addr(4), 1001, 10)
        try:
            for _ in range(32):
                c.sendall(chunk)
            served = True
        except OSError:
            time.sleep(0.1)
        finally:
            c.close()
    check(served, 'data sink: no fresh client served after 1 GiB')
    report('datasink: 1 GiB', '1 GiB in 1 MiB writes',
           'taken in %.1f s (%.0f MiB/s); fresh client took 32 MiB' % (took, 1024 / took), 'nothing')


# ---------------------------------------------------------------------------
# The cases, in this order on the one target.

def test_churn_beside_abuse(loaded, check, report):
    t, _ = loaded
    stop = threading.Event()
    session = EchoSession(t.addr(4), stop)
    session.start()
    time.sleep(0.5)  # the session is the task's before the crowd arrives
    side = [threading.Thread(target=check.guarded, args=(misbehave, t, 6, check, report), daemon=True),
            threading.Thread(target=check.guarded, args=(source_and_sink, t, check, report),
                             daemon=True)]
    for th in side:
        th.start()
    stats = churn(t.addr(4), CHURN)
    stop.set()
    session.join(30)
    for th in side:
        th.join(120)
        check(not th.is_alive(), 'a side thread did not finish')
    check(session.error is None, 'echo session: %s' % session.error)
    check(session.back > 0 and session.back == session.sent,
          'echo session: %d sent, %d back' % (session.sent, session.back))
    check(stats['connected'] > 0 and stats['not closed within 10 s'] == 0
          and stats['got data'] == 0, 'churn: %s' % dict(stats))
    report('IPv4 echo: 50-client churn, %.0f s' % CHURN,
           '50 clients connecting again and again (%d connections, %d connects timed out); '
           'one session echoing %d bytes' % (stats['connected'], stats['connect failed'],
                                             session.sent),
           '%d closed by the task (FIN), %d reset by the kernel (accept queue full), '
           '%d not closed; session echo byte-exact, %d bytes back'
           % (stats['closed (FIN)'], stats['reset (RST)'], stats['not closed within 10 s'],
              session.back),
           'nothing' if session.error is None else session.error)


def test_stalled_echo(loaded, check, report):
    stall(loaded[0], 4, check, report)


def flood(addr, seconds=8.0, senders=4):
    """`senders` sockets send datagrams of 0 to 1472 bytes, each keeping up to
    8 unanswered; every answer must equal a datagram that sender sent and that
    was not answered yet. Returns the totals (sent, answered, wrong)."""
    stop_at = time.monotonic() + seconds
    totals = collections.Counter()
    lock = threading.Lock()

    def sender(k):
        s = socket.socket(socket.AF_INET6 if ':' in addr else socket.AF_INET, socket.SOCK_DGRAM)
        s.setblocking(False)
        outstanding = collections.Counter()
        counts = collections.Counter()
        last_send = time.monotonic()

        def take():
            data = s.recv(2048)
            ok = outstanding[data] > 0
            outstanding[data] -= ok
            counts['answered' if ok else 'wrong'] += 1
        while time.monotonic() < stop_at:
            if sum(outstanding.values()) < 8 or time.monotonic() - last_send > 0.2:
                size = random.randint(0, 1472)
                msg = bytes([k]) + os.urandom(size - 1) if size else b''
                try:
                    s.sendto(msg, (addr, 7))
                    outstanding[msg] += 1
                    counts['sent'] += 1
                    last_send = time.monotonic()
                except BlockingIOError:
                    pass
            r, _, _ = select.select([s], [], [], 0.01)
            while r:
                try:
                    take()
                except BlockingIOError:
                    break
        end = time.monotonic() + 1.0   # late answers
        while time.monotonic() < end:
            if select.select([s], [], [], 0.1)[0]:
                take()
        s.close()
        with lock:
            totals.update(counts)

    threads = [threading.Thread(target=sender, args=(k,), daemon=True) for k in range(1, senders + 1)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(seconds + 20)
    return totals['sent'], totals['answered'], totals['wrong']


def test_udp_flood(loaded, check, report):
    t, _ = loaded
    results = {}
    threads = [threading.Thread(target=lambda v=v: results.__setitem__(v, flood(t.addr(v))))
               for v in (4, 6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    for version in (4, 6):
        sent, answered, wrong = results.get(version, (0, 0, 0))
        check(wrong == 0, 'UDP flood IPv%d: %d answers matched nothing sent' % (version, wrong))
        check(answered > 0, 'UDP flood IPv%d: nothing answered' % version)
        report('IPv%d UDP flood, 4 senders, 8 s' % version, '%d datagrams of 0..1472 bytes' % sent,
               '%d answered byte-exact to their sender, %d wrong' % (answered, wrong),
               '%d unanswered (UDP drops allowed)' % (sent - answered))
    check(udp_answered(t.addr(4)) and udp_answered(t.addr(6)), 'UDP echo not answered after the flood')
    check(fresh_echo(t, 4) > 0 and fresh_echo(t, 6) > 0, 'TCP echo not served after the flood')


def test_nothing_left_behind(loaded, check, report, pytestconfig):
    t, before = loaded
    # Settle: every client above has gone; give the tasks a moment to see it.
    deadline = time.monotonic() + 20
    while True:
        after = {'descriptors': t.descriptors(), 'counters': t.counters()}
        if held(after) == held(before) or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    after['rss'] = t.rss_kib()
    print('after: %s' % after)
    check(after['descriptors'] == before['descriptors'],
          'descriptors %d before, %d after' % (before['descriptors'], after['descriptors']))
    outstanding = {k: n for k, n in after['counters'].items()
                   if (k.startswith('outstanding') or k == 'buffers lent') and n}
    check(not outstanding, 'outstanding after the run: %s' % outstanding)
    check(held(after) == held(before),
          'counters %s before, %s after' % (before['counters'], after['counters']))
    growth = after['rss'] - before['rss']
    if pytestconfig.getoption('--sanitized'):
        print('resident memory grew by %d KiB (not checked in a sanitizer build)' % growth)
    else:
        check(growth <= 1024, 'resident memory grew by %d KiB' % growth)
    report('whole run', 'all of the above', 'descriptors %d -> %d, counters %s -> %s, VmRSS %d -> '
           '%d KiB' % (before['descriptors'], after['descriptors'], before['counters'],
                       after['counters'], before['rss'], after['rss']), 'nothing')


def held(figures):
    """What must be back where it started after the run: descriptors and every
    counter but a stack's count of failed allocations, which a flood may raise
    (a datagram dropped for want of a buffer is no leak)."""
    counters = {k: n for k, n in figures['counters'].items() if not k.endswith('errors')}
    return figures['descriptors'], counters


def test_stop_while_two_tasks_stuck(loaded, check, report):
    t, _ = loaded
    # The echo with a client that never reads, the data source with one that
    # stopped reading.
    stuck = [open_session(t.addr(4)), connect(t.addr(4), 1000, 10)]
    stuck[1].sendall(request(16 << 20))
    for s in stuck:
        s.setblocking(False)
    fill(stuck[0], limit=60)
    status, took = t.stop()
    check(status == 0, 'exit status %s' % status)
    check(took < 5, 'took %.1f s to stop' % took)
    fatal = [line for line in t.lines() if 'Fatal' in line]
    check(not fatal, 'fatal lines: %s' % fatal)
    report('stop while stalled', 'SIGTERM with the echo and the data source stuck in sends',
           'exit status %s after %.3f s' % (status, took), 'nothing')
