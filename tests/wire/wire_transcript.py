#!/usr/bin/env python3
"""Runs one zovo binary through a fixed command script and writes what it did.

For each way in (clear, the TLS port, STARTTLS) and each trace level in
(0, 1, 3, 10) a fresh copy of one spool is served, the script is sent one
command at a time (each reply read whole before the next command), and two
files are written into OUT: <way>-<level>.wire, every byte the client
received, and <way>-<level>.trace, the console output. Times, milliseconds,
transfer rates, ports and the temporary directory are masked, so two builds
that behave alike give identical files; `diff -r` of two OUT directories
compares them (tests/wire/wire_compare.sh does both).

The spool is built by the binary itself, by POST, from fixed texts: a group
with short and long articles (one over 64 KB and one over 1 MB), lines that
begin with a dot and folded headers; a group readable only after AUTHINFO;
and the group control.

Usage: wire_transcript.py BINARY OUT [LEVELS]
Environment: WIRE_SETTINGS, more settings lines separated by ";" (e.g.
"overlap_io:1;io_priority:1"), added behind the fixed ones; WIRE_WAYS, some
of clear,tls,starttls (STARTTLS cannot run first where req_pass prompts).
"""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HOST = "news.test"
LEVELS = [0, 1, 3, 10]
WAYS = ["clear", "tls", "starttls"]
MULTI_LINE = {100, 101, 202, 215, 220, 221, 222, 224, 225, 230, 231}


def msgid(group_id, number):
    return "<%04X%08X@%s>" % (group_id, number, HOST)


def article(group, subject, body, extra=""):
    return ("From: poster@test.example\r\nSubject: %s\r\nNewsgroups: %s\r\n"
            "Date: Sat, 01 Jan 2022 10:00:00 +0000\r\n%s\r\n%s" % (subject, group, extra, body))


def stuffed(text):
    # Dot-stuffing of a text whose lines end CR LF.
    return "".join(("." + line if line.startswith(".") else line) for line in text.splitlines(True))


def long_body(lines, width):
    out = []
    for i in range(lines):
        lead = "." if i % 97 == 0 else ""
        out.append("%s%06d %s\r\n" % (lead, i, "x" * width))
    return "".join(out)


SPOOL_ARTICLES = [  # (needs login, text)
    (False, article("local.test", "short one", "hello\r\n.a dot line\r\n..two dots\r\nend\r\n")),
    (False, article("local.test", "folded header", "body of two\r\n",
                    "X-Folded: first part\r\n\tsecond part\r\n  third part\r\n")),
    (False, article("local.test", "long over 64 KB", long_body(1500, 70))),
    (False, article("local.test", "short four", "four\r\n")),
    (False, article("local.test", "long over 1 MB", long_body(14000, 80))),
    (True, article("local.staff", "staff only", "for staff\r\n")),
    (False, article("control", "just a note", "nothing to do\r\n")),
]


def settings(port, tls_port, root, level, cert, key):
    return ("port:%d\nroot:%s\nhostname:%s\nshow_debug:%d\nshow_cache:0\nsock_gethost:0\n"
            "post_rate:0\ntls_cert:%s\ntls_key:%s\ntls_port:%d\n"
            "pass:ann secret\n"
            "local.test 1 0\nlocal.staff 2 0 %%ann\ncontrol 3 0 127.0.0.1\n"
            "description: local.test Test posts\n"
            % (port, root, HOST, level, cert, key, tls_port)) + os.environ.get("WIRE_SETTINGS", "").replace(";", "\n")


def free_ports():
    """Two ports free now, different from each other (both are held while
    the second is chosen)."""
    held = []
    for _ in range(2):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        held.append(s)
    ports = [s.getsockname()[1] for s in held]
    for s in held:
        s.close()
    return ports


