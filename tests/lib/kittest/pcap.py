"""What a capture of the lab's link shows, read with tshark: the UDP echo
exchanges of one client, and what sizesweep or greetprobe must have said of
them; from a capture of the target's side, whether the target answered
every TCP segment that reached it; and, for the lab's plots, each sweep
datagram's round trip and the data services' throughput over time.

The capture is taken on the host side of the link, so a request in it has
left the host and a reply in it has reached the host. A reply counts as
delivered to the client only when its IP and UDP checksums hold (Linux drops
the others); IP fragments are put together as Linux would.
"""

import subprocess

TSHARK = ['tshark', '-n', '-o', 'ip.check_checksum:TRUE', '-o', 'udp.check_checksum:TRUE',
          '-o', 'ip.defragment:TRUE']


def udp_exchanges(files, port=7):
    """The UDP datagrams to and from `port`, in time order, as dicts:
    time (s), request (True: to port), client (the other port), size, good
    (checksums hold) and payload (bytes, or None when the capture cut it)."""
    found = []
    for name in files:
        out = subprocess.run(
            TSHARK + ['-r', name, '-Y', 'udp.port==%d' % port, '-T', 'fields', '-E', 'separator=|',
                      '-e', 'frame.time_epoch', '-e', 'udp.srcport', '-e', 'udp.dstport',
                      '-e', 'udp.length', '-e', 'udp.checksum.status', '-e', 'ip.checksum.status',
                      '-e', 'data.data'],
            capture_output=True, text=True, timeout=300, check=True).stdout
        for line in out.splitlines():
            t, sport, dport, length, udp_ok, ip_ok, data = (line.split('|') + [''] * 7)[:7]
            if not length:
                continue
            request = int(dport) == port
            size = int(length.split(',')[-1]) - 8
            payload = bytes.fromhex(data.replace(':', '')) if data else (b'' if size == 0 else None)
            found.append({'time': float(t), 'request': request,
                          'client': int(sport if request else dport), 'size': size,
                          'good': udp_ok != '0' and ip_ok != '0',
                          'payload': payload if payload is None or len(payload) == size else None})
    found.sort(key=lambda e: e['time'])
    return found


def pattern(n):
    return bytes((n + i) & 0xFF for i in range(n))


# What sweep_outcome() says of a capture that missed some of the client's
# requests: the capture's own loss (dumpcap falling behind on a busy machine),
# after which it cannot tell what the client must have said.
INCOMPLETE = 'capture incomplete'


def sweep_outcome(exchanges, client):
    """What sizesweep, whose socket is `client`, must have ended with, by
    replaying its rules on the capture: the message it prints on standard
    error without the program's name ('failed on size N', 'unexpected return
    from recv (L)', 'Data verify failed on byte I of M!'), or None when the
    capture shows every exchange answered. Also returns the last size asked.
    The capture is of the host's side, where every request the client sends
    passes: when its requests skip sizes other than at the end of a sweep (a
    fragmented datagram is not among the exchanges), the capture itself lost
    frames and the result starts with INCOMPLETE."""
    mine = [e for e in exchanges if e['client'] == client]
    first = next((e['time'] for e in mine if e['request']), None)
    replies = [e for e in mine if not e['request'] and e['good'] and e['time'] >= (first or 0)]
    waiting = []   # replies that reached the socket and are not read yet
    r = 0
    last = None
    for req in (e for e in mine if e['request']):
        n = req['size']
        if last is not None and n not in (last + 1, 1):
            return '%s: the requests skip from size %d to %d' % (INCOMPLETE, last, n), last
        last = n
        while r < len(replies) and replies[r]['time'] <= req['time']:
            waiting.append(replies[r])
            r += 1
        if not waiting:
            if r < len(replies) and replies[r]['time'] <= req['time'] + 1.0:
                waiting.append(replies[r])
                r += 1
            else:
                return 'failed on size %d' % n, n
        got = waiting.pop(0)
        if got['size'] != n:
            return 'unexpected return from recv (%d)' % got['size'], n
        if got['payload'] is not None and got['payload'] != pattern(n):
            i = next(k for k, (a, b) in enumerate(zip(got['payload'], pattern(n))) if a != b)
            return 'Data verify failed on byte %d of %d!' % (i, n - 1), n
    return None, last


def greeting_answered(exchanges, client):
    """True when the capture shows greetprobe's datagram answered within a
    second by a reply that reached it."""
    mine = [e for e in exchanges if e['client'] == client]
    asked = next((e for e in mine if e['request']), None)
    return asked is not None and any(
        not e['request'] and e['good'] and e['size'] > 0
        and asked['time'] <= e['time'] <= asked['time'] + 1.0 for e in mine)


