"""TUN mode end to end on Linux: a tun::Manager (through the tundrv driver) in a client
network namespace whose default route leads to an origin namespace. Everything happens inside
namespaces this test creates and removes; the host's own routes are compared before and after."""

import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
TUNDRV = os.path.join(harness.BUILD, "tests", "tundrv")
PEERS = os.path.join(HERE, "tundrv", "peers.py")
FAKES = os.path.join(HERE, "fakes")
IP = shutil.which("ip") or "/usr/sbin/ip"
PYTHON = os.path.realpath(sys.executable)
SETPRIV = shutil.which("setpriv") or "/usr/bin/setpriv"

GATEWAY = "203.0.113.1"
CLIENT_ADDR = "203.0.113.2"
NODE = "198.51.100.1"     # the proxy node: must bypass the TUN interface
ORIGIN = "198.51.100.10"  # a site: reached through the TUN interface and the SOCKS5 upstream
ORIGIN_PORT = 8080
# IPv6 on the link, where a test asks for it: the client's default route goes to the origin
# namespace's link-local address, as routers announce it.
CLIENT_ADDR6 = "2001:db8:1::2"
GATEWAY6 = "2001:db8:1::1"
GATEWAY6_LL = "fe80::1"
ORIGIN6 = "2001:db8:2::10"
ADDR6 = "fdfe:dcba:9876::1"  # the TUN interface's own
SOCKS_PORT = 1080
SUFFIX = "(TUN 模式通常需要管理员权限)"

# How a TCP connection to HOST PORT ends: "refused", "reset", "eof" or "data", and after how many seconds.
PROBE = """
import socket, sys, time
t0 = time.monotonic()
try:
    with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10) as s:
        s.sendall(b"100\\n")
        how = "data" if s.recv(100) else "eof"
except ConnectionRefusedError:
    how = "refused"
except (ConnectionResetError, BrokenPipeError):
    how = "reset"
except OSError as e:
    how = type(e).__name__
print(how, time.monotonic() - t0)
"""