class Client:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.got = bytearray()

    def fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError
        self.buf += data
        self.got += data

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        i = self.buf.index(b"\r\n") + 2
        line, self.buf = self.buf[:i], self.buf[i:]
        return line

    def reply(self, command):
        first = self.line()
        code = int(first[:3]) if first[:3].isdigit() else 0
        word = command.split(b" ")[0].upper()
        if code in MULTI_LINE or (code == 211 and word.startswith(b"LISTGROUP")):
            while self.line() != b".\r\n":
                pass
        return code

    def command(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.reply(text.encode("latin-1"))

    def post(self, text):
        if self.command("POST") != 340:
            return
        self.sock.sendall(stuffed(text).encode("latin-1") + b".\r\n")
        self.reply(b"POST")

    def until_closed(self):
        try:
            while True:
                self.fill()
        except (EOFError, OSError):
            pass


def script():
    long_id = msgid(1, 3)
    return [
        "CAPABILITIES", "HELP", "MODE READER", "DATE",
        "LIST", "LIST ACTIVE", "LIST ACTIVE local.*", "LIST NEWSGROUPS", "LIST OVERVIEW.FMT",
        "LIST HEADERS", "LIST EXTENSIONS", "LIST NOSUCH",
        "NEWGROUPS 000101 000000", "NEWGROUPS 20000101 000000 GMT", "NEWGROUPS bad",
        "ARTICLE 1", "GROUP", "GROUP no.such.group", "GROUP local.test", "LISTGROUP local.test",
        "ARTICLE", "HEAD 1", "BODY 1", "STAT 2", "ARTICLE 2", "HEAD 2",
        "ARTICLE 3", "BODY 3", "HEAD 3", "STAT 3", "ARTICLE 5", "BODY 5",
        "NEXT", "NEXT", "LAST", "LAST", "LAST", "STAT",
        "ARTICLE %s" % msgid(1, 1), "HEAD %s" % long_id, "BODY %s" % long_id, "STAT %s" % long_id,
        "ARTICLE %s" % msgid(1, 99), "ARTICLE <nothing@else>", "ARTICLE 99", "HEAD 0",
        "XOVER 1-10", "XOVER", "OVER 2-", "OVER %s" % msgid(1, 2), "XOVER 50-60",
        "XHDR subject 1-10", "XHDR from %s" % msgid(1, 1), "HDR subject 1-10", "HDR :bytes 1-",
        "HDR :lines 3", "XHDR", "HDR x-folded 2",
        "GROUP local.staff", "ARTICLE %s" % msgid(2, 1), "XOVER 1-5",
        "AUTHINFO USER ann", "AUTHINFO PASS wrong",
        "AUTHINFO USER ann", "AUTHINFO PASS secret",
        "GROUP local.staff", "LISTGROUP", "XOVER 1-5", "ARTICLE 1",
        "GROUP control", "LISTGROUP control", "HEAD 1",
        ("POST", article("local.test", "posted now", "posted body\r\n.dot\r\n")),
        ("POST", article("no.such.group", "refused", "refused body\r\n")),
        ("POST", "no header at all\r\n"),
        "IHAVE <x@y>", "FOOBAR", "CAPABILITIES", "QUIT",
    ]


def connect(way, port, tls_port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    sock = socket.create_connection(("127.0.0.1", tls_port if way == "tls" else port), timeout=20)
    if way == "tls":
        sock = ctx.wrap_socket(sock)
    client = Client(sock)
    client.reply(b"")  # the greeting
    if way == "starttls":
        client.command("STARTTLS")
        wire = client.got
        client = Client(ctx.wrap_socket(sock))
        client.got = wire
    return client


def wait_byes(console_path, count):
    # A session's last trace line ("bye") is written after its close.
    deadline = time.time() + 3
    while time.time() < deadline:
        with open(console_path, "rb") as f:
            if f.read().count(b" bye ") >= count:
                return
        time.sleep(0.02)


def start_server(binary, rc, console_path, port, level):
    """Starts the server and waits until it serves: one whole session
    (greeting, QUIT) on the plain port, whose traces end before the script's."""
    console = open(console_path, "w")
    proc = subprocess.Popen([binary, rc], stdout=console, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    console.close()
    for _ in range(200):
        try:
            probe = Client(socket.create_connection(("127.0.0.1", port), timeout=20))
        except OSError:
            time.sleep(0.05)
            continue
        probe.reply(b"")
        probe.command("QUIT")
        probe.until_closed()
        probe.sock.close()
        if level:
            wait_byes(console_path, 1)
        return proc
    proc.kill()
    with open(console_path, "rb") as f:
        raise RuntimeError("server did not start: %r" % f.read()[-500:])


def stop_server(proc):
    proc.send_signal(signal.SIGKILL)
    proc.wait()


def mask(text, tmp, ports):
    text = text.replace(tmp, "TMP")
    text = re.sub(r"\[( *\d+|---|\.\.\.): *\d+\]", r"[\1:MS]", text)
    text = re.sub(r"\b\d+\.\d{6}\b", "RATE", text)
    text = re.sub(r"111 \d{14}", "111 DATE", text)
    text = re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", "TIME", text)
    text = re.sub(r"expires in \d+ days", "expires in N days", text)
    for port in ports:
        text = re.sub(r"\b%d\b" % port, "PORT", text)
    return text


def build_spool(binary, tmp, cert, key):
    root = os.path.join(tmp, "spool")
    os.makedirs(root)
    port, tls_port = free_ports()
    rc = os.path.join(tmp, "build.rc")
    with open(rc, "w") as f:
        f.write(settings(port, tls_port, root, 0, cert, key))
    proc = start_server(binary, rc, os.path.join(tmp, "build.console"), port, 0)
    try:
        client = connect("clear", port, tls_port)
        for login, text in SPOOL_ARTICLES:
            if login:
                client.command("AUTHINFO USER ann")
                client.command("AUTHINFO PASS secret")
            client.post(text)
        client.command("QUIT")
    finally:
        stop_server(proc)
    return root


def run_one(binary, tmp, spool, way, level, cert, key, out):
    run = os.path.join(tmp, "%s-%d" % (way, level))
    root = os.path.join(run, "spool")
    shutil.copytree(spool, root)
    port, tls_port = free_ports()
    rc = os.path.join(run, "zovo.rc")
    with open(rc, "w") as f:
        f.write(settings(port, tls_port, root, level, cert, key))
    console_path = os.path.join(run, "console.txt")
    proc = start_server(binary, rc, console_path, port, level)
    try:
        client = connect(way, port, tls_port)
        for step in script():
            if isinstance(step, tuple):
                client.post(step[1])
            else:
                client.command(step)
        client.until_closed()
        wire = bytes(client.got)
        if level:
            wait_byes(console_path, 2)
    finally:
        stop_server(proc)
    with open(console_path, "rb") as f:
        trace = f.read().decode("latin-1")
    name = "%s-%d" % (way, level)
    with open(os.path.join(out, name + ".wire"), "w", encoding="latin-1") as f:
        f.write(mask(wire.decode("latin-1"), tmp, [port, tls_port]))
    with open(os.path.join(out, name + ".trace"), "w", encoding="latin-1") as f:
        f.write(mask(trace, tmp, [port, tls_port]))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binary, out = os.path.abspath(sys.argv[1]), sys.argv[2]
    levels = [int(x) for x in sys.argv[3].split(",")] if len(sys.argv) > 3 else LEVELS
    os.makedirs(out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="zovo-wire-")
    try:
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=news.test"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        spool = build_spool(binary, tmp, cert, key)
        for way in os.environ.get("WIRE_WAYS", ",".join(WAYS)).split(","):
            for level in levels:
                run_one(binary, tmp, spool, way, level, cert, key, out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
