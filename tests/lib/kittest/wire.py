"""A wire with faults between the lab's host side and its target.

Linux's netem is not in these machines' kernel, so the wire is Debian's VDE:
the host side's TAP device is plugged into one vde_switch, the target into
another, and wirefilter joins the two, adding what the settings ask for in
each direction. Its management socket changes them while it runs: set().

Settings are plain words, comma-separated; a value "A/B" gives host-to-target
and target-to-host apart, one value means both ways:

    loss=2%          frames lost
    burst=5          mean length of a burst of lost frames (with loss)
    delay=40ms~10ms  delay, with a uniform variation
    dup=1%           frames sent twice
    reorder          frames may overtake each other (with delay)
    noise=100        damaged bits per megabyte
    band=64K         bandwidth in bytes per second (K and M multiply by 1024),
                     with a queue of an eighth of a second before it
    mtu=1280         both ends' interfaces (the wire itself carries any size)
    cut              nothing gets through

Every process is started as a daemon with a PID file in the wire's directory
and ended by that PID (stop()).
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import time

HOST_TAP = 'kith'
TARGET_TAP = 'kitw'   # a listener on the target's side: target_side()

WORDS = {
    'loss': 'frames lost, in percent',
    'burst': 'mean length of a burst of lost frames',
    'delay': 'delay in ms, ~ a uniform variation (40ms~10ms)',
    'dup': 'frames sent twice, in percent',
    'reorder': 'frames may overtake each other',
    'noise': 'damaged bits per megabyte',
    'band': 'bandwidth in bytes/s (K, M)',
    'mtu': "both ends' interfaces",
    'cut': 'nothing gets through',
}


class WireError(AssertionError):
    """The wire could not be made, or a setting is not understood."""


def available():
    return all(shutil.which(p) for p in ('vde_switch', 'wirefilter', 'vde_plug'))


def parse(text):
    """The settings of a text of plain words as {'loss': ('2', '2'), 'reorder': True, ...}:
    each value a (host-to-target, target-to-host) pair of wirefilter's own
    notation. Raises WireError for a word or value it does not know."""
    settings = {}
    for item in filter(None, (w.strip() for w in (text or '').split(','))):
        word, _, value = item.partition('=')
        if word not in WORDS:
            raise WireError('unknown wire setting %r (known: %s)' % (word, ', '.join(WORDS)))
        if word in ('reorder', 'cut'):
            if value:
                raise WireError('%s takes no value' % word)
            settings[word] = True
            continue
        if not value:
            raise WireError('%s needs a value' % word)
        both = value.split('/')
        if len(both) > 2:
            raise WireError('%s: one value, or two apart with /' % word)
        settings[word] = tuple(_value(word, v) for v in (both * 2)[:2])
    if 'mtu' in settings:
        up, down = settings['mtu']
        if up != down or not 576 <= int(up) <= 1500:
            raise WireError('mtu: one value from 576 to 1500')
    return settings


def _value(word, text):
    """One value in wirefilter's notation."""
    patterns = {
        'loss': r'(\d+(?:\.\d+)?)%?', 'dup': r'(\d+(?:\.\d+)?)%?', 'burst': r'(\d+(?:\.\d+)?)',
        'noise': r'(\d+)', 'mtu': r'(\d+)', 'band': r'(\d+[KM]?)',
        'delay': r'(\d+)(?:ms)?(?:~(\d+)(?:ms)?)?',
    }
    m = re.fullmatch(patterns[word], text)
    if m is None:
        raise WireError('%s: %r is not a value' % (word, text))
    if word == 'delay':
        return m.group(1) + ('+%sU' % m.group(2) if m.group(2) else '')
    return m.group(1)


def describe(settings):
    """The settings in the words they were given, for titles and summaries."""
    if not settings:
        return 'clean wire'
    parts = []
    for word, value in settings.items():
        if value is True:
            parts.append(word)
            continue
        up, down = (v.replace('+', '~').replace('U', '') for v in value)
        unit = {'loss': '%', 'dup': '%', 'delay': 'ms'}.get(word, '')
        parts.append('%s=%s%s' % (word, up, unit) if up == down
                     else '%s=%s%s/%s%s' % (word, up, unit, down, unit))
    return ','.join(parts)


def _bytes(value):
    return int(value[:-1]) * {'K': 1 << 10, 'M': 1 << 20}[value[-1]] if value[-1] in 'KM' \
        else int(value)


