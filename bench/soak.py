#!/usr/bin/env python3
"""A long session: korvante with COM1 on a pty, fed mixed traffic (BBS art, VT100 host output,
pauses, and a ZMODEM download from lrzsz's `sz` every few minutes, which the program starts by
itself), while its resident memory, CPU and open descriptors are sampled every minute. Fails
(exit 1) when memory or descriptors grow, when the program dies, or when a download does not
arrive whole.

    bench/soak.py BUILD_DIR [minutes] [--sample SECONDS]

By hand it runs an hour (`bench/soak.py build/release 60`); scripts/test runs one minute with a
sample every 10 s. Growth is judged from the second sample on (the first takes the start-up's
allocations), with a margin for allocator noise: RSS may grow by 2 MB, descriptors not at all.
"""
import glob
import os
import pty
import random
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import tty
import fcntl
import termios

RSS_MARGIN_KB = 2048
ART_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared",
                       "fixtures", "ansi")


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


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def art_streams():
    streams = []
    for path in sorted(glob.glob(os.path.join(ART_DIR, "*")))[:20]:
        if os.path.isfile(path):
            with open(path, "rb") as f:
                streams.append(f.read())
    if not streams:  # no fixtures beside the checkout: colour blocks and cursor moves
        rng = random.Random(7)
        for _ in range(4):
            s = b""
            for _ in range(400):
                s += b"\x1b[%d;%dm" % (rng.randrange(30, 38), rng.randrange(40, 48))
                s += bytes([rng.choice([0xB0, 0xB1, 0xB2, 0xDB, 0x41])]) * rng.randrange(1, 30)
                if rng.random() < 0.1:
                    s += b"\x1b[%d;%dH" % (rng.randrange(1, 25), rng.randrange(1, 80))
            streams.append(s + b"\x1b[0m\r\n")
    return streams


def vt100_stream(rng):
    s = b"\x1b[2J\x1b[H\x1b[1;24r"
    for row in range(1, 60):
        s += b"\x1b[%d;1H\x1b[K\x1b[7m%04d\x1b[0m " % (min(row, 24), row)
        s += b"".join(bytes([rng.randrange(0x20, 0x7F)]) for _ in range(60)) + b"\r\n"
        if row % 9 == 0:
            s += b"\x1b(0lqqqqk\x1b(B\x1bM\x1bD\x1b[4h ins\x1b[4l\x1b[2K"
    return s + b"\x1b[r"


