"""The Debian package of the host tools: built with cpack from the build tree,
unpacked into a temporary root, and its greetprobe run against its own
hostedtarget, started by the target launcher. Run inside a private network
namespace (tests/netns)."""

import subprocess

import pytest

from kittest import targets
from kittest.programs import check, time_line

pytestmark = pytest.mark.package

PROGRAMS = ('sizesweep', 'greetprobe', 'recv', 'send', 'hostedtarget')


@pytest.fixture(scope='module')
def root(kit, tmp_path_factory):
    """The package, unpacked."""
    work = tmp_path_factory.mktemp('package')
    subprocess.run(['cpack', '-G', 'DEB', '-B', work / 'pkg'], cwd=kit.build, check=True,
                   stdout=subprocess.DEVNULL, timeout=100)
    deb, = (work / 'pkg').glob('netkit-tools_*.deb')
    info = subprocess.run(['dpkg-deb', '--info', deb], check=True, capture_output=True, text=True)
    assert 'Package: netkit-tools' in info.stdout
    subprocess.run(['dpkg', '-x', deb, work / 'root'], check=True)
    return work / 'root'


def test_package_holds_programs_and_pages(root):
    for name in PROGRAMS:
        assert (root / 'usr/bin' / name).is_file(), name
        assert (root / 'usr/share/man/man1' / (name + '.1')).is_file(), name + '.1'


def test_packaged_greetprobe_against_packaged_hostedtarget(kit, root, programs):
    bindir = root / 'usr/bin'
    with targets.launch('hosted', str(bindir), root=kit.root) as t:
        prog = programs('greetprobe', t.addr(4), path=str(bindir / 'greetprobe'))
        check(prog.finish(), 0, time_line(prog, b'\nTesting UDP echo server at 127.0.0.1:7\n\n'
              b'Received back 13 bytes.\nData echoed: Hello, World!\n'), b'')
        status, _ = t.stop()
    assert status == 0, 'hostedtarget exit status %s' % status
