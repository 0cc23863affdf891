#!/usr/bin/env python3
"""The kit's performance harness: every workload, ours next to a reference pair
measured in the same run, pinned both ways and left unpinned, as one table.

Runs inside a private network namespace on loopback (bench/run takes care of
that). Every figure is taken the same way for our programs and the references:

- sweeps: the time between the first and the (N+1)th "Test loop passed -
  resetting" line of the client, which both clients flush as a sweep ends;
- TCP rates: the bytes the receiving socket has taken in (tcp_info
  bytes_received, read with `ss`) between two samples after a warm-up. Only
  bytes that reached the receiver count, never bytes still queued at the sender.

hostedtarget is started by the test library's target launcher and is ready
once it has printed its four ready lines; the reference servers once `ss`
shows them listening.

Usage: netbench.py --bin DIR [--quick] [--runs N]
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
from kittest.programs import program_pid  # noqa: E402
from kittest.targets import launch  # noqa: E402

REF_ECHO = 7007
REF_SOURCE = 11000
REF_SINK = 11001
IPERF = 5201


def wrapper_command(wrapper, report, cpu):
    """/usr/bin/time or strace, writing its report to the file report, in front
    of taskset pinning the program to cpu."""
    if wrapper == "time":
        return ["/usr/bin/time", "-v", "-o", report, "taskset", "-c", str(cpu)]
    if wrapper == "strace":
        # strace itself runs unpinned: on the program's CPU it holds up the
        # delivery of the stop signal for seconds.
        return ["strace", "-f", "-c", "-o", report, "taskset", "-c", str(cpu)]
    raise ValueError(wrapper)


class Proc:
    """A program started under a wrapper (/usr/bin/time or strace) and pinned to
    one CPU; stopped by signalling the program itself by its PID, so the wrapper
    can report."""

    def __init__(self, argv, cpu, wrapper, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
        self.report = tempfile.NamedTemporaryFile(prefix="bench-", delete=False).name
        self.name = os.path.basename(argv[0])
        self.popen = subprocess.Popen(wrapper_command(wrapper, self.report, cpu) + argv,
                                      stdout=stdout, stderr=stderr)
        # The program's own PID: the wrapper's child, once it runs argv[0] (the
        # wrapper forks first, then taskset execs the program).
        self.child = None
        deadline = time.monotonic() + 5
        while self.child is None and time.monotonic() < deadline and self.alive():
            pid = program_pid(self.popen.pid)
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0].decode() == argv[0]:
                        self.child = pid
            except OSError:
                pass
            time.sleep(0.002)

    def alive(self):
        return self.popen.poll() is None

    def stop(self, timeout=10):
        """Ends the program with SIGINT and returns the wrapper's report text."""
        for sig in (signal.SIGINT, signal.SIGKILL):
            if self.alive() and self.child is not None:
                try:
                    os.kill(self.child, sig)
                except ProcessLookupError:
                    pass
            try:
                self.popen.wait(timeout)
                break
            except subprocess.TimeoutExpired:
                pass
        else:
            self.popen.kill()
            self.popen.wait(timeout)
        return read_report(self.report)


class Hosted:
    """hostedtarget, started by the target launcher under a wrapper as Proc
    does; ready once it has printed its four ready lines."""

    def __init__(self, bindir, cpu, wrapper):
        self.report = tempfile.NamedTemporaryFile(prefix="bench-", delete=False).name
        self.name = "hostedtarget"
        self.target = launch("hosted", bindir, root=ROOT,
                             wrapper=wrapper_command(wrapper, self.report, cpu))
        self.target.start()

    def stop(self, timeout=10):
        """Ends it with SIGINT and returns the wrapper's report text."""
        self.target.stop(signal.SIGINT, timeout)
        return read_report(self.report)


def read_report(path):
    with open(path) as f:
        text = f.read()
    os.unlink(path)
    return text


PEAK_RSS = {}  # program -> peak resident set in KiB, over all its runs


def stop_timed(proc):
    text = proc.stop()
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    if m:
        PEAK_RSS[proc.name] = max(PEAK_RSS.get(proc.name, 0), int(m.group(1)))


def ss_rx(local=None, peer=None, field="bytes_received"):
    """(bytes received, or another tcp_info count, by the established TCP
    sockets whose local or peer port matches, monotonic time of the sample)."""
    t0 = time.monotonic()
    out = subprocess.run(["ss", "-tinH", "state", "established"], capture_output=True,
                         text=True).stdout
    t1 = time.monotonic()
    total = 0
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if line[:1].isspace() or not line.strip():
            continue
        fields = line.split()
        lport, pport = int(fields[2].rsplit(":", 1)[1]), int(fields[3].rsplit(":", 1)[1])
        if (local is not None and lport != local) or (peer is not None and pport != peer):
            continue
        info = lines[i + 1] if i + 1 < len(lines) else ""
        m = re.search(field + r":(\d+)", info)
        if m:
            total += int(m.group(1))
    return total, (t0 + t1) / 2


