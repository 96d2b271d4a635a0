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
