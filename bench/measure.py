"""Measurements for bench/run.sh. The two measuring stages run inside its private network
namespace, where the built-in server's name is 127.0.0.1, and without the right to set the clock.

  measure.py served OUT ITERATIONS CHRONY_SOCKET  the success path, against chronyd on port 123
  measure.py unserved OUT RUNS                     failures: nothing on port 123, a silent server
  measure.py report OUT REPO                       Markdown tables and the chart's data
  measure.py without-seccomp-filters PROGRAM [ARGUMENT...]  PROGRAM run as on a kernel without
                                                   seccomp filters (for clocksync under callgrind)

CLOCKSYNC names the program under test, TIME_SERVER its built-in server name, which every tool is
given. clocksync runs as shipped: a seccomp filter on this process and all it starts makes setting
the clock succeed without effect, so its success path runs with nothing loaded into it.
"""

import glob
import json
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HOST = os.environ["TIME_SERVER"]
SUCCESS_LINE = "系统时间校准完成!"
FAILURE_LINE = "校准失败, 请自行解决"
TIME_LINE = re.compile(r"^\d+-\d+-\d+ \d+:\d+:\d+$", re.M)
CAP_SYS_TIME = 25
GIVE_UP_SECONDS = 30  # longer than any tool here waits (rdate: 15 s against a silent server)
SLOWDOWN_UNDER_CALLGRIND = 10  # ntpdig's Python takes some 20 s there on a busy machine
SLOW_RUNS = 5


def tools():
    """(name, argv, extra environment); clocksync first, the floors of a process start last."""
    return [
        ("clocksync", [os.environ["CLOCKSYNC"]], {}),
        ("rdate -n -p", ["rdate", "-n", "-p", HOST], {}),
        ("toybox sntp", ["toybox", "sntp", HOST], {}),
        ("sntp (ntpdig)", ["ntpdig", HOST], {}),
        ("ntpdate -q", ["ntpdate", "-q", HOST], {}),
        ("chronyd -Q", ["chronyd", "-Q", "server 127.0.0.1 iburst"], {}),
        ("/bin/true", ["/bin/true"], {}),
    ]


def resolved(argv):
    return [shutil.which(argv[0]) or sys.exit(f"{argv[0]} is not installed")] + argv[1:]


def environment(extra):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(extra)
    return env


def refuse_clock_right():
    for line in open("/proc/self/status"):
        field, value = line.split(":", 1)
        if field in ("CapEff", "CapPrm", "CapBnd") and int(value, 16) >> CAP_SYS_TIME & 1:
            sys.exit("measure.py must run without CAP_SYS_TIME; it would let a tool set the clock")


# Classic BPF as seccomp runs it: BPF_LD | BPF_W | BPF_ABS, BPF_JMP | BPF_JEQ | BPF_K,
# BPF_RET | BPF_K; the actions; the convention and the numbers below, x86-64's.
LOAD_WORD, JUMP_IF_EQUAL, GIVE = 0x20, 0x15, 0x06
ALLOW, FAIL_WITH_ERRNO, KILL = 0x7FFF0000, 0x00050000, 0x80000000
X86_64 = 0xC000003E
PR_SET_SECCOMP = 22


def install_filter(program):
    """Installs the seccomp program, a list of (code, jt, jf, k), on this process, inherited by
    every process it starts."""
    import ctypes

    class SockFilter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                    ("k", ctypes.c_uint)]

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]

    filters = (SockFilter * len(program))(*(SockFilter(*op) for op in program))
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_no_new_privs, seccomp_mode_filter = 38, 2
    if (libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0 or
            libc.prctl(PR_SET_SECCOMP, seccomp_mode_filter,
                       ctypes.byref(SockFprog(len(program), filters)), 0, 0) != 0):
        sys.exit(f"cannot install the seccomp filter: {os.strerror(ctypes.get_errno())}")


def clock_setting_does_nothing():
    """Installs a seccomp filter on this process, inherited by every process it starts: the calls
    that set the clock (clock_settime, settimeofday) return success at once and do nothing. The
    right to set the clock is gone besides (refuse_clock_right)."""
    clock_settime, settimeofday = 227, 164
    install_filter([
        (LOAD_WORD, 0, 0, 4),  # seccomp_data.arch
        (JUMP_IF_EQUAL, 1, 0, X86_64),
        (GIVE, 0, 0, KILL),  # system call numbers below are x86-64's
        (LOAD_WORD, 0, 0, 0),  # seccomp_data.nr
        (JUMP_IF_EQUAL, 2, 0, clock_settime),
        (JUMP_IF_EQUAL, 1, 0, settimeofday),
        (GIVE, 0, 0, ALLOW),
        (GIVE, 0, 0, FAIL_WITH_ERRNO | 0),  # "error 0": the call returns 0, undone
    ])
    # Without the right, only the filter can make this succeed.
    time.clock_settime(time.CLOCK_REALTIME, time.clock_gettime(time.CLOCK_REALTIME))


