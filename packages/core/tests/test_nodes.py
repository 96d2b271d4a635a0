"""Nodes that choose themselves: the latency test through each node's engine, the automatic
choice with its failover, and subscriptions the daemon refreshes itself with their usage. Real
ss-server and anytlsd nodes, loopback origins only."""

import contextlib
import http.server
import json
import os
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

import harness
import test_anytls
from harness import Daemon, FakeMac, free_port

PASSWORD = "node-pw"
METHOD = "aes-256-gcm"


@contextlib.contextmanager
def origin(delay=0.0, body=b"ok\n"):
    """An HTTP/1.1 origin that answers each GET after delay seconds; yields (port, paths seen)."""
    seen = []

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            seen.append(self.path)
            time.sleep(delay)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        yield srv.server_address[1], seen
    finally:
        srv.shutdown()
        srv.server_close()


class Forwarder:
    """A TCP listener in front of a node: each connection waits `delay` seconds, then is relayed
    to target."""

    def __init__(self, target_port, delay=0.0):
        self.target, self.delay = target_port, delay
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(512)
        self.port = self.ls.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            time.sleep(self.delay)
            with socket.create_connection(("127.0.0.1", self.target)) as up:
                t = threading.Thread(target=self._pipe, args=(up, c), daemon=True)
                t.start()
                self._pipe(c, up)
                t.join()
        except OSError:
            pass
        finally:
            c.close()

    @staticmethod
    def _pipe(a, b):
        try:
            while d := a.recv(65536):
                b.sendall(d)
        except OSError:
            pass
        with contextlib.suppress(OSError):
            b.shutdown(socket.SHUT_WR)

    def close(self):
        self.ls.close()


