"""The whole daemon in TUN mode on Linux: velarin-core runs as root in a client network namespace
whose default route leads to an origin namespace holding the node (a real ss-server) and the
sites. Traffic of the client namespace goes TUN -> stack -> our SOCKS5 -> ss-server -> site.
Everything happens inside namespaces this test creates and removes."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness
import test_anytls
import test_tun as tt

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = tt.PYTHON
NODE_PORT = 8388
ANYTLS_PORT = 8443
UDP_PORT = 5353
METHOD = "aes-128-gcm"
PASSWORD = "tun-connect-secret"
DESKTOP_UID = "65534"  # the desktop user who "elevated" the daemon; the system proxy looks for its bus
# The daemon runs in a mount namespace of its own with a private /run holding only that user's
# session bus (/run/user/<uid>/bus, where the Linux system proxy looks for it): nothing is made
# on the host's /run.
PRIVATE_RUN = ("unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
               'mount -t tmpfs -o mode=0755,size=1m velarin-test-run /run && mkdir -p /run/user/"$0" && '
               ': > /run/user/"$0"/bus && exec "$@"', DESKTOP_UID)
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"  # the daemon's PATH after the test's own folder


def skip_reason():
    r = tt.skip_reason()
    if r:
        return r
    if not shutil.which("ss-server"):
        return "ss-server (shadowsocks-libev) is not installed"
    return None


SKIP = skip_reason()

UDP_ECHO = """
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(65535)
    if len(sys.argv) > 3:
        with open(sys.argv[3], "a") as f:
            f.write(a[0] + "\\n")
    s.sendto(d, a)
"""

UDP_ASK = """
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
for _ in range(5):
    s.sendto(sys.argv[3].encode(), (sys.argv[1], int(sys.argv[2])))
    try:
        print(s.recvfrom(65535)[0].decode(), flush=True)
        break
    except socket.timeout:
        pass
"""

REQUEST = """
import json, sys
sys.path.insert(0, sys.argv[1])
import harness
body = sys.argv[5] if len(sys.argv) > 5 else None
r = harness.request(sys.argv[2], sys.argv[3], sys.argv[4], body, timeout=60)
print(json.dumps({"status": r.status, "body": r.body.decode()}))
"""


# Opens a connection to HOST PORT, prints the namespace's established TCP sockets while it is
# open, then asks for SIZE bytes and prints how many came.
HELD = """
import socket, subprocess, sys
with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10) as s:
    print(subprocess.run(["ss", "-tnH", "state", "established"], capture_output=True, text=True).stdout.strip())
    s.sendall(sys.argv[3].encode() + b"\\n")
    got = 0
    while True:
        d = s.recv(65536)
        if not d:
            break
        got += len(d)
    print(got)