def without_seccomp_filters(argv):
    """Runs argv with every seccomp filter it would install refused with EINVAL, as a kernel
    without them answers (the filters this process holds stay). clocksync's lookup filter lets it
    open no file to write, and so would refuse callgrind the profile it writes as the lookup ends;
    what that filter costs is the kernel's work, which callgrind does not count."""
    prctl, seccomp, einval = 157, 317, 22
    install_filter([
        (LOAD_WORD, 0, 0, 4),  # seccomp_data.arch
        (JUMP_IF_EQUAL, 1, 0, X86_64),
        (GIVE, 0, 0, KILL),
        (LOAD_WORD, 0, 0, 0),  # seccomp_data.nr
        (JUMP_IF_EQUAL, 4, 0, seccomp),
        (JUMP_IF_EQUAL, 0, 2, prctl),
        (LOAD_WORD, 0, 0, 16),  # seccomp_data.args[0], its low half
        (JUMP_IF_EQUAL, 1, 0, PR_SET_SECCOMP),
        (GIVE, 0, 0, ALLOW),
        (GIVE, 0, 0, FAIL_WITH_ERRNO | einval),
    ])
    os.execv(argv[0], argv)


def run(argv, env, output, give_up=GIVE_UP_SECONDS):
    """One run with Enter waiting in a pipe on standard input and both outputs in the file
    output. Returns (seconds, exit status, text); status None when it had to be killed."""
    read_end, write_end = os.pipe()
    os.write(write_end, b"\n")
    os.close(write_end)
    output.seek(0)
    output.truncate()
    actions = [(os.POSIX_SPAWN_DUP2, read_end, 0), (os.POSIX_SPAWN_DUP2, output.fileno(), 1),
               (os.POSIX_SPAWN_DUP2, output.fileno(), 2)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    pidfd = os.pidfd_open(pid)
    ended, _, _ = select.select([pidfd], [], [], give_up)
    if not ended:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(pidfd)
    os.close(read_end)
    output.seek(0)
    text = output.read().decode(errors="replace")
    return elapsed, (os.waitstatus_to_exitcode(status) if ended else None), text


def succeeded(name, status, text):
    if name == "clocksync":  # its exit status is 0 either way: read what it said
        return (status == 0 and SUCCESS_LINE in text and TIME_LINE.search(text) is not None
                and FAILURE_LINE not in text)
    return status == 0


def udp_sent():
    """Datagrams sent by UDP sockets in this network namespace so far."""
    lines = [line.split() for line in open("/proc/net/snmp") if line.startswith("Udp:")]
    return int(lines[1][lines[0].index("OutDatagrams")])


def interleaved(table, runs, slow, measure):
    """measure(name, argv, extra) for every tool, runs times, the tools interleaved and their
    order rotated so that the machine's noise falls on all alike. A tool that takes seconds
    varies little against that and gets SLOW_RUNS at most."""
    values = {name: [] for name, _, _ in table}
    for i in range(runs):
        for name, argv, extra in table[i % len(table):] + table[:i % len(table)]:
            if not (name in slow and len(values[name]) >= SLOW_RUNS):
                values[name].append(measure(name, argv, extra))
    return values


def spread(values):
    return [statistics.median(values), min(values), max(values)]


def served(out, iterations, chrony_socket):
    refuse_clock_right()
    clock_setting_does_nothing()
    table = tools()
    output = tempfile.TemporaryFile(dir=out)
    result = {name: {} for name, _, _ in table}

    def received_by_server():
        csv = subprocess.run(["chronyc", "-c", "-h", chrony_socket, "serverstats"], check=True,
                             capture_output=True, text=True).stdout
        return int(csv.split(",")[0])

    def checked(name, command, extra, how, give_up=GIVE_UP_SECONDS):
        elapsed, status, text = run(command, environment(extra), output, give_up)
        if not succeeded(name, status, text):
            sys.exit(f"{name} did not succeed {how} (status {status}):\n{text}")
        return elapsed, text

    # Each tool once: it must succeed, and the server counts what it sent.
    slow = set()
    for name, argv, extra in table:
        before = received_by_server()
        elapsed, _ = checked(name, resolved(argv), extra, "against chronyd")
        result[name]["datagrams"] = received_by_server() - before
        if elapsed > 1:
            slow.add(name)

    def wall_ms(name, argv, extra):
        return checked(name, resolved(argv), extra, "in the wall-time runs")[0] * 1000

    for name, values in interleaved(table, iterations, slow, wall_ms).items():
        result[name]["wall_ms"] = spread(values)

    # Instructions, children included: ntpdate is a shell script that starts ntpdig, which
    # starts ldconfig and the linker with its output discarded, so each process logs to a file
    # of its own. The totals come from those logs: chronyd drops root before callgrind would
    # write its profile, and could not.
    # A process that left root opens its log here too: in the system's temporary folder, since
    # the checkout may sit below a folder that only its owner can enter.
    logs = tempfile.mkdtemp(prefix="clocksync-bench-")
    os.chmod(logs, 0o1777)
    valgrind = ["valgrind", "--tool=callgrind", "--trace-children=yes", "--vgdb=no",
                "--callgrind-out-file=/dev/null", f"--log-file={logs}/%p.%n"]

    # clocksync looks each name up in a child process forked without exec, which starts with its
    # parent's counts; they are zeroed when it calls getppid, its first call after the fork (the
    # few instructions of returning from fork go uncounted), so that no instruction counts twice.
    forked_lookup = ["--zero-before=getppid"]

    # clocksync's lookups run under callgrind as on a kernel without seccomp filters: see
    # without_seccomp_filters.
    unfiltered = [sys.executable, os.path.abspath(__file__), "without-seccomp-filters"]

    def instructions(name, argv, extra):
        for old in glob.glob(f"{logs}/*"):
            os.unlink(old)
        command = resolved(valgrind) + resolved(argv)
        if name == "clocksync":
            command = (unfiltered + command[:len(valgrind)] + forked_lookup +
                       command[len(valgrind):])
        checked(name, command, extra, "under callgrind",
                GIVE_UP_SECONDS * SLOWDOWN_UNDER_CALLGRIND)
        return sum(int(n) for log in glob.glob(f"{logs}/*")
                   for n in re.findall(r"^==\d+== Collected : (\d+)$", open(log).read(), re.M))

    for name, values in interleaved(table, min(3, iterations), slow, instructions).items():
        result[name]["instructions"] = statistics.median(values)
    shutil.rmtree(logs)

    # Peak resident memory as the kernel keeps it for the process (GNU time's %M). Mostly the
    # C library's pages, it wanders by a hundred KiB from run to run.
    peak = os.path.join(out, "rss")

    def rss_kib(name, argv, extra):
        checked(name, ["/usr/bin/time", "-f", "%M", "-o", peak] + resolved(argv), extra,
                "under /usr/bin/time")
        return int(open(peak).read().split()[-1])

    for name, values in interleaved(table, iterations, slow, rss_kib).items():
        result[name]["rss_kib"] = spread(values)

    for name, argv, _ in table:
        path = resolved(argv)[0]
        result[name]["size"] = os.path.getsize(path)
        result[name]["script"] = open(path, "rb").read(2) == b"#!"
    json.dump(result, open(os.path.join(out, "served.json"), "w"), indent=1)


def unserved(out, runs):
    refuse_clock_right()
    table = [tool for tool in tools() if not tool[0].startswith("/bin/true")]
    output = tempfile.TemporaryFile(dir=out)
    result = {name: {} for name, _, _ in table}

    def failures(mode, between_runs=lambda: None):
        for name, argv, extra in table:
            times, sent, killed = [], [], False
            for _ in range(runs):
                before = udp_sent()
                elapsed, status, text = run(resolved(argv), environment(extra), output)
                between_runs()
                if name == "clocksync" and FAILURE_LINE not in text:
                    sys.exit(f"clocksync did not report the failure ({mode}):\n{text}")
                times.append(elapsed * 1000)
                sent.append(udp_sent() - before)
                killed |= status is None
            result[name][mode] = {"ms": spread(times),
                                  "datagrams": max(sent), "gave_up": killed}

    failures("nothing_listens")

    # A server that takes every request and never answers.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 123))
    silent.setblocking(False)

    def drain():
        try:
            while silent.recv(2048):
                pass
        except BlockingIOError:
            pass

    failures("silent_server", drain)
    silent.close()
    json.dump(result, open(os.path.join(out, "unserved.json"), "w"), indent=1)


def report(out, repo):
    ok = json.load(open(os.path.join(out, "served.json")))
    bad = json.load(open(os.path.join(out, "unserved.json")))
    base = ok["clocksync"]

    def ratio(name, key, index=None):
        value, own = ok[name][key], base[key]
        if index is not None:
            value, own = value[index], own[index]
        return f"{value / own:.2f}×"

    print("| tool | wall ms, median (min–max) | × | instructions | × "
          "| peak RSS KiB, median (min–max) | × | file size KiB | datagrams sent |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|")
    for name, r in ok.items():
        median, low, high = r["wall_ms"]
        rss, rss_low, rss_high = r["rss_kib"]
        size = f"{r['size'] / 1024:.0f}" + (" (script)" if r["script"] else "")
        print(f"| `{name}` | {median:.2f} ({low:.2f}–{high:.2f}) | {ratio(name, 'wall_ms', 0)} "
              f"| {r['instructions'] / 1000:,.0f} k | {ratio(name, 'instructions')} "
              f"| {rss:,.0f} ({rss_low:,}–{rss_high:,}) | {ratio(name, 'rss_kib', 0)} | {size} "
              f"| {r['datagrams']} |")

    print("\n| tool | nothing listens: ms to failure, median (min–max), datagrams "
          "| silent server: the same |")
    print("|---|--:|--:|")

    def failure(r):
        median, low, high = r["ms"]
        digits = 1 if high < 100 else 0
        spread = f" ({low:,.{digits}f}–{high:,.{digits}f})" if high > low else ""
        gave_up = ", still waiting: killed" if r["gave_up"] else ""
        return f"{median:,.{digits}f}{spread}, {r['datagrams']} sent{gave_up}"

    for name, r in bad.items():
        print(f"| `{name}` | {failure(r['nothing_listens'])} | {failure(r['silent_server'])} |")

    print("\nWall time is from start to exit, prompt answered from a pipe; instructions are "
          "callgrind's, child processes included; × is the ratio to clocksync.")
    stripped = os.path.join(out, "clocksync.stripped")
    subprocess.run(["strip", "-o", stripped, os.environ["CLOCKSYNC"]], check=True)
    print(f"clocksync stripped: {os.path.getsize(stripped) / 1024:.0f} KiB.", end="")
    # Not recursive: a Wine prefix under build/ links its drive z: to the root of the file system.
    for exe in sorted(glob.glob(os.path.join(repo, "build", "windows*", "clocksync.exe"))):
        print(f" {os.path.relpath(exe, repo)}: {os.path.getsize(exe) / 1024:.0f} KiB.", end="")
    print()

    rdate, refused = ok["rdate -n -p"], bad["clocksync"]["nothing_listens"]
    silent = bad["clocksync"]["silent_server"]
    targets = [
        ("instructions at most 0.5 × rdate's", base["instructions"] <= rdate["instructions"] / 2),
        ("median wall time no worse than rdate's", base["wall_ms"][0] <= rdate["wall_ms"][0]),
        ("median peak RSS no larger than rdate's", base["rss_kib"][0] <= rdate["rss_kib"][0]),
        ("failure when nothing listens under 50 ms", refused["ms"][2] < 50),
        ("silent server: 5 s within 5 %, one request",
         all(4750 <= ms <= 5250 for ms in silent["ms"]) and silent["datagrams"] == 1),
    ]
    print("\nclocksync's targets: " + "; ".join(f"{text}: {'met' if met else 'MISSED'}"
                                              for text, met in targets) + ".")

    with open(os.path.join(out, "chart.dat"), "w") as data:
        for name, r in ok.items():
            data.write(f'"{name}" {r["wall_ms"][0]:.3f} {r["instructions"] / 1e6:.4f}\n')


if __name__ == "__main__":
    stage, out = sys.argv[1], sys.argv[2]
    if stage == "without-seccomp-filters":
        without_seccomp_filters(sys.argv[2:])
    elif stage == "served":
        served(out, int(sys.argv[3]), sys.argv[4])
    elif stage == "unserved":
        unserved(out, int(sys.argv[3]))
    elif stage == "report":
        report(out, sys.argv[3])
    else:
        sys.exit(__doc__)
