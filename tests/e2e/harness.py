"""Runs a client program the way a user does and checks what it printed.

Every wait here has a limit, and every process is ended by its own PID.
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time

# The longest wait for anything that should happen promptly.
WAIT = 10.0

FAILCALL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib", "kittest", "failcall.py")


class Failure(Exception):
    """A check that did not hold."""


class Skip(Exception):
    """A case that cannot run on this machine."""


class Program:
    """One client process, its standard output and error collected as they come."""

    # A command that runs programs built for another machine, set by the
    # runner: the program path follows it, after "-0 NAME" to keep the name.
    emulator = None

    def __init__(self, path, argv0, args, cwd=None, fail_call=None):
        """fail_call, as (name, errno), makes that system call fail in the
        program (see failcall.py)."""
        argv = [argv0] + [str(a) for a in args]
        executable = path
        if Program.emulator:
            argv = Program.emulator + ['-0', argv0, path] + argv[1:]
            executable = argv[0]
        if fail_call is not None:
            call, err = fail_call
            argv = [sys.executable, FAILCALL, call, str(err), executable] + argv
            executable = sys.executable
        self.argv = argv
        self.started = time.time()
        self.started_mono = time.monotonic()
        self.ended = None
        self.ended_mono = None
        self.proc = subprocess.Popen(argv, executable=executable, cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self._cond = threading.Condition()
        self._out = bytearray()
        self._err = bytearray()
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self._out), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self._err), daemon=True),
        ]
        for r in self._readers:
            r.start()

    def _read(self, pipe, into):
        fd = pipe.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self._cond:
                if not chunk:
                    self._cond.notify_all()
                    return
                into += chunk
                self._cond.notify_all()

    @property
    def stdout(self):
        with self._cond:
            return bytes(self._out)

    def running(self):
        return self.proc.poll() is None

    def signal(self, sig):
        # Only a child not yet reaped still owns its PID.
        if self.proc.poll() is None:
            os.kill(self.pid, sig)

    def wait_stdout(self, pattern, timeout=WAIT):
        """Waits until standard output matches the regex pattern (bytes)."""
        regex = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        with self._cond:
            while not regex.search(self._out):
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._readers_alive()):
                    raise Failure('%s: no output matching %r; got %r, stderr %r'
                                  % (self.argv[0], pattern, bytes(self._out[-400:]),
                                     bytes(self._err)))
                self._cond.wait(min(left, 0.1))

    def _readers_alive(self):
        return any(r.is_alive() for r in self._readers)

    def stop(self):
        """Stops the process with SIGSTOP and waits until the kernel shows it stopped."""
        self.signal(signal.SIGSTOP)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            with open('/proc/%d/stat' % self.pid) as f:
                state = f.read().rsplit(')', 1)[1].split()[0]
            if state in ('T', 't'):
                return
            time.sleep(0.005)
        raise Failure('%s did not stop' % self.argv[0])

    def resume(self):
        self.signal(signal.SIGCONT)

    def finish(self, timeout=WAIT):
        """Waits for the process to end; kills it and fails if it does not.

        Returns (status, stdout, stderr), status negative for a signal."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure('%s did not end within %.1f s' % (self.argv[0], timeout))
        self.ended = time.time()
        self.ended_mono = time.monotonic()
        for r in self._readers:
            r.join(WAIT)
        with self._cond:
            return self.proc.returncode, bytes(self._out), bytes(self._err)

    def interrupt(self, timeout=WAIT):
        """Ends the process with SIGINT, as a user at the terminal would."""
        self.signal(signal.SIGINT)
        return self.finish(timeout)

    def kill(self):
        self.signal(signal.SIGCONT)
        self.signal(signal.SIGKILL)
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            pass

    def max_elapsed(self):
        """The most whole seconds the program's own clock can have counted."""
        return int(self.ended) - int(self.started)


def expect(what, got, want):
    """Compares one result: want is bytes/int (exact), a compiled regex
    (full match) or a function that raises Failure or returns a message."""
    if isinstance(want, re.Pattern):
        if want.fullmatch(got) is None:
            raise Failure('%s: %r does not match %r' % (what, got, want.pattern))
    elif callable(want):
        message = want(got)
        if message:
            raise Failure('%s: %s in %r' % (what, message, got[-600:]))
    elif got != want:
        raise Failure('%s: got %r, want %r' % (what, got, want))


def check(result, status, stdout, stderr):
    got_status, got_out, got_err = result
    expect('exit status', got_status, status)
    expect('stdout', got_out, stdout)
    expect('stderr', got_err, stderr)


RESULT = re.compile(rb'passed(?: - (\d+) bytes/s)?\n')


def progress(prog, start, block_size, blocks, tail=b''):
    """A checker for the output of recv or send: one line per reported block k
    in blocks, each the start line start % k followed by the result line, then
    tail. The rates must be the running total over some whole number of
    seconds that the run can have lasted, never going down in time."""
    def checker(out):
        rest = out
        previous = 0
        for k in blocks:
            head = start % k
            if not rest.startswith(head):
                return 'block %d: want start %r' % (k, head)
            rest = rest[len(head):]
            m = RESULT.match(rest)
            if m is None:
                return 'block %d: no result line' % k
            rest = rest[m.end():]
            total = k * block_size
            limit = prog.max_elapsed()
            if m.group(1) is None:
                fits = [0] if previous == 0 else []
            else:
                rate = int(m.group(1))
                fits = [e for e in range(max(previous, 1), limit + 1) if total // e == rate]
            if not fits:
                return 'block %d: result %r fits no elapsed time in %d..%d s for %d bytes' % (
                    k, m.group(0), previous, limit, total)
            previous = fits[0]
        if rest != tail:
            return 'after the reported blocks: got %r, want %r' % (rest[:200], tail)
        return None
    return checker


def time_line(prog, text, line_end=b'\n'):
    """A checker for an "Exiting test. Time = N seconds" line ending output
    that otherwise equals text."""
    def checker(out):
        m = re.fullmatch(re.escape(text) + rb'Exiting test\. Time = (\d+) seconds'
                         + re.escape(line_end), out, re.S)
        if m is None:
            return 'want %r and the time line' % text
        if int(m.group(1)) > prog.max_elapsed():
            return 'time %s is longer than the run' % m.group(1).decode()
        return None
    return checker
