"""The whole daemon in TUN mode while the network changes under it, with both kinds of node: a
second uplink takes over and the first goes down, or the only uplink goes down and comes back.
The routes to the node follow the default route, the engines' connections to the node never
enter the TUN device (no loop, no descriptor storm), the status tells while there is no uplink,
and a disconnect leaves the routes of the new network as they are. Everything happens inside
namespaces the test creates and removes (test_connect_tun.TunConnectFixture)."""

import json
import os
import shutil
import threading
import time
import unittest
import uuid

import harness
import test_tun as tt
from test_connect_tun import PYTHON, SKIP, TunConnectFixture

ANYTLSD = os.path.join(harness.BUILD, "tests", "anytlsd")
ANYTLS_PORT = 8443
LOST = "网络已断开，正在等待恢复"
# The second uplink: another subnet, to the same origin namespace. Its own route for 10.0.0.0/8
# has the prefix of a LAN bypass route: it is the new network's and stays as it is.
GATEWAY2, CLIENT_ADDR2 = "10.77.0.1", "10.77.0.2"
SIZE = 200_000

# Fetches SIZE bytes from the origin through the tunnel until one fetch is whole (the last byte
# is what counts: the relay may hold the end of the connection for its grace); prints the
# seconds it took, or "gave up" after the limit.
RECOVER = """
import socket, sys, time
host, port, size, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
t0 = time.monotonic()
while time.monotonic() - t0 < limit:
    n = 0
    try:
        with socket.create_connection((host, port), timeout=1) as s:
            s.sendall(b"%d\\n" % size)
            while n < size and (d := s.recv(65536)):
                n += len(d)
    except OSError:
        pass
    if n == size:
        print(time.monotonic() - t0)
        sys.exit(0)
    time.sleep(0.05)
print("gave up")
"""


class FdWatch:
    """The most descriptors the daemon held at any 50 ms sample while it ran."""

    def __init__(self, pid):
        self.pid, self.most, self.done = pid, 0, threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.done.wait(0.05):
            try:
                self.most = max(self.most, len(os.listdir(f"/proc/{self.pid}/fd")))
            except OSError:
                return

    def stop(self):
        self.done.set()
        self.t.join()
        return self.most


class Connected(TunConnectFixture):
    """Connected in TUN mode, a download done, the daemon's descriptors watched."""

    ANYTLS = False

    def setUp(self):
        super().setUp()
        self.setup_node()
        if self.ANYTLS:
            self.start_anytls_node(ANYTLS_PORT, "pw")
        self.routes_before = self.ns.ip("-4", "route", "show")
        self.routes6_before = self.ns.ip("-6", "route", "show")
        st, s = self.api("POST", "/api/connect")
        self.assertEqual((st, s.get("mode")), (200, "tun"), s)
        self.assertEqual(self.fetch(SIZE), self.expected(SIZE))
        self.fds = FdWatch(self.daemon.p.pid)
        self.addCleanup(self.fds.stop)

    @staticmethod
    def read(path):
        with open(path) as f:
            return f.read()

    def recover(self, since, limit=3.0, host=tt.ORIGIN):
        """Seconds from `since` until a download through the tunnel is whole again."""
        out = tt.sh(tt.IP, "netns", "exec", self.ns.client, PYTHON, "-c", RECOVER, host,
                    str(tt.ORIGIN_PORT), str(SIZE), str(limit + 1)).strip()
        self.assertNotEqual(out, "gave up", "no download through the tunnel after the change\n" + self.log())
        return time.monotonic() - since

    def status_error(self):
        st, s = self.api("GET", "/api/status")
        self.assertEqual((st, s["connected"], s["mode"]), (200, True, "tun"))
        return s.get("error")

    def wait_status_error(self, want, limit=2.0):
        deadline = time.monotonic() + limit
        while self.status_error() != want and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.status_error(), want)

    def reinstalls(self):
        return [line for line in self.log().splitlines() if "re-installed" in line]

    def add_second_uplink(self):
        tag = uuid.uuid4().hex[:8]
        c2, o2 = f"vd{tag}", f"ve{tag}"
        tt.sh(tt.IP, "-n", self.ns.client, "link", "add", c2, "type", "veth", "peer", "name", o2,
              "netns", self.ns.origin)
        for ns, dev, addr in ((self.ns.client, c2, CLIENT_ADDR2), (self.ns.origin, o2, GATEWAY2)):
            tt.sh(tt.IP, "-n", ns, "addr", "add", f"{addr}/8", "dev", dev)
            tt.sh(tt.IP, "-n", ns, "link", "set", dev, "up")
        self.ns.ip("route", "add", "default", "via", GATEWAY2, "dev", c2, "metric", "100")
        return c2


