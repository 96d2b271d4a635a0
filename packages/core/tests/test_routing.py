"""Rule routing in the real daemon, system-proxy mode (fake macOS tools) with ss-server as the
node behind a relay that counts the node's connections: /api/routing, DIRECT from the daemon,
REJECT, the switch while connected, a Clash subscription's rules with its rule providers,
a country database and an untrusted preferences.json."""

import json
import os
import socket
import struct
import subprocess
import threading
import time
import unittest

import harness
import mmdb
from harness import Daemon, FakeMac, free_port, recv_exact
from test_import import Origin as SubscriptionOrigin

METHOD = "aes-128-gcm"
PASSWORD = "routing-test-secret"


class CountingRelay:
    """A TCP relay in front of the node that counts the connections it carries."""

    def __init__(self, to_port):
        self.to_port = to_port
        self.count = 0
        self.lock = threading.Lock()
        self.srv = harness.Server(self.handle)
        self.port = self.srv.port

    def handle(self, c):
        with self.lock:
            self.count += 1
        up = socket.create_connection(("127.0.0.1", self.to_port))

        def pump(a, b):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    b.sendall(d)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        t = threading.Thread(target=pump, args=(up, c), daemon=True)
        t.start()
        pump(c, up)
        t.join(10)
        up.close()

    def close(self):
        self.srv.close()


class Origin:
    """An echo origin that records, per connection, the process whose socket reached it."""

    def __init__(self):
        self.peers = []  # names of the processes that connected
        self.srv = harness.Server(self.handle)
        self.port = self.srv.port

    def handle(self, c):
        self.peers.append(owner("t", c.getpeername()[1], self.port))
        harness.echo_handler(c)

    def close(self):
        self.srv.close()


def owner(proto, port, to=None):
    """The name of the process whose socket has local port port (and, for TCP, remote port to:
    connections to different places may share a local port)."""
    what = f"( sport = :{port} and dport = :{to} )" if to else f"( sport = :{port} )"
    out = subprocess.run(["ss", "-" + proto + "npaH", what], capture_output=True, text=True).stdout
    return out.split('(("', 1)[1].split('"', 1)[0] if '(("' in out else "?"


class UDPOrigin(harness.UDPEcho):
    """A UDP echo that records the process each datagram came from."""

    def __init__(self):
        self.senders = []
        super().__init__()

    def _loop(self):
        while True:
            try:
                d, a = self.s.recvfrom(65536)
            except OSError:
                return
            self.senders.append(owner("u", a[1]))
            self.s.sendto(d, a)


def udp_exchange(socks_port, host, port, payload, timeout=5):
    """One datagram through UDP ASSOCIATE; returns the reply's (sender host, port, payload)."""
    ctl, rep = harness.udp_associate(socks_port, timeout)
    try:
        relay = (socket.inet_ntoa(rep[4:8]), struct.unpack(">H", rep[8:10])[0])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(timeout)
            u.sendto(b"\x00\x00\x00" + harness.socks_addr(host, port) + payload, relay)
            data, _ = u.recvfrom(65535)
        assert data[3] == 1, data
        return socket.inet_ntoa(data[4:8]), struct.unpack(">H", data[8:10])[0], data[10:]
    finally:
        ctl.close()