def commands(settings):
    """wirefilter's management commands that make the wire what `settings`
    say, from whatever it was before."""
    def pair(name, key, default='0'):
        up, down = settings.get(key, (default, default))
        return ['%s LR%s' % (name, up), '%s RL%s' % (name, down)]
    loss = ('100', '100') if settings.get('cut') else settings.get('loss', ('0', '0'))
    # A narrow link queues what it cannot carry at once, as a router before a
    # slow line does: an eighth of a second of it, and drops the rest (an
    # endless queue would make its delay grow without bound).
    queue = [str(_bytes(b) // 8 if b != '0' else 0) for b in settings.get('band', ('0', '0'))]
    return (['loss LR%s' % loss[0], 'loss RL%s' % loss[1]]
            + pair('lostburst', 'burst') + pair('delay', 'delay') + pair('dup', 'dup')
            + pair('noise', 'noise') + pair('bandwidth', 'band')
            + ['chanbufsize LR%s' % queue[0], 'chanbufsize RL%s' % queue[1]]
            + ['fifo %d' % (0 if settings.get('reorder') else 1)])


def _alive(pid):
    """True while process pid exists and is not a zombie of ours."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False


class Wire:
    """The wire of one lab run, in directory `workdir`: the host side's TAP
    device (HOST_TAP, 10.0.0.1/24 and fd00::1/64, made in the calling
    process's network namespace) on one switch, the target's switch at
    target_switch, wirefilter between them."""

    def __init__(self, workdir, faults=''):
        self.dir = workdir
        self.settings = parse(faults)
        self.target_switch = os.path.join(workdir, 'target.sw')
        self.host_switch = os.path.join(workdir, 'host.sw')
        self.mgmt = os.path.join(workdir, 'wire.mgmt')
        self.host_tap = HOST_TAP
        self._pidfiles = []
        self._target_tap = None

    @property
    def mtu(self):
        return int(self.settings['mtu'][0]) if 'mtu' in self.settings else None

    def pidfile(self, name):
        """A PID file in the wire's directory, ended with the wire."""
        path = os.path.join(self.dir, name + '.pid')
        self._pidfiles.append(path)
        return path

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        if not available():
            raise WireError('the wire needs Debian\'s vde2 (vde_switch, wirefilter, vde_plug)')
        self._daemon(['vde_switch', '-s', self.host_switch, '-t', self.host_tap, '-d',
                      '-p', self.pidfile('host-switch')])
        # The target's switch is a hub: whatever is plugged into it beside the
        # target and the wire sees both ways of the target's traffic.
        self._daemon(['vde_switch', '-x', '-s', self.target_switch, '-d',
                      '-p', self.pidfile('target-switch')])
        self._daemon(['wirefilter', '-v', '%s:%s' % (self.host_switch, self.target_switch),
                      '-M', self.mgmt, '--daemon', '--pidfile', self.pidfile('wirefilter')])
        self._wait(lambda: os.path.exists(self.mgmt), 'wirefilter')
        mtu = ['mtu', str(self.mtu)] if self.mtu else []
        for cmd in (['ip', 'link', 'set', self.host_tap] + mtu + ['up'],
                    ['ip', 'addr', 'add', '10.0.0.1/24', 'dev', self.host_tap],
                    ['ip', '-6', 'addr', 'add', 'fd00::1/64', 'dev', self.host_tap, 'nodad']):
            self._run(cmd)
        self.set(self.settings)
        return self

    def set(self, settings):
        """Makes the wire what `settings` (parsed, or as text) say, at once; the
        interfaces keep the MTU they got at the start."""
        if isinstance(settings, str):
            settings = parse(settings)
        # The interfaces' MTU is the wire's from its start.
        settings = dict(settings)
        settings.pop('mtu', None)
        if 'mtu' in self.settings:
            settings['mtu'] = self.settings['mtu']
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.mgmt)
            self._answer(s)   # the banner and prompt
            for cmd in commands(settings):
                s.sendall(cmd.encode() + b'\n')
                answer = self._answer(s)
                if b'1000 Success' not in answer:
                    raise WireError('wirefilter refused %r: %r' % (cmd, answer))
        self.settings = settings

    def describe(self):
        return describe(self.settings)

    def target_side(self):
        """A TAP device on the target's side of the faults, for a capture of
        what the target really got and sent; the host side's TAP shows what
        crossed the wire towards the host. It has no address and takes no part
        in the traffic (no ARP, no IPv6)."""
        if self._target_tap is None:
            self._daemon(['vde_plug', '-d', '-p', self.pidfile('target-side'),
                          'vde://' + self.target_switch, 'tap://' + TARGET_TAP])
            self._wait(lambda: TARGET_TAP in (name for _, name in socket.if_nameindex()),
                       'the target side\'s TAP device')
            with open('/proc/sys/net/ipv6/conf/%s/disable_ipv6' % TARGET_TAP, 'w') as f:
                f.write('1')
            self._run(['ip', 'link', 'set', TARGET_TAP, 'arp', 'off', 'up'])
            self._target_tap = TARGET_TAP
        return self._target_tap

    def stop(self):
        """Ends every process of the wire by its PID; returns once they are
        gone, and with them the host side's TAP device."""
        pids = []
        for path in reversed(self._pidfiles):
            try:
                with open(path) as f:
                    pids.append(int(f.read().split()[0]))
                os.kill(pids[-1], signal.SIGTERM)
            except (OSError, ValueError, IndexError):
                pass
        self._pidfiles = []
        self._target_tap = None
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and (
                any(_alive(pid) for pid in pids) or
                self.host_tap in (name for _, name in socket.if_nameindex())):
            time.sleep(0.05)
        for pid in pids:
            if _alive(pid):
                os.kill(pid, signal.SIGKILL)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @staticmethod
    def _answer(s):
        """Reads wirefilter's answer up to its prompt."""
        data = b''
        while not data.endswith(b'$ '):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def _daemon(self, cmd):
        self._run(cmd, stdin=subprocess.DEVNULL)

    def _run(self, cmd, stdin=None):
        done = subprocess.run(cmd, stdin=stdin, capture_output=True, timeout=10)
        if done.returncode != 0:
            self.stop()
            raise WireError('%s: %s' % (' '.join(cmd), done.stderr.decode(errors='replace')))

    def _wait(self, ready, what, seconds=5):
        deadline = time.monotonic() + seconds
        while not ready():
            if time.monotonic() > deadline:
                self.stop()
                raise WireError('%s did not start' % what)
            time.sleep(0.02)
