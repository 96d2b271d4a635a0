"""Shared fixtures of the process tests: start the real velarin-core, talk to its control API,
pick free loopback ports, run peers and stop them by process id."""

import contextlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

CORE = os.environ.get("VELARIN_CORE") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "build", "velarin-core")
BUILD = os.environ.get("VELARIN_BUILD") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "build")
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, host="127.0.0.1", timeout=5.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"nothing listens on {host}:{port}")


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # dict, lower-case names
        self.body = body        # bytes

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Reply({self.status}, {self.body[:200]!r})"


def request(addr, method, path, body=None, headers=None, timeout=30):
    host, port = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host.strip("[]"), int(port), timeout=timeout)
    if isinstance(body, (dict, list)):
        body = json.dumps(body)
    if isinstance(body, str):
        body = body.encode()
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read()
    hdrs = {k.lower(): v for k, v in r.getheaders()}
    conn.close()
    return Reply(r.status, hdrs, data)


class Daemon:
    """One velarin-core process with its own config folder and a control port of its own."""

    def __init__(self, config_path=None, args=None, env=None, home=None, api="127.0.0.1:0"):
        self.tmp = tempfile.mkdtemp(prefix="velarin-test-")
        self.home = home or self.tmp
        self.config_path = config_path if config_path is not None else os.path.join(self.tmp, "config.json")
        self.args = args
        self.api = api
        self.env = dict(os.environ, HOME=self.home)
        if env:
            self.env.update(env)
        self.proc = None
        self.addr = None
        self.lines = []

    def start(self, expect_ok=True):
        args = self.args if self.args is not None else ["-api", self.api, "-config", self.config_path]
        self.proc = subprocess.Popen([CORE] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=self.env, text=True)
        if not expect_ok:
            return self
        for _ in range(3):
            line = self.proc.stdout.readline()
            if not line:
                err = self.proc.stderr.read()
                raise RuntimeError(f"velarin-core did not start: {err}")
            self.lines.append(line)
        self.addr = self.lines[0].strip().rsplit("http://", 1)[1]
        return self

    @property
    def port(self):
        return int(self.addr.rsplit(":", 1)[1])

    def req(self, method, path, body=None, headers=None, timeout=30):
        return request(self.addr, method, path, body, headers, timeout)

    def get(self, path, **kw):
        return self.req("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.req("POST", path, body, **kw)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            for f in (self.proc.stdout, self.proc.stderr):
                if f:
                    f.close()
        return self.proc.returncode if self.proc else None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


class Proc:
    """A peer process (ss-server, an origin, ...) stopped by its own process id."""

    def __init__(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        self.p = subprocess.Popen(argv, **kw)

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def ss_server(port, password, method, udp=True):
    """shadowsocks-libev's ss-server on 127.0.0.1:port."""
    exe = shutil.which("ss-server")
    if not exe:
        raise unittest.SkipTest("ss-server (shadowsocks-libev) is not installed")
    argv = [exe, "-s", "127.0.0.1", "-p", str(port), "-k", password, "-m", method, "-t", "60"]
    if udp:
        argv.append("-u")
    p = Proc(argv)
    wait_port(port)
    return p


def is_root():
    return os.geteuid() == 0


@contextlib.contextmanager
def tcp_echo_server():
    """A threaded TCP echo server on loopback; yields its port."""
    import socketserver
    import threading

    class H(socketserver.BaseRequestHandler):
        def handle(self):
            while True:
                d = self.request.recv(65536)
                if not d:
                    break
                self.request.sendall(d)

    class S(socketserver.ThreadingTCPServer):
        allow_reuse_address = True
        daemon_threads = True

    srv = S(("127.0.0.1", 0), H)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    try:
        yield srv.server_address[1]
    finally:
        srv.shutdown()
        srv.server_close()


def socks5_connect(port, host, dport, timeout=10):
    """A TCP connection through the SOCKS5 proxy on 127.0.0.1:port to host:dport (CONNECT)."""
    import ipaddress
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise OSError("socks5: bad method reply")
    try:
        addr = b"\x01" + ipaddress.IPv4Address(host).packed
    except ValueError:
        addr = b"\x03" + bytes([len(host)]) + host.encode()
    s.sendall(b"\x05\x01\x00" + addr + dport.to_bytes(2, "big"))
    rep = recv_exact(s, 10)
    if rep[1] != 0:
        raise OSError(f"socks5: connect refused {rep!r}")
    return s


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        d = s.recv(n - len(buf))
        if not d:
            raise EOFError(f"closed after {len(buf)} of {n} bytes")
        buf += d
    return buf


def socks5_udp_exchange(port, host, dport, payload, timeout=5):
    """One datagram through UDP ASSOCIATE on the SOCKS5 proxy at 127.0.0.1:port; returns the
    payload of the reply datagram."""
    import ipaddress
    ctl = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        ctl.sendall(b"\x05\x01\x00")
        recv_exact(ctl, 2)
        ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
        rep = recv_exact(ctl, 10)
        relay = (str(ipaddress.IPv4Address(rep[4:8])), int.from_bytes(rep[8:10], "big"))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(timeout)
        u.bind(("127.0.0.1", 0))
        head = b"\x00\x00\x00\x01" + ipaddress.IPv4Address(host).packed + dport.to_bytes(2, "big")
        u.sendto(head + payload, relay)
        data, _ = u.recvfrom(65535)
        u.close()
        return data[10:]
    finally:
        ctl.close()


@contextlib.contextmanager
def udp_echo_server():
    import threading
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    stop = threading.Event()

    def loop():
        s.settimeout(0.2)
        while not stop.is_set():
            try:
                d, a = s.recvfrom(65535)
                s.sendto(d, a)
            except OSError:
                pass
    t = threading.Thread(target=loop, daemon=True)
    t.start()
    try:
        yield s.getsockname()[1]
    finally:
        stop.set()
        t.join()
        s.close()


@contextlib.contextmanager
def http_origin(body=b"hello from the origin\n"):
    """A small HTTP/1.1 origin on loopback answering every GET with body; yields its port."""
    import http.server
    import threading

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    srv.daemon_threads = True
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    try:
        yield srv.server_address[1]
    finally:
        srv.shutdown()
        srv.server_close()


FAKES = os.path.join(HERE, "fakes")


class FakeMac:
    """The fake macOS tools first on PATH for a daemon, recording into a folder of their own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="velarin-fakes-")
        os.chmod(self.dir, 0o777)
        self.env = {"VELARIN_PLATFORM": "darwin", "VELARIN_FAKE_DIR": self.dir,
                    "PATH": FAKES + ":" + os.environ.get("PATH", "/usr/bin:/bin")}

    def calls(self):
        try:
            with open(os.path.join(self.dir, "calls"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def fail_on(self, tool, *patterns):
        with open(os.path.join(self.dir, tool + ".fail"), "w") as f:
            f.write("\n".join(patterns) + "\n")

    def clear(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(self.dir, "calls"))

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)
