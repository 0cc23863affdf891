"""Packet captures for Wireshark: dumpcap (Wireshark's capture engine, the
one that works inside a user namespace, where tcpdump cannot give up root) on
a device of the test's own network namespace, started and ended by its PID.

A capture keeps only the first `snaplen` bytes of each frame (the headers)
that pass `capture_filter` (a filter in tcpdump's language), in a ring of at
most `files` files of `megabytes` each, so a long run under load cannot fill
the disk; with files=None, in the one file `path` (for a run of bounded
length, such as the lab's). keep() leaves the files where they are and
returns their names; discard() removes them. A ring's files that are there
before start(), such as those a failed run of the same case kept, are not
this capture's and stay. `prefix` is a command that dumpcap runs under,
such as ip netns exec NAME for another namespace's device.
"""

import glob
import os
import shutil
import subprocess
import time


class CaptureError(AssertionError):
    """dumpcap could not start on the device."""


class Capture:
    def __init__(self, device, path, capture_filter=None, snaplen=128, megabytes=64, files=4,
                 prefix=()):
        self.device, self.path, self.filter = device, path, capture_filter
        self.snaplen, self.megabytes, self.files = snaplen, megabytes, files
        self.prefix = list(prefix)
        self.proc = None
        self.said = ''   # what dumpcap said when it did not start
        self.earlier = set()   # a ring's files that were there before start()

    @staticmethod
    def available():
        return shutil.which('dumpcap') is not None

    def start(self, timeout=10):
        """Starts dumpcap and waits until it captures; raises CaptureError."""
        self.stop()
        self.earlier |= set(self.names())
        if self.files is None:
            output = ['-w', self.path]
        else:
            output = ['-b', 'filesize:%d' % (self.megabytes * 1000), '-b', 'files:%d' % self.files,
                      '-w', self.path + '.pcap']
        # A kernel buffer of 32 MiB, so that dumpcap falls behind a burst of
        # small frames on a busy machine less often.
        cmd = (self.prefix + ['dumpcap', '-i', self.device, '-n', '-q', '-s', str(self.snaplen),
                              '-B', '32']
               + output + (['-f', self.filter] if self.filter else []))
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        deadline = time.monotonic() + timeout
        said = b''
        while time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            said += line
            if line.startswith(b'Capturing on'):
                # It says so a moment before the first frame is taken.
                time.sleep(0.3)
                return self
            if not line and self.proc.poll() is not None:
                break
        self.stop()
        self.said = said.decode(errors='replace').strip()
        raise CaptureError('dumpcap on %s did not start: %r' % (self.device, said))

    def stop(self):
        """Ends dumpcap by its PID; what it wrote stays."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc.stderr.close()
        self.proc = None

    def names(self):
        if self.files is None:
            return [self.path] if os.path.exists(self.path) else []
        return sorted(set(glob.glob(self.path + '_*.pcap')) - self.earlier)

    def keep(self):
        self.stop()
        return self.names()

    def discard(self):
        self.stop()
        for name in self.names():
            os.remove(name)


def settle(captures, failed):
    """Keeps the files of a failed case's captures and removes the others'.
    Returns what a report says of the kept ones."""
    kept = []
    for capture in captures:
        if failed:
            kept.append('capture kept: %s' % ' '.join(capture.keep()))
        else:
            capture.discard()
    return kept