class CountingRelay:
    """A relay in front of a node that counts the connections open at once, exactly: one loop
    that, each round, reads the ends of the open connections before taking new ones. The daemon
    closes a connection before it opens the next, so that end is waiting by then."""

    def __init__(self, target_port):
        import selectors
        self.target = target_port
        self.most = self.total = 0
        self.sel = selectors.DefaultSelector()
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(512)
        self.port = self.ls.getsockname()[1]
        self.peer = {}
        self.stopped = False
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        import selectors
        self.sel.register(self.ls, selectors.EVENT_READ)
        while not self.stopped:
            events = self.sel.select(0.2)
            for key, _ in events:
                if key.fileobj is not self.ls and key.fileobj in self.peer:
                    self._read(key.fileobj)
            if any(key.fileobj is self.ls for key, _ in events):
                c, _ = self.ls.accept()
                up = socket.create_connection(("127.0.0.1", self.target))
                self.peer[c], self.peer[up] = up, c
                for x in (c, up):
                    self.sel.register(x, selectors.EVENT_READ)
                self.total += 1
                self.most = max(self.most, len(self.peer) // 2)

    def _read(self, s):
        try:
            d = s.recv(65536)
        except OSError:
            d = b""
        if d:
            with contextlib.suppress(OSError):
                self.peer[s].sendall(d)
            return
        other = self.peer.pop(s)
        self.peer.pop(other, None)
        for x in (s, other):
            self.sel.unregister(x)
            x.close()

    def close(self):
        self.stopped = True


def ss_node(node_id, port, password=PASSWORD, **extra):
    return {"id": node_id, "name": node_id, "server": "127.0.0.1", "port": port, "password": password,
            "method": METHOD, **extra}


def write_config(path, profiles, active="", socks=0, http_port=0):
    with open(path, "w") as f:
        json.dump({"profiles": profiles, "subscriptions": [],
                   "settings": {"activeProfileId": active or profiles[0]["id"], "localPort": socks,
                                "httpPort": http_port, "mode": "system_proxy", "tunDevice": "utun198",
                                "dns": "1.1.1.1", "bypassLAN": True}}, f)


def wait_for(pred, timeout, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


class LatencyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(test_anytls.BIN, "anytlsd")):
            raise unittest.SkipTest("anytlsd is not built")
        cls.ss_port = free_port()
        cls.ss = harness.ss_server(cls.ss_port, PASSWORD, METHOD, udp=False)
        cls.tmp = tempfile.mkdtemp(prefix="velarin-nodes-")
        cert, key = test_anytls.make_cert(cls.tmp, "node", "IP:127.0.0.1")
        cls.anytls = test_anytls.Server(cert, key, password=PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.ss.stop()
        cls.anytls.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def daemon(self, profiles):
        d = Daemon()
        write_config(d.config_path, profiles)
        self.addCleanup(d.cleanup)
        return d.start()

    def test_each_outcome_within_the_timeout(self):
        closed = free_port()
        hole = harness.Server(harness.silent_handler)  # takes the connection, never answers
        self.addCleanup(hole.close)
        anytls = {"server": "127.0.0.1", "port": self.anytls.port, "password": PASSWORD, "method": "anytls",
                  "protocol": "anytls", "insecure": True}
        cases = [  # node, what the test must give
            (ss_node("ss", self.ss_port), None),
            (dict(anytls, id="anytls", name="anytls"), None),
            # ss-server holds a connection it cannot read; anytlsd closes it.
            (ss_node("ss-wrong-password", self.ss_port, password="wrong"), "超时"),
            (dict(anytls, id="anytls-wrong-password", name="x", password="wrong"), "目标不可达"),
            (dict(anytls, id="anytls-unverified", name="x", insecure=False), "tls handshake: certificate verify failed"),
            (ss_node("ss-closed", closed), "节点拒绝连接"),
            (dict(anytls, id="anytls-closed", name="x", port=closed), "节点拒绝连接"),
            (ss_node("ss-black-hole", hole.port), "超时"),
            (dict(anytls, id="anytls-black-hole", name="x", port=hole.port), "超时"),
        ]
        d = self.daemon([c[0] for c in cases])
        with origin() as (port, seen):
            t0 = time.time()
            r = d.post("/api/profiles/test", {"ids": [c[0]["id"] for c in cases] + ["nope"],
                                              "url": f"http://127.0.0.1:{port}/generate_204?x=1",
                                              "timeoutMs": 1500})
            took = time.time() - t0
        self.assertEqual(r.status, 200, r)
        got = r.json()
        self.assertEqual([g["id"] for g in got], [c[0]["id"] for c in cases] + ["nope"])
        for (node, want), g in zip(cases, got):
            with self.subTest(node=node["id"]):
                if want is None:
                    self.assertGreaterEqual(g.get("latencyMs", 0), 1, g)
                    self.assertNotIn("error", g)
                else:
                    self.assertNotIn("latencyMs", g)
                    self.assertEqual(g["error"], want)
        self.assertIn("error", got[-1])
        # All run at once, each bounded by the timeout.
        self.assertLess(took, 1.5 + 1.0)
        # Both working nodes really fetched the URL through themselves.
        self.assertEqual(seen.count("/generate_204?x=1"), 2)

    def test_bad_requests_change_nothing(self):
        d = self.daemon([ss_node("ss", self.ss_port)])
        with open(d.config_path, "rb") as f:
            before = f.read()
        for body in ("{not json", '{"ids":"ss"}', '{"ids":[1]}', '{"timeoutMs":0}', '{"timeoutMs":30001}',
                     '{"url":"https://127.0.0.1/"}', '{"url":"ftp://x/"}', '{"url":7}'):
            with self.subTest(body=body):
                self.assertEqual(d.post("/api/profiles/test", body).status, 400)
        self.assertEqual(d.get("/api/selection").json()["results"], [])
        with open(d.config_path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_selection_kept_beside_other_preferences(self):
        d = self.daemon([ss_node("ss", self.ss_port)])
        self.assertEqual(d.post("/api/routing", {"mode": "rules"}).status, 200)
        want = {"auto": True, "intervalSec": 120, "toleranceMs": 10, "testUrl": "http://127.0.0.1:9/t"}
        self.assertEqual(d.post("/api/selection", want).status, 200)
        self.assertEqual(d.post("/api/selection", {"intervalSec": 0}).status, 400)
        d.stop()
        d.lines = []
        d.start()
        sel = d.get("/api/selection").json()
        self.assertEqual({k: sel[k] for k in want}, want)
        self.assertEqual(d.get("/api/routing").json()["mode"], "rules")

    def test_many_nodes_at_most_sixteen_at_once(self):
        fwd = CountingRelay(self.ss_port)
        self.addCleanup(fwd.close)
        d = self.daemon([ss_node(f"n{i}", fwd.port) for i in range(200)])
        with origin(delay=0.05) as (port, seen):
            r = d.post("/api/profiles/test", {"url": f"http://127.0.0.1:{port}/", "timeoutMs": 5000}, timeout=60)
        self.assertEqual(r.status, 200)
        self.assertEqual(sum("latencyMs" in g for g in r.json()), 200, r.json()[:3])
        self.assertEqual(fwd.total, 200)
        self.assertLessEqual(fwd.most, 16)
        self.assertGreater(fwd.most, 8)  # they do run side by side


def curl_through(socks_port, url, timeout=3):
    """One GET through the local SOCKS5 port; the body, or None when it failed."""
    try:
        s = harness.socks_connect(socks_port, "127.0.0.1", int(url.rsplit(":", 1)[1].split("/")[0]), timeout)
    except (OSError, AssertionError, EOFError):
        return None
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        return harness.read_response(s)[1]
    except (OSError, EOFError):
        return None
    finally:
        s.close()


class AutoChoice(unittest.TestCase):
    def setUp(self):
        self.fakes = FakeMac()
        self.addCleanup(self.fakes.cleanup)
        self.servers, self.ports, self.fwds = {}, {}, []
        # a is slow to take connections, b fast (its server reached directly), c a little slower.
        for name, delay in (("a", 0.4), ("b", None), ("c", 0.15)):
            port = free_port()
            self.servers[name] = harness.ss_server(port, PASSWORD, METHOD, udp=False)
            self.addCleanup(self.servers[name].stop)
            self.ports[name] = port
            if delay is not None:
                fwd = Forwarder(port, delay)
                self.addCleanup(fwd.close)
                self.fwds.append(fwd)
                self.ports[name] = fwd.port
        self.origin = self.enterContext(origin())
        self.socks, self.http = free_port(), free_port()
        self.d = Daemon(env=self.fakes.env)
        write_config(self.d.config_path, [ss_node(n, p) for n, p in self.ports.items()], active="a",
                     socks=self.socks, http_port=self.http)
        self.addCleanup(self.d.cleanup)
        self.d.start()
        self.assertEqual(self.d.post("/api/connect").status, 200)
        url = f"http://127.0.0.1:{self.origin[0]}/"
        r = self.d.post("/api/selection", {"auto": True, "intervalSec": 60, "toleranceMs": 50, "testUrl": url})
        self.assertEqual(r.status, 200, r)
        self.url = url

    def active(self):
        return self.d.get("/api/status").json()["profileId"]

    def test_fastest_chosen_then_failover_keeps_the_ports(self):
        self.assertEqual(wait_for(lambda: self.active() == "b", 5), True)
        with open(self.d.config_path) as f:
            self.assertEqual(json.load(f)["settings"]["activeProfileId"], "b")
        sel = self.d.get("/api/selection").json()
        self.assertEqual((sel["auto"], sel["intervalSec"], sel["toleranceMs"]), (True, 60, 50))
        self.assertEqual(sorted(r["id"] for r in sel["results"]), ["a", "b", "c"])
        self.assertTrue(all("latencyMs" in r and r["testedAt"] for r in sel["results"]))

        # A download running through b when its server dies ends (no hang).
        def stream(c):
            c.recv(65536)
            while True:
                c.sendall(b"x" * 1024)
                time.sleep(0.02)
        streamer = harness.Server(stream)
        self.addCleanup(streamer.close)
        running = harness.socks_connect(self.socks, "127.0.0.1", streamer.port)
        running.settimeout(10)
        running.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(harness.recv_exact(running, 1024), b"x" * 1024)
        self.servers["b"].stop()
        t0 = time.time()
        moved = None
        while time.time() - t0 < 5:
            # The local ports take every connection meanwhile.
            socket.create_connection(("127.0.0.1", self.http), timeout=1).close()
            if curl_through(self.socks, self.url) == b"ok\n":
                moved = time.time() - t0
                break
            time.sleep(0.1)
        self.assertIsNotNone(moved, "no connection went through another node within 5 s")
        self.assertEqual(self.active(), "c")
        self.assertNotIn("error", self.d.get("/api/status").json())
        t0 = time.time()
        harness.read_all(running)  # to its end, not to the 10-second limit
        self.assertLess(time.time() - t0, 5)
        running.close()

        self.d.proc.send_signal(signal.SIGTERM)
        self.d.proc.wait(10)
        err = self.d.proc.stderr.read()
        self.assertEqual([l.split(" (")[0] for l in err.splitlines() if l.startswith("selection:")],
                         ["selection: node b", "selection: node c"], err)

    def test_all_dead_stays_and_reports(self):
        self.assertEqual(wait_for(lambda: self.active() == "b", 5), True)
        for s in self.servers.values():
            s.stop()
        for f in self.fwds:
            f.close()
        for _ in range(3):
            self.assertIsNone(curl_through(self.socks, self.url))
        status = wait_for(lambda: (s := self.d.get("/api/status").json()).get("error") and s, 5)
        self.assertTrue(status, "no error reported")
        self.assertEqual((status["profileId"], status["error"], status["connected"]), ("b", "所有节点均不可用", True))


class AnyTLSFailover(unittest.TestCase):
    def test_new_streams_go_to_the_next_node(self):
        if not os.path.exists(os.path.join(test_anytls.BIN, "anytlsd")):
            self.skipTest("anytlsd is not built")
        tmp = tempfile.mkdtemp(prefix="velarin-nodes-")
        self.addCleanup(shutil.rmtree, tmp, True)
        cert, key = test_anytls.make_cert(tmp, "node", "IP:127.0.0.1")
        servers = {n: test_anytls.Server(cert, key, password=PASSWORD) for n in ("x", "y")}
        for srv in servers.values():
            self.addCleanup(srv.stop)
        fakes = FakeMac()
        self.addCleanup(fakes.cleanup)
        port, _ = self.enterContext(origin())
        socks = free_port()
        d = Daemon(env=fakes.env)
        write_config(d.config_path, [{"id": n, "name": n, "server": "127.0.0.1", "port": srv.port,
                                      "password": PASSWORD, "protocol": "anytls", "insecure": True}
                                     for n, srv in servers.items()], active="x", socks=socks,
                     http_port=free_port())
        self.addCleanup(d.cleanup)
        d.start()
        r = d.post("/api/connect")
        self.assertEqual(r.status, 200, r.body)
        url = f"http://127.0.0.1:{port}/"
        self.assertEqual(curl_through(socks, url), b"ok\n")
        # A tolerance no figure beats: only a failure moves.
        self.assertEqual(d.post("/api/selection", {"auto": True, "toleranceMs": 60000, "testUrl": url}).status, 200)
        servers["x"].stop()
        t0 = time.time()
        while time.time() - t0 < 5 and curl_through(socks, url) != b"ok\n":
            time.sleep(0.1)
        self.assertLess(time.time() - t0, 5, "no stream through the other node within 5 s")
        self.assertEqual(d.get("/api/status").json()["profileId"], "y")
        self.assertTrue(servers["y"].of("session"))


class SubscriptionFeed:
    """A subscription server: its body, headers and status can change; it counts its GETs."""

    def __init__(self, node_port):
        self.status, self.headers, self.gets = 200, {}, 0
        self.body = f"ss://{METHOD}:{PASSWORD}@127.0.0.1:{node_port}#first\n".encode()
        self.by_agent = {}  # user agent -> (headers, body) answered instead
        feed = self

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                feed.gets += 1
                headers, body = feed.by_agent.get(self.headers.get("User-Agent"), (feed.headers, feed.body))
                self.send_response(feed.status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.srv.server_address[1]}/sub"

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


class Refresh(unittest.TestCase):
    """The clock is the daemon's own plus the seconds in VELARIN_TEST_CLOCK_FILE."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velarin-clock-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.clock = os.path.join(self.tmp, "offset")
        self.advance(0)
        self.feed = SubscriptionFeed(free_port())
        self.addCleanup(self.feed.close)
        self.d = Daemon(env={"VELARIN_TEST_CLOCK_FILE": self.clock})
        self.addCleanup(self.d.cleanup)
        self.d.start()

    def advance(self, seconds):
        with open(self.clock, "w") as f:
            f.write(str(seconds))

    def usage(self):
        (u,) = self.d.get("/api/subscriptions/usage").json()
        return u

    def test_interval_header_honoured(self):
        self.feed.headers = {"profile-update-interval": "2",
                             "subscription-userinfo": "upload=10; download=20; total=1000; expire=1900000000"}
        r = self.d.post("/api/subscriptions/import", {"url": self.feed.url})
        self.assertEqual(r.status, 200, r)
        u = self.usage()
        self.assertEqual((u["upload"], u["download"], u["total"], u["expire"]), (10, 20, 1000, 1900000000))
        step = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))
        updated = time.mktime(time.strptime(u["updatedAt"], "%Y-%m-%dT%H:%M:%SZ"))
        self.assertEqual(u["nextRefresh"], step(updated + 2 * 3600))
        gets = self.feed.gets

        self.feed.headers["subscription-userinfo"] = "upload=11; download=21; total=1000"
        self.advance(3600)  # one hour: not yet
        time.sleep(1)
        self.assertEqual(self.feed.gets, gets)
        self.advance(2 * 3600 + 5)
        self.assertTrue(wait_for(lambda: self.feed.gets > gets, 3), "not refreshed after two hours")
        u = wait_for(lambda: (x := self.usage())["upload"] == 11 and x, 3)
        self.assertEqual((u["upload"], u["download"], u["total"], u["expire"]), (11, 21, 1000, None))

    def test_failing_refresh_keeps_the_nodes_and_the_usage(self):
        self.feed.headers = {"subscription-userinfo": "upload=1; download=2; total=3"}
        self.assertEqual(self.d.post("/api/subscriptions/import", {"url": self.feed.url}).status, 200)
        nodes = self.d.get("/api/profiles").json()
        self.feed.status = 500
        gets = self.feed.gets
        self.advance(12 * 3600 + 5)  # no interval header: twelve hours
        self.assertTrue(wait_for(lambda: self.feed.gets > gets, 3))
        (sub,) = wait_for(lambda: (s := self.d.get("/api/subscriptions").json())[0].get("lastError") and s, 3)
        self.assertEqual(sub["lastError"], "subscription http 500")
        self.assertEqual(self.d.get("/api/profiles").json(), nodes)
        self.assertEqual((self.usage()["upload"], self.usage()["total"]), (1, 3))

    def test_usage_from_the_answer_that_was_used(self):
        # The first user agent gets a body without nodes and other figures: the next one's count.
        self.feed.by_agent["Mirevo/1.0"] = ({"subscription-userinfo": "upload=999; total=999"}, b"nothing here\n")
        self.feed.headers = {"subscription-userinfo": "upload=5; total=50"}
        self.assertEqual(self.d.post("/api/subscriptions/import", {"url": self.feed.url}).status, 200)
        u = self.usage()
        self.assertEqual((u["upload"], u["download"], u["total"]), (5, None, 50))

    def test_overdue_at_start(self):
        self.assertEqual(self.d.post("/api/subscriptions/import", {"url": self.feed.url}).status, 200)
        self.d.stop()
        gets = self.feed.gets
        self.advance(13 * 3600)
        self.d.lines = []
        self.d.start()
        self.assertTrue(wait_for(lambda: self.feed.gets > gets, 3), "not refreshed at start")


if __name__ == "__main__":
    unittest.main()
