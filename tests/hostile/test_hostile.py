"""A hostile wire: the target of --target (hostedtarget, lwiptarget or the
board) behind a VDE wire with faults (kittest.wire), and hostile packets sent
into the lab's own namespace. Run it through tests/netns.

Impairments: under each, a TCP echo on both families comes back byte-exact,
recv and send keep reporting, and sizesweep and greetprobe end exactly as
their text says for what the capture of the link shows the wire did to them.
A link that goes away: the wire is cut for 5 s during a TCP echo and during
recv. Hostile packets: crafted with scapy. After every case the wire is clean
again, every service serves a fresh client, the counters are back where they
started, no task has printed its fatal line, and on the board the four tasks'
stack peaks are within the stacks the firmware gives them.

How much each case moves (the echo's bytes, how long recv and send run) is
the launcher's figure for the target (Target.hostile).
"""

import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from kittest.capture import Capture, settle
from kittest.lab import port_free
from kittest.net import echo, open_session, read_exact
from kittest.pcap import INCOMPLETE, greeting_answered, sweep_outcome, udp_exchanges, unanswered
from kittest.programs import WAIT
from kittest.served import TCP, unserved
from kittest.targets import as_before, pools
from kittest.wire import Wire

pytestmark = pytest.mark.hostile

IMPAIRMENTS = {
    'loss-1': 'loss=1%',
    'loss-5': 'loss=5%',
    'loss-bursts': 'loss=2%,burst=2',
    'delay-reorder': 'delay=50ms~20ms,reorder',
    'dup-1': 'dup=1%',
    # Bits per megabyte: about one full frame in 330 damaged. A VDE wire has no
    # frame check sequence, so a damaged frame reaches the stack and only the
    # 16-bit Internet checksum guards it, which misses two flips of one bit
    # position in opposite directions: at 10 bits per megabyte a run's echo
    # carried such a frame now and then and came back WRONG.
    'noise': 'noise=2',
    'narrow': 'band=256K',
}
GAP = 8.0      # the longest a throughput client may go without a report line
FRESH = 2.0    # a fresh client is served this soon after a case
IDLE = 15.0    # the services' idle limit on a session


class Lab:
    """The wire, the target behind it, and what the target held at the start."""

    def __init__(self, kit, workdir, faults=''):
        self.kit = kit
        self.wire = Wire(workdir, faults).start()
        try:
            self.t = kit.launch(wire=self.wire).start()
        except BaseException:
            self.wire.stop()
            raise
        self.dir = workdir
        assert served(self.t, 10.0), 'not served at the start'
        self.baseline = self.t.steady()

    def capture(self, name, capture_filter=None, snaplen=128, side='host', megabytes=64):
        """A capture of the host's or the target's side of the wire, into the
        build tree."""
        path = os.path.join(self.kit.build, 'hostile-%s-%s' % (self.t.kind, name))
        device = self.wire.host_tap if side == 'host' else self.wire.target_side()
        return Capture(device, path, capture_filter, snaplen=snaplen, megabytes=megabytes).start()

    def stop(self):
        status, _ = self.t.stop()
        self.wire.stop()
        return status


def open_lab(kit, tmp_path_factory, faults=''):
    # Only ever in a namespace of our own, with loopback alone.
    names = [name for _, name in socket.if_nameindex()]
    assert names == ['lo'], 'run inside tests/netns (interfaces: %s)' % names
    return Lab(kit, str(tmp_path_factory.mktemp('wire')), faults)


@pytest.fixture(scope='module')
def lab(kit, tmp_path_factory):
    lab = open_lab(kit, tmp_path_factory)
    yield lab
    status = lab.stop()
    assert status == 0, 'exit status %s after SIGTERM' % status