def wait_listening(tcp_ports, udp_ports, limit=5.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        tcp = subprocess.run(["ss", "-tlnH"], capture_output=True, text=True).stdout
        udp = subprocess.run(["ss", "-ulnH"], capture_output=True, text=True).stdout
        have_t = {int(l.split()[3].rsplit(":", 1)[1]) for l in tcp.splitlines() if l.strip()}
        have_u = {int(l.split()[3].rsplit(":", 1)[1]) for l in udp.splitlines() if l.strip()}
        if tcp_ports <= have_t and udp_ports <= have_u:
            return
        time.sleep(0.02)
    raise RuntimeError(f"servers not listening on {tcp_ports} / {udp_ports}")


def measure_sweep(argv, cpu, sweeps, limit=60.0):
    """Seconds per sweep: from the first sweep line to the (sweeps+1)th."""
    proc = Proc(argv, cpu, "time", stdout=subprocess.PIPE)
    stamps = []
    deadline = time.monotonic() + limit
    fd = proc.popen.stdout.fileno()
    buf = b""
    import select as sel
    while len(stamps) < sweeps + 1 and time.monotonic() < deadline:
        r, _, _ = sel.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not r:
            break
        chunk = os.read(fd, 4096)
        now = time.monotonic()
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            if line.startswith(b"Test loop passed"):
                stamps.append(now)
    stop_timed(proc)
    proc.popen.stdout.close()
    if len(stamps) < sweeps + 1:
        return None
    return (stamps[-1] - stamps[0]) / sweeps


def measure_rate(argv, cpu, match, warmup, duration, field="bytes_received"):
    """Bytes per second taken in by the receiving socket (field bytes_acked:
    acknowledged to the sending one, where the receiver is not Linux's)."""
    proc = Proc(argv, cpu, "time")
    time.sleep(warmup)
    b0, t0 = ss_rx(field=field, **match)
    time.sleep(duration)
    b1, t1 = ss_rx(field=field, **match)
    ok = proc.alive()
    stop_timed(proc)
    if not ok or b1 <= b0:
        return None
    return (b1 - b0) / (t1 - t0)


def strace_counts(text):
    """{syscall: calls} and the total from an `strace -c` summary."""
    calls = {}
    total = 0
    for line in text.splitlines():
        f = line.split()
        if len(f) >= 5 and re.match(r"^[\d.]+$", f[0]) and f[3].isdigit():
            if f[-1] == "total":
                total = int(f[3])
            else:
                calls[f[-1]] = int(f[3])
    return calls, total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--quick", action="store_true", help="one short run of each: a smoke check")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", choices=["table", "syscalls"], help="one part only")
    ap.add_argument("--cases", default="", help="measure only the cases matching this regex")
    args = ap.parse_args()
    b = lambda name: os.path.join(args.bin, name)
    runs = 1 if args.quick else args.runs
    warmup, duration = (0.1, 0.2) if args.quick else (0.3, 1.5)
    sweeps = 1 if args.quick else 5
    ncpu = len(os.sched_getaffinity(0))

    modes = [("one CPU", 0, 0)]
    if ncpu >= 2:
        modes.append(("two CPUs", 0, 1))
        # Left to the scheduler, which moves the target's threads about: IPv6
        # echo on hostedtarget fell furthest behind the reference here.
        every = "0-%d" % (ncpu - 1)
        modes.append(("unpinned", every, every))

    ref = b("netref")
    sweep_cases = {
        "sweep_ours_ref": [b("sizesweep"), "127.0.0.1", "0", str(REF_ECHO)],
        "sweep_ref_ref": [ref, "sweep", "127.0.0.1", str(REF_ECHO)],
        "sweep_ours_ht": [b("sizesweep"), "127.0.0.1"],
        "sweep6_ours_ht": [b("sizesweep"), "::1"],
    }
    rate_cases = {
        "recv_ours_ref": ([b("recv"), "127.0.0.1", "0", str(REF_SOURCE)], {"peer": REF_SOURCE}),
        "recv_ref_ref": ([ref, "recv", "127.0.0.1", str(REF_SOURCE)], {"peer": REF_SOURCE}),
        "recv_ours_ht": ([b("recv"), "127.0.0.1", "0"], {"peer": 1000}),
        "send_ours_ref": ([b("send"), "127.0.0.1", "0", str(REF_SINK)], {"local": REF_SINK}),
        "send_ref_ref": ([ref, "send", "127.0.0.1", str(REF_SINK)], {"local": REF_SINK}),
        "send_iperf3": (["/usr/bin/iperf3", "-c", "127.0.0.1", "-p", str(IPERF), "-l", "8192",
                         "-t", "3600"], {"local": IPERF}),
        "send_ours_ht": ([b("send"), "127.0.0.1", "0"], {"local": 1001}),
        "recv6_ours_ht": ([b("recv"), "::1", "0"], {"peer": 1000}),
        "send6_ours_ht": ([b("send"), "::1", "0"], {"local": 1001}),
        "echo4_ht": ([ref, "echoload", "127.0.0.1", "7"], {"peer": 7}),
        "echo4_ref": ([ref, "echoload", "127.0.0.1", str(REF_ECHO)], {"peer": REF_ECHO}),
        "echo6_ht": ([ref, "echoload", "::1", "7"], {"peer": 7}),
        "echo6_ref": ([ref, "echoload", "::1", str(REF_ECHO)], {"peer": REF_ECHO}),
    }
    ref_servers = [
        [ref, "udpecho", "127.0.0.1", str(REF_ECHO)],
        [ref, "tcpecho", "127.0.0.1", str(REF_ECHO)],
        [ref, "tcpecho", "::1", str(REF_ECHO)],
        [ref, "source", "127.0.0.1", str(REF_SOURCE)],
        [ref, "sink", "127.0.0.1", str(REF_SINK)],
        ["/usr/bin/iperf3", "-s", "-B", "127.0.0.1", "-p", str(IPERF)],
    ]

    results = {}  # (mode, case) -> list of figures
    for mode, ccpu, scpu in modes if args.only != "syscalls" else []:
        procs = [Proc(s, scpu, "time") for s in ref_servers]
        try:
            procs.append(Hosted(args.bin, scpu, "time"))
            wait_listening({REF_ECHO, REF_SOURCE, REF_SINK, IPERF}, {REF_ECHO})
            for _ in range(runs):
                for case, argv in sweep_cases.items():
                    if not re.search(args.cases, case):
                        continue
                    results.setdefault((mode, case), []).append(measure_sweep(argv, ccpu, sweeps))
                for case, (argv, match) in rate_cases.items():
                    if not re.search(args.cases, case):
                        continue
                    results.setdefault((mode, case), []).append(
                        measure_rate(argv, ccpu, match, warmup, duration))
        finally:
            for p in procs:
                stop_timed(p)

    def med(mode, case):
        vals = [v for v in results.get((mode, case), []) if v is not None]
        return statistics.median(vals) if vals else None

    # Rows: workload, what "ours" is, what the reference is, unit, scale, kind, target.
    rows = [
        ("sweep, 1468 sizes", "sizesweep vs ref echo", "ref sweep vs ref echo",
         "sweep_ours_ref", "sweep_ref_ref", "ms", 1e3, "time", 1.10),
        ("sweep, 1468 sizes", "sizesweep vs hostedtarget", "ref sweep vs ref echo",
         "sweep_ours_ht", "sweep_ref_ref", "ms", 1e3, "time", 1.5),
        ("46720-byte blocks", "recv vs ref source", "ref recv vs ref source",
         "recv_ours_ref", "recv_ref_ref", "blocks/s", 1 / 46720, "rate", 0.95),
        ("46720-byte blocks", "recv vs hostedtarget", "ref recv vs ref source",
         "recv_ours_ht", "recv_ref_ref", "blocks/s", 1 / 46720, "rate", 0.8),
        ("8192-byte blocks", "send vs ref sink", "ref send vs ref sink",
         "send_ours_ref", "send_ref_ref", "writes/s", 1 / 8192, "rate", 0.95),
        ("8192-byte blocks", "send vs ref sink", "iperf3 -l 8192",
         "send_ours_ref", "send_iperf3", "writes/s", 1 / 8192, "rate", 1.0),
        ("8192-byte blocks", "send vs hostedtarget", "ref send vs ref sink",
         "send_ours_ht", "send_ref_ref", "writes/s", 1 / 8192, "rate", 0.8),
        ("TCP echo IPv4, 8 KiB writes, 1 MiB in flight", "hostedtarget port 7",
         "ref echo (1500-byte reads)", "echo4_ht", "echo4_ref", "MB/s", 1e-6, "rate", 0.8),
        ("TCP echo IPv6, 8 KiB writes, 1 MiB in flight", "hostedtarget port 7",
         "ref echo (1500-byte reads)", "echo6_ht", "echo6_ref", "MB/s", 1e-6, "rate", 0.8),
        # What IPv6 costs: the same client and target, ::1 against 127.0.0.1.
        ("sweep, 1468 sizes, IPv6", "sizesweep vs hostedtarget, ::1", "the same, 127.0.0.1",
         "sweep6_ours_ht", "sweep_ours_ht", "ms", 1e3, "time", None),
        ("46720-byte blocks, IPv6", "recv vs hostedtarget, ::1", "the same, 127.0.0.1",
         "recv6_ours_ht", "recv_ours_ht", "blocks/s", 1 / 46720, "rate", None),
        ("8192-byte blocks, IPv6", "send vs hostedtarget, ::1", "the same, 127.0.0.1",
         "send6_ours_ht", "send_ours_ht", "writes/s", 1 / 8192, "rate", None),
    ]

    def fmt(v, unit):
        if v is None:
            return "failed"
        return f"{v:.1f} {unit}" if v < 1000 else f"{v:,.0f} {unit}"

    print(f"\n{runs} run(s) each, median; both processes pinned with taskset "
          f"(one CPU: both on CPU 0; two CPUs: client on 0, server on 1; unpinned: "
          f"both free on every CPU)\n")
    print("| workload | pinning | ours | figure | reference | figure | ratio | target | met |")
    print("|---|---|---|---|---|---|---|---|---|")
    for mode, _, _ in modes:
        for work, ours_t, ref_t, oc, rc, unit, scale, kind, target in rows:
            o, r = med(mode, oc), med(mode, rc)
            ratio = o / r if o and r else None
            if ratio is None:
                met = "failed"
            elif target is None:
                met = "-"
            elif kind == "time":
                met = "yes" if ratio <= target else "NO"
            else:
                met = "yes" if ratio >= target else "NO"
            want = ("-" if target is None else
                    f"<= {target:.2f} time" if kind == "time" else f">= {target:.2f} rate")
            print(f"| {work} | {mode} | {ours_t} | {fmt(o and o * scale, unit)} | {ref_t} | "
                  f"{fmt(r and r * scale, unit)} | {'-' if ratio is None else f'{ratio:.2f}'} | "
                  f"{want} | {met} |")

    # The parser: its own benchmark program, pinned to CPU 0.
    parser_targets = {"upload_16MiB": 0.8, "nearmiss_crlf_1MiB": 0.5, "nearmiss_full_1MiB": 0.5}
    fs_bench = b("formsplit_bench")
    if os.path.exists(fs_bench) and args.only is None and not args.cases:
        out = tempfile.NamedTemporaryFile(prefix="bench-", suffix=".json", delete=False).name
        reps = 1 if args.quick else 5
        cmd = ["taskset", "-c", "0", fs_bench, f"--benchmark_repetitions={reps}",
               f"--benchmark_out={out}", "--benchmark_out_format=json"]
        if args.quick:
            cmd.append("--benchmark_min_time=0.01")
        fs = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if fs.returncode != 0:
            print(fs.stderr, file=sys.stderr)
            raise RuntimeError("formsplit_bench failed")
        with open(out) as f:
            data = json.load(f)
        os.unlink(out)
        rates = {}
        for bm in data["benchmarks"]:
            if reps > 1 and bm.get("aggregate_name") != "median":
                continue
            name = bm.get("run_name", bm["name"]).replace("/real_time", "")
            rates[name] = bm.get("bytes_per_second")
        for name, rate in sorted(rates.items()):
            if not name.startswith("parse/"):
                continue
            body = name[len("parse/"):]
            rr = rates.get("reference/" + body)
            ratio = rate / rr if rate and rr else None
            target = parser_targets.get(body)
            met = "-" if target is None or ratio is None else ("yes" if ratio >= target else "NO")
            print(f"| parser, {body} | CPU 0 | formSplitMultiVars | {rate / 1e6:,.0f} MB/s | "
                  f"memchr reference | {rr / 1e6:,.0f} MB/s | "
                  f"{'-' if ratio is None else f'{ratio:.2f}'} | "
                  f"{'-' if target is None else f'>= {target:.2f} rate'} | {met} |")

    # System calls per unit of work, from short traced runs on one CPU.
    print("\n| program | workload | unit | calls per unit |")
    print("|---|---|---|---|")
    n_sweeps = 1
    n_blocks = 300 if args.quick else 2000
    n_writes = 1000 if args.quick else 10000

    def traced_client_once(argv, unit_call, server, tcp, amount):
        """(calls, units) of one traced run of argv that does `amount` sweeps, or
        runs `amount` half-seconds."""
        srv = Proc(server, 0, "time")
        wait_listening({int(server[-1])} if tcp else set(), set() if tcp else {int(server[-1])})
        sweep = "sizesweep" in argv[0]
        proc = Proc(argv, 0, "strace", stdout=subprocess.PIPE if sweep else subprocess.DEVNULL)
        if sweep:
            # The banner lines, then whole sweeps.
            done, line = 0, b"-"
            while line and done < amount:
                line = proc.popen.stdout.readline()
                done += line.startswith(b"Test loop passed")
        else:
            time.sleep(0.5 * amount)
        # Stopping the server ends the client on its own failure path: a traced
        # program busy in system calls takes seconds to see a signal.
        stop_timed(srv)
        text = proc.stop()
        if proc.popen.stdout:
            proc.popen.stdout.close()
        calls, total = strace_counts(text)
        return total, calls.get(unit_call, 0)

    def traced_client(argv, unit_call, server, tcp, workload, label):
        # Two runs, one twice as long: the difference leaves out start-up and the
        # failure path that ends the run.
        # Under strace a timed run's progress varies, so the longer run may not
        # get further; a few tries settle it.
        for _ in range(3):
            t1, u1 = traced_client_once(argv, unit_call, server, tcp, 1)
            t2, u2 = traced_client_once(argv, unit_call, server, tcp, 2)
            if u2 > u1:
                break
        per = f"{(t2 - t1) / (u2 - u1):.2f}" if u2 > u1 else "failed"
        print(f"| {label} | {workload} | one {unit_call} ({u2 - u1}) | {per} |")

    traced_client([b("sizesweep"), "127.0.0.1", "0", str(REF_ECHO)], "sendto",
                  [ref, "udpecho", "127.0.0.1", str(REF_ECHO)], False, "sweep", "sizesweep")
    traced_client([b("recv"), "127.0.0.1", "0", str(REF_SOURCE)], "sendto",
                  [ref, "source", "127.0.0.1", str(REF_SOURCE)], True, "46720-byte blocks", "recv")
    traced_client([b("send"), "127.0.0.1", "0", str(REF_SINK)], "sendto",
                  [ref, "sink", "127.0.0.1", str(REF_SINK)], True, "8192-byte blocks", "send")

    def traced_target(client_argv):
        """Total calls of hostedtarget while client_argv runs to its end."""
        proc = Hosted(args.bin, 0, "strace")
        subprocess.run(["taskset", "-c", "0"] + client_argv, check=True, timeout=120,
                       stdout=subprocess.DEVNULL)
        text = proc.stop()
        return strace_counts(text)[1]

    base = traced_target(["true"])
    for workload, argv, units, unit in [
        ("UDP echo (sweep)", [ref, "sweep", "127.0.0.1", "7", str(n_sweeps)], 1468 * n_sweeps,
         "datagram"),
        ("data source", [ref, "recv", "127.0.0.1", "1000", str(n_blocks)], n_blocks,
         "46720-byte block"),
        ("data sink", [ref, "send", "127.0.0.1", "1001", str(n_writes)], n_writes,
         "8192-byte block"),
        ("TCP echo IPv4", [ref, "echoload", "127.0.0.1", "7", str(8192 * n_writes)], n_writes,
         "8 KiB echoed"),
        ("TCP echo IPv6", [ref, "echoload", "::1", "7", str(8192 * n_writes)], n_writes,
         "8 KiB echoed"),
    ]:
        total = traced_target(argv)
        print(f"| hostedtarget | {workload} | one {unit} ({units}) | "
              f"{(total - base) / units:.2f} |")

    print("\n| program | peak resident memory |")
    print("|---|---|")
    for name in sorted(PEAK_RSS):
        print(f"| {name} | {PEAK_RSS[name]:,} KiB |")

    print("\nCommands (ADDR 127.0.0.1 or ::1; hostedtarget serves 7, 1000, 1001):")
    print("  server: hostedtarget")
    for s in ref_servers:
        print("  server:", " ".join(os.path.basename(x) if x.startswith(args.bin) else x for x in s))
    for case, argv in sweep_cases.items():
        print(f"  {case}:", " ".join(os.path.basename(x) if x.startswith(args.bin) else x
                                     for x in argv))
    for case, (argv, _) in rate_cases.items():
        print(f"  {case}:", " ".join(os.path.basename(x) if x.startswith(args.bin) else x
                                     for x in argv))
    return 0


if __name__ == "__main__":
    sys.exit(main())
