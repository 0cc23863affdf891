"""Fresh clients of a target's services, as the suites ask for them after a
case: does each service serve a new client now?

A client that arrives before a task has seen the last one go is turned away,
so each attempt is made again until it succeeds or its time is up.
"""

import os
import time

from .net import acked, connect, pattern_ok, read_exact, request, udp_answered

FRESH = 2.0   # a fresh client of any service is served within this many seconds


def fresh(attempt, seconds=FRESH):
    """Runs attempt() until it returns True or `seconds` pass. Returns the
    seconds it took, or None."""
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        try:
            if attempt():
                return time.monotonic() - start
        except OSError:
            pass
        time.sleep(0.05)
    return None


def echo_served(t, version):
    payload = os.urandom(3000)
    with connect(t.addr(version), 7, FRESH) as s:
        s.sendall(payload)
        return read_exact(s, len(payload), FRESH) == payload


def source_served(t, count=4096):
    with connect(t.addr(4), 1000, FRESH) as s:
        s.sendall(request(count))
        data = read_exact(s, count, FRESH)
        return len(data) == count and pattern_ok(data)


def sink_served(t, size=65536):
    """The sink takes size bytes: more than its window, so every byte
    acknowledged means the task read them."""
    with connect(t.addr(4), 1001, FRESH) as s:
        s.sendall(bytes(size))
        return acked(s, FRESH)


def services(t):
    """Each service by name, with an attempt of a fresh client."""
    return {'IPv4 echo': lambda: echo_served(t, 4),
            'IPv6 echo': lambda: echo_served(t, 6),
            'UDP echo': lambda: udp_answered(t.addr(4), 0.5) and udp_answered(t.addr(6), 0.5),
            'data source': lambda: source_served(t),
            'data sink': lambda: sink_served(t)}


TCP = ('IPv4 echo', 'IPv6 echo', 'data source', 'data sink')


def unserved(t, names=None, seconds=FRESH, together=False):
    """The services among `names` (default all) that served no fresh client:
    each within `seconds`, or all within `seconds` when `together`."""
    attempts = services(t)
    deadline = time.monotonic() + seconds
    missed = []
    for name in names or attempts:
        left = deadline - time.monotonic() if together else seconds
        if fresh(attempts[name], max(left, 0)) is None:
            missed.append(name)
    return missed
