"""The AnyTLS engine end to end: a local SOCKS5 client, the engine (run by the anytlsdrv driver),
the anytlsd test server and loopback targets."""

import array
import contextlib
import fcntl
import hashlib
import json
import os
import queue
import select
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

from harness import BUILD, HERE, free_port

BIN = os.path.join(BUILD, "tests")
DEFAULT_MD5 = "75cff2ad89aadf5e257059ee571ebe11"
SUCCESS = bytes([5, 0, 0, 1, 0, 0, 0, 0, 0, 0])


# The engine under valgrind's memcheck: an uninitialised byte handed to a system call (a write to
# the client) or a bad heap access ends the driver with status 99 and the report on stderr.
MEMCHECK = ("valgrind", "--quiet", "--error-exitcode=99", "--exit-on-first-error=no", "--leak-check=no")


def make_cert(folder, name, sans):
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=anytls-test", "-days", "2",
                    "-addext", "subjectAltName=" + sans], check=True, capture_output=True)
    return cert, key


class Server:
    """anytlsd; its JSON event lines are collected as they come. of() first catches up with
    everything the server has written so far, so an event the server wrote before an action
    completed is seen after it."""

    def __init__(self, cert, key, password="pw", extra=()):
        exe = os.path.join(BIN, "anytlsd")
        self.p = subprocess.Popen([exe, "--password", password, "--cert", cert, "--key", key, "--port", "0",
                                   *extra], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.fd = self.p.stdout.fileno()
        self.events = []
        self.port = None
        self.busy = True
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        with self.cv:
            self.cv.wait_for(lambda: self.port is not None or self.p.poll() is not None, timeout=10)
        if self.port is None:
            self.stop()
            raise RuntimeError("anytlsd did not start")

    def _read(self):
        # The read and its parsing happen under the lock, so that sync, which sees the pipe empty
        # under the same lock, never returns between the two with events read but not yet listed.
        buf = b""
        while True:
            with self.cv:
                self.busy = False
                self.cv.notify_all()
            select.select([self.fd], [], [])
            with self.cv:
                self.busy = True
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    self.cv.notify_all()
                    return
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for line in lines:
                    if line.startswith(b"LISTEN "):
                        self.port = int(line.split()[1])
                    else:
                        self.events.append(json.loads(line))
                self.cv.notify_all()

    def _pending(self):
        n = array.array("i", [0])
        try:
            fcntl.ioctl(self.fd, termios.FIONREAD, n)
        except OSError:
            return 0
        return n[0]

    def sync(self, timeout=2.0):
        deadline = time.time() + timeout
        with self.cv:
            while (self.busy or self._pending() > 0) and time.time() < deadline and self.p.poll() is None:
                self.cv.wait(0.005)

    def of(self, ev, **match):
        self.sync()
        with self.cv:
            return [e for e in self.events if e["ev"] == ev and all(e.get(k) == v for k, v in match.items())]

    def wait(self, ev, n=1, timeout=5.0, **match):
        deadline = time.time() + timeout
        with self.cv:
            while True:
                got = [e for e in self.events if e["ev"] == ev and all(e.get(k) == v for k, v in match.items())]
                if len(got) >= n or time.time() >= deadline:
                    return got
                self.cv.wait(max(0.01, deadline - time.time()))

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            self.p.wait(5)
        self.reader.join(5)
        self.p.stdout.close()


class Driver:
    """The engine in its driver process: SIGUSR1 stops it, SIGUSR2 starts it again."""

    def __init__(self, server_port, password="pw", sni="", insecure=True, port=0, env=None, server="127.0.0.1",
                 wrap=()):
        argv = [*wrap, os.path.join(BIN, "anytlsdrv"), "--port", str(port), "--server", server,
                "--server-port", str(server_port), "--password", password]
        if sni:
            argv += ["--sni", sni]
        if insecure:
            argv.append("--insecure")
        self.err = tempfile.TemporaryFile()
        supp = os.path.join(HERE, "anytlsdrv", "lsan.supp")
        env = dict({"LSAN_OPTIONS": f"suppressions={supp}:print_suppressions=0"}, **(env or {}))
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.err, text=True,
                                  env=dict(os.environ, **env))
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        first = self.line(timeout=60 if wrap else 10)
        if not first.startswith("ADDR "):
            self.stop()
            raise RuntimeError("anytlsdrv did not start: " + first)
        self.port = int(first.rsplit(":", 1)[1])

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.strip())

    def line(self, timeout=10):
        return self.lines.get(timeout=timeout)

    def signal(self, sig):
        self.p.send_signal(sig)

    def stop(self):
        """Ends the driver with SIGTERM; returns its exit status and standard error."""
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.reader.join(5)
        if not self.p.stdout.closed:
            self.p.stdout.close()
        self.err.seek(0)
        err = self.err.read().decode(errors="replace")
        self.err.close()
        return self.p.returncode, err