@pytest.fixture
def after(request, kit):
    """Afterwards: a clean wire, fresh clients served, the counters back, no
    fatal line, and on the board the task stacks within their sizes. The
    case's captures stay in the build tree when it fails."""
    kept = []
    yield kept
    lab = request.node.funcargs.get('mtu_lab') or request.node.funcargs.get('lab')
    lab.wire.set('')
    problems = []
    name = re.sub(r'[^\w-]+', '-', request.node.name).strip('-')
    kept.append(lab.capture(name + '-after', 'tcp', snaplen=96))
    # An interrupted client's socket still delivers what the client wrote, and
    # the service serves it until the end: megabytes of a send client took 13 s
    # over a wire losing 2 % in bursts.
    for version, port in ((4, 7), (6, 7), (4, 1000), (4, 1001)):
        if not port_free(lab.t.addr(version), port, seconds=30):
            problems.append('the host still connected to %s port %d after 30 s'
                            % (lab.t.addr(version), port))
    # A client that reset its session while the wire lost frames (recv does,
    # closing with data unread) leaves the host with nothing to wait for, and
    # the target sending into the void until a retransmission of its own draws
    # the host's reset again: seconds later once its retransmissions have
    # backed off, and its service turns newcomers away meanwhile. The target
    # gets up to its tasks' idle limit to let such sessions go.
    began = time.monotonic()
    held = lab.t.settled(lab.baseline, seconds=IDLE + FRESH, kept=pools)
    waited = time.monotonic() - began
    missed = unserved(lab.t, TCP, FRESH + 3.0)
    if missed:
        problems.append('no fresh client served by %s, after %.1f s for the target to let its '
                        'sessions go (%d sockets open, %d at the start)'
                        % (', '.join(missed), waited, held['sockets open'],
                           lab.baseline['sockets open']))
    # A path the wire opened (a retransmission, a reassembly) may take a task's
    # stack deeper than a clean wire did: peaks are checked against the sizes.
    problems += as_before(lab.t, lab.baseline)
    fatal = [line for line in lab.t.lines() if 'Fatal' in line]
    if fatal:
        problems.append('fatal lines: %s' % fatal)
    call = getattr(request.node, 'report_call', None)
    problems += settle(kept, bool(problems) or call is None or call.failed)
    assert not problems, '; '.join(problems)


# ---------------------------------------------------------------------------
# What the clients and the services must do.

def served(t, seconds):
    """Every service on TCP serves a fresh client, all within `seconds`."""
    return not unserved(t, TCP, seconds, together=True)


def tcp_echo(t, version, size, seconds):
    """Echoes `size` random bytes on one session; returns what happened:
    'byte-exact', or what went wrong."""
    payload = os.urandom(size)
    try:
        with open_session(t.addr(version), seconds=20) as s:
            s.settimeout(3 * seconds)   # a lost segment's retransmissions back off for seconds
            back = echo(s, payload, seconds)
    except (OSError, AssertionError) as e:
        return repr(e)
    if back == payload:
        return 'byte-exact'
    return '%d of %d bytes back%s' % (len(back), size, '' if payload.startswith(back) else ', WRONG')


def reporting(prog, seconds):
    """Runs a throughput client for `seconds` and stops it with SIGINT.
    Returns what was wrong, or None: it must be stopped by us, report a rate,
    and go no longer than GAP without a report line."""
    start = time.monotonic()
    time.sleep(seconds)
    end = time.monotonic()
    status, out, err = prog.interrupt(WAIT)
    times = [start] + [t for t in prog.times_of(rb'passed') if t <= end] + [end]
    gap = max(b - a for a, b in zip(times, times[1:]))
    if status != -signal.SIGINT or err:
        return 'ended with status %s, %r' % (status, err[-200:])
    # A client stalled from its first second on has printed no rate at all
    # (its lines in that second say only "passed"): that is a gap too, for
    # the capture to explain.
    if gap > GAP:
        return 'no report for %.1f s' % gap
    if not re.search(rb'passed - \d+ bytes/s', out):
        return 'no rate reported'
    return None


