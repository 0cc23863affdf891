"""The one launcher of the kit's targets: hostedtarget on this machine's
loopback, lwiptarget on a TAP device, or the emulated board. All three print
the same four lines on standard error once their tasks serve, answer at the
addresses given here, and end with status 0 on SIGINT or SIGTERM.

A target is started with start(), which waits for the four lines, and ended
with stop(), by its PID; a with-block does both.
"""

import os
import re
import shlex
import signal
import subprocess
import threading
import time

from .programs import program_pid

READY = ("Reflector Initialized", "V6Reflector Initialized", "Datasource Initialized",
         "Datasink Initialized")

LOOPBACK = {4: '127.0.0.1', 6: '::1'}
LAB = {4: '10.0.0.2', 6: 'fd00::2'}   # the target's side of the lab's link

# The line a target prints on SIGUSR1: "NAME: words N, words N, ...", where the
# words may name a task ("stack tcpip_thread 452").
COUNTERS = re.compile(r'\S+: ((?:[a-z][a-z0-9_ ]* \d+)(?:, [a-z][a-z0-9_ ]* \d+)*)$')


def counters_of(line):
    """A counters line as {'words': N, ...}, or None when it is not one."""
    m = COUNTERS.match(line)
    if not m:
        return None
    pairs = (item.rsplit(' ', 1) for item in m.group(1).split(', '))
    return {words: int(n) for words, n in pairs}


class TargetError(AssertionError):
    """The target did not start, or did not answer as it should."""


# The kit's own tasks, as the board names them in its stack figures.
TASKS = ('reflector', 'v6reflector', 'datasource', 'datasink')