"""


class TunConnectFixture:
    IPV6 = False

    def setUp(self):
        self.before = tt.host_state()
        self.ns = tt.Namespaces(ipv6=self.IPV6).__enter__()
        self.addCleanup(self.ns.close)
        self.tmp = tempfile.mkdtemp(prefix="velarin-tunc-")
        os.chmod(self.tmp, 0o777)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        os.symlink(tt.IP, os.path.join(self.bin, "ip"))
        os.symlink(PYTHON, os.path.join(self.bin, "python3"))
        os.symlink(os.path.join(tt.FAKES, "gsettings"), os.path.join(self.bin, "gsettings"))
        for tool in ("runuser", "env"):
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))

        o = self.ns.origin
        self.ns.run(o, [shutil.which("ss-server"), "-s", tt.NODE, "-p", str(NODE_PORT), "-k", PASSWORD,
                        "-m", METHOD, "-u"])
        # What the sites saw as the peer of each connection and datagram.
        self.tcp_peers, self.udp_peers = os.path.join(self.tmp, "tcp-peers"), os.path.join(self.tmp, "udp-peers")
        self.ns.server(o, [PYTHON, tt.PEERS, "origin", str(tt.ORIGIN_PORT), self.tcp_peers])
        self.ns.server(o, [PYTHON, "-c", UDP_ECHO, tt.ORIGIN, str(UDP_PORT)])
        if self.IPV6:
            self.ns.server(o, [PYTHON, "-c", UDP_ECHO, tt.ORIGIN6, str(UDP_PORT), self.udp_peers])
        self.wait_node()

        # Names resolve from the namespace's own files; an unknown name fails at once.
        self.ns.hosts("")
        with open(os.path.join(self.ns.etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.start_daemon()

    def start_daemon(self):
        """velarin-core in the client namespace; started again, it finds what the last one left."""
        cfg = os.path.join(self.tmp, "config.json")
        env = {"PATH": self.bin + ":" + SYSTEM_PATH, "HOME": self.tmp, "LANG": "C.UTF-8",
               "VELARIN_FAKE_DIR": self.tmp, "SUDO_UID": DESKTOP_UID}
        self.daemon_err = os.path.join(self.tmp, "daemon.err")  # what the daemon logged
        with open(self.daemon_err, "w") as err:
            self.daemon = self.ns.run(self.ns.client, [*PRIVATE_RUN, harness.CORE, "-api", "127.0.0.1:0",
                                                       "-config", cfg],
                                      stdout=subprocess.PIPE, stderr=err, text=True, env=env)
        line = self.daemon.p.stdout.readline()
        self.assertIn("listening on http://", line)
        self.addr = line.strip().rsplit("http://", 1)[1]

    def tearDown(self):
        self.daemon.stop()
        self.daemon.p.stdout.close()
        self.assertEqual(tt.host_state(), self.before, "the host's routes changed")

    def wait_node(self):
        deadline = time.time() + 5
        while time.time() < deadline:
            if subprocess.run([tt.IP, "netns", "exec", self.ns.origin, "ss", "-ltn"], capture_output=True,
                              text=True).stdout.find(f"{tt.NODE}:{NODE_PORT}") >= 0:
                return
            time.sleep(0.05)
        raise AssertionError("ss-server did not start")

    def api(self, method, path, body=None):
        argv = [tt.IP, "netns", "exec", self.ns.client, PYTHON, "-c", REQUEST, HERE, self.addr, method, path]
        if body is not None:
            argv.append(json.dumps(body))
        out = subprocess.run(argv, capture_output=True, text=True, timeout=90)
        self.assertEqual(out.returncode, 0, out.stderr)
        r = json.loads(out.stdout)
        return r["status"], json.loads(r["body"])

    def fetch(self, size, host=tt.ORIGIN):
        out = tt.sh(tt.IP, "netns", "exec", self.ns.client, PYTHON, tt.PEERS, "fetch", host,
                    str(tt.ORIGIN_PORT), str(size))
        return out.split()

    def expected(self, size):
        import hashlib
        sys.path.insert(0, os.path.dirname(tt.PEERS))
        import peers
        return [str(size), hashlib.sha256(peers.pattern(size)).hexdigest()]

    def udp(self, text, host=tt.ORIGIN):
        return tt.sh(tt.IP, "netns", "exec", self.ns.client, PYTHON, "-c", UDP_ASK, host, str(UDP_PORT),
                     text).strip()

    def setup_node(self, server=tt.NODE):
        st, _ = self.api("POST", "/api/profiles", {"id": "node", "name": "节点", "server": server,
                                                   "port": NODE_PORT, "password": PASSWORD, "method": METHOD})
        self.assertEqual(st, 200)
        st, _ = self.api("POST", "/api/settings", {"activeProfileId": "node", "localPort": 1080, "httpPort": 1087,
                                                   "mode": "tun", "tunDevice": "utun198", "dns": "1.1.1.1",
                                                   "bypassLAN": True})
        self.assertEqual(st, 200)

    def start_anytls_node(self, port, password, profile_id="node"):
        """anytlsd on the node's address in the origin namespace, and an AnyTLS profile for it
        (replacing the profile of that id)."""
        cert, key = test_anytls.make_cert(self.tmp, "node", f"IP:{tt.NODE}")
        listen = os.path.join(self.tmp, "anytlsd.out")
        with open(listen, "w") as out:
            self.ns.run(self.ns.origin, [os.path.join(test_anytls.BIN, "anytlsd"), "--password", password,
                                         "--cert", cert, "--key", key, "--host", tt.NODE, "--port", str(port)],
                        stdout=out)
        deadline = time.time() + 10
        while True:
            with open(listen) as f:
                if f.read().startswith("LISTEN"):
                    break
            self.assertLess(time.time(), deadline, "anytlsd did not start")
            time.sleep(0.05)
        st, _ = self.api("POST", "/api/profiles", {"id": profile_id, "name": profile_id, "server": tt.NODE,
                                                   "port": port, "password": password, "protocol": "anytls",
                                                   "insecure": True})
        self.assertEqual(st, 200)

    def log(self):
        """What the daemon has written on standard error."""
        with open(self.daemon_err) as f:
            return f.read()

    def gsettings_calls(self):
        path = os.path.join(self.tmp, "calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line)[1:] for line in f if json.loads(line)[0] == "gsettings"]


@unittest.skipIf(SKIP, SKIP)
class TunConnect(TunConnectFixture, unittest.TestCase):
    def test_tun_mode_end_to_end(self):
        self.setup_node()
        routes_before = self.ns.ip("-4", "route", "show")
        st, s = self.api("POST", "/api/connect")
        self.assertEqual(st, 200, s)
        self.assertEqual((s["connected"], s["mode"], s["localAddr"], s["httpAddr"], s["elevated"]),
                         (True, "tun", "127.0.0.1:1080", "127.0.0.1:1087", True))
        self.assertIn("inet 198.18.0.1/32", self.ns.ip("-4", "addr", "show", "dev", "utun198"))
        routes = self.ns.ip("-4", "route", "show")
        for want in ("0.0.0.0/1 dev utun198", "128.0.0.0/1 dev utun198", f"{tt.NODE} via {tt.GATEWAY}"):
            self.assertIn(want, routes)

        size = 2 * 1024 * 1024 + 3
        self.assertEqual(self.fetch(size), self.expected(size))
        self.assertEqual(self.udp("hello through the tunnel"), "hello through the tunnel")

        # To the system proxy and back, connected all along, the start time kept.
        st, s2 = self.api("POST", "/api/mode", {"mode": "system_proxy"})
        self.assertEqual(st, 200, s2)
        self.assertEqual((s2["mode"], s2["startedAt"], s2["localAddr"]), ("system_proxy", s["startedAt"], s["localAddr"]))
        self.assertNotIn("utun198", self.ns.ip("-o", "link", "show"))
        self.assertEqual(self.ns.ip("-4", "route", "show"), routes_before)
        self.assertIn(["set", "org.gnome.system.proxy.socks", "port", "1080"], self.gsettings_calls())
        st, s3 = self.api("POST", "/api/mode", {"mode": "tun"})
        self.assertEqual(st, 200, s3)
        self.assertEqual((s3["mode"], s3["startedAt"]), ("tun", s["startedAt"]))
        self.assertEqual(self.gsettings_calls()[-1], ["set", "org.gnome.system.proxy", "mode", "none"])
        self.assertEqual(self.fetch(5000), self.expected(5000))

        st, s4 = self.api("POST", "/api/disconnect")
        self.assertEqual((st, s4["connected"], s4["mode"]), (200, False, "tun"))
        self.assertNotIn("utun198", self.ns.ip("-o", "link", "show"))
        self.assertEqual(self.ns.ip("-4", "route", "show"), routes_before)

    def test_tcp_handed_to_the_engine_in_process(self):
        self.setup_node()
        st, s = self.api("POST", "/api/connect")
        self.assertEqual(st, 200, s)
        self.check_in_process(NODE_PORT, self.ns.procs[0])

    def test_tcp_handed_to_the_anytls_engine_in_process(self):
        self.start_anytls_node(ANYTLS_PORT, PASSWORD)
        st, _ = self.api("POST", "/api/settings", {"activeProfileId": "node", "localPort": 1080, "httpPort": 0,
                                                   "mode": "tun", "tunDevice": "utun198", "dns": "1.1.1.1",
                                                   "bypassLAN": True})
        self.assertEqual(st, 200)
        st, s = self.api("POST", "/api/connect")
        self.assertEqual(st, 200, s)
        self.assertEqual(self.fetch(3 << 20), self.expected(3 << 20))
        # The fetch's stream may not have given its session back to the pool yet when the held
        # connection opens: that one then opens a session of its own.
        self.check_in_process(ANYTLS_PORT, self.ns.procs[-1], sessions=(1, 2))

    def check_in_process(self, node_port, node, sessions=(1, 1)):
        # A connection held open through the tunnel: the daemon's TCP sockets meanwhile show its
        # connection to the node (for AnyTLS, besides any idle session) and none over loopback to
        # its own SOCKS5 port.
        out = tt.sh(tt.IP, "netns", "exec", self.ns.client, PYTHON, "-c", HELD, tt.ORIGIN, str(tt.ORIGIN_PORT),
                    "5000").splitlines()
        self.assertEqual(out[-1], "5000", out)
        sockets = out[:-1]
        to_node = sum(line.split()[-1] == f"{tt.NODE}:{node_port}" for line in sockets)
        self.assertTrue(sessions[0] <= to_node <= sessions[1], sockets)
        self.assertEqual([line for line in sockets if "127.0.0.1:1080" in line], [], sockets)

        # A node that refuses: the client's SYN is refused, at once.
        node.stop()
        how = tt.sh(tt.IP, "netns", "exec", self.ns.client, PYTHON, "-c", tt.PROBE, tt.ORIGIN,
                    str(tt.ORIGIN_PORT)).split()
        self.assertEqual(how[0], "refused", how)
        self.assertLess(float(how[1]), 1, how)

    def test_failed_switch_to_tun_restores_system_proxy(self):
        self.setup_node(server="node.invalid")
        self.api("POST", "/api/settings", {"activeProfileId": "node", "localPort": 1080, "httpPort": 0,
                                           "mode": "system_proxy", "tunDevice": "utun198", "dns": "1.1.1.1",
                                           "bypassLAN": True})
        st, s = self.api("POST", "/api/connect")
        self.assertEqual((st, s["mode"]), (200, "system_proxy"), s)
        st, err = self.api("POST", "/api/mode", {"mode": "tun"})
        self.assertEqual(st, 500)
        self.assertIn("node.invalid", err["error"])
        st, s2 = self.api("GET", "/api/status")
        self.assertEqual((s2["connected"], s2["mode"]), (True, "system_proxy"))
        calls = self.gsettings_calls()
        self.assertEqual(calls[-1], ["set", "org.gnome.system.proxy.socks", "port", "1080"])  # enabled again
        self.assertNotIn("utun198", self.ns.ip("-o", "link", "show"))


@unittest.skipIf(SKIP or tt.SKIP6, SKIP or tt.SKIP6)
class TunConnectDualStack(TunConnectFixture, unittest.TestCase):
    """IPv4 and IPv6 on the link."""

    IPV6 = True

    def state6(self):
        return self.ns.ip("-6", "route", "show", "table", "all"), self.ns.ip("-6", "-o", "addr", "show")

    def assert_ipv6_half(self):
        self.assertIn(f"inet6 {tt.ADDR6}/126", self.ns.ip("-6", "addr", "show", "dev", "utun198"))
        routes6 = self.ns.ip("-6", "route", "show")
        for want in ("::/1 dev utun198", "8000::/1 dev utun198", f"fc00::/7 via {tt.GATEWAY6_LL} dev {self.ns.cveth}",
                     f"fe80::/10 dev {self.ns.cveth}"):
            self.assertIn(want, routes6)

    def lines(self, path):
        with open(path) as f:
            return f.read().split()

    def test_ipv6_tcp_and_udp_go_through_the_node(self):
        self.setup_node()
        st, s = self.api("POST", "/api/connect")
        self.assertEqual((st, s.get("mode")), (200, "tun"), s)
        # Shadowsocks has no failure reply: the local proxy answers the stack at once and the node
        # just closes without a byte, which resets the client at once rather than after the
        # relay's grace. Meanwhile the tunnel carries everything else.
        unreachable = subprocess.Popen([tt.IP, "netns", "exec", self.ns.client, PYTHON, "-c", tt.PROBE,
                                        "2001:db8:ffff::1", "80"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(unreachable.wait, 30)  # the probe gives up by itself within 10 seconds
        self.addCleanup(unreachable.stdout.close)
        size = 2 * 1024 * 1024 + 5
        self.assertEqual(self.fetch(size, host=tt.ORIGIN6), self.expected(size))
        self.assertEqual(self.udp("six through the tunnel", host=tt.ORIGIN6), "six through the tunnel")
        self.assertEqual(self.udp("four"), "four")  # IPv4 beside it
        # The sites saw the node's side (ss-server next to them), never the client's addresses.
        for peers in (self.lines(self.tcp_peers), self.lines(self.udp_peers)):
            self.assertTrue(peers)
            self.assertLessEqual(set(peers), {tt.ORIGIN6, tt.GATEWAY6}, peers)

        out = unreachable.communicate(timeout=30)[0].split()
        self.assertIn(out[0], ("reset", "refused"), out)  # no route at the node
        self.assertLess(float(out[1]), 1, out)

    def test_ipv6_half_gone_after_disconnect_and_after_sigterm(self):
        self.setup_node()
        before6, routes_before = self.state6(), self.ns.ip("-4", "route", "show")
        st, s = self.api("POST", "/api/connect")
        self.assertEqual((st, s.get("mode")), (200, "tun"), s)
        self.assert_ipv6_half()
        st, s = self.api("POST", "/api/disconnect")
        self.assertEqual((st, s["connected"]), (200, False))
        self.assertEqual(self.state6(), before6)
        self.assertEqual(self.ns.ip("-4", "route", "show"), routes_before)

        st, s = self.api("POST", "/api/connect")
        self.assertEqual(st, 200, s)
        self.assert_ipv6_half()
        self.daemon.p.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.p.wait(10), 0)
        self.assertNotIn("utun198", self.ns.ip("-o", "link", "show"))
        self.assertEqual(self.state6(), before6)
        self.assertEqual(self.ns.ip("-4", "route", "show"), routes_before)


if __name__ == "__main__":
    unittest.main()