def sweep_as_captured(lab, programs, after, seconds, name):
    """Runs sizesweep for up to `seconds`, its exchanges captured whole, and
    checks that it ended exactly as the capture says it must. Returns what
    it said (or None, the capture checked) and what was wrong (or None)."""
    # Whole frames in one file: dumpcap may lose frames while it moves to the
    # next file of its ring.
    cap = lab.capture(name + '-sweep', 'udp port 7', snaplen=0, megabytes=1024)
    after.append(cap)
    prog = programs('sizesweep', lab.t.addr(4))
    try:
        prog.proc.wait(seconds)
        stopped = False
    except subprocess.TimeoutExpired:   # still sweeping: the wire let every exchange through
        stopped = True
    status, out, err = prog.interrupt(WAIT) if stopped else prog.finish(WAIT)
    time.sleep(0.5)
    cap.stop()
    exchanges = udp_exchanges(cap.names())
    client = next((e['client'] for e in exchanges if e['request']), None)
    expected, last = sweep_outcome(exchanges, client)
    said = err.decode(errors='replace').strip()
    said = said.split(': ', 1)[1] if ': ' in said else said
    sweeps = out.count(b'Test loop passed')
    if expected and expected.startswith(INCOMPLETE):
        # Nothing to hold the client to; the other checks of the case stand.
        return '%s (%s, not checked)' % (said or 'ran %d sweeps' % sweeps, expected), None
    if stopped:
        wrong = None if status == -signal.SIGINT and expected is None else \
            'stopped after %d sweeps at size %s, but the capture shows %r' % (sweeps, last, expected)
        return 'ran %d sweeps and %s sizes' % (sweeps, last), wrong
    wrong = None if status == 1 and said == expected else \
        'said %r (status %s), the capture shows %r' % (said, status, expected)
    return said, wrong


def greeting_as_captured(lab, programs, after, name):
    cap = lab.capture(name + '-greet', 'udp port 7', snaplen=0)
    after.append(cap)
    prog = programs('greetprobe', lab.t.addr(4))
    status, out, err = prog.finish(WAIT)
    time.sleep(0.3)
    cap.stop()
    exchanges = udp_exchanges(cap.names())
    client = next((e['client'] for e in exchanges if e['request']), None)
    answered = greeting_answered(exchanges, client)
    if answered and (status != 0 or b'Data echoed: Hello, World!' not in out):
        return 'the capture shows the greeting answered, greetprobe said %r' % (out + err)
    if not answered and (status != 1 or b'timed out waiting for reply' not in err):
        return 'the capture shows no answer, greetprobe said %r' % (out + err)
    return None


def background(fn, *args):
    """Runs fn(*args) on a thread; returns a function that waits up to a
    given time for it and gives what fn returned."""
    out = {}
    th = threading.Thread(target=lambda: out.__setitem__('r', fn(*args)), daemon=True)
    th.start()

    def result(timeout):
        th.join(timeout)
        return out.get('r', 'still running after %.0f s' % timeout)
    return result


def rate(prog):
    found = re.findall(rb'passed - (\d+) bytes/s', prog.stdout)
    return '%.2f MB/s' % (int(found[-1]) / 1e6) if found else 'no rate'


