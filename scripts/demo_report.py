"""The lab's summary as data, and pictures of what crossed its link, for
scripts/demo at the end of a run.

write_json: each program's result and figure (as the summary says it, and its
numbers), the link's settings and the target's counters before and after.
plot: from the capture, without touching the clients: sweep-rtt.png, the
round-trip time of every sweep size on the wire (request to reply, as the
host side saw them; a request left unanswered is marked at the top), and
throughput.png, recv's and send's bytes per 100 ms over time; the link's
settings in each title.
"""

import json
import os

from kittest import pcap


def write_json(path, rows, link, settings, before, after):
    """Writes the summary to `path`. rows are (program, family, result,
    figure, {name: number}); before and after the counters as {'words': N},
    or None when the target gave none."""
    results = [{'program': program, 'family': family, 'result': verdict, 'figure': figure,
                'figures': dict(numbers)}
               for program, family, verdict, figure, numbers in rows]
    summary = {'link': link, 'settings': settings, 'results': results,
               'passed': all(r['result'] == 'PASS' for r in results),
               'counters': {'before': before, 'after': after}}
    with open(path, 'w') as f:
        json.dump(summary, f, indent=2)


def plot(capture, outdir, title):
    """Draws the two pictures of capture `capture` into outdir; returns their
    paths."""
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt
    os.makedirs(outdir, exist_ok=True)
    points = pcap.sweep_round_trips(capture)
    fig, ax = plt.subplots(figsize=(10, 5))
    answered = [(s, r) for s, r in points if r is not None]
    lost = [s for s, r in points if r is None]
    if answered:
        ax.scatter(*zip(*answered), s=2, label='answered')
    top = max([r for _, r in answered] + [1.0])
    if lost:
        ax.scatter(lost, [top * 1.1] * len(lost), marker='x', color='red', label='unanswered')
    ax.set_xlabel('payload size (bytes)')
    ax.set_ylabel('round trip on the wire (ms)')
    ax.set_title('sizesweep, %d datagrams, %d unanswered: %s' % (len(points), len(lost), title))
    ax.legend(loc='upper left')
    fig.savefig(os.path.join(outdir, 'sweep-rtt.png'), dpi=100)
    fig, ax = plt.subplots(figsize=(10, 5))
    for label, port, to_target in (('recv (from port 1000)', 1000, False),
                                   ('send (to port 1001)', 1001, True)):
        series = pcap.throughput(capture, port, to_target)
        if series:
            ax.plot(*zip(*series), label=label)
    ax.set_xlabel('time in the capture (s)')
    ax.set_ylabel('MB/s (100 ms bins)')
    ax.set_title('throughput on the wire: %s' % title)
    ax.legend(loc='upper left')
    fig.savefig(os.path.join(outdir, 'throughput.png'), dpi=100)
    return [os.path.join(outdir, name) for name in ('sweep-rtt.png', 'throughput.png')]
