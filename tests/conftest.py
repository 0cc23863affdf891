"""Options and fixtures shared by the kit's pytest suites.

Options: --bin DIR (the built programs), --client-bin DIR (the clients to run
against a target, default --bin; in a cross build the host's own), --target
hosted|lwip|board, --emulator CMD (runs the programs of --bin), --root DIR
(the repository), --build DIR (the build tree), --sanitized (a sanitizer
build, whose memory figures are only shown).
"""

import os
import shlex
import signal
import sys

import pytest

# Nothing is written into the source tree (CTest also sets PYTHONDONTWRITEBYTECODE).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'lib'))

from kittest import targets  # noqa: E402
from kittest.peers import Peers  # noqa: E402
from kittest.programs import Programs  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def pytest_addoption(parser):
    kit = parser.getgroup('kit')
    kit.addoption('--bin', help='directory of the built programs')
    kit.addoption('--client-bin', help='clients to run against the target (default: --bin)')
    kit.addoption('--target', choices=('hosted', 'lwip', 'board'), default='hosted')
    kit.addoption('--emulator', default='', help='command running the programs of --bin')
    kit.addoption('--root', default=ROOT, help='the repository')
    kit.addoption('--build', help='the build tree (default: the parent of --bin)')
    kit.addoption('--sanitized', action='store_true', help='programs built with sanitizers')


def pytest_configure(config):
    # The programs are ended with SIGINT; they must not inherit it ignored, as
    # from a shell that runs the tests in the background. A handler of this
    # process is reset to the default in each program it starts.
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # Each phase's report on the case, for fixtures that keep evidence of a
    # failure (a packet capture, say): item.report_call.failed.
    outcome = yield
    report = outcome.get_result()
    setattr(item, 'report_' + report.when, report)


# "CASE name | sent | happened | lost" rows for the report, printed at the end.
ROWS = []


def pytest_terminal_summary(terminalreporter):
    for row in ROWS:
        terminalreporter.write_line('CASE %s | %s | %s | %s' % row)


class Kit:
    """The options: where the programs are and how to start them."""

    def __init__(self, config):
        if not config.getoption('--bin'):
            raise pytest.UsageError('--bin DIR is needed: the directory of the built programs')
        self.bindir = os.path.abspath(config.getoption('--bin'))
        self.root = os.path.abspath(config.getoption('--root'))
        self.build = os.path.abspath(config.getoption('--build') or os.path.dirname(self.bindir))
        self.kind = config.getoption('--target')
        self.emulator = shlex.split(config.getoption('--emulator'))
        client_bin = config.getoption('--client-bin')
        self.client_bin = os.path.abspath(client_bin) if client_bin else self.bindir
        # The host's own clients run as they are; those of --bin under the emulator.
        self.client_emulator = None if client_bin else self.emulator

    def launch(self, wrapper=None, wire=None):
        return targets.launch(self.kind, self.bindir, root=self.root, emulator=self.emulator,
                              wrapper=wrapper, wire=wire)


@pytest.fixture(scope='session')
def kit(pytestconfig):
    return Kit(pytestconfig)


@pytest.fixture
def programs(kit, tmp_path):
    """Starts clients (programs('recv', addr, 1, port)); ends each by its PID afterwards."""
    started = Programs(kit.client_bin, kit.client_emulator, str(tmp_path))
    yield started
    started.end_all()


@pytest.fixture
def peers():
    """Starts fake peers (peers(UdpEcho())); closes each afterwards."""
    started = Peers()
    yield started
    started.close_all()


@pytest.fixture(scope='module')
def target(kit):
    """A started target shared by a module's cases. Afterwards it must stop
    with status 0 on SIGTERM, having printed the four ready lines and nothing
    else."""
    with kit.launch() as t:
        yield t
    status, _ = t.stop()
    assert status == 0, 'exit status %s after SIGTERM' % status
    # Counter lines come when a case asks for them; anything else is news.
    printed = [line for line in t.lines() if not targets.COUNTERS.match(line)]
    assert sorted(printed) == sorted(targets.READY), 'standard error was %s' % t.lines()


@pytest.fixture
def own_target(kit):
    """A started target for one case, ended by its PID afterwards."""
    with kit.launch() as t:
        yield t


@pytest.fixture
def report():
    """report(case, sent, happened, lost) adds a row to the report."""
    return lambda *row: ROWS.append(row)