def under(lab, programs, after, report, what, faults):
    """Everything a target must come through under the wire with `faults`."""
    t = lab.t
    lab.wire.set(faults)
    size, seconds = t.hostile['echo'], t.hostile['seconds']
    problems, notes = [], []
    # The echo on both families together, then recv and send together.
    echoes = {v: background(tcp_echo, t, v, size, seconds * 6) for v in (4, 6)}
    echoed = {v: result(seconds * 6 + 30) for v, result in echoes.items()}
    for version, what_came in echoed.items():
        if what_came != 'byte-exact':
            problems.append('IPv%d echo of %d bytes: %s' % (version, size, what_came))
    # A run of lost frames in one direction can starve a TCP session for many
    # seconds (the client's retransmissions back off), long enough for the
    # service's idle limit to end it. The capture of the target's side tells
    # such a stall from a target that went quiet.
    cap = lab.capture(what + '-throughput', 'tcp port 1000 or tcp port 1001', snaplen=96,
                      side='target')
    after.append(cap)
    throughput = {name: programs(name, t.addr(4), 1) for name in ('recv', 'send')}
    reports = {name: background(reporting, prog, seconds) for name, prog in throughput.items()}
    stalled = {name: wrong for name, wrong in
               ((name, result(seconds + WAIT + 5)) for name, result in reports.items()) if wrong}
    time.sleep(1.0)
    cap.stop()
    silent = unanswered(cap.names(), (t.addr(4), t.addr(6))) if stalled else []
    for name, wrong in stalled.items():
        if not silent and re.search(r'no report for|send failed|recv failed', wrong):
            notes.append('%s: %s, by the wire: the target answered all it got' % (name, wrong))
        else:
            problems.append('%s: %s%s' % (name, wrong, '; on the target\'s side %d segments '
                                          'unanswered or reset, the first %s' % (len(silent), silent[0])
                                          if silent else ''))
    said, wrong = sweep_as_captured(lab, programs, after, t.hostile['sweep'], what)
    if wrong:
        problems.append('sizesweep: ' + wrong)
    wrong = greeting_as_captured(lab, programs, after, what)
    if wrong:
        problems.append('greetprobe: ' + wrong)
    report(what, lab.wire.describe(),
           'echo %s, %s; recv %s, send %s; sizesweep: %s%s' % (
               echoed[4], echoed[6], rate(throughput['recv']), rate(throughput['send']), said,
               ''.join('; ' + n for n in notes)),
           '; '.join(problems) or 'nothing')
    assert not problems, '; '.join(problems)


# ---------------------------------------------------------------------------
# The cases.

@pytest.mark.parametrize('what', IMPAIRMENTS)
def test_impairment(lab, programs, after, report, what):
    under(lab, programs, after, report, what, IMPAIRMENTS[what])


class PacedEcho(threading.Thread):
    """One echo session that sends 4 KiB pieces one at a time and checks each
    that comes back, until stopped or the session ends."""

    def __init__(self, addr):
        super().__init__(daemon=True)
        self.sock = open_session(addr)
        self.stop = threading.Event()
        self.back = 0
        self.ended = None   # how the session ended, if it did

    def run(self):
        with self.sock:
            while not self.stop.is_set():
                piece = os.urandom(4096)
                try:
                    self.sock.sendall(piece)
                    got = read_exact(self.sock, len(piece), 60)
                except OSError as e:
                    self.ended = repr(e)
                    return
                if got != piece:
                    self.ended = 'WRONG bytes' if not piece.startswith(got) else \
                        'ended after %d bytes' % (self.back + len(got))
                    return
                self.back += len(got)


def test_link_cut(lab, programs, after, report):
    """The wire cut for 5 s under a TCP echo and recv, then restored: each
    resumes byte-exact or ends cleanly, and the services the two do not hold
    serve a new client within 2 s of the wire's return, the others once they
    are let go."""
    t = lab.t
    session = PacedEcho(t.addr(4))
    session.start()
    recv = programs('recv', t.addr(4), 1)
    recv.wait_stdout(rb'passed', WAIT)
    lab.wire.set('cut')
    time.sleep(5)
    back_before = session.back
    lab.wire.set('')
    restored = time.monotonic()

    # The services the two do not hold.
    missed = unserved(t, ('IPv6 echo', 'data sink'), 5, together=True)
    fresh = None if missed else time.monotonic() - restored
    # A sender that backed off while the wire was cut tries again seconds later.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not (
            (session.back > back_before or session.ended) and
            (any(x > restored for x in recv.times_of(rb'passed')) or not recv.running())):
        time.sleep(0.2)
    resumed = session.back > back_before
    session.stop.set()
    session.join(90)
    lines = len(recv.times_of(rb'passed'))
    recv_after = [x for x in recv.times_of(rb'passed') if x > restored]
    status, out, err = recv.interrupt(WAIT) if recv.running() else recv.finish(WAIT)
    problems = []
    if session.ended and 'WRONG' in session.ended:
        problems.append('echo: %s' % session.ended)
    if not resumed and session.ended is None:
        problems.append('echo neither resumed nor ended')
    if status == -signal.SIGINT and not recv_after:
        problems.append('recv neither resumed nor ended')
    if status not in (-signal.SIGINT, 1):
        problems.append('recv ended with status %s: %r' % (status, err[-200:]))
    if fresh is None or fresh > FRESH:
        problems.append('IPv6 echo and sink served %s s after the wire came back' % fresh)
    report('link cut 5 s', 'TCP echo and recv running; wire cut, then restored',
           'echo %s; recv %s (%d reports, %d after the cut); others served %.2f s after' % (
               'resumed byte-exact' if resumed and not session.ended else session.ended,
               'resumed' if recv_after else 'ended: %r' % err.strip()[-80:], lines,
               len(recv_after), fresh if fresh is not None else -1),
           '; '.join(problems) or 'nothing')
    assert not problems, '; '.join(problems)


