"""The HTTP bridge chained onto our Shadowsocks SOCKS5 port (ss-server as the node): CONNECT
tunnels, absolute- and origin-form forwarding, its 400/502 answers, early data and limits."""

import os
import socket
import sys
import threading
import time
import unittest

import engines
from engines import CIPHERS, Driver, Server, recv_exact, read_all
from harness import read_response

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "netstackdrv"))
import nsutil  # noqa: E402


class Origin:
    """An HTTP origin that records every raw request it gets and answers each with its path."""

    def __init__(self):
        self.raw = []
        self.lock = threading.Lock()
        self.srv = Server(self.handle)
        self.port = self.srv.port

    def handle(self, c):
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                d = c.recv(65536)
                if not d:
                    return
                buf += d
            head, _, buf = buf.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            length = 0
            for line in lines[1:]:
                k, _, v = line.partition(b":")
                if k.strip().lower() == b"content-length":
                    length = int(v)
            while len(buf) < length:
                buf += c.recv(65536)
            body, buf = buf[:length], buf[length:]
            with self.lock:
                self.raw.append(head + b"\r\n\r\n" + body)
            answer = lines[0].split(b" ")[1] + b"|" + body
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(answer) + answer)

    def close(self):
        self.srv.close()


def tunnel(test, http, port, early=b""):
    """A CONNECT tunnel to 127.0.0.1:port through the bridge, once it is established."""
    s = socket.create_connection(("127.0.0.1", http), timeout=15)
    s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % port + early)
    test.assertEqual(recv_exact(s, 39), b"HTTP/1.1 200 Connection Established\r\n\r\n")
    return s


def headers_of(raw):
    head = raw.split(b"\r\n\r\n")[0].split(b"\r\n")
    return head[0], {k.strip(): v.strip() for k, _, v in (l.partition(b":") for l in head[1:])}


class Chained(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.drv = Driver()
        cls.echo = Server(engines.echo_handler)
        cls.origin = Origin()

    @classmethod
    def tearDownClass(cls):
        cls.drv.close()
        cls.echo.close()
        cls.origin.close()

    def test_connect_and_absolute_form_per_cipher(self):
        for method, in_process in [(m, i) for m in CIPHERS for i in (False, True)]:
            with self.subTest(method=method, in_process=in_process), engines.ss_server(method) as node:
                socks = self.drv.ss("s-" + method, node, method)
                # Handed over in-process, the bridge is pointed at a port nobody serves: it must
                # not need the engine's SOCKS5 port at all.
                http = self.drv.http("h-" + method, dead_port() if in_process else socks,
                                     engine="s-" + method if in_process else None)
                try:
                    # CONNECT tunnel: 2 MiB echoed byte-exact.
                    s = socket.create_connection(("127.0.0.1", http), timeout=20)
                    s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % self.echo.port)
                    self.assertEqual(recv_exact(s, 39), b"HTTP/1.1 200 Connection Established\r\n\r\n")
                    data = os.urandom(2 << 20)
                    t = threading.Thread(target=s.sendall, args=(data,))
                    t.start()
                    self.assertTrue(recv_exact(s, len(data)) == data)
                    t.join()
                    s.close()
                    # Absolute form: rewritten to origin form for the origin.
                    s = socket.create_connection(("127.0.0.1", http), timeout=20)
                    s.sendall(b"GET http://127.0.0.1:%d/a?b=1 HTTP/1.1\r\nHost: elsewhere\r\n"
                              b"Proxy-Connection: keep-alive\r\nproxy-authorization: Basic eA==\r\n"
                              b"x-custom-thing: 1\r\n\r\n" % self.origin.port)
                    head, body = read_response(s)
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"))
                    self.assertEqual(body, b"/a?b=1|")
                    s.close()
                    line, hdrs = headers_of(self.origin.raw[-1])
                    self.assertEqual(line, b"GET /a?b=1 HTTP/1.1")
                    self.assertEqual(hdrs[b"Host"], b"127.0.0.1:%d" % self.origin.port)
                    self.assertNotIn(b"Proxy-Connection", hdrs)
                    self.assertNotIn(b"Proxy-Authorization", hdrs)
                    self.assertEqual(hdrs[b"X-Custom-Thing"], b"1")
                    self.assertTrue(hdrs[b"User-Agent"].startswith(b"velarin-core/"))
                finally:
                    self.drv.ok("stop h-" + method)
                    self.drv.ok("stop s-" + method)


def dead_port():
    """A loopback port nothing listens on."""
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))
    port = dead.getsockname()[1]
    dead.close()
    return port


