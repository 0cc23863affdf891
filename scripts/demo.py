"""The kit's main job: a two-host lab on one PC, the four clients on one side
and a target on the other, then a summary. The target is hostedtarget (the
tasks on Linux sockets; as root two network namespaces joined by a veth pair,
"host" 10.0.0.1 and "target" 10.0.0.2, without root one private namespace on
loopback), lwiptarget (the tasks on lwIP behind a TAP device) or the emulated
board (the firmware under qemu, its LAN9118 on a TAP device); those two make
their link in a private namespace, 10.0.0.1 on the Linux side and 10.0.0.2 on
theirs. With --board it runs the clients against a real board instead.

scripts/demo installs Debian's python3 and runs this with it. The targets,
their addresses and ready lines, the namespaces, the wire, the capture and the
client runner are the test library's (tests/lib/kittest), as in the suites.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True   # nothing is written into the source tree
sys.path.insert(0, os.path.join(ROOT, 'tests', 'lib'))

from kittest import lab as labnet  # noqa: E402
from kittest import targets, wire  # noqa: E402
from kittest.capture import Capture, CaptureError  # noqa: E402
from kittest.programs import WAIT, Failure, Program, shell_status  # noqa: E402
from demo_report import plot, write_json  # noqa: E402
from demo_options import packages, parse  # noqa: E402

BIN = 'build/bin'   # the clients, run by this path as a user would
SIZES = 1468        # sizes in one sizesweep sweep


class Interrupted(Exception):
    """Ctrl-C, a kill or a closed terminal."""


def _interrupted(*_):
    raise Interrupted()


def ensure_packages(names):
    """Installs the Debian packages named that are missing (scripts/packages.sh)."""
    return subprocess.run(['bash', '-c', '. scripts/packages.sh && ensure_packages "$@"',
                           'demo'] + names).returncode == 0


def built(preset, target):
    """Configures the preset's tree and builds target in it; True when both worked."""
    quiet = {'stdout': subprocess.DEVNULL}
    return (subprocess.run(['cmake', '--preset', preset], **quiet).returncode == 0 and
            subprocess.run(['cmake', '--build', '--preset', preset, '--target'] + target,
                           **quiet).returncode == 0)