class Soak:
    def __init__(self, binary, work):
        self.work = work
        self.home = os.path.join(work, "home")
        os.makedirs(self.home)
        self.line_master, line_slave = pty.openpty()
        tty.setraw(line_slave)
        self.line_slave = line_slave
        self.term_master, term_slave = pty.openpty()
        fcntl.ioctl(term_slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        os.set_blocking(self.term_master, False)
        os.set_blocking(self.line_master, False)
        self.proc = subprocess.Popen(
            [binary, "--com1", os.ttyname(line_slave), "--home", self.home], stdin=term_slave,
            stdout=term_slave, stderr=subprocess.DEVNULL, cwd=work, start_new_session=True)
        os.close(term_slave)

    def drain(self, seconds):
        """Reads the program's screen and whatever it sends on the line for `seconds`."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            r, _, _ = select.select([self.term_master, self.line_master], [], [], min(left, 0.2))
            for fd in r:
                try:
                    os.read(fd, 65536)
                except (BlockingIOError, OSError):
                    pass

    def send(self, data, rate):
        """Writes data to the line at about `rate` bytes a second, draining as it goes."""
        chunk = max(1, rate // 20)
        for i in range(0, len(data), chunk):
            part = data[i:i + chunk]
            while part:
                try:
                    n = os.write(self.line_master, part)
                    part = part[n:]
                except BlockingIOError:
                    self.drain(0.01)
            self.drain(0.05)

    def download(self, serial):
        """sz on the line (the program's port) sends a file; the program must keep it whole."""
        name = "soak%04d.bin" % serial
        src_dir = os.path.join(self.work, "peer")
        os.makedirs(src_dir, exist_ok=True)
        data = os.urandom(random.Random(serial).randrange(20000, 200000))
        with open(os.path.join(src_dir, name), "wb") as f:
            f.write(data)
        # sz is the far end: the pty's master side, blocking while it is sz's.
        os.set_blocking(self.line_master, True)
        sz = subprocess.Popen(["sz", "-q", name], cwd=src_dir, stdin=self.line_master,
                              stdout=self.line_master, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        # Only the screen is drained: the line is sz's while it runs.
        while sz.poll() is None and time.monotonic() < deadline:
            r, _, _ = select.select([self.term_master], [], [], 0.2)
            if r:
                try:
                    os.read(self.term_master, 65536)
                except (BlockingIOError, OSError):
                    pass
        ok = sz.poll() == 0
        if sz.poll() is None:
            sz.kill()
            sz.wait()
        os.set_blocking(self.line_master, False)
        if not ok:
            return False
        self.drain(2)
        for path in glob.glob(os.path.join(self.work, "**", name), recursive=True):
            if os.path.dirname(path) != src_dir:
                with open(path, "rb") as f:
                    return f.read() == data
        return False

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait()


def main():
    args = [a for a in sys.argv[1:]]
    sample = 60.0
    if "--sample" in args:
        i = args.index("--sample")
        sample = float(args[i + 1])
        del args[i:i + 2]
    if not args:
        print(__doc__)
        return 2
    binary = os.path.join(os.path.abspath(args[0]), "korvante")
    minutes = float(args[1]) if len(args) > 1 else 60
    have_sz = shutil.which("sz") is not None
    work = tempfile.mkdtemp(prefix="korvante-soak-")
    soak = Soak(binary, work)
    rng = random.Random(1)
    arts = art_streams()
    samples = []  # (elapsed s, rss kB, cpu s, fds)
    failures = []
    downloads = 0
    try:
        start = time.monotonic()
        soak.drain(2)
        next_sample = time.monotonic()
        next_download = start + min(120, minutes * 60 / 3)
        serial = 0
        while time.monotonic() - start < minutes * 60:
            if not soak.alive():
                failures.append("the program ended")
                break
            now = time.monotonic()
            if now >= next_sample:
                pid = soak.proc.pid
                samples.append((now - start, rss_kb(pid), cpu_seconds(pid), open_fds(pid)))
                s = samples[-1]
                print("%6.0f s  RSS %6d kB  CPU %7.2f s  fds %d" % s, flush=True)
                next_sample += sample
            if have_sz and now >= next_download:
                serial += 1
                if soak.download(serial):
                    downloads += 1
                else:
                    failures.append("download %d did not arrive whole" % serial)
                next_download = time.monotonic() + 180
                continue
            kind = rng.random()
            if kind < 0.45:
                soak.send(rng.choice(arts), rng.choice([2400, 9600, 115200, 1 << 20]))
            elif kind < 0.8:
                soak.send(vt100_stream(rng), rng.choice([9600, 1 << 20]))
            else:
                soak.drain(rng.uniform(0.5, 3))  # a pause
        if soak.alive():
            pid = soak.proc.pid
            samples.append((time.monotonic() - start, rss_kb(pid), cpu_seconds(pid), open_fds(pid)))
            print("%6.0f s  RSS %6d kB  CPU %7.2f s  fds %d" % samples[-1], flush=True)
    finally:
        soak.stop()
        shutil.rmtree(work, ignore_errors=True)

    if len(samples) >= 2:
        base = samples[1] if len(samples) > 2 else samples[0]
        last = samples[-1]
        if last[1] - base[1] > RSS_MARGIN_KB:
            failures.append("RSS grew from %d kB to %d kB" % (base[1], last[1]))
        if last[3] > base[3]:
            failures.append("descriptors grew from %d to %d" % (base[3], last[3]))
        print("start: RSS %d kB, %d fds; end: RSS %d kB, %d fds; CPU %.1f s over %.0f s; "
              "%d downloads" % (samples[0][1], samples[0][3], last[1], last[3], last[2], last[0],
                                downloads))
    else:
        failures.append("fewer than two samples")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
