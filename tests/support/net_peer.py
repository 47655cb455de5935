#!/usr/bin/env python3
"""Loopback telnet and raw TCP peer for the built-in modem's tests.

Listens on one port, prints "PORT <n>" once it does, and serves one connection after
another: a greeting and an echo, or a command (a file transfer program, say) whose standard
input and output are relayed to the caller. Its telnet is written here from the RFCs and
shares no code with the modem's, so that each checks the other.

python3 net_peer.py [--bind ADDR] [--port N] [--once] [--raw] [--no-binary] [--log FILE]
                    [--data FILE] [--send-hex HEX] [--greeting TEXT] [--close-after-greeting]
                    [--stdin-watch] [--dir DIR] [--inetd] [--exec CMD [ARGS...]]

With --inetd the command is a server of its own (a real telnetd, say): it gets each caller's
socket as its standard input and output, as inetd gives it, and this peer only listens.
"""

import argparse
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA, TTYPE, NAWS = 0, 1, 3, 24, 31
TTYPE_IS, TTYPE_SEND = 0, 1
VERB_NAMES = {WILL: "WILL", WONT: "WONT", DO: "DO", DONT: "DONT"}

# Option states of RFC 1143 (the queue bit is not needed: this side never changes its mind
# once it has made its offers).
NO, YES, WANTNO, WANTYES = range(4)

CHUNK = 65536
# Bytes held for a slow reader before the other side stops being read.
BACKLOG = 256 * 1024
# A subnegotiation longer than this is not kept: an SB that never ends must not eat memory.
SB_LIMIT = 4096
# How long a lone CR is held back to see whether an LF follows it.
CR_HOLD = 0.02
# What a command is given to end after its input closed, and what a closing caller is given to
# read the last bytes before the socket goes.
GRACE = 2.0


class Terminated(Exception):
    """SIGTERM: end now, taking any command down with us."""


class Events:
    """The --log and --data files, each write flushed at once so a test can poll them."""

    def __init__(self, log_path, data_path):
        self.log_file = open(log_path, "a", buffering=1, encoding="latin-1") if log_path else None
        self.data_file = open(data_path, "ab", buffering=0) if data_path else None

    def log(self, line):
        if self.log_file:
            self.log_file.write(line + "\n")
            self.log_file.flush()

    def data(self, chunk):
        if self.data_file and chunk:
            self.data_file.write(chunk)


