"""Runs the kit's programs the way a user does and checks what they printed.

Every wait here has a limit, and every process is ended by its own PID.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

# The longest wait for anything that should happen promptly.
WAIT = 10.0

FAILCALL = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'failcall.py')


class Failure(AssertionError):
    """A check that did not hold."""


def program_pid(pid):
    """The PID of the program that process pid started: its deepest first
    descendant, for wrappers that fork the program (strace, /usr/bin/time), or
    pid itself when it has no child, as under valgrind or an emulator, which run
    the program in their own process."""
    while True:
        try:
            with open('/proc/%d/task/%d/children' % (pid, pid)) as f:
                kids = f.read().split()
        except OSError:
            return pid
        if not kids:
            return pid
        pid = int(kids[0])


class Program:
    """One process, its standard output and error collected as they come.

    emulator runs programs built for another machine ("-0 NAME" keeps the
    name); fail_call, as (name, errno), makes that system call fail in the
    program (see failcall.py); wrapper is a command put in front (valgrind);
    trace, a file name, runs the program under strace, which writes its socket
    and close calls there; merged puts standard error into standard output, in
    the order the program wrote them. Signals always go to the program itself."""

    def __init__(self, path, args=(), argv0=None, cwd=None, emulator=None, fail_call=None,
                 wrapper=None, trace=None, merged=False):
        argv0 = argv0 or os.path.basename(path)
        argv = [argv0] + [str(a) for a in args]
        executable = path
        if emulator:
            # By its full path: failcall.py executes it without a search.
            emulator = [shutil.which(emulator[0]) or emulator[0]] + list(emulator[1:])
            argv = emulator + ['-0', argv0, path] + argv[1:]
            executable = argv[0]
        if fail_call is not None:
            call, err = fail_call
            argv = [sys.executable, FAILCALL, call, str(err), executable] + argv
            executable = sys.executable
        env = dict(os.environ)
        if trace:
            wrapper = ['strace', '-f', '-qq', '-e', 'trace=socket,close', '-o', trace]
            # LeakSanitizer cannot work under ptrace; memcheck and the untraced
            # runs check the leaks of these paths.
            env['ASAN_OPTIONS'] = ':'.join(filter(None, [env.get('ASAN_OPTIONS'), 'detect_leaks=0']))
        if wrapper:
            if executable == path and '/' not in argv0:
                # The wrapper finds the program by its name, which it keeps.
                env['PATH'] = os.path.dirname(path) + os.pathsep + env.get('PATH', '')
                executable = argv0
            argv = list(wrapper) + [executable] + argv[1:]
            executable = None
        self.name = argv0
        self.argv = argv
        self.trace = trace
        self.started = time.time()
        self.started_mono = time.monotonic()
        self.ended = None
        self.ended_mono = None
        self.proc = subprocess.Popen(argv, executable=executable, cwd=cwd, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT if merged else subprocess.PIPE)
        self.pid = self.proc.pid
        self._cond = threading.Condition()
        self._out = bytearray()
        self._err = bytearray()
        self._stamps = []   # (time.monotonic(), length of the output by then)
        self._readers = [threading.Thread(target=self._read, args=(pipe, into), daemon=True)
                         for pipe, into in ((self.proc.stdout, self._out),
                                            (self.proc.stderr, self._err)) if pipe]
        for r in self._readers:
            r.start()

    def _read(self, pipe, into):
        fd = pipe.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self._cond:
                if chunk:
                    into += chunk
                    if into is self._out:
                        self._stamps.append((time.monotonic(), len(into)))
                self._cond.notify_all()
                if not chunk:
                    return

    @property
    def stdout(self):
        with self._cond:
            return bytes(self._out)

    def times_of(self, pattern):
        """When each match of the regex pattern (bytes) in standard output
        arrived, as time.monotonic() values."""
        with self._cond:
            out, stamps = bytes(self._out), list(self._stamps)
        times, k = [], 0
        for m in re.finditer(pattern, out):
            while k < len(stamps) - 1 and stamps[k][1] < m.end():
                k += 1
            times.append(stamps[k][0])
        return times

    def next_line(self, at, timeout):
        """The whole line of standard output that starts at byte `at`, once it
        has come: (the line without its newline, the offset after it).
        (None, at) when none came within timeout; (None, None) once the
        output has ended without one (an unfinished last line is no line)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                end = self._out.find(b'\n', at)
                if end >= 0:
                    return bytes(self._out[at:end]), end + 1
                if not any(r.is_alive() for r in self._readers):
                    return None, None
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, at
                self._cond.wait(min(left, 0.1))

    def running(self):
        return self.proc.poll() is None

    def signal(self, sig):
        # Only a child not yet reaped still owns its PID.
        if self.proc.poll() is None:
            try:
                os.kill(program_pid(self.pid), sig)
            except ProcessLookupError:
                pass

    def wait_stdout(self, pattern, timeout=WAIT):
        """Waits until standard output matches the regex pattern (bytes)."""
        regex = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        with self._cond:
            while not regex.search(self._out):
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None
                                 and not any(r.is_alive() for r in self._readers)):
                    raise Failure('%s: no output matching %r; got %r, stderr %r'
                                  % (self.argv[0], pattern, bytes(self._out[-400:]),
                                     bytes(self._err)))
                self._cond.wait(min(left, 0.1))

    def stop(self):
        """Stops the program with SIGSTOP and waits until the kernel shows it stopped."""
        pid = program_pid(self.pid)
        self.signal(signal.SIGSTOP)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            with open('/proc/%d/stat' % pid) as f:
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
        """Ends the program with SIGINT, as a user at the terminal would."""
        self.signal(signal.SIGINT)
        return self.finish(timeout)

    def kill(self):
        """Kills the program, then a wrapper around it, each by its PID."""
        self.signal(signal.SIGCONT)
        self.signal(signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            pass

    def max_elapsed(self):
        """The most whole seconds the program's own clock can have counted.
        time() reads the kernel's coarse clock, up to a tick (a few ms) behind
        the one time.time() reads: a program started just after a second began
        may still read the second before."""
        return int(self.ended) - int(self.started - 0.01)

    def closed_its_socket(self):
        """True when every socket the traced program created was closed by it."""
        with open(self.trace) as f:
            text = f.read()
        created = [(int(m.group(1)), m.end()) for m in re.finditer(r'socket\(.*\) = (\d+)', text)]
        return bool(created) and all(re.search(r'close\(%d\)\s+= 0' % fd, text[end:])
                                     for fd, end in created)


def shell_status(returncode):
    """An exit status as a shell reports it: 128 + N for an end by signal N."""
    return 128 - returncode if returncode < 0 else returncode


class Programs:
    """Starts programs from one directory and remembers them, so that all of
    them are ended afterwards (end_all), each by its PID."""

    def __init__(self, bindir, emulator=None, tmp=None):
        self.bindir, self.emulator, self.tmp = bindir, emulator, tmp
        self.started = []
        self._first = threading.Event()

    def path(self, name):
        return os.path.join(self.bindir, name)

    def __call__(self, name, *args, argv0=None, path=None, traced=False, **options):
        """Starts bin/NAME (or path) with args; traced=True runs it under strace
        (Program.closed_its_socket). Other options go to Program."""
        trace = os.path.join(self.tmp, '%s.%d.trace' % (name, len(self.started))) if traced else None
        prog = Program(path or self.path(name), args, argv0=argv0 or name,
                       emulator=self.emulator, trace=trace, **options)
        self.started.append(prog)
        self._first.set()
        return prog

    def latest(self):
        """The program started last, once there is one (for peers' scripts)."""
        if not self._first.wait(WAIT):
            raise Failure('no program started within %.1f s' % WAIT)
        return self.started[-1]

    def end_all(self):
        for prog in self.started:
            prog.kill()


def expect(what, got, want):
    """Compares one result: want is bytes/int (exact), a compiled regex
    (full match) or a function that returns a message when got is wrong."""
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
        at = 0
        previous = 0
        for k in blocks:
            head = start % k
            if not out.startswith(head, at):
                return 'block %d: want start %r' % (k, head)
            m = RESULT.match(out, at + len(head))
            if m is None:
                return 'block %d: no result line' % k
            at = m.end()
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
        if out[at:] != tail:
            return 'after the reported blocks: got %r, want %r' % (out[at:at + 200], tail)
        return None
    return checker


def shown(addr, port):
    """An address with its port as the clients' banners write it: an IPv6
    address in brackets, [::1]:7."""
    return (b'[%s]:%d' if ':' in addr else b'%s:%d') % (addr.encode(), port)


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
