#!/usr/bin/env python3
"""End to end, by hand (not in CI): a 16 MB stream through a pty into the real korvante binary
inside tmux, timed until its last byte is shown on the tmux pane, beside the same stream through
a plain copy (cat on the pty) in the same kind of tmux pane; prints both times and their ratio,
and korvante's CPU time beside libvterm's parse time of the same stream.

    bench/e2e_flood.py BUILD_DIR [megabytes]

BUILD_DIR holds korvante (and bench/vterm_compare, for libvterm's time). The streams are plain
text and the BBS art fixtures (KORVANTE_FIXTURES, by default ../shared/fixtures beside the
checkout), each ending in a clear and a marker that both show on the screen.
"""
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tty

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
POLL = 0.01


def fixtures_dir():
    return os.environ.get("KORVANTE_FIXTURES",
                          os.path.join(os.path.dirname(CHECKOUT), "shared", "fixtures"))


def plain_text(size):
    out, line = [], 0
    total = 0
    while total < size:
        text = "Line %d: " % line
        text += "".join(chr(97 + (len(text) + k + line) % 26) for k in range(78 - len(text)))
        out.append(text + "\r\n")
        total += 80
        line += 1
    return "".join(out).encode()


def ansi_art(size):
    folder = os.path.join(fixtures_dir(), "ansi")
    if not os.path.isdir(folder):
        return b""
    pieces = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".ans"):
            with open(os.path.join(folder, name), "rb") as f:
                pieces.append(b"\x1b[0m\x1b[2J" + f.read())
    art = b"".join(pieces)
    if not art:
        return b""
    return art * (size // len(art) + 1)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Pane:
    """A private tmux server with one 80 x 25 pane running `command`."""

    def __init__(self, command, workdir):
        self.server = "korvante-flood-%d-%d" % (os.getpid(), time.monotonic_ns() % 100000)
        self.tmux("new-session", "-d", "-x", "80", "-y", "25", "-c", workdir, command)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.server, "-f", "/dev/null", *args],
                              capture_output=True, text=True, errors="replace").stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "0")

    def pid(self):
        return int(self.tmux("display-message", "-p", "-t", "0", "#{pane_pid}").strip())

    def server_pid(self):
        return int(self.tmux("display-message", "-p", "#{pid}").strip())

    def wait_for(self, text, deadline):
        while time.monotonic() < deadline:
            if text in self.screen():
                return True
            time.sleep(POLL)
        return False

    def close(self):
        self.tmux("kill-server")


def drain(master, quiet):
    """Reads what the far end got until the line stays quiet for `quiet` seconds."""
    import select
    end = time.monotonic() + quiet
    while time.monotonic() < end:
        try:
            r, _, _ = select.select([master], [], [], 0.05)
            if r:
                os.read(master, 65536)
                end = time.monotonic() + quiet
        except (OSError, ValueError):
            return  # the pty is closed: the run is over


def run(kind, stream, build, workdir):
    """Seconds from the first byte written to the marker on the pane, and CPU seconds of the
    program and of the tmux server meanwhile."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    marker = "END-OF-FLOOD-%d" % time.monotonic_ns()
    # CAN and ST first: raw art can leave tmux inside a sequence or a string, which would swallow
    # the marker.
    payload = stream + b"\x18\x1b\\\x1b[0m\x1b[2J\x1b[H" + marker.encode() + b"\r\n"
    if kind == "korvante":
        home = os.path.join(workdir, "home-%d" % time.monotonic_ns())
        os.makedirs(home)
        # KORVANTE_FLOOD_WRAP runs the program under a profiler, e.g. "perf record -g -o F --".
        wrap = os.environ.get("KORVANTE_FLOOD_WRAP", "")
        command = "exec %s %s --com1 %s --home %s" % (wrap, os.path.join(build, "korvante"),
                                                      path, home)
    else:
        command = "stty raw -echo < %s; echo READY; exec cat %s" % (path, path)
    pane = Pane(command, workdir)
    try:
        deadline = time.monotonic() + 20
        if kind == "korvante":
            drain(master, 1.0)  # the modem init string, then nothing
        elif not pane.wait_for("READY", deadline):
            raise RuntimeError("cat did not start")
        time.sleep(0.3)
        pid, server = pane.pid(), pane.server_pid()
        cpu0, server0 = cpu_seconds(pid), cpu_seconds(server)
        reader = threading.Thread(target=drain, args=(master, 5.0), daemon=True)
        reader.start()  # what the program answers must not fill the pty
        start = time.monotonic()
        view = memoryview(payload)
        while view:
            n = os.write(master, view[:65536])
            view = view[n:]
        if not pane.wait_for(marker, time.monotonic() + 60):
            raise RuntimeError("%s never showed the end of the stream:\n%s" % (kind, pane.screen()))
        elapsed = time.monotonic() - start
        return elapsed, cpu_seconds(pid) - cpu0, cpu_seconds(server) - server0
    finally:
        pane.close()
        os.close(master)
        os.close(slave)


def libvterm_seconds(build, stream, workdir):
    tool = os.path.join(build, "bench", "vterm_compare")
    if not os.path.exists(tool):
        return None
    path = os.path.join(workdir, "stream.bin")
    with open(path, "wb") as f:
        f.write(stream)
    out = subprocess.run([tool, "--parse", path], capture_output=True, text=True)
    try:
        return float(out.stdout)
    except ValueError:
        print("vterm_compare --parse failed (%d): %s" % (out.returncode, out.stderr.strip()))
        return None


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    size = (int(sys.argv[2]) if len(sys.argv) > 2 else 16) << 20
    if not shutil.which("tmux"):
        print("tmux is not installed")
        return 1
    workdir = tempfile.mkdtemp(prefix="korvante-flood-")
    try:
        streams = [("plain text", plain_text(size)[:size]), ("ANSI-BBS art", ansi_art(size)[:size])]
        print("%-14s %10s %10s %7s %12s %12s %12s" % ("stream", "korvante s", "cat s", "ratio",
                                                       "korvante CPU", "libvterm s", "CPU/libvterm"))
        for name, stream in streams:
            if not stream:
                print("%-14s skipped: no fixtures" % name)
                continue
            ours, our_cpu, our_tmux = run("korvante", stream, build, workdir)
            cat, cat_cpu, cat_tmux = run("cat", stream, build, workdir)
            vt = libvterm_seconds(build, stream, workdir)
            print("%-14s %10.2f %10.2f %7.3f %12.2f %12s %12s" % (
                name, ours, cat, ours / cat, our_cpu,
                "%.2f" % vt if vt else "-", "%.2f" % (our_cpu / vt) if vt else "-"))
            print("%-14s tmux server CPU: %.2f s with korvante, %.2f s with cat; cat CPU %.2f s" % (
                "", our_tmux, cat_tmux, cat_cpu))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