class Telnet:
    """One connection's telnet state: option negotiation, the decoder and the encoder."""

    def __init__(self, events, binary):
        self.events = events
        self.us_allowed = {SGA, ECHO} | ({BINARY} if binary else set())
        self.him_allowed = {SGA, TTYPE, NAWS} | ({BINARY} if binary else set())
        self.us = {}
        self.him = {}
        self.replies = bytearray()
        self.state = "data"
        self.verb = 0
        self.sb = bytearray()
        self.sb_overflow = False
        self.after_cr = False  # the last data byte received was a CR
        self.held_cr = False  # a CR sent last, not yet known to be followed by LF
        self.held_since = 0.0

    # --- negotiation ---

    def offers(self):
        order = []
        if BINARY in self.us_allowed:
            order += [(WILL, BINARY), (DO, BINARY)]
        order += [(WILL, SGA), (DO, SGA), (WILL, ECHO), (DO, TTYPE), (DO, NAWS)]
        out = bytearray()
        for verb, opt in order:
            if verb == WILL:
                self.us[opt] = WANTYES
            else:
                self.him[opt] = WANTYES
            out += bytes((IAC, verb, opt))
        return bytes(out)

    def binary_in(self):
        return self.him.get(BINARY, NO) == YES

    def binary_out(self):
        return self.us.get(BINARY, NO) == YES

    def _send(self, verb, opt):
        self.replies += bytes((IAC, verb, opt))

    def _set_him(self, opt, state):
        was = self.him.get(opt, NO) == YES
        self.him[opt] = state
        now = state == YES
        if was != now:
            if opt == BINARY:
                self.events.log("BINARY-IN " + ("on" if now else "off"))
            if opt == TTYPE and now:
                self.replies += bytes((IAC, SB, TTYPE, TTYPE_SEND, IAC, SE))

    def _set_us(self, opt, state):
        was = self.us.get(opt, NO) == YES
        self.us[opt] = state
        now = state == YES
        if was != now and opt == BINARY:
            self.events.log("BINARY-OUT " + ("on" if now else "off"))

    def _negotiate(self, verb, opt):
        self.events.log("%s %d" % (VERB_NAMES[verb], opt))
        if verb in (WILL, WONT):
            state = self.him.get(opt, NO)
            if verb == WILL:
                if state == NO:
                    if opt in self.him_allowed:
                        self._send(DO, opt)
                        self._set_him(opt, YES)
                    else:
                        self._send(DONT, opt)
                elif state in (WANTYES, WANTNO):
                    # An answer (WANTNO answered by WILL is an error, and ends as NO).
                    self._set_him(opt, YES if state == WANTYES else NO)
            else:
                if state == YES:
                    self._send(DONT, opt)
                    self._set_him(opt, NO)
                elif state in (WANTYES, WANTNO):
                    self._set_him(opt, NO)
        else:
            state = self.us.get(opt, NO)
            if verb == DO:
                if state == NO:
                    if opt in self.us_allowed:
                        self._send(WILL, opt)
                        self._set_us(opt, YES)
                    else:
                        self._send(WONT, opt)
                elif state in (WANTYES, WANTNO):
                    self._set_us(opt, YES if state == WANTYES else NO)
            else:
                if state == YES:
                    self._send(WONT, opt)
                    self._set_us(opt, NO)
                elif state in (WANTYES, WANTNO):
                    self._set_us(opt, NO)

    def _subnegotiation(self, body):
        if not body:
            return
        opt = body[0]
        if opt == TTYPE and len(body) >= 2 and body[1] == TTYPE_IS:
            name = "".join(chr(b) if 32 < b < 127 else "?" for b in body[2:])
            self.events.log("TTYPE " + name)
        elif opt == NAWS and len(body) == 5:
            self.events.log("NAWS %d %d" % ((body[1] << 8) | body[2], (body[3] << 8) | body[4]))

    # --- decoder ---

    def _data(self, seg, out):
        if not self.binary_in():
            # NVT: CR NUL is a CR; CR LF stays as it is.
            orig = seg
            if self.after_cr and seg[:1] == b"\x00":
                seg = seg[1:]
            if b"\r\x00" in seg:
                seg = seg.replace(b"\r\x00", b"\r")
            self.after_cr = orig.endswith(b"\r")
        else:
            self.after_cr = False
        out += seg

    def feed(self, chunk):
        """Decodes bytes from the socket; gives the data bytes, leaves replies in .replies."""
        out = bytearray()
        i, n = 0, len(chunk)
        while i < n:
            st = self.state
            if st == "data":
                j = chunk.find(b"\xff", i)
                end = n if j < 0 else j
                if end > i:
                    self._data(chunk[i:end], out)
                if j < 0:
                    break
                i = j + 1
                self.state = "iac"
            elif st == "iac":
                c = chunk[i]
                i += 1
                self.state = "data"
                if c == IAC:
                    self._data(b"\xff", out)
                elif c in VERB_NAMES:
                    self.verb = c
                    self.state = "opt"
                elif c == SB:
                    self.sb = bytearray()
                    self.sb_overflow = False
                    self.state = "sb"
                # Any other command (NOP, GA, AYT, a stray SE ...) carries nothing here.
            elif st == "opt":
                self.state = "data"
                self._negotiate(self.verb, chunk[i])
                i += 1
            elif st == "sb":
                j = chunk.find(b"\xff", i)
                end = n if j < 0 else j
                if not self.sb_overflow:
                    self.sb += chunk[i:end]
                    if len(self.sb) > SB_LIMIT:
                        self.sb_overflow = True
                        self.sb = bytearray()
                if j < 0:
                    break
                i = j + 1
                self.state = "sbiac"
            elif st == "sbiac":
                c = chunk[i]
                if c == SE:
                    i += 1
                    self.state = "data"
                    if not self.sb_overflow:
                        self._subnegotiation(bytes(self.sb))
                    self.sb = bytearray()
                elif c == IAC:
                    i += 1
                    if not self.sb_overflow:
                        self.sb.append(IAC)
                    self.state = "sb"
                else:
                    # IAC and a command inside SB: the subnegotiation was cut short; drop it
                    # and take the command as it stands.
                    self.sb = bytearray()
                    self.state = "iac"
        return bytes(out)

    # --- encoder ---

    def encode(self, data):
        """Data for the wire: IAC doubled, and a bare CR as CR NUL while not binary."""
        if self.held_cr:
            self.held_cr = False
            data = b"\r" + data
        if not data:
            return b""
        data = data.replace(b"\xff", b"\xff\xff")
        if self.binary_out():
            return data
        if data.endswith(b"\r"):
            # Whether it is CR LF or a bare CR is known only with the next byte.
            data = data[:-1]
            self.held_cr = True
            self.held_since = time.monotonic()
        return data.replace(b"\r", b"\r\x00").replace(b"\r\x00\n", b"\r\n")

    def release_held(self):
        """The held CR once no LF followed it in time (or the connection is closing)."""
        if not self.held_cr:
            return b""
        self.held_cr = False
        return b"\r" if self.binary_out() else b"\r\x00"


