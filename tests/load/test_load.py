"""The target under load and abuse: hostedtarget, lwiptarget or the board (the
--target option), in a private network namespace (run it through tests/netns).

One target serves the whole run; the cases take turns on it. How long the churn
and the flood last is the launcher's figure for the target (Target.load). After
every case a fresh client of every service is served within 2 s and the
target's counters (SIGUSR1) are back where they stood before the first case:
sockets, buffers lent, pool buffers in use, bad frees; on the board the stack
peaks of the four tasks stay within the stacks they are given. In front of lwiptarget and the board, dumpcap
writes the headers of each case's frames on the TAP device to the build tree;
the capture is kept when the case fails and removed otherwise.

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

from kittest.capture import Capture, settle
from kittest.net import (connect, ending, open_session, pattern_ok, read_exact, request, reset,
                         udp_answered)
from kittest.programs import WAIT
from kittest.served import FRESH, sink_served, source_served, unserved
from kittest.targets import as_before, sockets_open

CLIENTS = 50
IDLE = 15.0   # the services' idle limit on a session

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


class Loaded:
    """The target of the run and what it held before the first case: its
    counters, and the target program's descriptors and resident memory (not
    on the board, whose program is the emulator)."""

    def __init__(self, target):
        self.t = target
        self.baseline = target.steady()
        self.process = None
        if target.kind != 'board':
            self.process = {'descriptors': target.descriptors(), 'rss': target.rss_kib()}


@pytest.fixture(scope='module')
def loaded(kit):
    """The target of the whole run, after a short round of every case, and
    what it held then."""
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
        # Warm up: a short round of the cases, so that "before" holds what the
        # cases touch anyway. What the round sees is the cases' to judge.
        warm, seen = Checks(), Checks()
        start = t.counters()
        assert served(t, warm), 'not served at start: %s' % warm.failed
        churn_beside_abuse(t, 3, seen, clients=10)
        # The churn may leave a session half dead; the stalls below open one,
        # and every client they try meanwhile starts its idle limit afresh.
        served(t, seen, start)
        for version in (4, 6):
            flood(t.addr(version), 1)
            stall(t, version, seen, lambda *row: None)
        for version, port in SERVICES.values():
            reset_clients(t.addr(version), port, 5)
        source_and_sink_round(t, seen, 200000)
        assert served(t, warm, start), 'not served after warm-up: %s' % warm.failed
        time.sleep(0.5)
        loaded = Loaded(t)
        print('before: %s %s' % (loaded.baseline, loaded.process))
        yield loaded


@pytest.fixture
def check():
    checks = Checks()
    yield checks
    assert not checks.failed, '; '.join(checks.failed)


# What the capture of a case leaves out: the payload of IPv4 echo segments,
# which would fill the ring within seconds and say nothing of a handshake.
NOT_ECHO_DATA = ('not (ip and tcp port 7 and '
                 'ip[2:2] - ((ip[0] & 0xf) << 2) - ((tcp[12] & 0xf0) >> 2) > 0)')


@pytest.fixture
def case(loaded, check, kit, request):
    """The case's target. Afterwards every service serves a fresh client
    within 2 s, and the target holds what it held before the first case. In
    front of lwiptarget and the board the case's frames are captured; the
    capture stays in the build tree when the case fails."""
    t = loaded.t
    capture = None
    if t.link and Capture.available():
        name = 'load-%s-%s' % (t.kind, request.node.name.replace('[', '-').rstrip(']'))
        capture = Capture(t.link, os.path.join(kit.build, name), NOT_ECHO_DATA).start()
    yield t
    served(t, check, loaded.baseline)
    for problem in as_before(t, loaded.baseline):
        check(False, problem)
    call = getattr(request.node, 'report_call', None)
    for kept in settle([capture] if capture else [], check.failed or call is None or call.failed):
        check(False, kept)


# ---------------------------------------------------------------------------
# Fresh clients.

def served(t, check, baseline=None):
    """Each service serves a fresh client within FRESH seconds. A stack under
    load drops frames, and a client's reset is never sent again: its session
    stays open in the target, half dead, until the idle limit ends it. Every
    new client and every datagram to the task starts that limit afresh, so
    while the target has more sockets open than in `baseline`, the check
    stays quiet for the idle limit and then asks every service again."""
    missed = unserved(t)
    if missed and baseline and sockets_open(t.counters()) > sockets_open(baseline):
        print('%s: a session was held; quiet for the idle limit' % ', '.join(missed))
        time.sleep(IDLE + 1)
        missed = unserved(t)
    for what in missed:
        check(False, '%s: no fresh client served within %.0f s' % (what, FRESH))
    return not missed


# ---------------------------------------------------------------------------
# Clients that misbehave, one service each; the churn runs them side by side.

def reset_clients(addr, port, count=20):
    """Connects and resets at once, count times; returns the connections made."""
    made = 0
    for _ in range(count):
        try:
            reset(connect(addr, port, 5))
            made += 1
        except OSError:
            pass
    return made


def session_for(addr, port):
    """A connection that the service on port serves: the echo and the data
    source have answered a first request on it."""
    if port == 7:
        return open_session(addr)
    if port == 1000:
        return open_session(addr, 1000, request(1), b'\x00')
    return connect(addr, port, 10)


def half_close(s, port, size):
    """On a served connection s: sends size bytes (to the data source: a request
    for that many), ends its sending side and reads to the end. Returns (True
    when what came back is right, how the service ended: 'FIN', 'RST' or None)."""
    sent = request(size) if port == 1000 else os.urandom(size)

    def write():
        try:
            s.sendall(sent)
        except OSError:
            pass   # the end of the stream tells
    with s:
        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        writer.join(60)
        s.shutdown(socket.SHUT_WR)
        back, how = ending(s, 60)
    if port == 7:
        return back == sent, how
    if port == 1000:
        return len(back) == size and pattern_ok(back), how
    return back == b'', how


def source_and_sink_round(t, check, size):
    """One client of the data source and one of the sink, served in full."""
    ok, how = half_close(session_for(t.addr(4), 1000), 1000, size)
    check(ok and how == 'FIN', 'data source: %d bytes %s, then %s' % (size, 'right' if ok else 'WRONG', how))
    ok, how = half_close(session_for(t.addr(4), 1001), 1001, size)
    check(ok and how == 'FIN', 'data sink: %d bytes, then %s' % (size, how))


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
    """A client sends and never reads: the echo task blocks in its send. Measures
    what stops working and when it works again."""
    addr = t.addr(version)
    s = open_session(addr)
    s.setblocking(False)
    sent = fill(s)
    stalled_at = time.monotonic()
    udp_ok = udp_answered(addr, 1.5)
    # A client arriving now is not even accepted: the task never gets back to it.
    try:
        probe = connect(addr, 7, 2)
        probe_state = 'connected, not accepted' if ending(probe, 1.0)[1] is None else 'closed'
    except OSError:
        probe, probe_state = None, 'could not even connect (backlog full)'
    remaining = hold - 1.0 - (time.monotonic() - stalled_at)
    if remaining > 0:
        time.sleep(remaining)
    # Still stuck at the end: the session's idle limit belongs to the wait, and
    # the task is not waiting.
    still = not udp_answered(addr, 1.0)
    held_for = time.monotonic() - stalled_at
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
    check(not udp_ok, 'IPv%d stall: datagrams still answered while stalled' % version)
    check(still, 'IPv%d stall: answering again before the client went' % version)
    check(recovered is not None, 'IPv%d stall: no recovery after the reset' % version)
    report('IPv%d echo: send, never read' % version,
           '%d bytes written, none read; reset after %.1f s' % (sent, held_for),
           'task stalled in its echo send: UDP unanswered, new client %s; answers again %.3f s '
           'after the reset' % (probe_state, recovered if recovered is not None else -1),
           "the stalled client's unread echo (it reset)")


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
            deadline = time.monotonic() + 30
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


def churn(addr, seconds, clients=CLIENTS):
    """`clients` threads connect, wait to be closed and connect again."""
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
            # FIN: the task accepted and closed it. RST: the accept queue
            # (backlog 1) was full when the handshake ended.
            kind = {'FIN': 'closed (FIN)', 'RST': 'reset (RST)', None: 'not closed within 10 s'}
            data, how = ending(s, 10)
            s.close()
            with lock:
                stats['connected'] += 1
                stats['got data' if data else kind[how]] += 1

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(seconds + 30)
    return stats


def abuse(stop, check, what, rounds, *steps):
    """Runs the steps one after the other, again and again until stop is set;
    counts the rounds. A step returns a message when what it saw was wrong."""
    while not stop.is_set():
        for step in steps:
            message = step()
            check(message is None, '%s: %s' % (what, message))
        rounds[what] += 1


def churn_beside_abuse(t, seconds, check, right_after=lambda: None, clients=CLIENTS):
    """`clients` clients churn on the IPv4 echo for `seconds` while one session
    echoes and side threads abuse the IPv6 echo, the data source and the sink
    (clients that reset at once, and half-closed sessions). right_after() runs
    as soon as the churn is over, with the rest still going. Returns the churn's
    figures, the echo session, the abuse rounds and what right_after returned."""
    stop = threading.Event()
    session = EchoSession(t.addr(4), stop)
    session.start()
    time.sleep(0.5)  # the session is the task's before the crowd arrives
    rounds = collections.Counter()

    def ended(port, version=4, size=5000):
        # Under this load a stack may refuse a client: drop its SYN (the
        # connect times out) or reset it. What it serves must be right.
        def step():
            try:
                ok, how = half_close(session_for(t.addr(version), port), port, size)
            except (OSError, AssertionError):
                ok, how = True, 'RST'
            if how == 'RST':
                rounds['%s refused' % port] += 1
                return None
            return None if ok and how == 'FIN' else 'half-close got %s, then %s' % (
                'right bytes' if ok else 'WRONG bytes', how)
        return step

    def resets(port, version=4):
        def step():
            reset_clients(t.addr(version), port, 5)
        return step

    side = [threading.Thread(target=check.guarded, daemon=True, args=(
                abuse, stop, check, what, rounds) + steps)
            for what, steps in (('IPv6 echo', (resets(7, 6), ended(7, 6))),
                                ('data source', (resets(1000), ended(1000, size=100000))),
                                ('data sink', (resets(1001), ended(1001, size=100000))))]
    for th in side:
        th.start()
    stats = churn(t.addr(4), seconds, clients)
    after = right_after()
    stop.set()
    session.join(60)
    for th in side:
        th.join(120)
        check(not th.is_alive(), 'a side thread did not finish')
    check(session.error is None, 'echo session: %s' % session.error)
    check(session.back > 0 and session.back == session.sent,
          'echo session: %d sent, %d back' % (session.sent, session.back))
    check(stats['connected'] > 0 and stats['not closed within 10 s'] == 0
          and stats['got data'] == 0, 'churn: %s' % dict(stats))
    return stats, session, rounds, after


def test_churn_beside_abuse(case, check, report, programs):
    t = case

    def greet():
        # The load has ended: the echo answers at once, whatever the churn did.
        return programs('greetprobe', t.addr(4)).finish(WAIT)
    stats, session, rounds, (status, out, _) = churn_beside_abuse(t, t.load['churn'], check, greet)
    check(status == 0 and b'Data echoed: Hello, World!' in out,
          'greetprobe right after the churn: status %s, %r' % (status, out[-200:]))
    report('IPv4 echo: %d-client churn, %.0f s' % (CLIENTS, t.load['churn']),
           '%d clients connecting again and again (%d connections, %d connects failed); '
           'one session echoing %d bytes; abuse rounds %s' % (
               CLIENTS, stats['connected'], stats['connect failed'], session.sent, dict(rounds)),
           '%d closed by the task (FIN), %d reset (accept queue full), %d not closed; session '
           'echo byte-exact, %d bytes back; greetprobe answered right after'
           % (stats['closed (FIN)'], stats['reset (RST)'], stats['not closed within 10 s'],
              session.back),
           'nothing' if session.error is None else session.error)


@pytest.mark.parametrize('version', [4, 6])
def test_stalled_echo(case, check, report, version):
    stall(case, version, check, report)


def flood(addr, seconds, senders=4):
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


def test_udp_flood(case, check, report):
    t = case
    results = {}
    threads = [threading.Thread(target=lambda v=v: results.__setitem__(v, flood(t.addr(v), t.load['flood'])))
               for v in (4, 6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    for version in (4, 6):
        sent, answered, wrong = results.get(version, (0, 0, 0))
        check(wrong == 0, 'UDP flood IPv%d: %d answers matched nothing sent' % (version, wrong))
        check(answered > 0, 'UDP flood IPv%d: nothing answered' % version)
        report('IPv%d UDP flood, 4 senders, %.0f s' % (version, t.load['flood']),
               '%d datagrams of 0..1472 bytes' % sent,
               '%d answered byte-exact to their sender, %d wrong' % (answered, wrong),
               '%d unanswered (UDP drops allowed)' % (sent - answered))


SERVICES = {'echo4': (4, 7), 'echo6': (6, 7), 'source': (4, 1000), 'sink': (4, 1001)}


@pytest.mark.parametrize('service', SERVICES)
def test_connect_and_reset(case, check, report, service):
    version, port = SERVICES[service]
    # A stack may refuse some while the dead ones wait in its accept queue.
    made = reset_clients(case.addr(version), port)
    check(made > 0, '%s: no connection made' % service)
    report('%s: connect and reset x20' % service, '20 connections, RST at once',
           '%d made, %d refused; fresh client served' % (made, 20 - made), 'nothing')


@pytest.mark.parametrize('service', SERVICES)
def test_half_close(case, check, report, service):
    version, port = SERVICES[service]
    for size in (100, 65536):
        ok, how = half_close(session_for(case.addr(version), port), port, size)
        # A reset makes Linux throw away what the client has not read yet.
        check(ok and how == 'FIN', '%s half-close of %d bytes: %s, then %s'
              % (service, size, 'right bytes' if ok else 'WRONG bytes', how))
    report('%s: half-close' % service, '100 and 65536 bytes, then FIN',
           'every byte answered, then FIN' if not check.failed else '; '.join(check.failed),
           'nothing')


def test_source_requests(case, check, report):
    addr = case.addr(4)
    # Asked for 0 bytes: nothing comes, and the session stays for the next request.
    s = open_session(addr, 1000, request(1), b'\x00')
    s.sendall(request(0))
    early = read_exact(s, 1, 0.5)
    s.sendall(request(1000))
    data = read_exact(s, 1000, 10)
    s.close()
    check(early == b'', 'data source, 0 bytes: got %r' % early)
    check(len(data) == 1000 and pattern_ok(data), 'data source after 0: %d bytes' % len(data))
    # Asked for 2^31 bytes: the source drops the client without sending.
    s = open_session(addr, 1000, request(1), b'\x00')
    s.sendall(request(1 << 31))
    back, how = ending(s, 5)
    s.close()
    check(back == b'' and how is not None, 'data source, 2^31: got %d bytes, then %s' % (len(back), how))
    # A request cut after 2 of its 4 bytes, then the client ends its side.
    s = open_session(addr, 1000, request(1), b'\x00')
    s.sendall(b'\x80\xb6')
    s.shutdown(socket.SHUT_WR)
    back, how = ending(s, 5)
    s.close()
    check(back == b'' and how == 'FIN', 'data source, cut request: got %d bytes, then %s' % (len(back), how))
    report('datasource: requests', 'for 0 then 1000 bytes; for 2^31; cut after 2 bytes, then FIN',
           'nothing for 0, 1000 right bytes; 2^31 closed unanswered; cut request closed (FIN)',
           'nothing')


def test_source_stops_reading_mid_block(case, check, report):
    addr = case.addr(4)
    s = open_session(addr, 1000, request(1), b'\x00')
    s.sendall(request(16 << 20))
    head = read_exact(s, 1 << 20, 30)
    check(len(head) == 1 << 20 and pattern_ok(head), 'data source: first MiB wrong')
    probe = connect(addr, 1000, 10)
    probe.sendall(request(4096))
    stalled = read_exact(probe, 4096, 3)
    reset(s)
    closed = time.monotonic()
    served_bytes = read_exact(probe, 4096 - len(stalled), 10)
    recovered = time.monotonic() - closed
    probe.close()
    check(stalled == b'', 'data source: a second client was answered during the stall')
    check(len(served_bytes) == 4096 and pattern_ok(served_bytes),
          'data source: the waiting client got %d bytes after the stall' % len(served_bytes))
    report('datasource: stops reading mid-block', 'request 16 MiB, read 1 MiB, then reset',
           'task waits in its send; a waiting client is answered %.3f s after the reset'
           % recovered, 'the rest of the block the client gave up')


def test_sink_takes_256_mib(case, check, report):
    chunk = bytes(1 << 20)
    fed = 0
    start = time.monotonic()
    with connect(case.addr(4), 1001, 10) as s:
        try:
            for _ in range(256):
                s.sendall(chunk)
                fed += len(chunk)
                if time.monotonic() - start > 180:
                    break
            s.shutdown(socket.SHUT_WR)
            how = ending(s, 30)[1]
        except OSError as e:
            how = repr(e)
    took = time.monotonic() - start
    check(fed == 256 << 20 and how == 'FIN', 'data sink took %d MiB of 256, then %s' % (fed >> 20, how))
    report('datasink: 256 MiB', '256 MiB in 1 MiB writes, then FIN',
           'taken in %.1f s (%.1f MiB/s), then FIN' % (took, (fed >> 20) / took), 'nothing')


@pytest.mark.parametrize('port', [1000, 1001])
def test_back_to_back_clients(case, check, report, port):
    """A client arrives right after another left: it is served, not turned away."""
    turned = 0
    for _ in range(30):
        connect(case.addr(4), port, 10).close()
        if port == 1000:
            ok = source_served(case, 1000)
        else:
            ok = sink_served(case, 100000)
        turned += not ok
    check(turned == 0, 'port %d: %d of 30 clients turned away' % (port, turned))
    report('port %d: 30 clients, each right after one that left' % port, '30 pairs',
           '%d turned away' % turned, 'nothing')


def test_nothing_left_behind(loaded, check, report, pytestconfig):
    """After every case, the target program holds as many descriptors and
    about as much memory as before the first (the board's program is the
    emulator, whose figures say nothing of the board)."""
    t, before = loaded.t, loaded.process
    if before is None:
        # The board's own figure instead: every thread's stack peak after the
        # whole run, which the image's stack table is sized from.
        peaks = ', '.join('%s %d' % (k[len('stack '):], n) for k, n in t.counters().items()
                          if k.startswith('stack '))
        report('whole run', 'all of the above', 'stack peaks: %s' % peaks, 'nothing')
        pytest.skip("the emulator's descriptors and memory are not the board's")
    deadline = time.monotonic() + 10
    while t.descriptors() != before['descriptors'] and time.monotonic() < deadline:
        time.sleep(0.2)
    after = {'descriptors': t.descriptors(), 'rss': t.rss_kib()}
    check(after['descriptors'] == before['descriptors'],
          'descriptors %d before, %d after' % (before['descriptors'], after['descriptors']))
    growth = after['rss'] - before['rss']
    if pytestconfig.getoption('--sanitized'):
        print('resident memory grew by %d KiB (not checked in a sanitizer build)' % growth)
    else:
        check(growth <= 1024, 'resident memory grew by %d KiB' % growth)
    report('whole run', 'all of the above', 'descriptors %d -> %d, VmRSS %d -> %d KiB'
           % (before['descriptors'], after['descriptors'], before['rss'], after['rss']), 'nothing')


def test_stop_while_two_tasks_stuck(loaded, check, report):
    t = loaded.t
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