def kit_task_stacks():
    """The stacks the firmware gives the kit's tasks, by name, from the one
    table every target starts them from (app/kittasks.cpp)."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    with open(os.path.join(root, 'app', 'kittasks.cpp')) as f:
        return {name: int(size) for name, size in
                re.findall(r'\{"(\w+)", \w+, (\d+)\}', f.read())}


STACKS = kit_task_stacks()

# How long the load suite pushes a target, in seconds: the churn of reconnecting
# clients and the UDP flood. The emulated board gets less, so that its run
# stays within a few minutes.
LOAD = {'hosted': {'churn': 60, 'flood': 8}, 'lwip': {'churn': 30, 'flood': 8},
        'board': {'churn': 15, 'flood': 6}}

# What the hostile suite moves under each impairment: the bytes of the TCP
# echo on each family, how long recv and send run, and the most seconds a
# sweep may take before it is stopped.
HOSTILE = {'hosted': {'echo': 4 << 20, 'seconds': 20, 'sweep': 15},
           'lwip': {'echo': 4 << 20, 'seconds': 20, 'sweep': 15},
           'board': {'echo': 4 << 20, 'seconds': 20, 'sweep': 15}}


class Target:
    """One target process; its standard error is collected line by line.
    link is the network device in front of it (None on loopback)."""

    def __init__(self, kind, command, addresses, name, link=None):
        self.kind = kind
        self.command = list(command)
        self.addresses = dict(addresses)
        self.name = name
        self.link = link
        self.load = dict(LOAD[kind])
        self.hostile = dict(HOSTILE[kind])
        self.ready_limit = 20.0
        self.proc = None
        self.pid = None       # the target program's own, not a wrapper's
        self.wrapped = False  # started under a wrapper that forks the program
        self._lines = []
        self._cond = threading.Condition()
        self._ended = None
        self._reader_done = False

    def start(self, timeout=None):
        """Starts the target and waits until it has printed the four ready
        lines; raises TargetError (the process ended) otherwise."""
        self.proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        limit = timeout or self.ready_limit
        with self._cond:
            ready = self._cond.wait_for(
                lambda: set(READY) <= set(self._lines) or self._reader_done, limit)
            ready = set(READY) <= set(self._lines)
        if not ready:
            self.stop(signal.SIGKILL)
            raise TargetError('%s did not come up within %.0f s; standard error: %s'
                              % (self.name, limit, self.lines()))
        self.pid = self._program()
        return self

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self._lines.append(raw.decode(errors='replace').rstrip('\r\n'))
                self._cond.notify_all()
        with self._cond:
            self._reader_done = True
            self._cond.notify_all()

    def addr(self, version):
        """The target's address for IP version 4 or 6."""
        return self.addresses[version]

    def lines(self):
        """Standard error so far, one entry per line."""
        with self._cond:
            return list(self._lines)

    def counters(self, timeout=10):
        """Asks for the counters (SIGUSR1) and returns the report line that
        follows as {'words': N, ...}."""
        with self._cond:
            seen = len(self._lines)
        os.kill(self.pid, signal.SIGUSR1)
        with self._cond:
            def report():
                return next((c for c in map(counters_of, self._lines[seen:]) if c), None)
            if not self._cond.wait_for(report, timeout):
                raise TargetError('%s: no counter line within %d s of SIGUSR1' % (self.name, timeout))
            return report()

    def steady(self, seconds=10):
        """The counters once two readings half a second apart agree (the
        last reading if they never do): what the target holds at rest."""
        deadline = time.monotonic() + seconds
        last = self.counters()
        while time.monotonic() < deadline:
            time.sleep(0.5)
            now = self.counters()
            if held(now) == held(last):
                return now
            last = now
        return last

    def settled(self, baseline, seconds=10, kept=None):
        """Asks for the counters until what the target holds equals what it
        held in `baseline` (kept, by default held()) or `seconds` pass;
        returns the last."""
        kept = kept or held
        deadline = time.monotonic() + seconds
        while True:
            now = self.counters()
            if kept(now) == kept(baseline) or time.monotonic() > deadline:
                return now
            time.sleep(0.3)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Sends sig to the target and waits for it to end; kills it by its PID
        if it does not. Returns (exit status or None when it had to be
        killed, seconds taken). Stopping again returns the first result."""
        if self.proc is None:
            return (None, 0.0)
        if self._ended is not None:
            return self._ended
        began = time.monotonic()
        status = None
        if self.proc.poll() is None:
            self._signal(sig)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self._signal(signal.SIGKILL)
            if self.proc.poll() is None:
                self.proc.kill()   # a wrapper around it
            self.proc.wait(timeout)
        self._ended = (status, time.monotonic() - began)
        self._reader.join(5)
        return self._ended

    def _program(self):
        """The target program's PID: behind a wrapper, the process it forked;
        else the one started, whatever children it has (the board's script
        has qemu)."""
        return program_pid(self.proc.pid) if self.wrapped else self.proc.pid

    def _signal(self, sig):
        try:
            os.kill(self._program(), sig)
        except ProcessLookupError:
            pass

    def descriptors(self):
        return len(os.listdir('/proc/%d/fd' % self.pid))

    def rss_kib(self):
        with open('/proc/%d/status' % self.pid) as f:
            return next(int(l.split()[1]) for l in f if l.startswith('VmRSS:'))

    def __enter__(self):
        return self if self.proc else self.start()

    def __exit__(self, *exc):
        self.stop()


def held(counters):
    """What a target holds, out of a counters line: every figure but the counts
    of events (failed allocations, frames dropped, connections refused), which
    only grow, and the stack peaks of threads that are not the kit's tasks."""
    def kept(words):
        if words.startswith('stack '):
            return words[len('stack '):] in TASKS
        return not words.endswith(('errors', 'dropped', 'refused'))
    return {words: n for words, n in counters.items() if kept(words)}


def pools(counters):
    """What a target holds in its pools and sockets: held() without the stack
    peaks, which a deeper path taken once raises for good."""
    return {words: n for words, n in held(counters).items() if not words.startswith('stack ')}