class Plain:
    """--raw: bytes untouched both ways."""

    replies = b""
    held_cr = False

    def offers(self):
        return b""

    def feed(self, chunk):
        return chunk

    def encode(self, data):
        return data

    def release_held(self):
        return b""


def unescape(text):
    """The greeting's escapes: \\r \\n \\t \\\\ and \\xHH."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            e = text[i + 1]
            if e in "rnt\\":
                out += {"r": b"\r", "n": b"\n", "t": b"\t", "\\": b"\\"}[e]
                i += 2
                continue
            if e == "x" and _is_hex(text[i + 2 : i + 4]):
                out.append(int(text[i + 2 : i + 4], 16))
                i += 4
                continue
        out += c.encode("latin-1", "replace")
        i += 1
    return bytes(out)


def _is_hex(s):
    return len(s) == 2 and all(ch in "0123456789abcdefABCDEF" for ch in s)


class Connection:
    """One caller, served until either side ends it."""

    def __init__(self, sock, opts, events):
        self.sock = sock
        self.opts = opts
        self.events = events
        self.telnet = Plain() if opts.raw else Telnet(events, not opts.no_binary)
        self.to_sock = bytearray()
        self.proc = None
        self.to_child = bytearray()
        self.child_in = None
        self.child_out = None
        self.tail = b""
        self.child_deadline = None  # when a command that has not ended is killed

    def run(self):
        self.events.log("CONNECT")
        try:
            self.sock.setblocking(False)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.to_sock += self.telnet.offers()
            self.to_sock += self.opts.send_hex
            if self.opts.exec:
                self._start_child()
                if self.proc is None:
                    self._close_gracefully()
                    return
                self._relay()
            else:
                self.to_sock += self.telnet.encode(self.opts.greeting)
                if self.opts.close_after_greeting:
                    self._close_gracefully()
                else:
                    self._echo()
        except OSError:
            pass  # the caller went away
        except Terminated:
            self.child_deadline = time.monotonic()
            raise
        finally:
            self._end_child()
            try:
                self.sock.close()
            except OSError:
                pass
            self.events.log("CLOSE")

    # --- the socket ---

    def _take_replies(self):
        if self.telnet.replies:
            self.to_sock += self.telnet.replies
            self.telnet.replies = bytearray()

    def _read_sock(self):
        """Decoded data from the caller; None once it has closed."""
        try:
            chunk = self.sock.recv(CHUNK)
        except (BlockingIOError, InterruptedError):
            return b""
        except OSError:
            return None
        if not chunk:
            return None
        data = self.telnet.feed(chunk)
        self._take_replies()
        self.events.data(data)
        return data

    def _write_sock(self):
        """Sends what the socket takes now; False once the caller has gone."""
        if not self.to_sock:
            return True
        try:
            n = self.sock.send(self.to_sock)
        except (BlockingIOError, InterruptedError):
            return True
        except OSError:
            return False
        del self.to_sock[:n]
        return True

    def _hold_timeout(self):
        if not self.telnet.held_cr:
            return None
        return max(0.0, self.telnet.held_since + CR_HOLD - time.monotonic())

    def _release_if_due(self):
        t = self._hold_timeout()
        if t is not None and t <= 0:
            self.to_sock += self.telnet.release_held()

    def _flush_all(self, deadline=None):
        """Waits (the caller permitting, and until the deadline if any) for everything queued
        to be sent."""
        self.to_sock += self.telnet.release_held()
        while self.to_sock:
            timeout = None
            if deadline is not None:
                timeout = deadline - time.monotonic()
                if timeout <= 0:
                    return False
            _, w, _ = select.select([], [self.sock], [], timeout)
            if w and not self._write_sock():
                return False
        return True

    def _close_gracefully(self, deadline=None):
        """Everything sent, then end of file, then time for the caller to read it and go.
        Closing with unread input would reset the connection and could lose the last bytes."""
        if not self._flush_all(deadline):
            return
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            return
        deadline = time.monotonic() + GRACE
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            r, _, _ = select.select([self.sock], [], [], left)
            if r:
                try:
                    if not self.sock.recv(CHUNK):
                        return
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    return

    # --- the echo service ---

    def _echo(self):
        while True:
            want_write = bool(self.to_sock)
            r, w, _ = select.select(
                [self.sock] if len(self.to_sock) < BACKLOG else [],
                [self.sock] if want_write else [],
                [],
                self._hold_timeout(),
            )
            if w and not self._write_sock():
                return
            if r:
                data = self._read_sock()
                if data is None:
                    return
                if data:
                    self.to_sock += self.telnet.encode(data)
                    seen = self.tail + data
                    if b"BYE\r" in seen:
                        self._close_gracefully()
                        return
                    self.tail = seen[-3:]
            self._release_if_due()

    # --- the command service ---

    def _start_child(self):
        err = open(self.opts.log, "ab") if self.opts.log else open(os.devnull, "wb")
        try:
            self.proc = subprocess.Popen(
                self.opts.exec,
                cwd=self.opts.dir,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=err,
                bufsize=0,
                close_fds=True,
                start_new_session=True,  # its own group, so that all of it can be ended
            )
        except OSError as e:
            print("net_peer: cannot run %s: %s" % (self.opts.exec[0], e), file=sys.stderr)
            self.proc = None
            return
        finally:
            err.close()
        self.child_in = self.proc.stdin.fileno()
        self.child_out = self.proc.stdout.fileno()
        os.set_blocking(self.child_in, False)
        os.set_blocking(self.child_out, False)

    def _close_child_in(self):
        if self.proc and self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        self.child_in = None

    def _write_child(self):
        try:
            n = os.write(self.child_in, self.to_child)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            # It no longer reads: what the caller sends from now on goes nowhere.
            self.to_child.clear()
            self._close_child_in()
            return
        del self.to_child[:n]

    def _read_child(self):
        """What the command wrote; None at its end of file."""
        try:
            chunk = os.read(self.child_out, CHUNK)
        except (BlockingIOError, InterruptedError):
            return b""
        except OSError:
            return None
        return chunk or None

    def _relay(self):
        caller_eof = False  # the caller has sent its end of file (it may still be reading)
        caller_dead = False  # the caller no longer takes what is sent
        gone_at = None
        while True:
            rl, wl = [], []
            if not caller_eof and len(self.to_child) < BACKLOG:
                rl.append(self.sock)
            if not caller_dead and self.to_sock:
                wl.append(self.sock)
            if self.child_out is not None and (caller_dead or len(self.to_sock) < BACKLOG):
                rl.append(self.child_out)
            if self.child_in is not None and self.to_child:
                wl.append(self.child_in)
            timeout = self._hold_timeout()
            if gone_at is not None:
                left = gone_at + GRACE - time.monotonic()
                if left <= 0:
                    return  # _end_child kills what is left of it
                timeout = left if timeout is None else min(timeout, left)
            r, w, _ = select.select(rl, wl, [], timeout)

            if self.child_in is not None and self.child_in in w:
                self._write_child()
            if self.sock in w and not self._write_sock():
                caller_dead = caller_eof = True
                self.to_sock.clear()
            if self.sock in r:
                data = self._read_sock()
                if data is None:
                    caller_eof = True
                elif data and self.child_in is not None:
                    self.to_child += data
            if caller_eof and gone_at is None:
                gone_at = time.monotonic()
                self.child_deadline = gone_at + GRACE
            if caller_dead:
                self.to_child.clear()
            if caller_eof and not self.to_child:
                self._close_child_in()
            if self.child_out is not None and self.child_out in r:
                out = self._read_child()
                if out is None:
                    break
                if not caller_dead:
                    self.to_sock += self.telnet.encode(out)
            self._release_if_due()
        # The command has closed its output: everything it wrote goes out before the close.
        self.child_out = None
        if not caller_dead:
            self._close_gracefully(None if gone_at is None else gone_at + GRACE)

    def _end_child(self):
        if not self.proc:
            return
        self._close_child_in()
        deadline = self.child_deadline or time.monotonic() + GRACE
        try:
            self.proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        kill_group(self.proc)
        if self.proc.stdout:
            self.proc.stdout.close()
        self.proc = None


def kill_group(proc):
    """The command and anything it started, killed and reaped."""
    # Only while it is unreaped: until then its id cannot belong to anyone else.
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            proc.kill()
    proc.wait()


def parse_args(argv):
    command = []
    if "--exec" in argv:
        k = argv.index("--exec")
        argv, command = argv[:k], argv[k + 1 :]
        if not command:
            sys.exit("net_peer: --exec needs a command")
    p = argparse.ArgumentParser(prog="net_peer.py", description="Loopback telnet / TCP peer.")
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--once", action="store_true", help="end after the first connection")
    p.add_argument("--raw", action="store_true", help="no telnet: bytes untouched")
    p.add_argument("--no-binary", action="store_true", help="neither offer nor accept BINARY")
    p.add_argument("--log", help="append one line per event")
    p.add_argument("--data", help="append the data bytes received")
    p.add_argument("--send-hex", default="", help="raw bytes sent after the offers")
    p.add_argument("--greeting", default="WELCOME\\r\\n")
    p.add_argument("--close-after-greeting", action="store_true")
    p.add_argument("--dir", default=".", help="where --exec's command runs")
    p.add_argument(
        "--inetd", action="store_true", help="--exec's command gets the socket itself, as from inetd"
    )
    p.add_argument(
        "--stdin-watch", action="store_true", help="end when standard input reaches end of file"
    )
    opts = p.parse_args(argv)
    try:
        opts.send_hex = bytes.fromhex(opts.send_hex.replace(",", " "))
    except ValueError:
        p.error("--send-hex: not hexadecimal")
    opts.greeting = unescape(opts.greeting)
    opts.exec = command
    if opts.inetd and not command:
        p.error("--inetd needs --exec")
    return opts


def listen(bind, port):
    family, kind, proto, _, addr = socket.getaddrinfo(
        bind, port, socket.AF_UNSPEC, socket.SOCK_STREAM, 0, socket.AI_PASSIVE
    )[0]
    s = socket.socket(family, kind, proto)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(addr)
    s.listen(8)
    return s


def serve_inetd(conn, opts, events):
    """The caller's socket as the command's standard input and output, in a session of its own
    so that ending this peer ends it and everything it started."""
    events.log("inetd %s" % " ".join(opts.exec))
    return subprocess.Popen(
        opts.exec,
        stdin=conn.fileno(),
        stdout=conn.fileno(),
        stderr=subprocess.DEVNULL,
        cwd=opts.dir,
        start_new_session=True,
    )


def watch_stdin():
    """The starter holds our standard input open; when it dies we end too."""
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass
    os.kill(os.getpid(), signal.SIGTERM)


def main():
    opts = parse_args(sys.argv[1:])

    def on_term(signum, frame):
        raise Terminated()

    signal.signal(signal.SIGTERM, on_term)
    events = Events(opts.log, opts.data)
    lsock = listen(opts.bind, opts.port)
    print("PORT %d" % lsock.getsockname()[1], flush=True)
    if opts.stdin_watch:
        threading.Thread(target=watch_stdin, daemon=True).start()
    servers = []
    try:
        while True:
            conn, _ = lsock.accept()
            if opts.inetd:
                servers.append(serve_inetd(conn, opts, events))
                conn.close()
                if opts.once:
                    servers[-1].wait()
                    break
                continue
            try:
                Connection(conn, opts, events).run()
            except Terminated:
                raise
            except Exception:
                # A fault of this peer must not take the listener with it.
                traceback.print_exc()
            if opts.once:
                break
    finally:
        for proc in servers:
            kill_group(proc)


if __name__ == "__main__":
    try:
        main()
    except (Terminated, KeyboardInterrupt):
        pass
