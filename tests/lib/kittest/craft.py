"""Hostile packets for the lab's target, crafted with scapy (Debian's
python3-scapy) and sent on the host side's interface of the lab's own
namespace, never anywhere else.

Stateless bursts go out from the host's own address. A session whose every
segment we write ourselves comes from an impostor: an address of the lab's
subnet that no kernel owns (10.0.0.3), whose ARP this module answers, so that
Linux never resets the target's answers to it.
"""

import random
import select
import threading
import time

from scapy.all import (ARP, ICMP, IP, IPv6, UDP, Ether, ICMPv6DestUnreach, Raw, TCP, conf,
                       fragment, fragment6, IPv6ExtHdrFragment, get_if_hwaddr, sendp)
from scapy.arch.linux import L2ListenSocket

conf.verb = 0

HOST = {4: '10.0.0.1', 6: 'fd00::1'}
TARGET = {4: '10.0.0.2', 6: 'fd00::2'}
IMPOSTOR = '10.0.0.3'
IMPOSTOR_MAC = '02:00:00:00:00:03'


class Link:
    """The host side's interface and the target's MAC address on it."""

    def __init__(self, iface, target_mac, seed=7):
        self.iface = iface
        self.mac = get_if_hwaddr(iface)
        self.target_mac = target_mac
        self.random = random.Random(seed)

    def send(self, packets, src_mac=None):
        """Sends IP packets (or a list) in Ethernet frames to the target."""
        if not isinstance(packets, list):
            packets = [packets]
        frames = [Ether(src=src_mac or self.mac, dst=self.target_mac) / p for p in packets]
        sendp(frames, iface=self.iface)
        return len(frames)


def target_mac(iface, version=4):
    """The target's MAC address, as Linux learnt it on iface (a client must
    have talked to the target first)."""
    import subprocess
    out = subprocess.run(['ip', '-%d' % version, 'neigh', 'show', TARGET[version], 'dev', iface],
                         capture_output=True, text=True).stdout.split()
    return out[out.index('lladdr') + 1] if 'lladdr' in out else None


# ---------------------------------------------------------------------------
# Stateless bursts; each returns the number of frames it sent.

def bad_options(link, port):
    """SYNs whose TCP options are broken: an option of length 0, an end of
    list in the middle followed by junk, an MSS of 0, a length that runs past
    the header."""
    syns = []
    for options in ([(2, b'')], [('EOL', None), ('MSS', 1460)], [('MSS', 0)],
                    [('NOP', None), (8, b'\x00\x01')]):
        syns.append(IP(src=HOST[4], dst=TARGET[4]) /
                    TCP(sport=link.random.randint(20000, 60000), dport=port, flags='S',
                        seq=link.random.getrandbits(32), options=options))
    raw = bytes(IP(src=HOST[4], dst=TARGET[4]) / TCP(sport=40000, dport=port, flags='S'))
    # A data offset of 15 words on a 20-byte header: the options run past the packet.
    syns.append(IP(raw[:32] + bytes([0xF0]) + raw[33:]))
    return link.send(syns)


def bad_checksums(link):
    """A SYN, a datagram to the echo and an IPv4 header, each with a wrong
    checksum, on both families where there is one."""
    return link.send([
        IP(src=HOST[4], dst=TARGET[4]) / TCP(sport=40001, dport=7, flags='S', chksum=0x1234),
        IP(src=HOST[4], dst=TARGET[4]) / UDP(sport=40002, dport=7, chksum=0x1234) / Raw(b'x' * 40),
        IP(src=HOST[4], dst=TARGET[4], chksum=0x1234) / UDP(sport=40003, dport=7) / Raw(b'y' * 40),
        IPv6(src=HOST[6], dst=TARGET[6]) / TCP(sport=40004, dport=7, flags='S', chksum=0x1234),
        IPv6(src=HOST[6], dst=TARGET[6]) / UDP(sport=40005, dport=7, chksum=0x1234) / Raw(b'z' * 40),
    ])


def syn_flood(link, ports, count):
    """SYNs from `count` source ports to each of `ports`, never answered."""
    sources = link.random.sample(range(20000, 60000), count)
    return sum(link.send([IP(src=HOST[4], dst=TARGET[4]) /
                          TCP(sport=s, dport=p, flags='S', seq=link.random.getrandbits(32))
                          for s in sources]) for p in ports)