class NetworkChange(Connected):
    def test_a_second_uplink_takes_over_when_the_first_goes_down(self):
        c2 = self.add_second_uplink()
        time.sleep(0.5)  # the new link is there, the old one still the default: nothing moves
        self.assertEqual(self.reinstalls(), [])
        self.assertIn(f"{tt.NODE} via {tt.GATEWAY}", self.ns.ip("-4", "route", "show"))

        t0 = time.monotonic()
        self.ns.ip("link", "set", self.ns.cveth, "down")
        self.assertLess(self.recover(t0), 3.0)
        routes = self.ns.ip("-4", "route", "show")
        for want in (f"{tt.NODE} via {GATEWAY2} dev {c2}", f"192.168.0.0/16 via {GATEWAY2} dev {c2}",
                     f"10.0.0.0/8 dev {c2} proto kernel scope link src {CLIENT_ADDR2}", "0.0.0.0/1 dev utun198"):
            self.assertIn(want, routes)
        self.assertIsNone(self.status_error())
        self.assertEqual(len(self.reinstalls()), 1, self.log())
        self.assertLess(self.fds.stop(), 200)

        st, s = self.api("POST", "/api/disconnect")
        self.assertEqual((st, s["connected"]), (200, False))
        self.assertEqual([line.strip() for line in self.ns.ip("-4", "route", "show").splitlines()],
                         [f"default via {GATEWAY2} dev {c2} metric 100",
                          f"10.0.0.0/8 dev {c2} proto kernel scope link src {CLIENT_ADDR2}"])

    def test_the_uplink_goes_down_and_comes_back(self):
        self.ns.ip("link", "set", self.ns.cveth, "down")
        # Traffic into the tunnel meanwhile fails; the engine's dials to the node do not loop.
        out = tt.sh(tt.IP, "netns", "exec", self.ns.client, PYTHON, "-c", RECOVER, tt.ORIGIN,
                    str(tt.ORIGIN_PORT), str(SIZE), "1.5").strip()
        self.assertEqual(out, "gave up")
        self.assertLess(self.fds.most, 200, "descriptors while the uplink is down")
        self.wait_status_error(LOST)

        t0 = time.monotonic()
        self.ns.ip("link", "set", self.ns.cveth, "up")
        self.ns.ip("route", "add", "default", "via", tt.GATEWAY)
        self.assertLess(self.recover(t0), 3.0)
        self.wait_status_error(None)  # once the routes are back
        self.assertIn(f"{tt.NODE} via {tt.GATEWAY}", self.ns.ip("-4", "route", "show"))
        self.assertEqual(len(self.reinstalls()), 1, self.log())
        self.assertLess(self.fds.stop(), 200)

        st, s = self.api("POST", "/api/disconnect")
        self.assertEqual((st, s["connected"]), (200, False))
        self.assertEqual(self.ns.ip("-4", "route", "show"), self.routes_before)


@unittest.skipIf(SKIP, SKIP)
class ShadowsocksNetworkChange(NetworkChange, unittest.TestCase):
    def test_recovery_after_a_change_of_uplink_removes_the_routes_via_the_new_gateway(self):
        c2 = self.add_second_uplink()
        self.ns.ip("link", "set", self.ns.cveth, "down")
        self.recover(time.monotonic())
        with open(os.path.join(self.tmp, "journal.json")) as f:
            journal = json.load(f)["tun"]
        self.assertEqual((journal["gateway"], journal["keptRoutes"]), (GATEWAY2, ["10.0.0.0/8"]))

        old = self.daemon
        old.p.kill()
        old.p.wait(10)
        old.p.stdout.close()
        self.start_daemon()
        self.assertIn("recovery: undid", self.log())
        self.assertEqual([line.strip() for line in self.ns.ip("-4", "route", "show").splitlines()],
                         [f"default via {GATEWAY2} dev {c2} metric 100",
                          f"10.0.0.0/8 dev {c2} proto kernel scope link src {CLIENT_ADDR2}"])


@unittest.skipIf(SKIP or tt.SKIP6, SKIP or tt.SKIP6)
class DualStackFlap(Connected, unittest.TestCase):
    IPV6 = True

    def routes6(self):
        return self.ns.ip("-6", "route", "show")

    def test_the_ipv6_half_comes_back_with_the_link(self):
        self.assertIn(f"fc00::/7 via {tt.GATEWAY6_LL} dev {self.ns.cveth}", self.routes6())
        self.ns.ip("link", "set", self.ns.cveth, "down")  # takes the IPv6 addresses with it
        self.wait_status_error(LOST)
        self.assertNotIn("fc00::/7", self.routes6())

        # IPv4 back first, IPv6 a while later, as addresses come back on a real link.
        t0 = time.monotonic()
        self.ns.ip("link", "set", self.ns.cveth, "up")
        self.ns.ip("route", "add", "default", "via", tt.GATEWAY)
        self.assertLess(self.recover(t0), 3.0)
        self.wait_status_error(None)
        time.sleep(0.5)
        t0 = time.monotonic()
        self.ns.ip("-6", "addr", "add", f"{tt.CLIENT_ADDR6}/64", "dev", self.ns.cveth, "nodad")
        self.ns.ip("-6", "route", "add", "default", "via", tt.GATEWAY6_LL, "dev", self.ns.cveth)
        self.assertLess(self.recover(t0, host=tt.ORIGIN6), 3.0)
        deadline = time.monotonic() + 2
        while "fc00::/7" not in self.routes6() and time.monotonic() < deadline:
            time.sleep(0.1)
        for want in (f"fc00::/7 via {tt.GATEWAY6_LL} dev {self.ns.cveth}", f"fe80::/10 dev {self.ns.cveth}",
                     "::/1 dev utun198"):
            self.assertIn(want, self.routes6())

        st, s = self.api("POST", "/api/disconnect")
        self.assertEqual((st, s["connected"]), (200, False))
        self.assertEqual(self.ns.ip("-4", "route", "show"), self.routes_before)
        self.assertEqual(self.routes6(), self.routes6_before)


ANYTLS_SKIP = SKIP or (None if os.path.exists(ANYTLSD) else f"{ANYTLSD} is not built") or \
    (None if shutil.which("openssl") else "openssl is not installed")


@unittest.skipIf(ANYTLS_SKIP, ANYTLS_SKIP)
class AnyTLSNetworkChange(NetworkChange, unittest.TestCase):
    ANYTLS = True


if __name__ == "__main__":
    unittest.main()