class Lab:
    """One run: the network, the target, the capture and the clients, each
    ended by its PID or name in close(), whatever ends the run."""

    def __init__(self, o):
        self.o = o
        self.tmp = tempfile.mkdtemp()
        self.veth = self.wire = self.target = self.capture = self.client = None
        self.on_host = []   # the command that runs a client on the host's side
        self.rows = []      # (program, family, result, figure, {name: number})
        self.failed = False
        self.counters = {}

    def close(self):
        # The target first, then what it sits behind.
        if self.target:
            self.target.stop()
        if self.client:
            self.client.kill()
        for part in (self.capture, self.wire, self.veth):
            if part:
                part.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def result(self, program, family, passed, figure, **numbers):
        self.rows.append((program, family, 'PASS' if passed else 'FAIL', figure, numbers))
        self.failed |= not passed

    def network(self):
        """Makes the lab's network and the target in it, not yet started;
        returns the device of the link's host side, or None when the clients
        test a real board."""
        o = self.o
        if o.board:
            print('== Testing the board at %s%s' % (o.board, ' and ' + o.board6 if o.board6 else ''))
            return None
        if o.inner:
            labnet.loopback_up()
            if o.linked:
                self.wire = wire.Wire(os.path.join(self.tmp, 'wire'), o.link)
            self.target = targets.launch(o.target, BIN if o.target == 'hosted' else 'build-lwip/bin',
                                         root=ROOT, wire=self.wire)
            return self.target.link or 'lo'
        self.veth = labnet.Veth(os.getpid())
        print('== Lab: namespaces %s (10.0.0.1) and %s (10.0.0.2), veth, MTU 1500'
              % (self.veth.host, self.veth.target))
        self.veth.start()
        self.on_host = self.veth.on_host()
        self.target = targets.launch('hosted', BIN, root=ROOT, lab=self.veth)
        return self.veth.host_if

    def start_target(self):
        """Starts the target and shows what it printed; False when it did not
        come up."""
        t = self.target
        print('== Starting %s' % t.name)
        try:
            if self.wire:
                self.wire.start()
            t.start()
        except wire.WireError as e:
            print('demo: %s' % e, file=sys.stderr)
            return False
        except targets.TargetError:
            pass
        for line in t.lines():
            print('  [target] %s' % line)
        return t.proc is not None and t.proc.poll() is None

    def counters_now(self):
        """The target's counters line as {'words': N}, or None."""
        try:
            return self.target.counters(5) if self.target else None
        except (targets.TargetError, OSError):
            return None

    def run_client(self, name, limit, stop_when, *args):
        """Runs a client, showing its output as it comes, and stops it with
        SIGINT once stop_when(line) says so or `limit` seconds pass. Returns
        (exit status, its lines, whether it was stopped)."""
        print('== %s %s' % (name, ' '.join(args)))
        prog = self.client = Program(os.path.join(BIN, name), args, argv0=os.path.join(BIN, name),
                                     cwd=ROOT, wrapper=self.on_host, merged=True)
        lines, at, stopped = [], 0, False
        deadline = time.monotonic() + limit
        while True:
            now = time.monotonic()
            if now >= deadline:
                if stopped:   # it was given a few seconds to finish
                    prog.kill()
                    break
                prog.signal(signal.SIGINT)
                stopped, deadline = True, now + 5
            raw, at = prog.next_line(at, deadline - now)
            if at is None:
                break         # the end of its output
            if raw is None:
                continue
            line = raw.decode(errors='surrogateescape')
            print('  %s' % line)
            lines.append(line)
            if not stopped and stop_when(line):
                prog.signal(signal.SIGINT)
                stopped, deadline = True, time.monotonic() + 5
        try:
            prog.finish(WAIT)
        except Failure:
            pass
        self.client = None
        return shell_status(prog.proc.returncode), lines, stopped

    def throughput(self, name, port, addr, fam):
        """recv or send: a one-second run picks an update interval that prints
        about four lines a second, then the real run lasts --seconds."""
        probe = self.client = Program(os.path.join(BIN, name), [addr, 100],
                                      argv0=os.path.join(BIN, name), cwd=ROOT,
                                      wrapper=self.on_host)
        time.sleep(1)
        try:
            probe.interrupt()
        except Failure:
            pass
        lines = sum(b'passed' in line for line in probe.stdout.split(b'\n'))
        # The data services serve one client at a time.
        labnet.port_free(addr, port, self.on_host)
        status, out, stopped = self.run_client(name, self.o.seconds, lambda _: False, addr,
                                               str(max(lines * 100 // 4, 1)))
        rates = re.findall(r'passed - ([0-9]*)', '\n'.join(out))
        rate = int(rates[-1] or 0) if rates else 0
        # Passed when it ran the whole time, stopped by us, and reported a rate.
        self.result(name, fam, stopped and status == 130 and rate > 0,
                    ('%.1f MB/s' if rate >= 1e6 else '%.3f MB/s') % (rate / 1e6),
                    bytes_per_second=rate)

    def clients(self, addr, fam):
        """The four clients against addr in turn, their rows marked with fam."""
        status, out, _ = self.run_client('greetprobe', 10, lambda _: False, addr)
        received = [re.match(r'Received back ([0-9]*) bytes\.', line) for line in out]
        echoed = next((m.group(1) for m in received if m), '')
        self.result('greetprobe', fam, status == 0, '%s bytes echoed' % (echoed or 'no'),
                    bytes=int(echoed or 0))

        # sizesweep runs until stopped; it passed when every sweep asked for completed.
        done = []

        def swept(line):   # stops it once the sweeps asked for are done
            if line == 'Test loop passed - resetting':
                done.append(line)
            return len(done) >= self.o.sweeps

        start = time.monotonic()
        _, out, _ = self.run_client('sizesweep', 30 * self.o.sweeps, swept, addr)
        ms = int((time.monotonic() - start) * 1000)
        said = [line.rsplit('sizesweep: ', 1)[1] for line in out if 'sizesweep: ' in line]
        said = said[-1] if said else ''
        size = re.fullmatch(r'failed on size ([0-9]+)', said)
        self.result('sizesweep', fam, len(done) >= self.o.sweeps,
                    '%d sweeps of %d sizes in %d ms%s' % (len(done), SIZES, ms,
                                                          ' (%s)' % said if said else ''),
                    sweeps=len(done), ms=ms,
                    **({'failed_on_size': int(size.group(1))} if size else {}))
        self.throughput('recv', 1000, addr, fam)
        self.throughput('send', 1001, addr, fam)

    def run(self):
        """The whole run after the build; returns the exit status."""
        o = self.o
        link_if = self.network()
        if self.target and not self.start_target():
            print('demo: %s did not come up' % self.target.name, file=sys.stderr)
            return 1
        if o.json:
            self.counters['before'] = self.counters_now()
        if o.pcap:
            self.capture = Capture(link_if or 'any', o.pcap, files=None, prefix=self.on_host)
            try:
                self.capture.start()
            except CaptureError:
                print('demo: cannot capture on %s: %s' % (link_if or 'any', self.capture.said),
                      file=sys.stderr)
                return 1
            print('== Capturing what crosses %s into %s' % (link_if or 'the link', o.pcap))
        addrs = {4: o.board, 6: o.board6} if o.board else self.target.addresses
        for version in (4, 6):
            if o.family in (str(version), 'both'):
                self.clients(addrs[version], 'IPv%d' % version)
        if o.json:
            self.counters['after'] = self.counters_now()
        if self.capture:
            self.capture.stop()
        if self.target:
            self.target.stop()
            status = shell_status(self.target.proc.returncode)
            self.result(self.target.name, '-', status == 0,
                        'served all four clients, exit status %d' % status, exit_status=status)
        print()
        print('== Summary%s' % (' (link: %s)' % (o.link or 'clean') if o.linked else ''))
        print('%-12s %-6s %-6s %s' % ('program', 'family', 'result', 'figure'))
        for program, fam, verdict, figure, _ in self.rows:
            print('%-12s %-6s %-6s %s' % (program, fam, verdict, figure))
        self.report()
        if o.pcap and not o.pcap_is_ours and self.failed:
            print('== A step failed: what crossed the link is in %s (wireshark %s)'
                  % (o.pcap, o.pcap))
        return 1 if self.failed else 0

    def report(self):
        """--json and --plot."""
        o = self.o
        settings = wire.parse(o.link) if o.linked else {}
        link = wire.describe(settings) if o.linked else 'direct (no wire)'
        try:
            if o.json:
                write_json(o.json, self.rows, link, settings, self.counters.get('before'),
                           self.counters.get('after'))
                print('== Summary as data: %s' % o.json)
            if o.plot:
                for name in plot(o.pcap, o.plot, link):
                    print('== Plot: %s' % name)
        except Exception as e:   # the summary stands; the step failed
            print('demo: %s' % e, file=sys.stderr)
            self.failed = True


def prepare(o):
    """Installs and builds what the run needs, then, when the lab is a private
    network namespace, runs this program again inside one. Returns 1 when a
    step failed, else None."""
    if not ensure_packages(packages(o)):
        return 1
    print('== Building (Release)')
    if not built('release', ['sizesweep', 'greetprobe', 'recv', 'send']):
        print('demo: build failed', file=sys.stderr)
        return 1
    name = {'hosted': 'hostedtarget', 'lwip': 'lwiptarget', 'board': 'board'}[o.target]
    tree = {'hosted': ('release', 'hostedtarget'), 'lwip': ('lwip', 'lwiptarget'),
            'board': ('board', 'kitboard')}[o.target]
    if not o.board and not built(tree[0], [tree[1]]):
        print('demo: build of %s failed' % name, file=sys.stderr)
        return 1
    if not o.board and (o.target != 'hosted' or os.geteuid() != 0 or o.linked):
        if o.linked:
            print('== The lab in a private network namespace: %s behind a wire (%s)'
                  % (name, o.link or 'clean'))
        elif o.target == 'hosted':
            print('== Not root: running the lab in one private network namespace on loopback')
        else:
            print('== The lab in a private network namespace: %s behind TAP device kit0' % name)
        sys.stdout.flush()
        # The program in its own place: the signals it catches are reset by exec.
        os.execvp('unshare', ['unshare', '-rn', '--', sys.executable, os.path.abspath(__file__),
                              '--private-lab'] + o.passed_on())
    return None


def main(argv):
    os.chdir(ROOT)
    sys.stdout.reconfigure(line_buffering=True, errors='surrogateescape')
    o = parse(argv)
    # Whatever ends the run, the lab goes with it: Ctrl-C, a kill, a closed
    # terminal, or a reader that went away (demo | head). The programs it
    # starts get the default handling of each, even if this one was started
    # with SIGINT ignored (in the background of a script).
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _interrupted)
    lab = None
    try:
        if not o.inner:
            failed = prepare(o)
            if failed:
                return failed
        lab = Lab(o)
        if o.pcap_is_ours:
            o.pcap = os.path.join(lab.tmp, 'link.pcap')
        return lab.run()
    except labnet.LabError as e:
        print('demo: could not set up the lab: %s' % e, file=sys.stderr)
        return 1
    except Interrupted:
        print()
        print('demo: interrupted', file=sys.stderr)
        return 130
    except BrokenPipeError:
        # Nothing more can be shown; Python would complain at its exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        if lab:
            lab.close()


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
