"""What a capture of the lab's link shows, read with tshark: the UDP echo
exchanges of one client, and what sizesweep or greetprobe must have said of
them.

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


def sweep_outcome(exchanges, client):
    """What sizesweep, whose socket is `client`, must have ended with, by
    replaying its rules on the capture: the message it prints on standard
    error without the program's name ('failed on size N', 'unexpected return
    from recv (L)', 'Data verify failed on byte I of M!'), or None when the
    capture shows every exchange answered. Also returns the last size asked."""
    mine = [e for e in exchanges if e['client'] == client]
    first = next((e['time'] for e in mine if e['request']), None)
    replies = [e for e in mine if not e['request'] and e['good'] and e['time'] >= (first or 0)]
    waiting = []   # replies that reached the socket and are not read yet
    r = 0
    last = None
    for req in (e for e in mine if e['request']):
        n = last = req['size']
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