def sh(*argv, check=True):
    r = subprocess.run(list(argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed: {r.stdout}")
    return r.stdout


def route_table(*prefix):
    """Every IPv4 and IPv6 route of all tables, the remaining lifetimes of learnt routes left out."""
    out = sh(*prefix, IP, "-4", "route", "show", "table", "all") + sh(*prefix, IP, "-6", "route", "show", "table", "all")
    return re.sub(r" expires \d+sec", "", out)


def host_state():
    return route_table()


def skip_reason():
    if not harness.is_root():
        return "TUN tests need root (network namespaces, /dev/net/tun)"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    if not os.path.exists(TUNDRV):
        return f"{TUNDRV} is not built"
    probe = f"vlprobe{uuid.uuid4().hex[:6]}"
    if subprocess.run([IP, "netns", "add", probe], capture_output=True).returncode != 0:
        return "cannot create network namespaces here"
    subprocess.run([IP, "netns", "del", probe], capture_output=True)
    return None


SKIP = skip_reason()


def skip_reason6():
    if SKIP:
        return SKIP
    probe = f"vlprobe{uuid.uuid4().hex[:6]}"
    subprocess.run([IP, "netns", "add", probe], capture_output=True)
    try:
        r = subprocess.run([IP, "-n", probe, "-6", "addr", "add", "2001:db8::1/128", "dev", "lo"], capture_output=True)
        return None if r.returncode == 0 else "no IPv6 in network namespaces here"
    finally:
        subprocess.run([IP, "netns", "del", probe], capture_output=True)


SKIP6 = skip_reason6()


class Namespaces:
    """A client namespace with its default route via a veth pair to an origin namespace that
    owns the node's and the site's addresses."""

    def __init__(self, ipv6=False):
        self.ipv6 = ipv6
        tag = uuid.uuid4().hex[:8]
        self.client, self.origin = f"vlc-{tag}", f"vlo-{tag}"
        self.cveth, self.oveth = f"vc{tag}", f"vo{tag}"
        self.etc = os.path.join("/etc/netns", self.client)
        self.procs = []
        self.made_etc = False

    def __enter__(self):
        try:
            self._create()
        except Exception:
            self.close()
            raise
        return self

    def _create(self):
        c, o = self.client, self.origin
        sh(IP, "netns", "add", c)
        sh(IP, "netns", "add", o)
        # Addresses usable at once, no duplicate detection on this private link: the link-local
        # addresses the kernel gives every link would otherwise stay tentative for a moment, and a
        # snapshot of the routes and addresses taken then would differ from a later one.
        for ns in (c, o):
            sh(IP, "netns", "exec", ns, "sh", "-c", "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad",
               check=self.ipv6)  # a kernel without IPv6 has no such setting
        sh(IP, "-n", c, "link", "add", self.cveth, "type", "veth", "peer", "name", self.oveth, "netns", o)
        for ns, dev, addr in ((c, self.cveth, CLIENT_ADDR), (o, self.oveth, GATEWAY)):
            sh(IP, "-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            sh(IP, "-n", ns, "link", "set", dev, "up")
            sh(IP, "-n", ns, "link", "set", "lo", "up")
        for addr in (NODE, ORIGIN):
            sh(IP, "-n", o, "addr", "add", f"{addr}/32", "dev", "lo")
        sh(IP, "-n", c, "route", "add", "default", "via", GATEWAY)
        if self.ipv6:
            sh(IP, "-n", c, "-6", "addr", "add", f"{CLIENT_ADDR6}/64", "dev", self.cveth, "nodad")
            for addr in (f"{GATEWAY6}/64", f"{GATEWAY6_LL}/64"):
                sh(IP, "-n", o, "-6", "addr", "add", addr, "dev", self.oveth, "nodad")
            sh(IP, "-n", o, "-6", "addr", "add", f"{ORIGIN6}/128", "dev", "lo")
            sh(IP, "-n", c, "-6", "route", "add", "default", "via", GATEWAY6_LL, "dev", self.cveth)

    def hosts(self, text):
        """/etc/hosts as seen inside the client namespace."""
        self.made_etc = not os.path.exists("/etc/netns")
        os.makedirs(self.etc, exist_ok=True)
        with open(os.path.join(self.etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n" + text)

    def run(self, ns, argv, **kw):
        p = harness.Proc([IP, "netns", "exec", ns] + argv, **kw)
        self.procs.append(p)
        return p

    def server(self, ns, argv):
        p = self.run(ns, argv, stdout=subprocess.PIPE, text=True)
        if p.p.stdout.readline().strip() != "ready":
            raise AssertionError(f"{argv} did not start")
        return p

    def ip(self, *args, check=True):
        return sh(IP, "-n", self.client, *args, check=check)

    def close(self):
        for p in reversed(self.procs):
            p.stop()
            for f in (p.p.stdin, p.p.stdout, p.p.stderr):
                if f:
                    f.close()
        for ns in (self.client, self.origin):
            subprocess.run([IP, "netns", "del", ns], capture_output=True)
        shutil.rmtree(self.etc, ignore_errors=True)
        if self.made_etc:
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass

    def __exit__(self, *exc):
        self.close()


class Driver:
    """tundrv in the client namespace, asked one line at a time."""

    def __init__(self, ns, args, env, user=None):
        prefix = [SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups"] if user == "nobody" else []
        self.proc = ns.run(ns.client, prefix + [TUNDRV] + args, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        self.log = []  # what the manager wrote on stderr, a line each
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_log, daemon=True).start()

    def _read(self):
        for line in self.proc.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _read_log(self):
        for line in self.proc.p.stderr:
            self.log.append(line.rstrip("\n"))

    def logged(self, lines, timeout=5):
        """The stderr lines once there are at least `lines` of them (or the time is up)."""
        deadline = time.monotonic() + timeout
        while len(self.log) < lines and time.monotonic() < deadline:
            time.sleep(0.01)
        return list(self.log)

    def ask(self, cmd, timeout=60):
        self.proc.p.stdin.write(cmd + "\n")
        self.proc.p.stdin.flush()
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"tundrv gave no answer to {cmd!r}") from None


class TunFixture:
    IPV6 = False

    def setUp(self):
        self.before = host_state()
        self.ns = Namespaces(ipv6=self.IPV6).__enter__()
        self.addCleanup(self.ns.close)
        self.tmp = tempfile.mkdtemp(prefix="velarin-tun-")
        os.chmod(self.tmp, 0o777)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        os.symlink(IP, os.path.join(self.bin, "ip"))
        os.symlink(PYTHON, os.path.join(self.bin, "python3"))
        self.socks_log = os.path.join(self.tmp, "socks.log")
        open(self.socks_log, "w").close()

    def tearDown(self):
        self.assertEqual(host_state(), self.before, "the host's routes changed")

    def env(self, resolvectl=False):
        if resolvectl:  # a recording stand-in: the host's resolver is never asked
            os.symlink(os.path.join(FAKES, "resolvectl"), os.path.join(self.bin, "resolvectl"))
        return {"PATH": self.bin, "VELARIN_FAKE_DIR": self.tmp, "LANG": "C.UTF-8"}

    def driver(self, server=NODE, device=None, bypass=True, env=None, user=None):
        args = ["--socks", f"127.0.0.1:{SOCKS_PORT}", "--server", server, "--bypass", "1" if bypass else "0"]
        if device:
            args += ["--device", device]
        return Driver(self.ns, args, env or self.env(), user)

    def peers(self):
        self.ns.server(self.ns.origin, [PYTHON, PEERS, "origin", str(ORIGIN_PORT)])
        self.ns.server(self.ns.client, [PYTHON, PEERS, "socks", str(SOCKS_PORT), self.ns.cveth, self.socks_log])

    def fetch(self, host, size):
        out = sh(IP, "netns", "exec", self.ns.client, PYTHON, PEERS, "fetch", host, str(ORIGIN_PORT), str(size))
        return out.split()

    def expected(self, size):
        import hashlib
        sys.path.insert(0, os.path.dirname(PEERS))
        import peers
        return [str(size), hashlib.sha256(peers.pattern(size)).hexdigest()]

    def socks_targets(self):
        with open(self.socks_log) as f:
            return f.read().split("\n")[:-1]

    def routes(self):
        return self.ns.ip("-4", "route", "show")

    def fake_calls(self):
        import json
        path = os.path.join(self.tmp, "calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if not json.loads(line)[0].endswith("-env")]

    def assert_idle(self, device, routes_before):
        self.assertNotIn(device, self.ns.ip("-o", "link", "show"))
        self.assertEqual(self.routes(), routes_before)

    def state6(self):
        """The client namespace's IPv6 routes of every table and its IPv6 addresses."""
        return self.ns.ip("-6", "route", "show", "table", "all"), self.ns.ip("-6", "-o", "addr", "show")

    def assert_no_ipv6_half(self, device):
        self.assertNotIn(ADDR6, self.ns.ip("-6", "addr", "show", "dev", device))
        routes6 = self.ns.ip("-6", "route", "show")
        for gone in ("::/1 ", "8000::/1", "fc00::/7", "fe80::/10"):
            self.assertNotIn(gone, routes6)


@unittest.skipIf(SKIP, SKIP)
class TunEndToEnd(TunFixture, unittest.TestCase):
    def test_download_through_the_stack_then_everything_is_undone(self):
        self.peers()
        routes_before = self.routes()
        drv = self.driver(env=self.env(resolvectl=True))
        self.assertEqual(drv.ask("start"), "ok")
        self.assertEqual(drv.ask("running"), "true")

        addr = self.ns.ip("-4", "addr", "show", "dev", "utun198")
        self.assertIn("inet 198.18.0.1/32", addr)  # the peer equals the local address
        routes = self.routes()
        for want in ("0.0.0.0/1 dev utun198", "128.0.0.0/1 dev utun198",
                     f"{NODE} via {GATEWAY} dev {self.ns.cveth}",
                     f"10.0.0.0/8 via {GATEWAY}", f"172.16.0.0/12 via {GATEWAY}", f"192.168.0.0/16 via {GATEWAY}"):
            self.assertIn(want, routes)
        self.assertEqual(self.fake_calls(), [["resolvectl", "dns", "utun198", "1.1.1.1"],
                                             ["resolvectl", "domain", "utun198", "~."]])
        self.assert_no_ipv6_half("utun198")  # no IPv6 default route on this link

        size = 3 * 1024 * 1024 + 17
        self.assertEqual(self.fetch(ORIGIN, size), self.expected(size))
        self.assertEqual(self.socks_targets(), [f"1 {ORIGIN}:{ORIGIN_PORT}"])
        # The node itself is reached around the interface, not through the proxy.
        self.assertEqual(self.fetch(NODE, 1000), self.expected(1000))
        self.assertEqual(self.socks_targets(), [f"1 {ORIGIN}:{ORIGIN_PORT}"])

        self.assertEqual(drv.ask("start"), "error: tun already running")
        self.assertEqual(drv.ask("stop 0"), "ok")  # LAN routes of the start go all the same
        self.assertEqual(drv.ask("running"), "false")
        self.assert_idle("utun198", routes_before)
        self.assertEqual(self.fake_calls()[-1], ["resolvectl", "revert", "utun198"])
        self.assertEqual(drv.log, [])

        self.assertEqual(drv.ask("start"), "ok")  # and it starts again
        self.assertEqual(self.fetch(ORIGIN, 5000), self.expected(5000))
        self.assertEqual(drv.ask("stop 1"), "ok")
        self.assert_idle("utun198", routes_before)

    def test_device_name_that_needs_quoting_without_lan_bypass(self):
        self.peers()
        routes_before = self.routes()
        device = "vl'tun"
        drv = self.driver(device=device, bypass=False)
        self.assertEqual(drv.ask("start"), "ok")
        routes = self.routes()
        self.assertIn(f"0.0.0.0/1 dev {device}", routes)
        self.assertIn(f"128.0.0.0/1 dev {device}", routes)
        self.assertNotIn("10.0.0.0/8", routes)
        self.assertEqual(self.fetch(ORIGIN, 100000), self.expected(100000))
        self.assertEqual(self.fake_calls(), [])  # no resolvectl: DNS left alone, and said so
        self.assertEqual(drv.ask("stop 1"), "ok")
        self.assertEqual(drv.logged(1), ["tun: DNS not pointed at 1.1.1.1: resolvectl is missing, so the system keeps its "
                                   "own resolvers"])
        self.assert_idle(device, routes_before)

    def test_start_errors_change_nothing(self):
        self.ns.hosts("2001:db8::5 v6only.test\n")
        routes_before = self.routes()
        links_before = self.ns.ip("-o", "link", "show")
        cases = [
            ("2001:db8::1", "error: resolve server: IPv6 server address is not supported in TUN mode yet"),
            ("v6only.test", "error: resolve server: no IPv4 address for v6only.test"),
        ]
        for server, want in cases:
            with self.subTest(server=server):
                drv = self.driver(server=server)
                self.assertEqual(drv.ask("start"), want)
                self.assertEqual(drv.ask("running"), "false")
        self.ns.ip("route", "del", "default")
        drv = self.driver()
        self.assertEqual(drv.ask("start"), "error: default gateway not found")
        self.assertEqual(self.ns.ip("-o", "link", "show"), links_before)
        self.ns.ip("route", "add", "default", "via", GATEWAY)
        self.assertEqual(self.routes(), routes_before)

    def test_ordinary_user_cannot_open_the_device(self):
        drv = self.driver(user="nobody")
        answer = drv.ask("start")
        self.assertTrue(answer.startswith("error: open tun utun198: "), answer)
        self.assertTrue(answer.endswith(SUFFIX), answer)
        self.assertEqual(drv.ask("running"), "false")


@unittest.skipIf(SKIP6, SKIP6)
class TunDualStack(TunFixture, unittest.TestCase):
    """IPv4 and IPv6 on the link: the IPv6 half goes in beside the IPv4 one and leaves with it."""

    IPV6 = True

    def test_ipv6_half_added_then_exactly_removed(self):
        before6 = self.state6()
        routes_before = self.routes()
        for bypass in (True, False):
            with self.subTest(bypass=bypass):
                drv = self.driver(bypass=bypass)
                self.assertEqual(drv.ask("start"), "ok")
                self.assertIn(f"inet6 {ADDR6}/126 scope global", self.ns.ip("-6", "addr", "show", "dev", "utun198"))
                routes6 = self.ns.ip("-6", "route", "show")
                self.assertIn("::/1 dev utun198", routes6)
                self.assertIn("8000::/1 dev utun198", routes6)
                lan6 = (f"fc00::/7 via {GATEWAY6_LL} dev {self.ns.cveth}", f"fe80::/10 dev {self.ns.cveth}")
                for r in lan6:
                    (self.assertIn if bypass else self.assertNotIn)(r, routes6)
                self.assertIn("0.0.0.0/1 dev utun198", self.routes())
                # Where the kernel now sends each kind of destination.
                for dest, via in ((ORIGIN6, "dev utun198"), ("2606:4700::1111", "dev utun198"),
                                  ("fd12:3456::1", f"via {GATEWAY6_LL} dev {self.ns.cveth}" if bypass else "dev utun198"),
                                  (NODE, f"via {GATEWAY} dev {self.ns.cveth}")):
                    self.assertIn(via, self.ns.ip("route", "get", dest), dest)

                self.assertEqual(drv.ask(f"stop {int(not bypass)}"), "ok")  # the flag of the start counts
                self.assert_idle("utun198", routes_before)
                self.assertEqual(self.state6(), before6)

    def test_ipv6_through_the_stack_and_a_failed_upstream_connect_reset_at_once(self):
        self.peers()
        drv = self.driver()
        self.assertEqual(drv.ask("start"), "ok")
        size = 3 * 1024 * 1024 + 11
        self.assertEqual(self.fetch(ORIGIN6, size), self.expected(size))
        self.assertEqual(self.socks_targets(), [f"1 {ORIGIN6}:{ORIGIN_PORT}"])
        # Nothing listens there: the upstream's failure reply refuses the client's connection.
        out = sh(IP, "netns", "exec", self.ns.client, PYTHON, "-c", PROBE, ORIGIN6, "8099").split()
        self.assertEqual(out[0], "refused", out)
        self.assertLess(float(out[1]), 1.0, out)
        self.assertEqual(self.socks_targets()[-1], f"1 {ORIGIN6}:8099")
        self.assertEqual(self.fetch(ORIGIN, 5000), self.expected(5000))  # IPv4 beside it
        self.assertEqual(drv.ask("stop 1"), "ok")

    def test_ipv6_node_still_refused_and_nothing_changes(self):
        before6 = self.state6()
        drv = self.driver(server=GATEWAY6)
        self.assertEqual(drv.ask("start"), "error: resolve server: IPv6 server address is not supported in TUN mode yet")
        self.assertEqual(drv.ask("running"), "false")
        self.assertEqual(self.state6(), before6)

    def test_without_an_ipv6_default_route_the_ipv6_half_is_skipped(self):
        cases = [
            ("no IPv6 default route", ["ip", "-6", "route", "del", "default"]),
            ("IPv6 switched off", ["sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6"]),
        ]
        routes_before = self.routes()
        for name, argv in cases:
            with self.subTest(name):
                sh(IP, "netns", "exec", self.ns.client, *argv)
                before6 = self.state6()
                drv = self.driver()
                self.assertEqual(drv.ask("start"), "ok")
                self.assert_no_ipv6_half("utun198")
                self.assertIn("128.0.0.0/1 dev utun198", self.routes())
                self.assertEqual(drv.ask("stop 1"), "ok")
                self.assert_idle("utun198", routes_before)
                self.assertEqual(self.state6(), before6)


if __name__ == "__main__":
    unittest.main()