class Bridge(unittest.TestCase):
    """Answers, ordering and limits, on one bridge chained to one Shadowsocks client."""

    ENGINE = None  # the engine's name when the bridge hands requests to it in-process

    @classmethod
    def setUpClass(cls):
        cls.drv = Driver()
        cls.echo = Server(engines.echo_handler)
        cls.origin = Origin()
        cls.node_cm = engines.ss_server("chacha20-ietf-poly1305")
        cls.node = node = cls.node_cm.__enter__()
        cls.socks = cls.drv.ss("s", node, "chacha20-ietf-poly1305")
        cls.http = cls.bridge("h", cls.socks)

    @classmethod
    def bridge(cls, name, socks, port=None, engine="s"):
        """A bridge onto socks, or (in-process) onto a dead port with the requests handed to engine."""
        if cls.ENGINE:
            return cls.drv.http(name, dead_port(), port=port, engine=engine)
        return cls.drv.http(name, socks, port=port)

    @classmethod
    def tearDownClass(cls):
        cls.drv.close()
        cls.node_cm.__exit__(None, None, None)
        cls.echo.close()
        cls.origin.close()

    def ask(self, raw, port=None):
        s = socket.create_connection(("127.0.0.1", port or self.http), timeout=15)
        s.sendall(raw)
        out = read_all(s)
        s.close()
        return out

    def test_bad_requests_get_400(self):
        for raw in [b"GET /x HTTP/1.1\r\n\r\n", b"CONNECT /x HTTP/1.1\r\n\r\n",
                    b"GET /x HTTP/1.1\r\nHost: a%zz\r\n\r\n"]:
            with self.subTest(raw=raw):
                self.assertEqual(self.ask(raw), b"HTTP/1.1 400 Bad Request\r\n\r\n")

    def test_unparsable_or_oversized_heads_are_closed_unanswered(self):
        for raw in [b"garbage\r\n\r\n", b"GET / HTTP/1.1\r\nbad line\r\n\r\n",
                    b"GET / HTTP/1.1\r\nX: " + b"a" * (70 * 1024) + b"\r\n\r\n"]:
            with self.subTest(raw=raw[:40]):
                self.assertEqual(self.ask(raw), b"")
        # Just under the bound is served.
        raw = b"GET http://127.0.0.1:%d/big HTTP/1.1\r\nX: " % self.origin.port + b"a" * (60 * 1024) + b"\r\n\r\n"
        s = socket.create_connection(("127.0.0.1", self.http), timeout=15)
        s.sendall(raw)
        self.assertEqual(read_response(s)[1], b"/big|")
        s.close()

    def test_unreachable_socks_or_target_gets_502(self):
        # Nothing at the SOCKS5 address; in-process, an engine whose node is not there, and then
        # an engine that has stopped.
        if self.ENGINE:
            self.drv.ss("lonely-s", dead_port(), "chacha20-ietf-poly1305")
        lonely = self.bridge("lonely", dead_port(), engine="lonely-s")
        try:
            for stopped in (False, True) if self.ENGINE else (False,):
                if stopped:
                    self.drv.ok("stop lonely-s")
                self.assertEqual(self.ask(b"CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n", lonely),
                                 b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
                self.assertEqual(self.ask(b"GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n", lonely),
                                 b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
        finally:
            self.drv.ok("stop lonely")
            self.drv.ok("stop lonely-s")
        long_host = b"a" * 256
        self.assertEqual(self.ask(b"CONNECT " + long_host + b":443 HTTP/1.1\r\n\r\n"),
                         b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
        self.assertEqual(self.ask(b"CONNECT [2001:db8::1] HTTP/1.1\r\n\r\n"),
                         b"HTTP/1.1 502 Bad Gateway\r\n\r\n")

    def test_early_data_goes_first(self):
        s = tunnel(self, self.http, self.echo.port, early=b"EARLY-BYTES")
        s.sendall(b"-LATER")
        self.assertEqual(recv_exact(s, 17), b"EARLY-BYTES-LATER")
        s.close()

    def test_body_and_second_request_pass_unchanged(self):
        s = socket.create_connection(("127.0.0.1", self.http), timeout=15)
        s.sendall(b"POST http://127.0.0.1:%d/p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" % self.origin.port)
        self.assertEqual(read_response(s)[1], b"/p|hello")
        second = (b"GET http://other.example/q HTTP/1.1\r\nHost: other.example\r\n"
                  b"Proxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n")
        s.sendall(second)
        self.assertEqual(read_response(s)[1], b"http://other.example/q|")
        s.close()
        self.assertEqual(self.origin.raw[-1], second)

    def test_origin_form_with_host(self):
        s = socket.create_connection(("127.0.0.1", self.http), timeout=15)
        s.sendall(b"GET /x?y HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: mine\r\n\r\n" % self.origin.port)
        self.assertEqual(read_response(s)[1], b"/x?y|")
        s.close()
        line, hdrs = headers_of(self.origin.raw[-1])
        self.assertEqual(hdrs[b"User-Agent"], b"mine")

    def test_start_errors_and_stop_closes_tunnels(self):
        port = engines.harness.free_port()
        self.bridge("t", self.socks, port=port)
        try:
            self.assertEqual(self.drv.cmd(f"http t {port} 127.0.0.1:{self.socks}"), "err http proxy already running")
            r = self.drv.cmd(f"http t2 {port} 127.0.0.1:{self.socks}")
            self.assertTrue(r.startswith("err listen http proxy: "), r)
            self.assertEqual(self.drv.cmd(f"http t3 0 127.0.0.1:{self.socks}"), "err invalid http port")
            tunnels = []
            for _ in range(10):
                s = socket.create_connection(("127.0.0.1", port), timeout=15)
                s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % self.echo.port)
                self.assertEqual(recv_exact(s, 39), b"HTTP/1.1 200 Connection Established\r\n\r\n")
                tunnels.append(s)
        finally:
            t0 = time.time()
            self.drv.ok("stop t")
        self.assertLess(time.time() - t0, 3.0)
        for s in tunnels:
            s.settimeout(3)
            self.assertEqual(read_all(s), b"")
            s.close()
        self.assertEqual(self.drv.cmd("running t"), "ok false ")


class BridgeInProcess(Bridge):
    """The same, with the bridge handing its requests to the engine in-process."""

    ENGINE = "s"

    def test_stopping_the_engine_ends_its_tunnels(self):
        # The daemon stops the bridge first; an engine stopped under a running bridge closes the
        # node's side at once and waits for the bridge's relay to let go, which it does within its
        # grace (5 s) for the client's side.
        self.drv.ss("own", self.node, "chacha20-ietf-poly1305")
        http = self.bridge("own-h", None, engine="own")
        try:
            s = tunnel(self, http, self.echo.port)
            s.sendall(b"ping")
            self.assertEqual(recv_exact(s, 4), b"ping")
            t0 = time.time()
            self.drv.ok("stop own")
            s.settimeout(8)
            self.assertEqual(read_all(s), b"")
            self.assertLess(time.time() - t0, 8.0)
            s.close()
        finally:
            self.drv.ok("stop own-h")
            self.drv.ok("stop own")


class ScriptedSocks(unittest.TestCase):
    """The bridge on a SOCKS5 server that answers what our own never do: other bound address
    types, failure codes, a refused or unoffered authentication method."""

    @classmethod
    def setUpClass(cls):
        cls.drv = Driver()
        cls.echo = Server(engines.echo_handler)
        cls.peer = nsutil.socks5_server(None, "127.0.0.1")
        cls.http = cls.drv.http("h", cls.peer.port)

    @classmethod
    def tearDownClass(cls):
        cls.drv.close()
        cls.peer.stop()
        cls.echo.close()

    def script(self, **kw):
        self.peer.script.update(kw)
        self.addCleanup(self.peer.script.update, {"method": 0, "reply": 0, "bound": "ipv4"})

    def test_every_bound_address_type_is_skipped_exactly(self):
        for bound in ("ipv4", "ipv6", "domain", "unspecified"):
            with self.subTest(bound=bound):
                self.script(bound=bound)
                s = tunnel(self, self.http, self.echo.port)
                s.sendall(b"first bytes")
                self.assertEqual(recv_exact(s, 11), b"first bytes")
                s.close()

    def test_greeting_offers_no_authentication_only(self):
        # Plain RFC 1928 for every request form: nothing private goes over the wire.
        for raw in (b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % self.echo.port,
                    b"GET http://127.0.0.1:%d/ HTTP/1.1\r\n\r\n" % self.echo.port):
            with self.subTest(request=raw.split(b" ")[0]):
                before = len(self.peer.stats["greetings"])
                with socket.create_connection(("127.0.0.1", self.http), timeout=15) as s:
                    s.sendall(raw)
                    s.recv(1)  # answered once the SOCKS5 side has been through
                self.assertEqual(self.peer.stats["greetings"][before:], [b"\x05\x01\x00"])

    def test_refusals_get_502(self):
        cases = [("general failure", {"reply": 1}), ("not allowed", {"reply": 2}),
                 ("network unreachable", {"reply": 3}), ("host unreachable", {"reply": 4}),
                 ("connection refused", {"reply": 5}), ("ttl expired", {"reply": 6}),
                 ("command not supported", {"reply": 7}), ("address type not supported", {"reply": 8}),
                 ("failure with an ipv6 bound address", {"reply": 5, "bound": "ipv6"}),
                 ("no acceptable method", {"method": 0xFF}),
                 ("a method that was not offered", {"method": 0x02})]
        for what, script in cases:
            for raw in (b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % self.echo.port,
                        b"GET http://127.0.0.1:%d/ HTTP/1.1\r\n\r\n" % self.echo.port):
                with self.subTest(what, request=raw.split(b" ")[0]):
                    self.script(**script)
                    s = socket.create_connection(("127.0.0.1", self.http), timeout=15)
                    s.sendall(raw)
                    self.assertEqual(read_all(s), b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
                    s.close()


if __name__ == "__main__":
    unittest.main()