def unanswered(files, target_addresses, within=0.6):
    """From a capture of the target's side of the link: the TCP segments that
    reached the target (with data, SYN or FIN) and got no segment back on
    their connection within `within` seconds, and the resets the target sent
    on a connection it had not closed, as (time, client port, service port,
    'unanswered' or 'reset') tuples. None of them means that whatever stalled
    a client was the wire's doing: the target answered all it got."""
    segments = []
    for name in files:
        out = subprocess.run(
            TSHARK + ['-r', name, '-Y', 'tcp', '-T', 'fields', '-E', 'separator=|',
                      '-e', 'frame.time_epoch', '-e', 'ip.src', '-e', 'ipv6.src',
                      '-e', 'tcp.srcport', '-e', 'tcp.dstport', '-e', 'tcp.len',
                      '-e', 'tcp.flags.syn', '-e', 'tcp.flags.fin', '-e', 'tcp.flags.reset'],
            capture_output=True, text=True, timeout=300, check=True).stdout
        for line in out.splitlines():
            t, src4, src6, sport, dport, length, syn, fin, rst = (line.split('|') + [''] * 9)[:9]
            mine = (src4 or src6) in target_addresses
            conn = (int(dport), int(sport)) if mine else (int(sport), int(dport))
            flag = {k: v in ('1', 'True') for k, v in (('syn', syn), ('fin', fin), ('rst', rst))}
            segments.append((float(t), conn, mine, int(length or 0) > 0 or flag['syn'] or
                             flag['fin'], flag))
    segments.sort(key=lambda s: s[0])
    end = segments[-1][0] if segments else 0
    found = []
    closed = set()
    for t, conn, mine, _, flag in segments:
        if mine and flag['fin']:
            closed.add(conn)
        elif mine and flag['rst'] and conn not in closed:
            found.append((t, conn[0], conn[1], 'reset'))
    next_answer = {}
    for t, conn, mine, asks, _ in reversed(segments):   # walking back, the next answer is known
        if mine:
            next_answer[conn] = t
        elif asks and t < end - within and not next_answer.get(conn, end + within) - t <= within:
            found.append((t, conn[0], conn[1], 'unanswered'))
    return sorted(found)


def _fields(name, display_filter, *fields):
    """tshark's fields of the frames of capture `name` that pass the display
    filter, a list per frame (the checksums unchecked: what crossed the wire)."""
    out = subprocess.run(['tshark', '-n', '-r', name, '-Y', display_filter, '-T', 'fields',
                          '-E', 'separator=|'] + [a for f in fields for a in ('-e', f)],
                         capture_output=True, text=True, timeout=600, check=True).stdout
    return [line.split('|') for line in out.splitlines()]


def sweep_round_trips(name):
    """[(size, round trip in ms, or None when unanswered)] for every sizesweep
    request in capture `name`, in order: the client port that sent the most
    datagrams to port 7 is the sweep's."""
    rows = _fields(name, 'udp.port==7 && !icmp', 'frame.time_relative', 'udp.srcport',
                   'udp.dstport', 'udp.length')
    asked = {}
    for _, sport, dport, _ in rows:
        if dport == '7':
            asked[sport] = asked.get(sport, 0) + 1
    if not asked:
        return []
    client = max(asked, key=asked.get)
    points, waiting = [], None   # waiting: (time, size) of the request not yet answered
    for t, sport, dport, length in rows:
        size = int(length.split(',')[-1]) - 8
        if dport == '7' and sport == client:
            if waiting:
                points.append((waiting[1], None))
            waiting = (float(t), size)
        elif sport == '7' and dport == client and waiting and size == waiting[1]:
            points.append((size, (float(t) - waiting[0]) * 1000))
            waiting = None
    if waiting:
        points.append((waiting[1], None))
    return points


def throughput(name, port, to_target):
    """[(second, MB/s)] of TCP payload to (to_target) or from the target's
    `port` in capture `name`, per 100 ms."""
    side = 'tcp.dstport' if to_target else 'tcp.srcport'
    bins = {}
    for t, length in _fields(name, '%s==%d && tcp.len>0' % (side, port), 'frame.time_relative',
                             'tcp.len'):
        k = int(float(t) * 10)
        bins[k] = bins.get(k, 0) + int(length)
    if not bins:
        return []
    # A bin in which nothing moved is a zero, not a gap in the line.
    return [(k / 10, bins.get(k, 0) * 10 / 1e6) for k in range(min(bins), max(bins) + 1)]