# ---------------------------------------------------------------------------
# Hostile packets. After each burst every service serves a fresh client
# within a second.

BURST_FRESH = 1.0


@pytest.fixture
def link(lab):
    from kittest import craft   # scapy: only where the bursts run
    served(lab.t, 5.0)           # Linux has learnt the target's MAC address
    return craft.Link(lab.wire.host_tap, craft.target_mac(lab.wire.host_tap))


def burst(lab, report, what, sent, extra=''):
    start = time.monotonic()
    ok = served(lab.t, BURST_FRESH)
    took = time.monotonic() - start
    report('burst: %s' % what, '%d frames' % sent + extra,
           'every service served a fresh client %s' % (
               'within %.2f s' % took if ok else 'NOT within %.0f s' % BURST_FRESH), 'nothing')
    assert ok, '%s: a fresh client was not served within %.0f s' % (what, BURST_FRESH)


@pytest.mark.parametrize('what', ['bad options', 'bad checksums', 'syn flood', 'silent SYNs',
                                  'fragments', 'closed ports', 'self-addressed SYNs'])
def test_burst(lab, link, after, report, what):
    from kittest import craft
    if what == 'bad options':
        sent = sum(craft.bad_options(link, port) for port in (7, 1000, 1001))
    elif what == 'bad checksums':
        sent = craft.bad_checksums(link)
    elif what == 'syn flood':
        sent = craft.syn_flood(link, [7], 1000) + craft.syn_flood(link, [1000, 1001], 300)
    elif what == 'silent SYNs':
        sent = craft.silent_syns(link, [7, 1000, 1001])
    elif what == 'fragments':
        sent = craft.fragments(link)
    elif what == 'closed ports':
        sent = craft.closed_ports(link)
    else:
        sent = craft.self_addressed(link)
    burst(lab, report, what, sent)


def test_burst_icmp_errors_at_a_session(lab, link, after, report):
    """ICMP errors about a live session on each family: the session goes on."""
    from kittest import craft
    sent = 0
    for version in (4, 6):
        with open_session(lab.t.addr(version)) as s:
            sent += craft.icmp_errors(link, s.getsockname()[1], version)
            back = echo(s, b'still here', 3)
        assert back == b'still here', 'IPv%d session after ICMP errors: %r' % (version, back)
    burst(lab, report, 'ICMP errors at a live session', sent)