@contextlib.contextmanager
def target_server():
    """Echoes what it receives; a chunk starting with QUIT makes it close the connection."""

    class H(socketserver.BaseRequestHandler):
        def handle(self):
            while True:
                try:
                    d = self.request.recv(65536)
                    if not d or d.startswith(b"QUIT"):
                        return
                    self.request.sendall(d)
                except OSError:
                    return

    class S(socketserver.ThreadingTCPServer):
        allow_reuse_address = True
        daemon_threads = True

    srv = S(("127.0.0.1", 0), H)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        yield srv.server_address[1]
    finally:
        srv.shutdown()
        srv.server_close()


def socks_request(port, request, greeting=b"\x05\x01\x00"):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(greeting)
    assert recv_exact(s, 2) == b"\x05\x00"
    s.sendall(b"\x05" + request)
    return s


def ipv4_addr(host, port):
    return b"\x01" + socket.inet_aton(host) + struct.pack(">H", port)


def name_addr(host, port):
    return b"\x03" + bytes([len(host)]) + host.encode() + struct.pack(">H", port)


def connect(port, target_port, addr=None):
    s = socks_request(port, b"\x01\x00" + (addr or ipv4_addr("127.0.0.1", target_port)))
    assert recv_exact(s, 10) == SUCCESS
    return s


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        d = s.recv(n - len(out))
        if not d:
            break
        out += d
    return out


def closed_soon(s, timeout=5.0):
    """True when the peer closes s within timeout, with no data before the close."""
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def round_trip(s, data=b"hello"):
    s.sendall(data)
    return recv_exact(s, len(data)) == data


def finish(s, srv=None, n=1):
    """Makes the target hang up and closes the local side as well. Given the server, waits for
    its n-th target close and a moment more, so that the client has its session back."""
    s.sendall(b"QUIT")
    s.close()
    if srv is not None:
        assert len(srv.wait("target_closed", n=n)) >= n
        time.sleep(0.5)


class AnyTLSTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for exe in ("anytlsd", "anytlsdrv"):
            if not os.path.exists(os.path.join(BIN, exe)):
                raise unittest.SkipTest(exe + " is not built")
        if not shutil.which("openssl"):
            raise unittest.SkipTest("openssl is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="anytls-test-")
        cls.cert, cls.key = make_cert(cls.tmp, "node", "IP:127.0.0.1,DNS:node.test")
        cls.target_cm = target_server()
        cls.target = cls.target_cm.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.target_cm.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def server(self, **kw):
        s = Server(self.cert, self.key, **kw)
        self.addCleanup(s.stop)
        self.addCleanup(lambda: self.assertEqual(s.of("overlap"), [], "two streams at once on one session"))
        return s

    def driver(self, server, **kw):
        d = Driver(server.port, **kw)
        self.addCleanup(self.stop_cleanly, d)
        return d

    def stop_cleanly(self, d):
        rc, err = d.stop()
        self.assertEqual(rc, 0, "the driver did not stop cleanly: " + err[-2000:])

    def test_bulk_echo_is_byte_exact(self):
        srv = self.server()
        drv = self.driver(srv)
        data = os.urandom(8 << 20)
        s = connect(drv.port, self.target)
        got = bytearray()

        def reader():
            while len(got) < len(data):
                d = s.recv(1 << 16)
                if not d:
                    break
                got.extend(d)

        t = threading.Thread(target=reader)
        t.start()
        s.sendall(data)
        t.join(60)
        self.assertEqual(len(got), len(data))
        self.assertTrue(bytes(got) == data, "echoed bytes differ")
        s.close()

        tls, = srv.of("tls")
        self.assertIsNone(tls["sni"], "no SNI for an empty SNI setting")
        self.assertEqual(tls["alpn"], "h2,http/1.1")
        pre, = srv.of("preface")
        self.assertEqual((pre["ok"], pre["len"], pre["pad"], pre["zeros"]), (True, 64, 30, True))
        st, = srv.of("settings")
        kv = dict(line.split("=", 1) for line in st["text"].split("\n"))
        self.assertEqual(kv, {"v": "2", "client": "anytls/0.0.13", "padding-md5": DEFAULT_MD5})
        stream, = srv.of("stream")
        self.assertEqual((stream["sid"], stream["target"], stream["atyp"]), (1, f"127.0.0.1:{self.target}", 1))
        self.assertEqual(srv.of("update_padding"), [])

    # Around the small-string capacity (15), its first growth (30), the TLS record and the
    # largest frame (65535), and replies spanning several frames.
    EXCHANGE_SIZES = (1, 2, 15, 16, 17, 24, 25, 29, 30, 31, 63, 64, 1000, 16383, 16384, 16385, 65535, 65536,
                      3 * 65535 + 7)

    def exchange_sizes_exact(self, wrap=()):
        """Every size in both directions through one stream, one exchange at a time so that each
        reply reaches the client as frames of its own; then a connection that carries nothing."""
        srv = self.server()
        drv = self.driver(srv, wrap=wrap)
        s = connect(drv.port, self.target)
        s.settimeout(60)
        for n in self.EXCHANGE_SIZES:
            data = bytes((i * 7 + n) % 251 + 1 for i in range(n))  # no NUL, so padding would show
            s.sendall(data)
            got = recv_exact(s, n)
            self.assertEqual(len(got), n, f"size {n}: short reply")
            self.assertTrue(got == data, f"size {n}: reply differs ({got[:40]!r}...)")
        s.sendall(b"\x01")
        self.assertEqual(recv_exact(s, 1), b"\x01", "bytes beyond a reply arrived before the next one")
        finish(s, srv)
        empty = connect(drv.port, self.target)
        empty.sendall(b"QUIT")  # the target hangs up at once; the relay ends after its grace
        self.assertTrue(closed_soon(empty, timeout=15), "a stream that carried nothing delivered bytes")
        empty.close()

    def test_every_frame_size_is_byte_exact(self):
        self.exchange_sizes_exact()

    @unittest.skipUnless(shutil.which("valgrind"), "valgrind is not installed")
    def test_every_frame_size_sends_only_initialised_bytes(self):
        """The same exchanges with the engine under memcheck: a byte of a frame that was never
        read from the node (old heap contents) is an error the moment it is written to the client."""
        self.exchange_sizes_exact(wrap=MEMCHECK)

    def test_first_packets_follow_the_scheme(self):
        scheme = "stop=4\n0=50-50\n1=300-300\n2=40-40,c,60-60\n3=9-9,100-100"
        path = os.path.join(self.tmp, "scheme.txt")
        with open(path, "w") as f:
            f.write(scheme)
        srv = self.server(extra=("--scheme-file", path))
        drv = self.driver(srv)

        # The first session still uses the default scheme and learns the new one from the node.
        a = connect(drv.port, self.target)
        self.assertTrue(round_trip(a, b"hi"))
        self.assertEqual(len(srv.wait("update_padding", conn=1)), 1)
        pre = srv.of("preface", conn=1)[0]
        self.assertEqual(pre["pad"], 30)
        reads = [e["n"] for e in srv.of("read", conn=1)]
        self.assertTrue(97 <= reads[0] < 400, reads)  # settings + SYN + address, padded up to 100-399
        self.assertTrue(400 <= reads[1] < 500, reads)  # a 9-byte PSH padded to 400-499, then the check mark

        # A second session, opened while the first is busy, speaks the new scheme.
        b = connect(drv.port, self.target)
        self.assertTrue(round_trip(b, b"hi"))
        self.assertTrue(round_trip(b, b"hey"))
        self.assertTrue(round_trip(b, b"x" * 200))
        self.assertEqual(len(srv.wait("read", n=5, conn=2)), 5)
        pre = srv.of("preface", conn=2)[0]
        self.assertEqual((pre["pad"], pre["len"]), (50, 84))
        st = srv.of("settings", conn=2)[0]
        self.assertIn("padding-md5=" + hashlib.md5(scheme.encode()).hexdigest(), st["text"].split("\n"))
        self.assertEqual(srv.of("update_padding", conn=2), [])
        reads = [e["n"] for e in srv.of("read", conn=2)]
        # 300: packet 1 padded; 40: "hi" (9 bytes) padded, check mark stops; 9 + 100: packet 3
        # split and padded; then packet 4 onwards unshaped (200 + 7 bytes in one record).
        self.assertEqual(reads[:5], [300, 40, 9, 100, 207])
        for s in (a, b):
            s.close()

    def test_parallel_connections_get_a_session_each(self):
        srv = self.server()
        drv = self.driver(srv)
        socks = [connect(drv.port, self.target) for _ in range(4)]
        for i, s in enumerate(socks):
            self.assertTrue(round_trip(s, f"conn {i}".encode()))
        self.assertEqual(len(srv.wait("stream", n=4)), 4)
        streams = srv.of("stream")
        self.assertEqual(sorted(e["conn"] for e in streams), [1, 2, 3, 4])
        self.assertEqual({e["sid"] for e in streams}, {1})
        self.assertEqual(len(srv.of("session")), 4)
        for s in socks:
            finish(s)

    def test_sequential_connections_share_one_session(self):
        srv = self.server()
        drv = self.driver(srv)
        # The local client hangs up first: the stream gets the relay's 5-second grace for the
        # other direction, then ends with a FIN and its session goes back to the pool.
        s = connect(drv.port, self.target)
        self.assertTrue(round_trip(s))
        s.close()
        t0 = time.time()
        self.assertEqual(len(srv.wait("fin", timeout=8)), 1)
        self.assertGreater(time.time() - t0, 4.0)
        time.sleep(0.3)
        # The target hangs up first: the node's FIN ends the stream and the client sends none.
        for i in range(2):
            s = connect(drv.port, self.target)
            self.assertTrue(round_trip(s))
            finish(s, srv, n=i + 1)
        s = connect(drv.port, self.target)
        self.assertTrue(round_trip(s))
        s.close()
        self.assertEqual(len(srv.of("session")), 1)
        self.assertEqual([(e["conn"], e["sid"]) for e in srv.of("stream")], [(1, 1), (1, 2), (1, 3), (1, 4)])
        self.assertEqual(len(srv.of("fin")), 1)
        self.assertEqual(len(srv.of("target_closed")), 2)
        self.assertEqual(srv.of("session_closed"), [])

    def test_idle_cleaner_keeps_five_sessions(self):
        srv = self.server()
        drv = self.driver(srv, env={"VELARIN_TEST_IDLE_CHECK_MS": "300", "VELARIN_TEST_IDLE_TIMEOUT_MS": "200"})
        socks = []
        for _ in range(8):  # one at a time, so sessions are made in the node's accept order
            socks.append(connect(drv.port, self.target))
            self.assertTrue(round_trip(socks[-1]))
        self.assertEqual(len(srv.of("session")), 8)
        for s in socks:
            finish(s)
        # Sessions were made one after the other, so the node's connection numbers follow their
        # age: the cleaner closes the three oldest and keeps the five newest.
        closed = srv.wait("session_closed", n=3, timeout=5)
        self.assertEqual(sorted(e["conn"] for e in closed), [1, 2, 3])
        time.sleep(1.5)
        self.assertEqual(len(srv.of("session_closed")), 3, "five idle sessions stay, their idle time restarts")
        # The newest idle session serves the next connection, then the next newest.
        a = connect(drv.port, self.target)
        self.assertTrue(round_trip(a))
        b = connect(drv.port, self.target)
        self.assertTrue(round_trip(b))
        self.assertEqual(len(srv.of("session")), 8)
        self.assertEqual([e["conn"] for e in srv.of("stream", sid=2)], [8, 7])
        a.close()
        b.close()

    def test_wrong_password_gets_no_service(self):
        srv = self.server(password="right")
        drv = self.driver(srv, password="wrong")
        s = connect(drv.port, self.target)
        s.sendall(b"hello")
        self.assertTrue(closed_soon(s, timeout=7), "the local connection closes without data")
        s.close()
        pre = srv.wait("preface")[0]
        self.assertFalse(pre["ok"])
        self.assertEqual(srv.of("stream"), [])

    def test_certificate_checks(self):
        untrusted = tempfile.mkdtemp(dir=self.tmp)
        trusted = {"SSL_CERT_FILE": self.cert, "SSL_CERT_DIR": untrusted}
        nothing = {"SSL_CERT_FILE": os.path.join(untrusted, "none.pem"), "SSL_CERT_DIR": untrusted}
        cases = [
            # sni, insecure, trust, works, sni the node sees
            ("", False, trusted, True, None),
            ("node.test", False, trusted, True, "node.test"),
            ("other.test", False, trusted, False, None),
            ("other.test", True, trusted, True, "other.test"),
            ("", False, nothing, False, None),
            ("", True, nothing, True, None),
        ]
        for sni, insecure, env, works, seen in cases:
            with self.subTest(sni=sni, insecure=insecure, trusted=env is trusted):
                srv = Server(self.cert, self.key)
                drv = Driver(srv.port, sni=sni, insecure=insecure, env=env)
                try:
                    s = connect(drv.port, self.target)
                    if works:
                        self.assertTrue(round_trip(s))
                        self.assertEqual(srv.of("tls")[0]["sni"], seen)
                    else:
                        self.assertTrue(closed_soon(s))
                        self.assertEqual(srv.of("preface"), [])
                    s.close()
                finally:
                    self.stop_cleanly(drv)
                    srv.stop()

    def test_handshake_refusals(self):
        srv = self.server()
        drv = self.driver(srv)
        cases = [
            ("udp associate", b"\x03\x00" + ipv4_addr("0.0.0.0", 0), b"\x05\x07\x00\x01" + bytes(6)),
            ("bind", b"\x02\x00" + ipv4_addr("127.0.0.1", self.target), b""),
            ("unknown address type", b"\x01\x00\x05\x01\x02\x03\x04\x00\x50", b""),
            ("host name with a space", b"\x01\x00" + name_addr("bad host.test", self.target), SUCCESS),
            ("all-digit host name", b"\x01\x00" + name_addr("12345", self.target), SUCCESS),
        ]
        for what, request, reply in cases:
            with self.subTest(what):
                s = socks_request(drv.port, request)
                self.assertEqual(recv_exact(s, len(reply)), reply)
                self.assertTrue(closed_soon(s))
                s.close()
        # A client offering only username/password still gets 05 00 and is served.
        s = socks_request(drv.port, b"\x01\x00" + ipv4_addr("127.0.0.1", self.target), greeting=b"\x05\x01\x02")
        self.assertEqual(recv_exact(s, 10), SUCCESS)
        self.assertTrue(round_trip(s))
        s.close()
        self.assertEqual(len(srv.of("stream")), 1, "refused targets never reach the node")
        self.assertEqual(len(srv.of("syn")), 1)

    def test_every_offered_method_list_gets_no_authentication(self):
        srv = self.server()
        drv = self.driver(srv)
        greetings = [b"\x05\x01\x00", b"\x05\x02\x02\x00", b"\x05\x03\x01\x02\x80", b"\x05\x00",
                     b"\x05\xff" + bytes(range(255))]
        for i, greeting in enumerate(greetings):
            with self.subTest(greeting=greeting[:5]):
                s = socks_request(drv.port, b"\x01\x00" + ipv4_addr("127.0.0.1", self.target), greeting=greeting)
                self.assertEqual(recv_exact(s, 10), SUCCESS)
                self.assertTrue(round_trip(s))
                finish(s, srv, n=i + 1)

    def test_target_is_re_encoded(self):
        srv = self.server()
        drv = self.driver(srv)
        mapped = b"\x04" + socket.inet_pton(socket.AF_INET6, "::ffff:127.0.0.1") + struct.pack(">H", self.target)
        cases = [
            ("ipv4 literal sent as a name", name_addr("127.0.0.1", self.target), 1, f"127.0.0.1:{self.target}"),
            ("ipv4-mapped ipv6", mapped, 1, f"127.0.0.1:{self.target}"),
            ("host name", name_addr("localhost", self.target), 3, f"localhost:{self.target}"),
        ]
        for i, (what, addr, atyp, text) in enumerate(cases):
            with self.subTest(what):
                s = connect(drv.port, self.target, addr)
                self.assertTrue(round_trip(s))
                e = srv.wait("stream", n=i + 1)[i]
                self.assertEqual((e["atyp"], e["target"]), (atyp, text))
                finish(s, srv, n=i + 1)

    def test_unreachable_node_closes_after_success(self):
        port = free_port()
        drv = Driver(port)
        self.addCleanup(self.stop_cleanly, drv)
        s = connect(drv.port, self.target)
        self.assertTrue(closed_soon(s))
        s.close()

    def test_node_that_never_answers_tls_is_given_up(self):
        with socket.socket() as tarpit:
            tarpit.bind(("127.0.0.1", 0))
            tarpit.listen(8)
            drv = Driver(tarpit.getsockname()[1])
            self.addCleanup(self.stop_cleanly, drv)
            s = connect(drv.port, self.target)
            t0 = time.time()
            self.assertTrue(closed_soon(s, timeout=20))
            self.assertGreater(time.time() - t0, 10)
            s.close()

    def test_stop_abandons_a_dial_in_progress(self):
        with socket.socket() as tarpit:
            tarpit.bind(("127.0.0.1", 0))
            tarpit.listen(8)
            drv = Driver(tarpit.getsockname()[1])
            self.addCleanup(self.stop_cleanly, drv)
            s = connect(drv.port, self.target)
            time.sleep(0.3)  # the dial now waits for a TLS answer that never comes
            t0 = time.time()
            drv.signal(signal.SIGUSR1)
            self.assertEqual(drv.line(), "STOPPED running=0 addr=")
            self.assertLess(time.time() - t0, 3)
            self.assertTrue(closed_soon(s, timeout=2))
            s.close()

    def test_slow_socks_handshake_is_cut(self):
        srv = self.server()
        drv = self.driver(srv)
        s = socket.create_connection(("127.0.0.1", drv.port), timeout=10)
        s.sendall(b"\x05")  # half a greeting, then nothing
        t0 = time.time()
        self.assertTrue(closed_soon(s, timeout=30))
        self.assertGreater(time.time() - t0, 18)
        s.close()
        self.assertEqual(srv.of("session"), [])

    def test_stop_ends_streams_in_progress(self):
        srv = self.server()
        port = free_port()
        drv = self.driver(srv, port=port)
        self.assertEqual(drv.port, port)
        s = connect(port, self.target)
        self.assertTrue(round_trip(s))
        drv.signal(signal.SIGUSR1)
        self.assertEqual(drv.line(), "STOPPED running=0 addr=")
        self.assertTrue(closed_soon(s, timeout=2), "the stream in progress ended with Stop")
        s.close()
        self.assertEqual(len(srv.wait("session_closed")), 1)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        drv.signal(signal.SIGUSR2)
        self.assertEqual(drv.line(), f"ADDR 127.0.0.1:{port}")
        s = connect(port, self.target)
        self.assertTrue(round_trip(s))
        self.assertEqual(len(srv.of("session")), 2, "a new run opens a new session")
        s.close()

    def test_node_refusing_a_target_keeps_the_session(self):
        srv = self.server()
        drv = self.driver(srv)
        s = connect(drv.port, self.target, ipv4_addr("127.0.0.1", free_port()))
        self.assertEqual(len(srv.wait("dial_failed")), 1)
        s.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            s.recv(1)  # nothing arrives from a target that was never reached
        s.close()
        time.sleep(0.5)
        s = connect(drv.port, self.target)
        self.assertTrue(round_trip(s))
        s.close()
        self.assertEqual([(e["conn"], e["sid"]) for e in srv.of("stream")], [(1, 1), (1, 2)])
        self.assertEqual(srv.of("fin"), [], "a stream the node refused is not closed again by the client")

    def test_missing_syn_ack_on_a_reused_session(self):
        # A version 2 node must acknowledge a stream opened on a reused session within three
        # seconds, or the session counts as dead; a version 1 node never acknowledges.
        for flag, dies in (("--no-synack", True), ("--v1", False)):
            with self.subTest(flag):
                srv = Server(self.cert, self.key, extra=(flag,))
                drv = Driver(srv.port)
                try:
                    s = connect(drv.port, self.target)
                    self.assertTrue(round_trip(s))
                    finish(s, srv)
                    s = connect(drv.port, self.target)
                    self.assertTrue(round_trip(s))
                    self.assertEqual(srv.of("stream", sid=2)[0]["conn"], 1)
                    time.sleep(3.5)
                    if dies:
                        self.assertEqual(len(srv.wait("session_closed")), 1)
                        self.assertTrue(closed_soon(s, timeout=7))  # after the relay's grace
                    else:
                        self.assertTrue(round_trip(s))
                        self.assertEqual(srv.of("session_closed"), [])
                    s.close()
                finally:
                    self.stop_cleanly(drv)
                    srv.stop()

    def test_alert_from_the_node(self):
        # An alert ends the session; an empty one is ignored, as deployed nodes do.
        for text, ends in (("go away", True), ("", False)):
            with self.subTest(text=text):
                srv = Server(self.cert, self.key, extra=("--alert", text))
                drv = Driver(srv.port)
                try:
                    s = connect(drv.port, self.target)
                    s.sendall(b"hello")
                    if ends:
                        self.assertEqual(len(srv.wait("session_closed")), 1)
                        self.assertTrue(closed_soon(s, timeout=7))
                    else:
                        self.assertEqual(recv_exact(s, 5), b"hello")
                        time.sleep(0.3)
                        self.assertEqual(srv.of("session_closed"), [])
                    s.close()
                finally:
                    self.stop_cleanly(drv)
                    srv.stop()

    def test_debug_output_only_when_asked(self):
        cases = [
            ({}, []),
            ({"CLIENT_DEBUG_SESSION_POOL": "1"}, ["new session 1"]),
            ({"CLIENT_DEBUG_PADDING_SCHEME": "1"}, ["packet 1:"]),
            ({"CLIENT_DEBUG_SESSION_POOL": "true", "CLIENT_DEBUG_PADDING_SCHEME": "yes"}, []),
        ]
        for env, wants in cases:
            with self.subTest(env=env):
                srv = Server(self.cert, self.key)
                drv = Driver(srv.port, env=env)
                try:
                    s = connect(drv.port, self.target)
                    self.assertTrue(round_trip(s))
                    s.close()
                finally:
                    rc, err = drv.stop()
                    srv.stop()
                self.assertEqual(rc, 0)
                if not wants:
                    self.assertEqual(err, "")
                for w in wants:
                    self.assertIn(w, err)

    def test_node_vanishing_mid_upload(self):
        # The node resets the connection while the client is still writing: the local connection
        # ends, and the engine lives on (a write to the dead connection must not kill it).
        srv = self.server(extra=("--reset-after", str(256 * 1024)))
        drv = self.driver(srv)
        s = connect(drv.port, self.target)
        data = os.urandom(1 << 20)

        def upload():
            try:
                for _ in range(32):
                    s.sendall(data)
            except OSError:
                pass

        t = threading.Thread(target=upload)
        t.start()
        self.assertEqual(len(srv.wait("session_closed", why="reset")), 1)
        t.join(15)
        self.assertFalse(t.is_alive(), "the local connection should have ended")
        s.close()
        self.assertIsNone(drv.p.poll(), "the engine died")
        s = connect(drv.port, self.target)
        self.assertTrue(round_trip(s))
        s.close()

    def test_ipv6_node(self):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback here")
        srv = self.server(extra=("--host", "::1"))
        drv = Driver(srv.port, server="::1")
        self.addCleanup(self.stop_cleanly, drv)
        s = connect(drv.port, self.target)
        self.assertTrue(round_trip(s))
        s.close()
        self.assertEqual(len(srv.of("session")), 1)

    def test_heartbeat_is_answered(self):
        srv = self.server(extra=("--heartbeat",))
        drv = self.driver(srv)
        s = connect(drv.port, self.target)
        self.assertTrue(round_trip(s))
        self.assertEqual(len(srv.wait("heart_response")), 1)
        s.close()


if __name__ == "__main__":
    unittest.main()
