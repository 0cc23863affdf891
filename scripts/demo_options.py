"""scripts/demo's command line: its options, their checks, and the Debian
packages a run with them needs."""

import os
import re
import sys

from kittest import wire

USAGE = """\
Usage: scripts/demo [--target hosted|lwip|board] [--board ADDR [--board6 ADDR6]]
                   [--family 4|6|both] [--sweeps N] [--seconds S] [--link FAULTS]
                   [--pcap FILE] [--json FILE] [--plot DIR] [--help]

Runs greetprobe, sizesweep, recv and send in turn on each family and prints a
summary, a row per program and family.

  --target T     the target: hosted (hostedtarget, the default), lwip
                 (lwiptarget over a TAP device) or board (the emulated
                 Cortex-M4 board under qemu over a TAP device)
  --board ADDR   skip the lab: test the board at IPv4 address ADDR (its echo
                 service on port 7, data source on 1000, data sink on 1001)
  --board6 ADDR6 the board's IPv6 address, for the IPv6 rows (without it,
                 --board runs IPv4 only)
  --family F     4, 6 or both (the default): the families the clients use
  --sweeps N     full sizesweep sweeps to run (default 2)
  --seconds S    how long recv and send each run (default 5)
  --link FAULTS  put a wire with faults between the clients and the target
                 (Debian's VDE), FAULTS being comma-separated words:
                   loss=2%          frames lost
                   burst=5          mean length of a burst of lost frames
                   delay=40ms~10ms  delay, with a uniform variation
                   dup=1%           frames sent twice
                   reorder          frames may overtake each other
                   noise=100        damaged bits per megabyte
                   band=64K         bandwidth in bytes per second (K, M)
                   mtu=1280         both ends' interfaces
                 A value A/B gives host-to-target and target-to-host apart
                 (loss=0%/5%).
  --pcap FILE    write what crossed the link to FILE, for Wireshark (frame
                 headers, 128 bytes of each); its path is printed again when
                 a step failed
  --json FILE    write the summary as data: each program's result and
                 figure, the link's settings, the target's counters before
                 and after
  --plot DIR     draw PNG files into DIR from the capture: the round-trip
                 time of every sweep size on the wire (lost ones marked) and
                 recv's and send's throughput over time
  --help         print this text

hosted, as root: two network namespaces joined by a veth pair, MTU 1500, host
10.0.0.1/fd00::1 and target 10.0.0.2/fd00::2, hostedtarget in the target.
Without root: one private namespace on loopback (unshare -rn), target 127.0.0.1.
lwip and board: one private namespace (unshare -rn) with the TAP device,
10.0.0.1/fd00::1 on its Linux side and the target at 10.0.0.2/fd00::2.
With --link, every target runs in one private namespace behind the wire,
whose host side is TAP device kith (10.0.0.1/fd00::1).
Exits 0 when every step passed.
"""

# The options that take a value: the attribute it sets, and what it must be.
VALUED = {'--target': ('target', 'hosted, lwip or board'), '--board': ('board', 'an address'),
          '--board6': ('board6', 'an address'), '--family': ('family', '4, 6 or both'),
          '--sweeps': ('sweeps', 'a count'), '--seconds': ('seconds', 'a duration'),
          '--link': ('link', 'settings'), '--pcap': ('pcap', 'a file'),
          '--json': ('json', 'a file'), '--plot': ('plot', 'a directory')}


class Options:
    def __init__(self):
        self.target, self.board, self.board6, self.family = 'hosted', '', '', 'both'
        self.sweeps, self.seconds = '2', '5'
        self.link, self.pcap, self.json, self.plot = None, '', '', ''
        self.inner = False   # already inside the lab's private namespace

    @property
    def linked(self):
        return self.link is not None

    def passed_on(self):
        """The options for the run inside the private namespace."""
        args = ['--target', self.target, '--family', self.family, '--sweeps', str(self.sweeps),
                '--seconds', str(self.seconds)]
        for name in ('link', 'pcap', 'json', 'plot'):
            if getattr(self, name) or (name == 'link' and self.linked):
                args += ['--' + name, getattr(self, name)]
        return args


def _stop(message, status):
    print(message, file=sys.stderr)
    sys.exit(status)


def parse(argv):
    """The options of argv; prints the usage or the mistake and exits (0 for
    --help, 1 for an option without its value, else 2) when they are not
    right. File names are made absolute here, from the current directory."""
    o = Options()
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg in ('-h', '--help'):
            sys.stdout.write(USAGE)
            sys.exit(0)
        if arg == '--private-lab':
            o.inner, i = True, i + 1
            continue
        if arg not in VALUED:
            _stop(USAGE.rstrip('\n'), 2)
        name, needed = VALUED[arg]
        value = argv[i + 1] if i + 1 < len(argv) else None
        # An empty --link is a clean wire; any other option needs a value.
        if value is None or (value == '' and arg != '--link'):
            _stop('demo: %s needs %s' % (arg, needed), 1)
        if name in ('pcap', 'json', 'plot'):
            value = os.path.realpath(value)
        setattr(o, name, value)
        i += 2
    count = re.compile(r'[1-9][0-9]*')
    if not (count.fullmatch(o.sweeps) and count.fullmatch(o.seconds) and
            o.target in ('hosted', 'lwip', 'board') and o.family in ('4', '6', 'both')):
        _stop(USAGE.rstrip('\n'), 2)
    o.sweeps, o.seconds = int(o.sweeps), int(o.seconds)
    if o.board6 and not o.board:
        _stop('demo: --board6 goes with --board', 2)
    if o.board and not o.board6:
        if o.family == '6':
            _stop('demo: --family 6 against a board needs --board6', 2)
        o.family = '4'
    if o.linked and o.board:
        _stop('demo: --link makes a lab; --board tests a real one', 2)
    if o.linked:
        # The settings are checked before anything is built.
        try:
            wire.parse(o.link)
        except wire.WireError as e:
            _stop('demo: %s' % e, 2)
    # The plots are drawn from a capture: one is made when none is asked for.
    o.pcap_is_ours = bool(o.plot and not o.pcap)
    return o


def packages(o):
    """The Debian packages that a run with options o needs."""
    names = ['cmake', 'g++', 'make', 'iproute2', 'util-linux', 'procps', 'python3']
    if o.target != 'hosted':
        names += ['dpkg-dev', 'libvdeplug-dev']   # lwIP's source; lwiptarget's link
    if o.target == 'board':
        names += ['gcc-arm-none-eabi', 'libnewlib-arm-none-eabi', 'qemu-system-arm']
    if o.linked:
        names += ['vde2']
    if o.pcap or o.plot:
        names += ['wireshark-common', 'tshark']
    if o.plot:
        names += ['python3-matplotlib']
    return names