def socks_request(port, host, dport):
    """A SOCKS5 CONNECT; returns (reply bytes, socket)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x05\x01\x00")
    assert recv_exact(s, 2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00" + harness.socks_addr(host, dport))
    return recv_exact(s, 10), s


def echoes(s, data=b"ping"):
    s.sendall(data)
    return recv_exact(s, len(data)) == data


class RoutingCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node_port = free_port()
        cls.ss = harness.ss_server(cls.node_port, PASSWORD, METHOD)
        cls.relay = CountingRelay(cls.node_port)
        cls.origin = Origin()

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()
        cls.relay.close()
        cls.ss.stop()

    def setUp(self):
        self.fakes = FakeMac()
        self.addCleanup(self.fakes.cleanup)
        self.d = Daemon(env=self.fakes.env)
        self.addCleanup(self.d.cleanup)
        self.socks, self.http = free_port(), free_port()

    def restart(self, d=None):
        d = d or self.d
        d.stop()
        d.lines = []
        d.start()

    def node(self, id="node"):
        return {"id": id, "name": "Local node", "server": "127.0.0.1", "port": self.relay.port,
                "password": PASSWORD, "method": METHOD}

    def connect(self, active="node"):
        s = {"localPort": self.socks, "httpPort": self.http, "mode": "system_proxy", "tunDevice": "utun198",
             "dns": "1.1.1.1", "bypassLAN": True, "activeProfileId": active}
        self.assertEqual(self.d.post("/api/settings", s).status, 200)
        r = self.d.post("/api/connect")
        self.assertEqual(r.status, 200, r.body)
        return r.json()

    def routing(self, body=None, status=200):
        r = self.d.post("/api/routing", body) if body is not None else self.d.get("/api/routing")
        self.assertEqual(r.status, status, r)
        return r.json()

    def prefs_path(self):
        return os.path.join(os.path.dirname(self.d.config_path), "preferences.json")

    def through(self, host):
        """Where a CONNECT to host:origin went: "direct", "node" or the refusal code."""
        before, peers = self.relay.count, len(self.origin.peers)
        rep, s = socks_request(self.socks, host, self.origin.port)
        try:
            if rep[1] != 0:
                return rep[1]
            self.assertTrue(echoes(s))
            who = self.origin.peers[peers]
            went = "node" if self.relay.count > before else "direct"
            self.assertEqual(who, "velarin-core" if went == "direct" else "ss-server", (host, who))
            return went
        finally:
            s.close()


class Api(RoutingCase):
    def test_record_and_bad_requests_store_nothing(self):
        self.d.start()
        rec = self.routing()
        self.assertEqual(list(rec), ["mode", "source", "rules", "skipped", "providers", "geoip", "stats"])
        self.assertEqual((rec["mode"], rec["source"], rec["skipped"], rec["providers"]), ("global", "default", 0, []))
        self.assertEqual(rec["rules"][-1], "MATCH,PROXY")
        self.assertIn("DOMAIN-SUFFIX,local,DIRECT", rec["rules"])
        self.assertEqual(rec["geoip"], {"path": os.path.join(self.d.tmp, "Country.mmdb"), "loaded": False})
        self.assertEqual(list(rec["stats"]), ["direct", "proxy", "reject"])
        self.assertFalse(os.path.exists(self.prefs_path()), "nothing is written before a change")

        bad = [
            ({"mode": "rules", "rules": ["DOMAIN,a.com,DIRECT", "MATCH,PROXY", "FOO,x,DIRECT"]},
             "rule 3: unknown type FOO"),
            ({"mode": "rules", "rules": ["DOMAIN,a,DIRECT", "", "", "", "IP-CIDR,10.0.0/33,DIRECT"]},
             "rule 2: empty rule"),
            ({"mode": "rules", "rules": ["IP-CIDR,10.0.0/33,DIRECT"]}, "rule 1: bad cidr 10.0.0/33"),
            ({"mode": "rules", "rules": ["PROCESS-NAME,curl,DIRECT"]}, "rule 1: unsupported type PROCESS-NAME"),
            ({"mode": "rules", "rules": [1]}, "rule 1: not a string"),
            ({"mode": "smart"}, 'mode must be "global" or "rules"'),
            ({"rules": ["MATCH,DIRECT"]}, 'mode must be "global" or "rules"'),
        ]
        for body, err in bad:
            with self.subTest(err):
                self.assertEqual(self.routing(body, 400), {"error": err})
        r = self.d.post("/api/routing", "{not json")
        self.assertEqual(r.status, 400)
        self.assertFalse(os.path.exists(self.prefs_path()))
        self.assertEqual(self.routing()["mode"], "global")

        self.assertEqual(self.d.post("/api/profiles", self.node()).status, 200)
        with open(self.d.config_path, "rb") as f:
            config = f.read()
        rec = self.routing({"mode": "rules", "rules": ["DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,PROXY"]})
        self.assertEqual((rec["mode"], rec["source"], rec["rules"]),
                         ("rules", "custom", ["DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,PROXY"]))
        self.assertEqual(os.stat(self.prefs_path()).st_mode & 0o777, 0o600)
        with open(self.d.config_path, "rb") as f:
            self.assertEqual(f.read(), config, "config.json is not touched")
        with open(self.prefs_path()) as f:
            self.assertEqual(json.load(f)["routing"], {"mode": "rules", "rules": rec["rules"]})
        with open(self.prefs_path()) as f:
            before = f.read()
        self.routing({"mode": "rules", "rules": ["BAD"]}, 400)
        with open(self.prefs_path()) as f:
            self.assertEqual(f.read(), before)
        # The record survives a restart; an empty list means the built-in one again.
        self.restart()
        self.assertEqual(self.routing()["source"], "custom")
        self.assertEqual(self.routing({"mode": "rules", "rules": []})["source"], "default")

    def test_untrusted_preferences_are_left_alone(self):
        cases = [("corrupt", '{"routing": {"mode": "rules"', 0o600),
                 ("world-writable", '{"routing": {"mode": "rules"}}', 0o666)]
        if harness.is_root():
            cases.append(("foreign-owned", '{"routing": {"mode": "rules"}}', 0o600))
        for name, text, mode in cases:
            with self.subTest(name):
                d = Daemon(env=self.fakes.env)
                self.addCleanup(d.cleanup)
                path = os.path.join(d.tmp, "preferences.json")
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, mode)
                if name == "foreign-owned":
                    os.chown(path, 65534, 65534)
                d.start()
                r = d.get("/api/routing").json()
                self.assertEqual(r["mode"], "global")
                r = d.post("/api/routing", {"mode": "rules"})
                self.assertEqual(r.status, 500, r)
                self.assertIn("left in place", r.json()["error"])
                d.proc.terminate()
                d.proc.wait(10)
                err = d.proc.stderr.read()
                self.assertEqual(len([l for l in err.splitlines() if "preferences" in l]), 1, err)
                self.assertIn(path + " left in place", err)
                with open(path) as f:
                    self.assertEqual(f.read(), text)
                self.assertEqual(os.stat(path).st_mode & 0o777, mode)


class Deciding(RoutingCase):
    RULES = ["DOMAIN,blocked.example,REJECT", "DOMAIN-SUFFIX,localhost,DIRECT",
             "IP-CIDR,127.0.0.0/8,PROXY,no-resolve", "MATCH,DIRECT"]

    def setUp(self):
        super().setUp()
        self.d.start()
        self.assertEqual(self.d.post("/api/profiles", self.node()).status, 200)

    def test_direct_proxy_and_reject_at_socks_and_bridge(self):
        self.connect()
        self.routing({"mode": "rules", "rules": self.RULES})
        stats = self.routing()["stats"]
        self.assertEqual(self.through("localhost"), "direct")
        self.assertEqual(self.through("LocalHost"), "direct")
        self.assertEqual(self.through("127.0.0.1"), "node")
        self.assertEqual(self.through("blocked.example"), 0x02)
        after = self.routing()["stats"]
        self.assertEqual({k: after[k] - stats[k] for k in after}, {"direct": 2, "proxy": 1, "reject": 1})

        def bridge(host):
            with socket.create_connection(("127.0.0.1", self.http), timeout=10) as h:
                h.sendall(f"CONNECT {host}:{self.origin.port} HTTP/1.1\r\n\r\n".encode())
                return h.recv(100).split(b"\r\n")[0]
        self.assertEqual(bridge("blocked.example"), b"HTTP/1.1 403 Forbidden")
        before = self.relay.count
        self.assertEqual(bridge("localhost"), b"HTTP/1.1 200 Connection Established")
        self.assertEqual(self.relay.count, before)
        self.assertEqual(bridge("127.0.0.1"), b"HTTP/1.1 200 Connection Established")
        # Established as soon as the SOCKS5 port answers, which is before it dials the node.
        deadline = time.time() + 5
        while self.relay.count == before and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.relay.count, before + 1)
        # The bridge decides once: its own SOCKS5 port does not count the connection again.
        final = self.routing()["stats"]
        self.assertEqual({k: final[k] - after[k] for k in final}, {"direct": 1, "proxy": 1, "reject": 1})

        # A direct target that refuses is told so, not handed a dead tunnel.
        closed = free_port()
        rep, s = socks_request(self.socks, "localhost", closed)
        s.close()
        self.assertEqual(rep[:2], b"\x05\x05")

    def test_no_greeting_gets_past_the_rules(self):
        # Whatever methods a local program offers (the private range included), the answer is
        # "no authentication" and its CONNECT is decided like any other.
        self.connect()
        self.routing({"mode": "rules", "rules": self.RULES})
        for greeting in (b"\x05\x01\x80", b"\x05\x02\x00\x80", b"\x05\x03\x80\x81\xfe"):
            with self.subTest(greeting=greeting):
                with socket.create_connection(("127.0.0.1", self.socks), timeout=10) as s:
                    s.sendall(greeting)
                    self.assertEqual(recv_exact(s, 2), b"\x05\x00")
                    s.sendall(b"\x05\x01\x00" + harness.socks_addr("blocked.example", self.origin.port))
                    self.assertEqual(recv_exact(s, 2), b"\x05\x02")

    def test_the_bridge_decides_by_name_once(self):
        # The name rule the bridge applied stands: its SOCKS5 port neither counts the connection
        # again nor lets the address rule below send it direct.
        self.connect()
        self.routing({"mode": "rules", "rules": ["DOMAIN,localhost,PROXY", "IP-CIDR,127.0.0.0/8,DIRECT",
                                                 "MATCH,DIRECT"]})
        stats, before, peers = self.routing()["stats"], self.relay.count, len(self.origin.peers)
        with socket.create_connection(("127.0.0.1", self.http), timeout=10) as h:
            h.sendall(f"CONNECT localhost:{self.origin.port} HTTP/1.1\r\n\r\n".encode())
            self.assertEqual(recv_exact(h, 39), b"HTTP/1.1 200 Connection Established\r\n\r\n")
            self.assertTrue(echoes(h))
        self.assertEqual((self.relay.count - before, self.origin.peers[peers]), (1, "ss-server"))
        after = self.routing()["stats"]
        self.assertEqual({k: after[k] - stats[k] for k in after}, {"direct": 0, "proxy": 1, "reject": 0})

    def test_switching_mode_while_connected_affects_only_the_next_connection(self):
        started = self.connect()["startedAt"]
        self.routing({"mode": "rules", "rules": self.RULES})
        rep, held = socks_request(self.socks, "localhost", self.origin.port)
        self.assertEqual(rep[1], 0)
        self.assertTrue(echoes(held))
        for mode, want in (("global", "node"), ("rules", "direct")):
            self.routing({"mode": mode, "rules": self.RULES})
            self.assertEqual(self.through("localhost"), want, mode)
            self.assertTrue(echoes(held, b"still open"))
        # The custom list itself changes live too.
        self.routing({"mode": "rules", "rules": ["DOMAIN,localhost,REJECT"]})
        self.assertEqual(self.through("localhost"), 0x02)
        self.assertTrue(echoes(held))
        held.close()
        st = self.d.get("/api/status").json()
        self.assertEqual((st["connected"], st["startedAt"]), (True, started))

    def test_udp_datagrams_are_decided_by_their_target(self):
        # Straight to ss-server: the counting relay carries TCP only.
        self.assertEqual(self.d.post("/api/profiles", dict(self.node("udp"), port=self.node_port)).status, 200)
        self.connect(active="udp")
        self.routing({"mode": "rules", "rules": ["DOMAIN,blocked.example,REJECT", "DOMAIN,localhost,DIRECT",
                                                 "MATCH,PROXY"]})
        echo = UDPOrigin()
        self.addCleanup(echo.close)
        for host, sender in (("localhost", "velarin-core"), ("127.0.0.1", "ss-server")):
            with self.subTest(host):
                self.assertEqual(udp_exchange(self.socks, host, echo.port, b"dgram " + host.encode()),
                                 ("127.0.0.1", echo.port, b"dgram " + host.encode()))
                self.assertEqual(echo.senders[-1], sender)
        seen = len(echo.senders)
        with self.assertRaises(socket.timeout):
            udp_exchange(self.socks, "blocked.example", echo.port, b"refused", timeout=1)
        self.assertEqual(len(echo.senders), seen)

    def test_ip_rules_resolve_a_name_only_without_no_resolve(self):
        self.connect()
        for rules, want in ((["IP-CIDR,127.0.0.0/8,DIRECT,no-resolve", "MATCH,PROXY"], "node"),
                            (["IP-CIDR,127.0.0.0/8,DIRECT", "MATCH,PROXY"], "direct")):
            self.routing({"mode": "rules", "rules": rules})
            self.assertEqual(self.through("localhost"), want, rules)

    def test_country_database(self):
        with open(os.path.join(self.d.tmp, "Country.mmdb"), "wb") as f:
            f.write(mmdb.build([("127.0.0.0/24", "CN"), ("127.0.1.0/24", "US")]))
        self.restart()
        self.connect()
        rec = self.routing({"mode": "rules"})
        self.assertTrue(rec["geoip"]["loaded"])
        self.assertIn("GEOIP,CN,DIRECT", rec["rules"])
        self.assertEqual(self.through("127.0.0.1"), "direct")
        self.routing({"mode": "rules", "rules": ["GEOIP,US,REJECT", "GEOIP,CN,PROXY", "MATCH,REJECT"]})
        self.assertEqual(self.through("127.0.0.1"), "node")
        rep, s = socks_request(self.socks, "127.0.1.1", self.origin.port)
        s.close()
        self.assertEqual(rep[1], 0x02)


CLASH = """proxies:
  - {{name: "Relay node", type: ss, server: 127.0.0.1, port: {port}, cipher: {method}, password: {password}}}
