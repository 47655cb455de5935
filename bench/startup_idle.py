#!/usr/bin/env python3
"""By hand (not in CI): korvante's start-up time to its first frame, its resident memory, and at
rest on the start screen its CPU, its wake-ups a second and its threads, with the default setup
(a fresh --home) and COM1 on a pty that stays silent.

    bench/startup_idle.py BUILD_DIR [idle seconds, 30 when not given]

The first frame is the renderer's first full draw (it starts with a clear) on the program's own
terminal, here a pty this script reads; five starts, the median printed. A wake-up is a context
switch of one of the program's threads (voluntary and involuntary, from
/proc/PID/task/*/status): every time a thread sleeping in a wait runs again. They are counted
over the idle seconds, and shown per thread when there are any.
"""
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time
import tty


def first_frame_seconds(binary, com1, home):
    master, slave = pty.openpty()
    os.set_blocking(master, False)
    import fcntl, struct, termios
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    start = time.monotonic()
    proc = subprocess.Popen([binary, "--com1", com1, "--home", home], stdin=slave, stdout=slave,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    seen = b""
    elapsed = None
    deadline = start + 10
    while time.monotonic() < deadline and elapsed is None:
        r, _, _ = select.select([master], [], [], 0.01)
        if r:
            try:
                seen += os.read(master, 65536)
            except OSError:
                break
            if b"\x1b[0m\x1b[2J" in seen:
                elapsed = time.monotonic() - start
    return proc, master, slave, elapsed


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_switches(pid):
    """{thread id: (name, context switches so far)} for every thread of pid."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                status = f.read()
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
        except OSError:
            continue  # it ended meanwhile
        switches = 0
        for line in status.splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                switches += int(line.split()[1])
        out[tid] = (name, switches)
    return out


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.join(os.path.abspath(sys.argv[1]), "korvante")
    idle = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    work = tempfile.mkdtemp(prefix="korvante-start-")
    line_master, line_slave = pty.openpty()
    tty.setraw(line_slave)
    com1 = os.ttyname(line_slave)
    try:
        times = []
        for k in range(5):
            home = os.path.join(work, "home%d" % k)
            os.makedirs(home)
            proc, master, slave, t = first_frame_seconds(binary, com1, home)
            if t is not None:
                times.append(t)
            if k < 4:
                proc.kill()
                proc.wait()
                os.close(master)
                os.close(slave)
        # The last one stays up: settle, then memory and idle CPU.
        time.sleep(2)
        while select.select([master], [], [], 0)[0]:
            os.read(master, 65536)
        rss = rss_kb(proc.pid)
        switches0 = thread_switches(proc.pid)
        cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
        end = t0 + idle
        while time.monotonic() < end:  # keep its terminal drained
            if select.select([master, line_master], [], [], 0.2)[0]:
                for fd in (master, line_master):
                    try:
                        os.read(fd, 65536)
                    except BlockingIOError:
                        pass
        cpu = cpu_seconds(proc.pid) - cpu0
        switches1 = thread_switches(proc.pid)
        wall = time.monotonic() - t0
        proc.kill()
        proc.wait()
        times.sort()
        print("start-up to first frame: median %.1f ms (of %d: %s ms)" % (
            1000 * times[len(times) // 2], len(times), ", ".join("%.1f" % (1000 * t) for t in times)))
        print("resident memory: %.1f MB" % (rss / 1024))
        print("idle CPU: %.2f %% over %.0f s" % (100 * cpu / wall, wall))
        # A thread that started during the idle time counts from 0; one that ended is not seen.
        per_thread = [(tid, name, n - switches0.get(tid, (name, 0))[1])
                      for tid, (name, n) in sorted(switches1.items(), key=lambda t: int(t[0]))]
        wakeups = sum(n for _, _, n in per_thread)
        print("idle wake-ups: %.2f a second over %.0f s (%d in all)" % (wakeups / wall, wall,
                                                                       wakeups))
        print("threads: %d at the end (%d at the start of the idle time)" % (len(switches1),
                                                                            len(switches0)))
        for tid, name, n in per_thread:
            if n:
                print("  thread %s (%s): %.2f a second" % (tid, name, n / wall))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