def fragments(link):
    """Broken IP fragments on both families: overlapping ones, a datagram
    whose last fragment never comes, and a 65,535-byte datagram whole."""
    frames = []
    for version in (4, 6):
        big = UDP(sport=40010 + version, dport=7) / Raw(bytes(range(256)) * 8)
        if version == 4:
            parts = fragment(IP(src=HOST[4], dst=TARGET[4], id=0x4242) / big, fragsize=600)
            frames += parts[:-1]   # the last never comes
            overlap = fragment(IP(src=HOST[4], dst=TARGET[4], id=0x4343) / big, fragsize=600)
            frames += [overlap[0], overlap[1]]
            bent = overlap[1].copy()
            bent.frag -= 8          # overlaps the first by 64 bytes
            frames += [bent, overlap[2]]
            whole = IP(src=HOST[4], dst=TARGET[4], id=0x4444) / UDP(sport=40020, dport=7) / \
                Raw(b'\xab' * (65535 - 28))
            frames += fragment(whole, fragsize=1400)
        else:
            ip6 = IPv6(src=HOST[6], dst=TARGET[6]) / IPv6ExtHdrFragment(id=0x4242) / big
            parts = fragment6(ip6, 640)
            frames += parts[:-1]
            ip6 = IPv6(src=HOST[6], dst=TARGET[6]) / IPv6ExtHdrFragment(id=0x4343) / big
            overlap = fragment6(ip6, 640)
            bent = overlap[1].copy()
            bent[IPv6ExtHdrFragment].offset -= 8
            frames += [overlap[0], bent, overlap[1], overlap[2]]
    return link.send(frames)


def closed_ports(link):
    """Datagrams and SYNs to ports nobody serves, both families."""
    frames = []
    for port in (9, 1002, 65535):
        frames.append(IP(src=HOST[4], dst=TARGET[4]) / UDP(sport=40030, dport=port) / Raw(b'?'))
        frames.append(IPv6(src=HOST[6], dst=TARGET[6]) / UDP(sport=40031, dport=port) / Raw(b'?'))
        frames.append(IP(src=HOST[4], dst=TARGET[4]) / TCP(sport=40032, dport=port, flags='S'))
    return link.send(frames)


def icmp_errors(link, sport, version=4):
    """ICMP errors about a live session from (the target's port 7 to our
    `sport`): destination unreachable of every kind, on its family."""
    if version == 4:
        inner = IP(src=TARGET[4], dst=HOST[4]) / TCP(sport=7, dport=sport, flags='A')
        return link.send([IP(src=HOST[4], dst=TARGET[4]) / ICMP(type=3, code=c) / inner
                          for c in (0, 1, 2, 3, 4, 13)] +
                         [IP(src=HOST[4], dst=TARGET[4]) / ICMP(type=11, code=0) / inner])
    inner = IPv6(src=TARGET[6], dst=HOST[6]) / TCP(sport=7, dport=sport, flags='A')
    return link.send([IPv6(src=HOST[6], dst=TARGET[6]) / ICMPv6DestUnreach(code=c) / inner
                      for c in (0, 1, 3, 4)])


def silent_syns(link, ports, count=5):
    """SYNs to each of `ports` from an address of the subnet that nobody
    answers for (10.0.0.99), so the handshake can never end."""
    return link.send([IP(src='10.0.0.99', dst=TARGET[4]) /
                      TCP(sport=link.random.randint(20000, 60000), dport=p, flags='S',
                          seq=link.random.getrandbits(32))
                      for p in ports for _ in range(count)])


def self_addressed(link, count=20):
    """SYNs to the echo port whose source is the target itself, port 7."""
    return link.send([IP(src=TARGET[4], dst=TARGET[4]) / TCP(sport=7, dport=7, flags='S',
                                                             seq=link.random.getrandbits(32))
                      for _ in range(count)])


# ---------------------------------------------------------------------------
# A session of our own making.

