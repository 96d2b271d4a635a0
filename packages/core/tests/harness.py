"""Shared fixtures of the process tests: start the real velarin-core, talk to its control API,
pick free loopback ports, run peers and stop them by process id."""

import contextlib
import http.client
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

CORE = os.environ.get("VELARIN_CORE") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "build", "velarin-core")
BUILD = os.environ.get("VELARIN_BUILD") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "build")
HERE = os.path.dirname(os.path.abspath(__file__))


_HELD_PORTS = []  # the sockets that keep free_port's numbers for this process


def free_port():
    """A loopback port, free for TCP and UDP alike (the Shadowsocks engine listens on both with
    one number), that no other program is handed while this test process runs. A number the
    system picked for port 0 and we let go could be handed to a test beside this one, or to any
    outgoing connection, before the daemon binds it. So it lies below the system's range for
    port 0 and stays bound here for TCP, first without SO_REUSEADDR (which fails while anyone
    else holds it, another test's reservation included), then marked for reuse, so that a
    listener with SO_REUSEADDR (the daemon, ss-server, anytlsd, the fixtures' servers) still
    takes it. Bound and not listening, it refuses connections like a closed port."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    while True:
        port = random.randrange(low // 2, low)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        _HELD_PORTS.append(s)
        return port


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



def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        d = s.recv(n - len(buf))
        if not d:
            raise EOFError(f"closed after {len(buf)} of {n} bytes")
        buf += d
    return bytes(buf)


def read_all(s):
    buf = bytearray()
    while True:
        try:
            d = s.recv(65536)
        except ConnectionResetError:
            break
        if not d:
            break
        buf += d
    return bytes(buf)


def read_response(s):
    """One HTTP/1.1 response framed by its Content-Length: (head, body). It does not wait for the
    connection to end, which through a relay may come seconds after the last byte."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        d = s.recv(65536)
        if not d:
            raise EOFError(buf)
        buf += d
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        d = s.recv(65536)
        if not d:
            raise EOFError(head, rest)
        rest += d
    return head, rest[:length]


def socks_addr(host, port):
    try:
        return b"\x01" + socket.inet_pton(socket.AF_INET, host) + struct.pack(">H", port)
    except OSError:
        pass
    try:
        return b"\x04" + socket.inet_pton(socket.AF_INET6, host) + struct.pack(">H", port)
    except OSError:
        pass
    h = host.encode()
    return b"\x03" + bytes([len(h)]) + h + struct.pack(">H", port)


def socks_connect(socks_port, host, port, timeout=10):
    """A SOCKS5 CONNECT through the local proxy; returns the socket after the reply."""
    s = socket.create_connection(("127.0.0.1", socks_port), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    assert recv_exact(s, 2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00" + socks_addr(host, port))
    rep = recv_exact(s, 10)
    assert rep == b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", rep
    return s


def udp_associate(socks_port, timeout=10):
    """Returns (control socket, relay port) of a UDP association."""
    s = socket.create_connection(("127.0.0.1", socks_port), timeout=timeout)
    s.sendall(b"\x05\x01\x00" + b"\x05\x03\x00" + socks_addr("0.0.0.0", 0))
    assert recv_exact(s, 2) == b"\x05\x00"
    rep = recv_exact(s, 10)
    return s, rep


class Server:
    """A threaded loopback TCP server: handler(conn) runs per connection."""

    def __init__(self, handler):
        self.handler = handler
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(256)
        self.port = self.ls.getsockname()[1]
        self.conns = []
        self.stopped = False
        self.t = threading.Thread(target=self._loop, daemon=True)
        self.t.start()

    def _loop(self):
        while not self.stopped:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            self.handler(c)
        except OSError:
            pass
        finally:
            with contextlib.suppress(OSError):
                c.close()

    def close(self):
        self.stopped = True
        with contextlib.suppress(OSError):
            self.ls.shutdown(socket.SHUT_RDWR)
        self.ls.close()
        for c in self.conns:
            with contextlib.suppress(OSError):
                c.close()


def echo_handler(c):
    while True:
        d = c.recv(65536)
        if not d:
            return
        c.sendall(d)


def silent_handler(c):
    """Reads and discards; never writes, never closes first."""
    while c.recv(65536):
        pass
    threading.Event().wait(30)


class UDPEcho:
    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.port = self.s.getsockname()[1]
        self.t = threading.Thread(target=self._loop, daemon=True)
        self.t.start()

    def _loop(self):
        while True:
            try:
                d, a = self.s.recvfrom(65536)
            except OSError:
                return
            self.s.sendto(d, a)

    def close(self):
        self.s.close()


def udp_exchange(socks_port, host, port, payload, timeout=5):
    """One datagram through UDP ASSOCIATE on the local SOCKS5 proxy; returns the reply's payload."""
    ctl, rep = udp_associate(socks_port, timeout)
    try:
        relay = (socket.inet_ntoa(rep[4:8]), struct.unpack(">H", rep[8:10])[0])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(timeout)
            u.sendto(b"\x00\x00\x00" + socks_addr(host, port) + payload, relay)
            data, _ = u.recvfrom(65535)
        return data[len(socks_addr(host, port)) + 3:]
    finally:
        ctl.close()

@contextlib.contextmanager
def http_origin(body=b"hello from the origin\n"):
    """A small HTTP/1.1 origin on loopback answering every GET with body; yields its port."""
    import http.server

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
