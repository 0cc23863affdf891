"""Runs a program with one system call made to fail.

Usage: failcall.py CALL ERRNO PATH ARGV0 [ARG...]

Installs a seccomp filter that makes every CALL (socket, bind or connect)
return -1 with ERRNO, then executes PATH with ARGV0 as its name. The filter
stays in force across the exec. Exits with status 125 when the machine is not
one it knows the call numbers of.
"""

import ctypes
import os
import platform
import sys

# Call numbers and audit architecture per machine.
MACHINES = {
    'x86_64': (0xC000003E, {'socket': 41, 'connect': 42, 'bind': 49}),
    'aarch64': (0xC00000B7, {'socket': 198, 'bind': 200, 'connect': 203}),
}

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ERRNO = 0x00050000
SECCOMP_RET_ALLOW = 0x7FFF0000
LD_W_ABS = 0x20   # BPF_LD | BPF_W | BPF_ABS
JEQ_K = 0x15      # BPF_JMP | BPF_JEQ | BPF_K
RET_K = 0x06      # BPF_RET | BPF_K


class Filter(ctypes.Structure):
    _fields_ = [('code', ctypes.c_ushort), ('jt', ctypes.c_ubyte), ('jf', ctypes.c_ubyte),
                ('k', ctypes.c_uint)]


class Program(ctypes.Structure):
    _fields_ = [('len', ctypes.c_ushort), ('filter', ctypes.POINTER(Filter))]


def main():
    call, err, path, argv = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    machine = MACHINES.get(platform.machine())
    if machine is None:
        sys.exit(125)
    arch, numbers = machine
    code = [
        Filter(LD_W_ABS, 0, 0, 4),                      # seccomp_data.arch
        Filter(JEQ_K, 0, 3, arch),                      # another ABI: allow
        Filter(LD_W_ABS, 0, 0, 0),                      # seccomp_data.nr
        Filter(JEQ_K, 0, 1, numbers[call]),
        Filter(RET_K, 0, 0, SECCOMP_RET_ERRNO | err),
        Filter(RET_K, 0, 0, SECCOMP_RET_ALLOW),
    ]
    table = (Filter * len(code))(*code)
    prog = Program(len(code), table)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong,
                           ctypes.c_ulong]
    if (libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0
            or libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(prog), 0, 0) != 0):
        sys.exit('failcall: seccomp: %s' % os.strerror(ctypes.get_errno()))
    os.execv(path, argv)


if __name__ == '__main__':
    main()