proxy-groups:
  - {{name: Select, type: select, proxies: ["Relay node"]}}
rule-providers:
  near:
    type: http
    behavior: domain
    url: "{origin}/near.yaml"
    interval: 1
  loop:
    type: http
    behavior: ipcidr
    format: text
    url: "{origin}/loop.txt"
    interval: 3600
rules:
  - PROCESS-NAME,curl,DIRECT
  - RULE-SET,near,DIRECT
  - DOMAIN,blocked.example,REJECT
  - RULE-SET,loop,Select,no-resolve
  - MATCH,DIRECT
"""


class Subscription(RoutingCase):
    def test_clash_rules_with_providers_and_a_failed_refresh(self):
        origin = SubscriptionOrigin()
        self.addCleanup(origin.close)
        origin.body("/near.yaml", "payload:\n  - '+.localhost'\n  - 'near.example'\n")
        origin.body("/loop.txt", "# loopback\n127.0.0.0/8\n")
        origin.body("/sub", CLASH.format(port=self.relay.port, method=METHOD, password=PASSWORD,
                                         origin=origin.url("")))
        self.d.start()
        r = self.d.post("/api/subscriptions/import", {"url": origin.url("/sub"), "name": "clash"})
        self.assertEqual(r.status, 200, r)
        sub = r.json()["subscription"]
        self.assertEqual(list(sub), ["id", "name", "url", "lastSyncAt", "nodeCount", "autoUpdate"],
                         "the subscription record is as it always was")
        node = r.json()["profiles"][0]["id"]
        with open(self.prefs_path()) as f:
            kept = json.load(f)["routing"]["subscriptions"][sub["id"]]
        self.assertEqual(kept["rules"][0], "PROCESS-NAME,curl,DIRECT")
        self.assertEqual([p["name"] for p in kept["providers"]], ["near", "loop"])

        self.connect(active=node)
        self.routing({"mode": "rules"})
        deadline = time.time() + 10
        while time.time() < deadline:
            rec = self.routing()
            if all(p["count"] for p in rec["providers"]):
                break
            time.sleep(0.1)
        self.assertEqual((rec["source"], rec["skipped"]), ("subscription", 1))
        self.assertEqual(rec["rules"], ["RULE-SET,near,DIRECT", "DOMAIN,blocked.example,REJECT",
                                        "RULE-SET,loop,Select,no-resolve", "MATCH,DIRECT"])
        self.assertEqual([(p["name"], p["behavior"], p["count"], p["lastError"]) for p in rec["providers"]],
                         [("near", "domain", 2, ""), ("loop", "ipcidr", 1, "")])
        self.assertRegex(rec["providers"][0]["updatedAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertTrue(os.listdir(os.path.join(self.d.tmp, "rulesets")))
        self.assertEqual(self.through("localhost"), "direct")
        self.assertEqual(self.through("127.0.0.1"), "node")
        self.assertEqual(self.through("blocked.example"), 0x02)

        # The next refresh fails: the cached copy stays in force and the error is shown.
        origin.body("/near.yaml", "gone", status=500)
        deadline = time.time() + 10
        while time.time() < deadline and not self.routing()["providers"][0]["lastError"]:
            time.sleep(0.1)
        near = self.routing()["providers"][0]
        self.assertEqual((near["count"], near["lastError"]), (2, "http 500"))
        self.assertEqual(self.through("localhost"), "direct")
        # ... also after a restart, from the cache beside config.json.
        origin.body("/near.yaml", "still gone", status=500)
        self.restart()
        self.assertEqual(self.routing()["providers"][0]["count"], 2)

        # Precedence: custom over the subscription, the built-in list for a node of no subscription.
        self.assertEqual(self.routing({"mode": "rules", "rules": ["MATCH,PROXY"]})["source"], "custom")
        self.assertEqual(self.routing({"mode": "rules"})["source"], "subscription")
        self.assertEqual(self.d.post("/api/profiles", self.node("own")).status, 200)
        self.assertEqual(self.d.post("/api/profiles/active", {"id": "own"}).status, 200)
        deadline = time.time() + 5
        while time.time() < deadline and self.routing()["source"] != "default":
            time.sleep(0.1)
        self.assertEqual(self.routing()["source"], "default")


if __name__ == "__main__":
    unittest.main()
