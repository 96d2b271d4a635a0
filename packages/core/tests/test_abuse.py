"""What careless and hostile clients send to the daemon's ports: over-long heads, bodies over the
limit, broken framing, more connections than the daemon has descriptors for. The daemon answers
where HTTP has an answer, ends only that one connection, and goes on serving everyone else."""

import contextlib
import json
import os
import resource
import socket
import time
import unittest

import harness
from harness import Daemon, FakeMac, free_port

METHOD = "chacha20-ietf-poly1305"
PASSWORD = "abuse-test-secret"
LONG = 65534  # one more byte than Beast can keep in a header field


def exchange(port, raw, timeout=10):
    """Sends a whole request, ends the sending side and reads until the peer closes. Returns
    (status, headers, body), or None when the connection was closed without an answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        with contextlib.suppress(OSError):
            s.shutdown(socket.SHUT_WR)
        data = harness.read_all(s)
    if not data:
        return None
    return parse_reply(data)


def parse_reply(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return int(lines[0].split(" ")[1]), headers, body


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class ControlRequests(unittest.TestCase):
    """Requests the control API cannot take get their status and the JSON error body."""

    @classmethod
    def setUpClass(cls):
        cls.d = Daemon().start()
        cls.host = f"Host: 127.0.0.1:{cls.d.port}\r\n".encode()

    @classmethod
    def tearDownClass(cls):
        cls.d.cleanup()

    def post(self, *headers, body=b""):
        return b"POST /api/profiles HTTP/1.1\r\n" + self.host + b"".join(h + b"\r\n" for h in headers) + b"\r\n" + body

    def assert_serving(self):
        self.assertIsNone(self.d.proc.poll(), "the daemon ended")
        self.assertEqual(self.d.get("/api/health", timeout=5).json()["status"], "ok")

    def test_unreadable_requests_are_answered(self):
        many = [b"X-H%d: %s" % (i, b"v" * 1000) for i in range(1100)]
        chunked = b"Transfer-Encoding: chunked"
        for name, raw, status, error in [
            ("header value of 65,534 bytes",
             b"GET /api/health HTTP/1.1\r\n" + self.host + b"X-A: " + b"a" * LONG + b"\r\n\r\n",
             431, "request header fields too large"),
            ("header name of 65,534 bytes",
             b"GET /api/health HTTP/1.1\r\n" + self.host + b"A" * LONG + b": v\r\n\r\n",
             431, "request header fields too large"),
            ("head over 1 MiB", self.post(*many), 431, "request header fields too large"),
            ("trailer field of 65,534 bytes",
             self.post(chunked, body=b"2\r\n{}\r\n0\r\nX-T: " + b"t" * LONG + b"\r\n\r\n"),
             431, "request header fields too large"),
            ("length over 16 MiB", self.post(b"Content-Length: 16777217"), 413, "request body too large"),
            ("chunk over 16 MiB", self.post(chunked, body=b"1000001\r\n"), 413, "request body too large"),
            ("letters for a length", self.post(b"Content-Length: 2x", body=b"{}"), 400, "bad Content-Length"),
            ("length over 64 bits", self.post(b"Content-Length: 99999999999999999999999"), 400,
             "bad Content-Length"),
            ("two different lengths", self.post(b"Content-Length: 2", b"Content-Length: 3", body=b"{}x"), 400,
             "multiple Content-Length"),
            ("length beside chunked", self.post(b"Content-Length: 7", chunked, body=b"2\r\n{}\r\n0\r\n\r\n"),
             400, "bad Transfer-Encoding"),
            ("chunk size not hex", self.post(chunked, body=b"zz\r\n{}\r\n0\r\n\r\n"), 400, "bad chunk"),
        ]:
            with self.subTest(name):
                reply = exchange(self.d.port, raw)
                self.assertIsNotNone(reply, "closed without an answer")
                got_status, headers, body = reply
                self.assertEqual(got_status, status)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(headers["connection"], "close")
                self.assertEqual(json.loads(body), {"error": error})
                self.assert_serving()

    def test_body_over_the_limit_sent_whole(self):
        # A client that sends its whole body before it reads: it must not be reset mid-send.
        r = self.d.post("/api/profiles", b"x" * (17 << 20), timeout=20)
        self.assertEqual((r.status, r.json()), (413, {"error": "request body too large"}))
        self.assert_serving()


class Connected(unittest.TestCase):
    """A daemon connected to a real ss-server node, so that its SOCKS5 port and HTTP bridge listen."""

    @classmethod
    def setUpClass(cls):
        cls.node_port = free_port()
        cls.node = harness.ss_server(cls.node_port, PASSWORD, METHOD)

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def setUp(self):
        self.fakes = FakeMac()
        self.d = Daemon(env=self.fakes.env).start()
        self.socks, self.http = free_port(), free_port()

    def tearDown(self):
        self.d.cleanup()
        self.fakes.cleanup()

    def connect(self, node):
        self.assertEqual(self.d.post("/api/profiles", dict(node, id="node", name="Node")).status, 200)
        settings = {"localPort": self.socks, "httpPort": self.http, "mode": "system_proxy",
                    "activeProfileId": "node"}
        self.assertEqual(self.d.post("/api/settings", settings).status, 200)
        r = self.d.post("/api/connect")
        self.assertEqual(r.status, 200, r.body)

    def connect_ss(self):
        self.connect({"server": "127.0.0.1", "port": self.node_port, "password": PASSWORD, "method": METHOD})

    def assert_bridge_serves(self):
        with harness.http_origin(b"still here\n") as origin, \
                socket.create_connection(("127.0.0.1", self.http), timeout=10) as s:
            s.sendall(f"GET http://127.0.0.1:{origin}/ HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n\r\n".encode())
            data = b""
            while not data.endswith(b"\r\n\r\nstill here\n"):
                chunk = s.recv(65536)
                self.assertTrue(chunk, f"closed after {data!r}")
                data += chunk
        self.assertEqual(parse_reply(data)[0], 200)


class BridgeRequests(Connected):
    def test_long_header_line_ends_only_that_connection(self):
        self.connect_ss()
        with harness.http_origin() as origin:
            for name, line in [("value", b"X-A: " + b"a" * LONG), ("name", b"A" * LONG + b": v")]:
                with self.subTest(name):
                    raw = b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n%s\r\n\r\n" % (origin, line)
                    self.assertIsNone(exchange(self.http, raw))
                    self.assertIsNone(self.d.proc.poll(), "the daemon ended")
                    self.assertEqual(self.d.get("/api/health").status, 200)
        self.assert_bridge_serves()

    def test_length_beyond_63_bits_is_refused(self):
        self.connect_ss()
        seen = []
        origin = harness.Server(lambda c: seen.append(c.recv(65536)))
        try:
            for length in (b"99999999999999999999999", b"9223372036854775808"):
                with self.subTest(length=length):
                    raw = (b"POST http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\nContent-Length: %s\r\n\r\n"
                           % (origin.port, length))
                    self.assertIsNone(exchange(self.http, raw, timeout=5))
            self.assertEqual(seen, [])
        finally:
            origin.close()
        self.assert_bridge_serves()


class DescriptorLimit(Connected):
    """Every listener meets a full descriptor table: its accept loop waits instead of spinning,
    and serves again once descriptors are free."""

    SPARE = 24     # descriptors left to the daemon above those it holds when idle
    EXTRA = 40     # connections beyond that, left waiting in the listen queue
    WINDOW = 1.0   # seconds of CPU time measured while starved

    def starve(self, port, ready):
        """Fills the daemon's descriptor table with idle connections to port, measures its CPU
        time while it cannot accept more, then frees them and waits until ready() holds."""
        pid = self.d.proc.pid
        limit = open_fds(pid) + self.SPARE
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]))
        conns = []
        try:
            for _ in range(self.SPARE + self.EXTRA):
                conns.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            # One reading decides: while starved an engine may hand a descriptor back for a moment
            # (a client it gives up on), so a second reading could see one fewer.
            deadline = time.time() + 10
            seen = open_fds(pid)
            while seen < limit and time.time() < deadline:
                time.sleep(0.02)
                seen = open_fds(pid)
            self.assertEqual(seen, limit, "the daemon did not use up its descriptors")
            before = cpu_seconds(pid)
            time.sleep(self.WINDOW)
            used = cpu_seconds(pid) - before
            # A spinning accept loop burns a whole core: about WINDOW seconds.
            self.assertLess(used, self.WINDOW / 5, f"{used:.2f} s of CPU in {self.WINDOW} s")
        finally:
            for c in conns:
                c.close()
        deadline = time.time() + 10
        while True:
            try:
                if ready():
                    break
            except OSError:
                pass
            self.assertLess(time.time(), deadline, "not serving again after descriptors were freed")
            time.sleep(0.05)
        self.assertIsNone(self.d.proc.poll(), "the daemon ended")

    def socks_answers(self):
        with socket.create_connection(("127.0.0.1", self.socks), timeout=2) as s:
            s.sendall(b"\x05\x01\x00")
            return harness.recv_exact(s, 2) == b"\x05\x00"

    def bridge_answers(self):
        reply = exchange(self.http, b"GET /x HTTP/1.1\r\n\r\n", timeout=2)
        return reply is not None and reply[0] == 400

    def health_answers(self):
        return self.d.get("/api/health", timeout=2).status == 200

    def test_control_listener(self):
        self.starve(self.d.port, self.health_answers)

    def test_first_request_with_no_descriptor_to_spare(self):
        # The daemon's first request ever, accepted into its last free descriptor: serving it
        # needs none of its own (a lazily made reactor once took three and ended the daemon).
        pid = self.d.proc.pid
        limit = open_fds(pid) + 1
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]))
        with socket.create_connection(("127.0.0.1", self.d.port), timeout=5) as s:
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % self.d.port)
            s.settimeout(5)
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:200])
        time.sleep(0.2)
        self.assertIsNone(self.d.proc.poll(), "the daemon ended")

    def test_shadowsocks_listeners(self):
        self.connect_ss()
        for name, port, ready in [("socks5", self.socks, self.socks_answers),
                                  ("http bridge", self.http, self.bridge_answers)]:
            with self.subTest(name):
                self.starve(port, ready)

    def test_anytls_listener(self):
        # The engine dials its node only for a first connection, so none needs to run here.
        self.connect({"server": "127.0.0.1", "port": free_port(), "password": "pw", "method": "anytls",
                      "insecure": True})
        self.starve(self.socks, self.socks_answers)


if __name__ == "__main__":
    unittest.main()