def test_burst_resets_and_fins_out_of_window(lab, link, after, report):
    """Resets and FINs far outside the window in every state of a session
    that we drive ourselves: the target ignores them, and the session goes
    on as if they had never come."""
    from kittest import craft
    seen = []
    with craft.Impostor(link, 7) as imp:
        assert imp.connect(), 'no handshake with the impostor'
        for flags in ('R', 'F', 'FA', 'RA'):
            imp.out_of_window(flags)
        seen.append(('established', imp.echo(b'still here') == b'still here'))
        # The end of our stream: the task closes, and its FIN waits for our ACK.
        imp.segment('FA')
        imp.seq = (imp.seq + 1) & 0xFFFFFFFF
        fin = imp.expect(lambda t: t.flags.F)
        for flags in ('R', 'F'):
            imp.out_of_window(flags)
        seen.append(('closing', fin is not None))
        if fin is not None:
            imp.ack = (fin.seq + 1) & 0xFFFFFFFF
            imp.segment('A')
    with craft.Impostor(link, 7) as imp:
        # Half open: a SYN answered, our ACK not yet sent.
        imp.segment('S')
        synack = imp.expect(lambda t: t.flags.S and t.flags.A)
        imp.seq = (imp.seq + 1) & 0xFFFFFFFF
        for flags in ('R', 'F'):
            imp.out_of_window(flags)
        if synack is not None:
            imp.ack = (synack.seq + 1) & 0xFFFFFFFF
            imp.segment('A')
        seen.append(('half open', synack is not None and imp.echo(b'after') == b'after'))
        imp.segment('R')
    wrong = [state for state, ok in seen if not ok]
    report('burst: resets and FINs out of window', 'in SYN-RECEIVED, ESTABLISHED and closing',
           'ignored in %s' % ', '.join(s for s, ok in seen if ok), ', '.join(wrong) or 'nothing')
    assert not wrong, 'the session did not go on in: %s' % ', '.join(wrong)
    burst(lab, report, 'resets and FINs out of window', 0)


def test_burst_segments_out_of_order_and_a_zero_window(lab, link, after, report):
    """On a session we drive ourselves: data in pieces that come out of order
    and overlap is echoed whole and in order; with our window shut, the
    target holds its echo (probing) until we open it again."""
    from kittest import craft
    data = bytes(range(256)) * 4
    with craft.Impostor(link, 7) as imp:
        assert imp.connect(), 'no handshake with the impostor'
        scrambled = imp.scrambled(data, [(600, 1024), (300, 700), (0, 400)])
        # Our buffer fills with the next echo: we acknowledge it with a window of 0.
        imp.segment('PA', b'full')
        imp.seq = (imp.seq + 4) & 0xFFFFFFFF
        full = imp.collect(4, 3.0, window=0)
        imp.segment('PA', b'held back', window=0)
        imp.seq = (imp.seq + 9) & 0xFFFFFFFF
        # Nothing may come but the target's probes of the window, a byte each.
        while_shut = imp.collect(9, 2.0, window=0)
        imp.segment('A')   # the window opens
        opened = imp.collect(9 - len(while_shut), 5.0)
        imp.segment('R')
    problems = []
    if scrambled != data:
        problems.append('scrambled pieces echoed as %d bytes%s' % (
            len(scrambled), '' if data.startswith(scrambled) else ', WRONG'))
    if full != b'full':
        problems.append('echo before the window shut: %r' % full)
    if len(while_shut) > 1:
        problems.append('%d bytes sent into a shut window' % len(while_shut))
    if while_shut + opened != b'held back':
        problems.append('after the window opened: %r' % (while_shut + opened))
    report('burst: segments out of order, a zero window', 'pieces 600-1024, 300-700, 0-400; '
           'window 0, then open', 'echoed whole in order; held back while shut'
           if not problems else 'see lost', '; '.join(problems) or 'nothing')
    assert not problems, '; '.join(problems)
    burst(lab, report, 'segments out of order, a zero window', 0)


@pytest.fixture(scope='module')
def mtu_lab(kit, tmp_path_factory, lab):
    """A second lab, both ends' interfaces at an MTU of 1280 (after the first
    has ended: the target's ports and the TAP name are the same)."""
    lab.stop()
    mtu = open_lab(kit, tmp_path_factory, 'mtu=1280')
    yield mtu
    status = mtu.stop()
    assert status == 0, 'exit status %s after SIGTERM' % status


def test_mtu_1280(mtu_lab, programs, after, report):
    # The sweep's datagrams above 1252 bytes cross as IP fragments both ways.
    under(mtu_lab, programs, after, report, 'mtu-1280', 'mtu=1280')