def as_before(t, baseline):
    """What the target `t` holds, against `baseline` once it has settled: its
    pools and sockets must read as they did, and the kit's tasks' stack peaks
    (high-water marks, which a deeper path taken once raises for good) stay
    below the stacks they are given. Returns the problems found."""
    now = t.settled(baseline, kept=pools)
    problems = []
    if pools(now) != pools(baseline):
        problems.append('counters %s before, %s after' % (baseline, now))
    over = {k: n for k, n in now.items()
            if k.startswith('stack ') and k[6:] in STACKS and n >= STACKS[k[6:]]}
    if over:
        problems.append('stack peaks at or over their sizes: %s' % over)
    return problems


def sockets_open(counters):
    """The sockets a target has open, out of its counters line."""
    return counters.get('sockets open', 0)


def _words(command):
    return shlex.split(command) if isinstance(command, str) else list(command or [])


# hostedtarget behind a wire: a network namespace of its own (unshare), where
# vde_plug puts a TAP device on the wire's target switch, with the target's
# addresses, before the program takes the shell's place.
BEHIND_WIRE = r"""
ip link set lo up &&
vde_plug -d -p "$2" "vde://$1" tap://kitt || exit 1
i=0
while ! ip link show kitt >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -le 100 ] || exit 1; sleep 0.05
done
echo 0 >/proc/sys/net/ipv6/conf/kitt/accept_dad
ip link set kitt mtu "$3" up && ip addr add 10.0.0.2/24 dev kitt &&
  ip -6 addr add fd00::2/64 dev kitt nodad || exit 1
shift 3
exec "$@"
"""


def launch(kind, bindir, *, root, emulator=None, wrapper=None, tap='kit0', wire=None, lab=None,
           image=None):
    """A Target of the given kind, not yet started. image is the board's
    firmware (default: the one scripts/board boots). emulator and wrapper
    (a command, as a string or a list) go in front of a built program: qemu-arm
    for a cross build, valgrind or /usr/bin/time for a measured run. With a
    started Wire, the target sits on the wire's far end and answers at the
    lab's addresses; the wire's host side is its link. With a started
    lab.Veth (hostedtarget only), it runs in the lab's target namespace and
    answers at the lab's addresses; the host's end of the veth pair is its
    link."""
    emulator, wrapper = _words(emulator), _words(wrapper)
    mtu = ['--mtu', str(wire.mtu)] if wire and wire.mtu else []
    if kind == 'hosted':
        program = emulator + wrapper + [os.path.join(bindir, 'hostedtarget')]
        if wire:
            program = (['unshare', '-n', 'sh', '-c', BEHIND_WIRE, 'behind-wire', wire.target_switch,
                        wire.pidfile('target-plug'), str(wire.mtu or 1500)] + program)
            target = Target(kind, program, LAB, 'hostedtarget', wire.host_tap)
        elif lab:
            # ip netns exec runs the program in its own process: no wrapper.
            target = Target(kind, lab.on_target() + program, LAB, 'hostedtarget', lab.host_if)
        else:
            target = Target(kind, program, LOOPBACK, 'hostedtarget')
    elif kind == 'lwip':
        link = ['--vde', wire.target_switch] if wire else ['--tap', tap]
        target = Target(kind, emulator + wrapper + [os.path.join(bindir, 'lwiptarget')] + link + mtu,
                        LAB, 'lwiptarget', wire.host_tap if wire else tap)
    elif kind == 'board':
        link = ['--vde', wire.target_switch] if wire else ['--tap', tap]
        image = ['--image', image] if image else []
        target = Target(kind, [os.path.join(root, 'scripts', 'board')] + link + mtu + image, LAB,
                        'board', wire.host_tap if wire else tap)
    else:
        raise ValueError('no target of kind %r' % kind)
    if lab and kind != 'hosted':
        raise ValueError('%s makes its own link; only hostedtarget runs in a lab namespace' % kind)
    target.wrapped = bool(wrapper)
    if emulator or wrapper or kind == 'board':
        target.ready_limit = 90.0   # emulated or instrumented: start-up is slow
    return target
