"""Connecting, disconnecting and switching mode through the control API, in system-proxy mode
with the fake macOS tools and a real ss-server as the node."""

import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import Daemon, FakeMac, free_port

METHOD = "chacha20-ietf-poly1305"
PASSWORD = "connect-test-secret"


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def clients_of(port):
    """Established TCP connections to 127.0.0.1:port on this machine."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"( dport = :{port} )"], capture_output=True,
                         text=True, check=True).stdout
    return [line for line in out.splitlines() if f"127.0.0.1:{port}" in line]


def bridge_tunnel(test, http, port, socks, bulk=0):
    """A CONNECT tunnel through the bridge at http to the echo server at port, checked to carry
    bytes (and bulk random bytes more, both ways at once); while it is open the daemon has no
    connection to its own SOCKS5 port at socks: the bridge hands the request to the engine
    in-process."""
    with socket.create_connection(("127.0.0.1", http), timeout=10) as h:
        h.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\nearly-" % port)
        test.assertEqual(harness.recv_exact(h, 39), b"HTTP/1.1 200 Connection Established\r\n\r\n")
        h.sendall(b"then")
        test.assertEqual(harness.recv_exact(h, 10), b"early-then")
        if bulk:
            data = os.urandom(bulk)
            t = threading.Thread(target=h.sendall, args=(data,))
            t.start()
            test.assertTrue(harness.recv_exact(h, bulk) == data)
            t.join()
        test.assertEqual(clients_of(socks), [])


def enable_calls(port):
    return [["networksetup", "-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", str(port)],
            ["networksetup", "-setsocksfirewallproxystate", "Wi-Fi", "on"]]


DISABLE = ["networksetup", "-setsocksfirewallproxystate", "Wi-Fi", "off"]


class SystemProxy(unittest.TestCase):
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
        self.settings = {"localPort": self.socks, "httpPort": self.http, "mode": "system_proxy",
                         "tunDevice": "utun198", "dns": "1.1.1.1", "bypassLAN": True}

    def tearDown(self):
        self.d.cleanup()
        self.fakes.cleanup()

    def add_node(self, **extra):
        node = {"id": "node", "name": "Local node", "server": "127.0.0.1", "port": self.node_port,
                "password": PASSWORD, "method": METHOD}
        node.update(extra)
        self.assertEqual(self.d.post("/api/profiles", node).status, 200)
        s = dict(self.settings, activeProfileId="node")
        self.assertEqual(self.d.post("/api/settings", s).status, 200)

    def networksetup_changes(self):
        return [c for c in self.fakes.calls() if c[0] == "networksetup" and c[1] != "-listallhardwareports"]

    def test_connect_carries_traffic_and_disconnect_undoes(self):
        self.add_node()
        r = self.d.post("/api/connect")
        self.assertEqual(r.status, 200, r.body)
        st = r.json()
        self.assertEqual(list(st), ["connected", "mode", "localAddr", "httpAddr", "profileId", "profileName",
                                    "startedAt", "elevated"])
        self.assertEqual((st["connected"], st["mode"], st["localAddr"], st["httpAddr"], st["profileId"],
                          st["profileName"]),
                         (True, "system_proxy", f"127.0.0.1:{self.socks}", f"127.0.0.1:{self.http}", "node",
                          "Local node"))
        self.assertRegex(st["startedAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(self.d.get("/api/status").json(), st)
        self.assertEqual(self.networksetup_changes(), enable_calls(self.socks))

        echo, uecho = harness.Server(harness.echo_handler), harness.UDPEcho()
        try:
            s = harness.socks_connect(self.socks, "127.0.0.1", echo.port)
            data = os.urandom(256 * 1024)
            s.sendall(data)
            self.assertEqual(harness.recv_exact(s, len(data)), data)
            s.close()
            self.assertEqual(harness.udp_exchange(self.socks, "127.0.0.1", uecho.port, b"ping over udp"),
                             b"ping over udp")
        finally:
            echo.close()
            uecho.close()
        with harness.http_origin(b"through the bridge\n") as origin:
            # Framed by Content-Length: the end of the connection comes only after both relays'
            # graces (the SOCKS5 port's, then the bridge's: up to 10 s), which is not what is tested.
            with socket.create_connection(("127.0.0.1", self.http), timeout=10) as h:
                h.sendall(f"GET http://127.0.0.1:{origin}/x HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n"
                          "Connection: close\r\n\r\n".encode())
                head, body = harness.read_response(h)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:100])
            self.assertEqual(body, b"through the bridge\n")
        echo = harness.Server(harness.echo_handler)
        try:
            bridge_tunnel(self, self.http, echo.port, self.socks)
        finally:
            echo.close()

        r = self.d.post("/api/connect")
        self.assertEqual((r.status, r.json()), (500, {"error": "already connected"}))

        self.fakes.clear()
        r = self.d.post("/api/disconnect")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json()["connected"], False)
        self.assertEqual(r.json()["localAddr"], "")
        self.assertNotIn("httpAddr", r.json())
        self.assertNotIn("startedAt", r.json())
        self.assertEqual(self.networksetup_changes(), [DISABLE])
        self.assertFalse(listening(self.socks))
        self.assertFalse(listening(self.http))
        # Disconnecting again changes nothing.
        self.fakes.clear()
        self.assertEqual(self.d.post("/api/disconnect").json()["connected"], False)
        self.assertEqual(self.networksetup_changes(), [])

    def test_live_http_port_change(self):
        self.add_node()
        self.assertEqual(self.d.post("/api/connect").status, 200)
        moved = free_port()
        self.assertEqual(self.d.post("/api/settings", dict(self.settings, activeProfileId="node",
                                                           httpPort=moved)).status, 200)
        self.assertEqual(self.d.get("/api/status").json()["httpAddr"], f"127.0.0.1:{moved}")
        self.assertTrue(listening(moved))
        self.assertFalse(listening(self.http))
        echo = harness.Server(harness.echo_handler)
        try:
            bridge_tunnel(self, moved, echo.port, self.socks)  # the moved bridge still hands over
        finally:
            echo.close()
        # Equal ports stop the bridge.
        self.assertEqual(self.d.post("/api/settings", dict(self.settings, activeProfileId="node",
                                                           httpPort=self.socks)).status, 200)
        self.assertNotIn("httpAddr", self.d.get("/api/status").json())
        self.assertFalse(listening(moved))
        # A changed SOCKS port leaves both running proxies alone.
        self.assertEqual(self.d.post("/api/settings", dict(self.settings, activeProfileId="node",
                                                           localPort=free_port(), httpPort=moved)).status, 200)
        st = self.d.get("/api/status").json()
        self.assertEqual(st["localAddr"], f"127.0.0.1:{self.socks}")
        self.assertNotIn("httpAddr", st)

    def test_sigterm_while_connected_disables(self):
        self.add_node()
        self.assertEqual(self.d.post("/api/connect").status, 200)
        self.fakes.clear()
        self.assertEqual(self.d.stop(signal.SIGTERM), 0)
        self.assertEqual(self.networksetup_changes(), [DISABLE])
        self.assertFalse(listening(self.socks))

    def test_failing_enable_leaves_nothing(self):
        self.add_node()
        self.fakes.fail_on("networksetup", "-setsocksfirewallproxy")
        r = self.d.post("/api/connect")
        self.assertEqual(r.status, 500)
        self.assertIn("networksetup", r.json()["error"])
        self.assertFalse(listening(self.socks))
        self.assertFalse(listening(self.http))
        self.assertFalse(self.d.get("/api/status").json()["connected"])

    def test_connect_errors(self):
        r = self.d.post("/api/connect")
        self.assertEqual((r.status, r.json()), (500, {"error": "no active profile"}))
        self.d.post("/api/settings", dict(self.settings, activeProfileId="ghost"))
        self.assertEqual(self.d.post("/api/connect").json(), {"error": "active profile not found"})
        self.add_node()
        self.d.post("/api/settings", dict(self.settings, activeProfileId="node", httpPort=self.socks))
        r = self.d.post("/api/connect")
        self.assertEqual((r.status, r.json()), (500, {"error": "HTTP 端口不能与 SOCKS 端口相同"}))
        self.assertFalse(listening(self.socks))
        # The SOCKS port already taken.
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            self.d.post("/api/settings", dict(self.settings, activeProfileId="node",
                                              localPort=busy.getsockname()[1]))
            r = self.d.post("/api/connect")
            self.assertEqual(r.status, 500)
            self.assertNotEqual(r.json()["error"], "")
        # The HTTP port taken: wrapped, and the SOCKS proxy is stopped again.
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            self.d.post("/api/settings", dict(self.settings, activeProfileId="node", httpPort=busy.getsockname()[1]))
            r = self.d.post("/api/connect")
            self.assertEqual(r.status, 500)
            self.assertTrue(r.json()["error"].startswith("启动 HTTP 代理失败: "), r.json())
            self.assertFalse(listening(self.socks))
        self.assertEqual(self.networksetup_changes(), [])

    def test_no_http_bridge_and_stored_mode(self):
        self.add_node()
        self.d.post("/api/settings", dict(self.settings, activeProfileId="node", httpPort=0, mode="weird"))
        st = self.d.post("/api/connect").json()
        self.assertNotIn("httpAddr", st)
        self.assertEqual(st["mode"], "weird")
        self.assertEqual(self.networksetup_changes(), enable_calls(self.socks))

    def test_mode_switch(self):
        for body, err in [({"mode": "vpn"}, "invalid mode"), ({"mode": ""}, "invalid mode")]:
            r = self.d.post("/api/mode", body)
            self.assertEqual((r.status, r.json()), (500, {"error": err}))
        self.assertEqual(self.d.post("/api/mode", "").status, 400)
        # Disconnected: only the stored mode and the status change.
        st = self.d.post("/api/mode", {"mode": "tun"}).json()
        self.assertEqual((st["connected"], st["mode"]), (False, "tun"))
        self.assertEqual(self.d.get("/api/settings").json()["mode"], "tun")
        self.assertFalse(os.path.exists("/sys/class/net/utun198"))
        self.d.post("/api/mode", {"mode": "system_proxy"})
        self.add_node()
        first = self.d.post("/api/connect").json()
        # The mode in use: only the stored mode changes.
        self.fakes.clear()
        self.assertEqual(self.d.post("/api/mode", {"mode": "system_proxy"}).json(), first)
        self.assertEqual(self.networksetup_changes(), [])


@unittest.skipUnless(harness.is_root(), "needs root to run a daemon as another user")
class NotRoot(unittest.TestCase):
    def test_tun_switch_needs_root(self):
        fakes = FakeMac()
        node_port = free_port()
        node = harness.ss_server(node_port, PASSWORD, METHOD)
        tmp = tempfile.mkdtemp(prefix="velarin-nobody-")
        os.chmod(tmp, 0o777)
        d = Daemon(env=fakes.env, home=tmp, config_path=os.path.join(tmp, "config.json"))
        orig = subprocess.Popen

        def as_nobody(*a, **kw):
            kw["user"] = 65534
            kw["group"] = 65534
            kw["extra_groups"] = []
            return orig(*a, **kw)
        subprocess.Popen = as_nobody
        try:
            d.start()
        finally:
            subprocess.Popen = orig
        try:
            socks = free_port()
            d.post("/api/profiles", {"id": "n", "server": "127.0.0.1", "port": node_port, "password": PASSWORD,
                                     "method": METHOD})
            d.post("/api/settings", {"activeProfileId": "n", "localPort": socks, "httpPort": 0,
                                     "mode": "system_proxy"})
            self.assertEqual(d.get("/api/privilege").json()["elevated"], False)
            # Not root: the privileged runner goes through the (fake) password prompt.
            r = d.post("/api/connect")
            self.assertEqual(r.status, 200, r.body)
            r = d.post("/api/mode", {"mode": "tun"})
            self.assertEqual((r.status, r.json()), (500, {"error": "TUN 模式需要管理员权限的核心进程"}))
            st = d.get("/api/status").json()
            self.assertEqual((st["connected"], st["mode"]), (True, "system_proxy"))
            self.assertTrue(listening(socks))
        finally:
            d.cleanup()
            node.stop()
            fakes.cleanup()


class AnyTLSNode(unittest.TestCase):
    def test_method_anytls_is_served_by_the_anytls_engine(self):
        import test_anytls
        tmp = tempfile.mkdtemp(prefix="velarin-anytls-")
        cert, key = test_anytls.make_cert(tmp, "node", "IP:127.0.0.1")
        server = test_anytls.Server(cert, key, password="node-pw")
        fakes = FakeMac()
        d = Daemon(env=fakes.env).start()
        try:
            socks, http = free_port(), free_port()
            d.post("/api/profiles", {"id": "a", "server": "127.0.0.1", "port": server.port, "password": "node-pw",
                                     "method": "anytls", "insecure": True})
            d.post("/api/settings", {"activeProfileId": "a", "localPort": socks, "httpPort": http,
                                     "mode": "system_proxy"})
            self.assertEqual(d.get("/api/profiles").json()[0]["protocol"], "anytls")
            r = d.post("/api/connect")
            self.assertEqual(r.status, 200, r.body)
            echo = harness.Server(harness.echo_handler)
            try:
                s = harness.socks_connect(socks, "127.0.0.1", echo.port)
                data = os.urandom(100000)
                s.sendall(data)
                self.assertEqual(harness.recv_exact(s, len(data)), data)
                s.close()
                bridge_tunnel(self, http, echo.port, socks, bulk=4 << 20)  # the bridge hands over to AnyTLS too
            finally:
                echo.close()
            self.assertTrue(server.wait("stream"), server.events)
            self.assertEqual(d.post("/api/disconnect").json()["connected"], False)
            self.assertFalse(listening(socks))
        finally:
            d.cleanup()
            fakes.cleanup()
            server.stop()
            import shutil
            shutil.rmtree(tmp, ignore_errors=True)


class Shutdown(unittest.TestCase):
    def test_shutdown_route_bounded_when_disconnect_hangs(self):
        fakes = FakeMac()
        slow = tempfile.mkdtemp(prefix="velarin-slow-")
        with open(os.path.join(slow, "networksetup"), "w") as f:
            f.write("#!/bin/sh\ncase \"$*\" in *' off') sleep 30;; esac\n"
                    f"exec {harness.FAKES}/networksetup \"$@\"\n")
        os.chmod(os.path.join(slow, "networksetup"), 0o755)
        env = dict(fakes.env, PATH=slow + ":" + fakes.env["PATH"])
        node_port = free_port()
        node = harness.ss_server(node_port, PASSWORD, METHOD)
        d = Daemon(env=env).start()
        try:
            socks = free_port()
            d.post("/api/profiles", {"id": "n", "server": "127.0.0.1", "port": node_port, "password": PASSWORD,
                                     "method": METHOD})
            d.post("/api/settings", {"activeProfileId": "n", "localPort": socks, "httpPort": 0,
                                     "mode": "system_proxy"})
            self.assertEqual(d.post("/api/connect").status, 200)
            t = time.time()
            self.assertEqual(d.post("/api/shutdown").json(), {"ok": True})
            self.assertEqual(d.proc.wait(10), 0)
            self.assertLess(time.time() - t, 4.5)
        finally:
            d.cleanup()
            node.stop()
            fakes.cleanup()


if __name__ == "__main__":
    unittest.main()
