"""The lab's network, where the clients run on one side of a link and a
target on the other. As root it is two network namespaces joined by a veth
pair (Veth): the host's, 10.0.0.1 and fd00::1, and the target's, 10.0.0.2
and fd00::2 (targets.LAB), MTU 1500. Without root, the lab is the caller's
own private namespace (unshare -rn): there the target answers on loopback,
or behind the TAP device it makes (lwiptarget, the board), or behind a wire
(wire.Wire).

Every command here is bounded in time; the namespaces are deleted by name.
"""

import subprocess
import time

HOST = {4: '10.0.0.1', 6: 'fd00::1'}   # the host's side of the lab's link


class LabError(AssertionError):
    """The lab's network could not be made."""


def _run(cmd):
    done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    if done.returncode != 0:
        raise LabError('%s: %s' % (' '.join(cmd), done.stderr.decode(errors='replace').strip()))


def loopback_up():
    """Brings up loopback in this namespace, as a fresh private one needs."""
    _run(['ip', 'link', 'set', 'lo', 'up'])


class Veth:
    """Two network namespaces, kit-host-TAG and kit-target-TAG, joined by a
    veth pair (khTAG on the host's side, ktTAG on the target's); TAG keeps
    labs apart (the demo uses its PID). start() makes them and raises
    LabError when it cannot; stop() deletes what was made."""

    def __init__(self, tag):
        self.host = 'kit-host-%s' % tag
        self.target = 'kit-target-%s' % tag
        self.host_if = 'kh%s' % tag
        self.target_if = 'kt%s' % tag
        self._made = []

    def start(self):
        for ns in (self.host, self.target):
            _run(['ip', 'netns', 'add', ns])
            self._made.append(ns)
        try:
            _run(['ip', 'link', 'add', self.host_if, 'netns', self.host, 'type', 'veth',
                  'peer', 'name', self.target_if, 'netns', self.target])
            for ns, dev, v4, v6 in ((self.host, self.host_if, '10.0.0.1/24', 'fd00::1/64'),
                                    (self.target, self.target_if, '10.0.0.2/24', 'fd00::2/64')):
                _run(['ip', '-n', ns, 'link', 'set', dev, 'mtu', '1500', 'up'])
                _run(['ip', '-n', ns, 'link', 'set', 'lo', 'up'])
                _run(['ip', '-n', ns, 'addr', 'add', v4, 'dev', dev])
                # No duplicate address detection: the address serves at once.
                _run(['ip', '-n', ns, 'addr', 'add', v6, 'dev', dev, 'nodad'])
        except LabError:
            self.stop()
            raise
        return self

    def on_host(self):
        """The command that runs a program in the host's namespace."""
        return ['ip', 'netns', 'exec', self.host]

    def on_target(self):
        """The command that runs a program in the target's namespace."""
        return ['ip', 'netns', 'exec', self.target]

    def stop(self):
        """Deletes the namespaces, and with them the veth pair."""
        for ns in reversed(self._made):
            subprocess.run(['ip', 'netns', 'del', ns], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=10)
        self._made = []


def port_free(addr, port, on_host=(), seconds=30):
    """Waits until no socket of the host (the namespace that the command
    on_host runs in) is connected to port `port` at addr, TIME-WAIT aside; a
    client's socket outlives the client while it still has data or its FIN to
    deliver, seconds on a lossy link. True once so, False after `seconds`."""
    dst = '[%s]' % addr if ':' in addr else addr   # ss reads an IPv6 address in brackets
    cmd = list(on_host) + ['ss', '-Htn', 'state', 'connected', 'dst', dst, 'dport', '=',
                           ':%d' % port]
    deadline = time.monotonic() + seconds
    while True:
        try:
            out = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=10).stdout
        except subprocess.TimeoutExpired:
            out = ''
        if not [line for line in out.splitlines() if 'TIME-WAIT' not in line]:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
