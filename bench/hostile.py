#!/usr/bin/python3
"""Runs the hostile suite against each target given and prints its table:
one row per case, one column per target, each cell PASS with the figures
the case reported (echo, recv and send under the impairment, how soon the
services served again) or what went wrong. Called by bench/hostile.

Usage: hostile.py TARGET...
"""
import os
import re
import subprocess
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
BIN = {'hosted': 'build/bin', 'lwip': 'build-lwip/bin', 'board': 'build/bin'}
ROW = re.compile(r'^CASE (.*?) \| (.*?) \| (.*?) \| (.*)$')


def shorten(happened):
    """The figures of a case's row, in few words."""
    figures = re.findall(r'(echo [^;]*|recv [\d.]+ MB/s|send [\d.]+ MB/s|'
                         r'served [^;]*? within [\d.]+ s|served [\d.]+ s after|'
                         r'sizesweep: [^;]*)', happened)
    return '; '.join(figures) or happened


def run(target):
    """{case: (passed, cell)} for one target."""
    cmd = [os.path.join(ROOT, 'tests', 'netns'), 'pytest-3', '-q', '-p', 'no:cacheprovider',
           os.path.join(ROOT, 'tests', 'hostile', 'test_hostile.py'), '-m', 'hostile',
           '--target', target, '--bin', os.path.join(ROOT, BIN[target]),
           '--client-bin', os.path.join(ROOT, 'build', 'bin'),
           '--build', os.path.join(ROOT, 'build')]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=3600).stdout
    cells = {}
    for line in out.splitlines():
        m = ROW.match(line)
        if m:
            case, _, happened, lost = m.groups()
            passed = lost == 'nothing' or lost.startswith('the ')
            cells[case] = 'PASS: ' + shorten(happened) if passed else 'FAIL: ' + lost
    print('%s: %s' % (target, out.strip().splitlines()[-1] if out.strip() else 'no output'),
          flush=True)
    return cells


def main():
    targets = sys.argv[1:] or ['hosted', 'lwip', 'board']
    results = {t: run(t) for t in targets}
    cases = []
    for t in targets:
        cases += [c for c in results[t] if c not in cases]
    print()
    print('| case | %s |' % ' | '.join(targets))
    print('|---|%s' % ('---|' * len(targets)))
    for case in cases:
        print('| %s | %s |' % (case, ' | '.join(results[t].get(case, 'not run') for t in targets)))
    return 0 if all(c.startswith('PASS') for r in results.values() for c in r.values()) else 1


if __name__ == '__main__':
    sys.exit(main())