class Impostor:
    """A TCP client at IMPOSTOR whose segments we write ourselves. It answers
    ARP for its address while it lives (a with-block)."""

    def __init__(self, link, port, sport=None):
        self.link, self.port = link, port
        self.sport = sport or link.random.randint(20000, 60000)
        self.seq = link.random.getrandbits(32)
        self.ack = 0
        self.received = []
        self._stop = threading.Event()
        self._lock = threading.Condition()
        self._sock = L2ListenSocket(iface=link.iface)
        self._thread = threading.Thread(target=self._listen, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        self._sock.close()

    def _listen(self):
        while not self._stop.is_set():
            if not select.select([self._sock], [], [], 0.05)[0]:
                continue
            frame = self._sock.recv()
            if frame is None:
                continue
            if ARP in frame and frame[ARP].op == 1 and frame[ARP].pdst == IMPOSTOR:
                sendp(Ether(src=IMPOSTOR_MAC, dst=frame[Ether].src) /
                      ARP(op=2, hwsrc=IMPOSTOR_MAC, psrc=IMPOSTOR, hwdst=frame[ARP].hwsrc,
                          pdst=frame[ARP].psrc), iface=self.link.iface)
            elif (TCP in frame and IP in frame and frame[IP].dst == IMPOSTOR
                  and frame[TCP].dport == self.sport):
                with self._lock:
                    self.received.append(frame[TCP])
                    self._lock.notify_all()

    def segment(self, flags, data=b'', seq=None, ack=None, window=8192):
        """Sends one segment; seq and ack default to where the session is."""
        tcp = TCP(sport=self.sport, dport=self.port, flags=flags, window=window,
                  seq=self.seq if seq is None else seq, ack=self.ack if ack is None else ack)
        self.link.send(IP(src=IMPOSTOR, dst=TARGET[4]) / tcp / Raw(data) if data else
                       IP(src=IMPOSTOR, dst=TARGET[4]) / tcp, src_mac=IMPOSTOR_MAC)

    def expect(self, want, seconds=3.0):
        """The first segment from the target for which want(tcp) holds, or
        None after `seconds`; what came before it is dropped."""
        deadline = time.monotonic() + seconds
        with self._lock:
            while True:
                while self.received:
                    tcp = self.received.pop(0)
                    if want(tcp):
                        return tcp
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._lock.wait(left)

    def connect(self):
        """The handshake; True once established."""
        self.segment('S')
        synack = self.expect(lambda t: t.flags.S and t.flags.A)
        if synack is None:
            return False
        self.seq += 1
        self.ack = synack.seq + 1
        self.segment('A')
        return True

    def out_of_window(self, flags):
        """A segment with `flags` (R, F or FA) far outside the target's window."""
        self.segment(flags, seq=(self.seq + 0x40000000) & 0xFFFFFFFF)

    def collect(self, n, seconds=3.0, window=8192):
        """Takes up to n bytes that the target sends in order, acknowledging
        each segment with `window`; returns what came."""
        back = b''
        deadline = time.monotonic() + seconds
        while len(back) < n and time.monotonic() < deadline:
            tcp = self.expect(lambda t: len(t.payload) > 0 or t.flags.F or t.flags.R,
                              deadline - time.monotonic())
            if tcp is None or tcp.flags.R:
                break
            # A segment may start before what we have (a window probe's byte
            # sent again with the rest): take what is new in it.
            skip = (self.ack - tcp.seq) & 0xFFFFFFFF
            data = bytes(tcp.payload)
            if skip < len(data):
                back += data[skip:]
                self.ack = (self.ack + len(data) - skip) & 0xFFFFFFFF
                self.segment('A', window=window)
        return back

    def echo(self, data, seconds=3.0):
        """Sends data and collects it back; returns what came."""
        self.segment('PA', data)
        self.seq = (self.seq + len(data)) & 0xFFFFFFFF
        return self.collect(len(data), seconds)

    def scrambled(self, data, pieces):
        """Sends data as the (start, end) pieces given, in that order (they may
        overlap and come out of order), then collects its echo."""
        for start, end in pieces:
            self.segment('PA', data[start:end], seq=(self.seq + start) & 0xFFFFFFFF)
        self.seq = (self.seq + len(data)) & 0xFFFFFFFF
        return self.collect(len(data))
