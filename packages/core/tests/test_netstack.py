"""The userspace stack on a real TUN device: two network namespaces, the stack and its routes in the
first, a SOCKS5 upstream and the origins behind a veth pair in the second."""

import contextlib
import hashlib
import os
import selectors
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "netstackdrv"))

import harness  # noqa: E402
import nsutil as N  # noqa: E402

DRIVER = os.path.join(harness.BUILD, "tests", "netstack-driver")
WHY_NOT = N.can_make_namespaces() or (None if os.path.exists(DRIVER) else f"{DRIVER} is not built")
PROXY = f"socks5://{N.VETH_FAR}:1080"
NODE = (N.ORIGIN, 8097)  # stands for the engine's node: flows there would be a loop


class Tunnel:
    """Topology, upstream, origins and one stack; used by each test class."""

    def __init__(self, drop=0, udp_timeout=60, node=None, flags=()):
        self.topo = N.Topology("ns").up()
        self.drv = None
        try:
            self.socks = N.socks5_server(self.topo.far, N.VETH_FAR, 1080)
            self.origin = N.origin_server(self.topo.far, N.ORIGIN, 8080)
            self.echo = N.udp_echo(self.topo.far, N.ORIGIN, 5300)
            self.origin6 = N.origin_server(self.topo.far, N.ORIGIN6, 8080)
            self.echo6 = N.udp_echo(self.topo.far, N.ORIGIN6, 5300)
            self.drv = N.Driver(DRIVER, self.topo, PROXY, drop=drop, udp_timeout=udp_timeout, node=node, flags=flags)
            self.topo.route_into(self.drv.device)
        except Exception:
            self.close()
            raise

    def close(self):
        if self.drv:
            self.drv.stop()
        for s in ("socks", "origin", "origin6"):
            if hasattr(self, s):
                getattr(self, s).stop()
        self.topo.down()

    def connect(self, port=8080, timeout=20, host=N.ORIGIN):
        with N.inside(self.topo.near):
            return socket.create_connection((host, port), timeout=timeout)

    def udp(self, family=socket.AF_INET):
        with N.inside(self.topo.near):
            u = socket.socket(family, socket.SOCK_DGRAM)
            u.settimeout(5)
            return u


def download(t, n, slow_start=0.0, rcvbuf=None, host=N.ORIGIN):
    c = t.connect(host=host)
    if rcvbuf:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    c.sendall(b"bulk %d\n" % n)
    if slow_start:
        time.sleep(slow_start)
    data = N.recv_exact(c, n)
    c.close()
    return data


def echo_roundtrip(t, payload, host=N.ORIGIN):
    c = t.connect(host=host)
    got = {}

    def reader():
        got["data"] = N.recv_exact(c, len(payload))
        got["eof"] = c.recv(1)

    # No bound on the whole exchange: under loss every dropped offload packet is the whole window
    # and waits out a retransmission timeout, which a loaded machine stretches. Each receive and
    # send is bounded by the socket's timeout instead: a stall, not a slow run, fails.
    r = threading.Thread(target=reader)
    r.start()
    c.sendall(b"echo\n" + payload)
    c.shutdown(socket.SHUT_WR)
    r.join()
    c.close()
    return got.get("data"), got.get("eof")


@unittest.skipIf(WHY_NOT, f"namespace tests skipped: {WHY_NOT}")
class TunnelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = Tunnel(udp_timeout=3, node=NODE)

    @classmethod
    def tearDownClass(cls):
        cls.t.close()

    def test_http_request_through_the_tunnel(self):
        c = self.t.connect()
        c.sendall(b"GET / HTTP/1.1\r\nHost: origin\r\n\r\n")
        reply = b""
        while True:
            d = c.recv(4096)
            if not d:
                break
            reply += d
        c.close()
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
        self.assertTrue(reply.endswith(b"hello through the tunnel\n"))
        # The upstream was asked for the original destination, not some local address.
        self.assertIn((N.ORIGIN, 8080), self.t.socks.stats["targets"])

    def test_bulk_is_byte_exact_both_ways(self):
        n = 24 * 1024 * 1024
        self.assertEqual(download(self.t, n), N.pattern(n))
        payload = N.pattern(6 * 1024 * 1024, seed=3)
        data, eof = echo_roundtrip(self.t, payload)
        self.assertEqual(hashlib.sha256(data).hexdigest(), hashlib.sha256(payload).hexdigest())
        self.assertEqual(eof, b"", "the origin's FIN reaches the client after our half-close")

    def test_udp_echo_keeps_flows_apart_and_expires_them(self):
        a, b = self.t.udp(), self.t.udp()
        for i in range(3):
            a.sendto(b"a%d" % i, (N.ORIGIN, 5300))
            b.sendto(b"b%d" % i, (N.ORIGIN, 5300))
            da, src_a = a.recvfrom(2048)
            db, src_b = b.recvfrom(2048)
            self.assertEqual(da, b"echo:a%d" % i)
            self.assertEqual(db, b"echo:b%d" % i)
            self.assertEqual(src_a, (N.ORIGIN, 5300))  # reply from the original destination
            self.assertEqual(src_b, (N.ORIGIN, 5300))
        self.assertGreaterEqual(self.t.drv.stats()["udpOpen"], 2)
        a.close()
        b.close()
        deadline = time.time() + 10
        while time.time() < deadline and self.t.drv.stats()["udpOpen"] > 0:
            time.sleep(0.5)
        self.assertEqual(self.t.drv.stats()["udpOpen"], 0, "idle flows are closed after the UDP timeout")

    def test_udp_relay_at_every_bound_address_type(self):
        # An unspecified or named BND.ADDR means the relay is at the upstream's own address.
        for bound in ("ipv4", "unspecified", "domain"):
            with self.subTest(bound=bound):
                self.t.socks.script["bound"] = bound
                u = self.t.udp()
                try:
                    u.sendto(b"to " + bound.encode(), (N.ORIGIN, 5300))
                    self.assertEqual(u.recvfrom(2048), (b"echo:to " + bound.encode(), (N.ORIGIN, 5300)))
                finally:
                    u.close()
                    self.t.socks.script["bound"] = "ipv4"

    def test_two_hundred_concurrent_connections(self):
        sel = selectors.DefaultSelector()
        conns = []
        for i in range(200):
            c = self.t.connect()
            body = N.pattern(3000 + i, seed=i)
            c.sendall(b"echo\n" + body)
            c.shutdown(socket.SHUT_WR)
            c.setblocking(False)
            state = {"want": body, "got": bytearray(), "done": False}
            sel.register(c, selectors.EVENT_READ, state)
            conns.append((c, state))
        deadline = time.time() + 60
        open_ = len(conns)
        while open_ and time.time() < deadline:
            for key, _ in sel.select(1.0):
                d = key.fileobj.recv(65536)
                if d:
                    key.data["got"] += d
                else:
                    key.data["done"] = True
                    sel.unregister(key.fileobj)
                    open_ -= 1
        for c, st in conns:
            c.close()
            self.assertTrue(st["done"])
            self.assertEqual(bytes(st["got"]), st["want"])
        self.assertGreaterEqual(self.t.drv.stats()["tcpTotal"], 200)

    def test_origin_reset_reaches_the_client(self):
        c = self.t.connect()
        c.sendall(b"reset\n")
        with self.assertRaises(ConnectionResetError):
            while c.recv(4096):
                pass
        c.close()

    def test_unreachable_destination_is_refused_at_once(self):
        # The upstream's failure reply resets the client's SYN: no handshake, no waiting.
        for host, port in ((N.ORIGIN, 8099), (N.ORIGIN6, 8099), (N.UNROUTED6, 80)):
            with self.subTest(host=host):
                start = time.monotonic()
                with self.assertRaises(ConnectionRefusedError):
                    self.t.connect(port=port, host=host).close()
                self.assertLess(time.monotonic() - start, 1.0)
        self.assertIn((N.UNROUTED6, 80), self.t.socks.stats["targets"])

    def test_flows_to_the_node_never_reach_the_upstream(self):
        # Refused at once for TCP, dropped for UDP; the port beside it still goes through.
        start = time.monotonic()
        with self.assertRaises(ConnectionRefusedError):
            self.t.connect(port=NODE[1]).close()
        self.assertLess(time.monotonic() - start, 1.0)
        flows = self.t.socks.stats["udp"]  # one association per flow
        loop, beside = self.t.udp(), self.t.udp()
        loop.sendto(b"loop", NODE)
        beside.sendto(b"beside", (N.ORIGIN, 5300))
        self.assertEqual(beside.recvfrom(2048)[0], b"echo:beside")
        time.sleep(0.2)
        loop.close()
        beside.close()
        self.assertEqual(self.t.socks.stats["udp"], flows + 1)
        self.assertNotIn(NODE, self.t.socks.stats["targets"])

    def test_every_bound_address_type_and_failure_code_of_connect(self):
        for bound in ("ipv4", "ipv6", "domain", "unspecified"):
            with self.subTest(bound=bound):
                self.t.socks.script["bound"] = bound
                try:
                    self.assertEqual(echo_roundtrip(self.t, b"bound " + bound.encode()),
                                     (b"bound " + bound.encode(), b""))
                finally:
                    self.t.socks.script["bound"] = "ipv4"
        for code in range(1, 9):
            with self.subTest(reply=code):
                self.t.socks.script.update(reply=code, bound="ipv6")
                try:
                    with self.assertRaises(ConnectionRefusedError):
                        self.t.connect().close()
                finally:
                    self.t.socks.script.update(reply=0, bound="ipv4")

    def test_ipv6_bulk_is_byte_exact_both_ways(self):
        n = 24 * 1024 * 1024
        self.assertEqual(download(self.t, n, host=N.ORIGIN6), N.pattern(n))
        self.assertIn((N.ORIGIN6, 8080), self.t.socks.stats["targets"])
        payload = N.pattern(6 * 1024 * 1024, seed=7)
        data, eof = echo_roundtrip(self.t, payload, host=N.ORIGIN6)
        self.assertEqual(hashlib.sha256(data).hexdigest(), hashlib.sha256(payload).hexdigest())
        self.assertEqual(eof, b"")

    def test_ipv6_udp_goes_through_the_relay_and_back_from_the_destination(self):
        u4, u6 = self.t.udp(), self.t.udp(socket.AF_INET6)
        before = self.t.socks.stats.get("udp6", 0)
        for i in range(3):
            u6.sendto(b"six%d" % i, (N.ORIGIN6, 5300))
            u4.sendto(b"four%d" % i, (N.ORIGIN, 5300))
            d6, src6 = u6.recvfrom(2048)
            d4, src4 = u4.recvfrom(2048)
            self.assertEqual(d6, b"echo:six%d" % i)
            self.assertEqual(d4, b"echo:four%d" % i)
            self.assertEqual(src6[:2], (N.ORIGIN6, 5300))
            self.assertEqual(src4, (N.ORIGIN, 5300))
        # A datagram as large as an unfragmented IPv6 packet allows: 1500 - 40 - 8 bytes.
        big = N.pattern(1452 - len(b"echo:"), seed=2)
        u6.sendto(big, (N.ORIGIN6, 5300))
        self.assertEqual(u6.recvfrom(4096)[0], b"echo:" + big)
        self.assertEqual(self.t.socks.stats["udp6"] - before, 4)
        u4.close()
        u6.close()

    def test_slow_client_closes_the_window_and_gets_everything(self):
        n = 8 * 1024 * 1024
        self.assertEqual(download(self.t, n, slow_start=2.0, rcvbuf=16384), N.pattern(n))

    def test_slow_origin_backs_the_client_off_and_gets_everything(self):
        n = 20 * 1024 * 1024
        payload = N.pattern(n, seed=11)
        c = self.t.connect(timeout=60)
        c.sendall(b"slowread %d\n" % n)
        c.sendall(payload)
        reply = c.recv(128).strip()
        c.close()
        self.assertEqual(reply.decode(), hashlib.sha256(payload).hexdigest())


def client_hello(name):
    """The first flight of a real TLS client (OpenSSL) asking for `name`."""
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    out = ssl.MemoryBIO()
    tls = ctx.wrap_bio(ssl.MemoryBIO(), out, server_hostname=name)
    with contextlib.suppress(ssl.SSLWantReadError):
        tls.do_handshake()
    return out.read()


RECORD_PORT, BANNER_PORT = 8443, 8444
# Names and addresses the stub rules know; everything else goes through the upstream.
ROUTES = ",".join([
    "direct.example=direct", "blocked.example=reject",
    f"{N.ORIGIN}:{BANNER_PORT}=direct",  # by address alone, for clients that send nothing
    f"{N.ORIGIN}:5301=reject", f"{N.ORIGIN}:5302=direct",
])


@unittest.skipIf(WHY_NOT, f"namespace tests skipped: {WHY_NOT}")
class SpreadTunnelTest(unittest.TestCase):
    """The stack on several threads: flows land on different ones, each carried whole."""

    @classmethod
    def setUpClass(cls):
        cls.t = Tunnel(flags=("--threads", "4"))

    @classmethod
    def tearDownClass(cls):
        cls.t.close()

    def test_sixty_four_concurrent_flows_are_byte_exact_on_several_threads(self):
        # Distinct contents and lengths, both ways at once: bytes crossing between flows, lost or
        # reordered, change a digest.
        results = {}

        def flow(i):
            payload = N.pattern(200_000 + 977 * i, seed=100 + i)
            c = self.t.connect(timeout=60)
            sender = threading.Thread(target=lambda: (c.sendall(b"echo\n" + payload), c.shutdown(socket.SHUT_WR)))
            sender.start()
            got = bytearray()
            while True:
                d = c.recv(65536)
                if not d:
                    break
                got += d
            sender.join()
            c.close()
            results[i] = hashlib.sha256(got).hexdigest() == hashlib.sha256(payload).hexdigest()

        flows = [threading.Thread(target=flow, args=(i,)) for i in range(64)]
        for f in flows:
            f.start()
        for f in flows:
            f.join(120)
        self.assertEqual(sorted(i for i, ok in results.items() if ok), list(range(64)))
        stats = self.t.drv.stats()
        self.assertEqual(stats["threads"], 4)
        self.assertGreaterEqual(stats["threadsUsed"], 2, "the flows were spread over the threads")
        self.assertEqual(stats["tcpTotal"], 64)


class RoutedTunnelTest(unittest.TestCase):
    """Decisions by stub rules: names read from the first bytes (waiting up to 3 s for them, so
    that a decision on the first segment shows in the timing), direct sockets pinned to the veth."""

    SNIFF_MS = 3000

    @classmethod
    def setUpClass(cls):
        cls.t = Tunnel(flags=["--route", ROUTES, "--sniff", str(cls.SNIFF_MS), "--uplink", "vn0"])
        try:
            cls.t.topo.default_via_veth()
            cls.servers = [N.recording_server(cls.t.topo.far, N.ORIGIN, RECORD_PORT),
                           N.recording_server(cls.t.topo.far, N.ORIGIN, BANNER_PORT, banner=True)]
            cls.echo2 = N.udp_echo(cls.t.topo.far, N.ORIGIN, 5302)
        except Exception:
            cls.t.close()
            raise

    @classmethod
    def tearDownClass(cls):
        for srv in cls.servers:
            srv.stop()
        cls.t.close()

    def send_all(self, *pieces, pause=0.0):
        """Sends the pieces (pausing between them), half-closes, returns (reply, seconds)."""
        start = time.monotonic()
        c = self.t.connect(port=RECORD_PORT)
        for i, p in enumerate(pieces):
            if i:
                time.sleep(pause)
            c.sendall(p)
        c.shutdown(socket.SHUT_WR)
        reply = N.recv_exact(c, 1 << 16)
        c.close()
        return reply.decode(), time.monotonic() - start

    def counted(self, name, before, want, settle=0.3):
        """How far counter `name` has moved from `before`, once it reached `want` (or 3 s passed)
        and then stayed for `settle` seconds."""
        deadline = time.monotonic() + 3
        while self.t.drv.stats()[name] - before[name] < want and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(settle)
        return self.t.drv.stats()[name] - before[name]

    def decision(self, port, udp=False):
        return [d for d in self.t.drv.ask("decisions") if d[2] == port and d[3] == udp][-1]

    def test_name_from_the_first_segment_decides_and_direct_bytes_arrive_exactly(self):
        hello = client_hello("Direct.Example")
        early = hello + b"\x17\x03\x03\x00\x05early"
        before = self.t.drv.stats()
        connects = self.t.socks.stats["connect"]
        reply, took = self.send_all(early)
        # Direct: the origin sees the near side's own address, and every byte the client sent.
        self.assertEqual(reply, f"{N.VETH_NEAR} {hashlib.sha256(early).hexdigest()}")
        self.assertLess(took, self.SNIFF_MS / 1000 - 0.5, "decided on the first segment, not after the wait")
        self.assertEqual(self.decision(RECORD_PORT), ["direct.example", N.ORIGIN, RECORD_PORT, False, "direct"])
        self.assertEqual(self.t.socks.stats["connect"], connects, "the upstream saw nothing")
        # The direct socket is pinned to the veth: it never came back through the device as a
        # second connection. (The counters are published on the stack's 10 ms tick.)
        self.assertEqual(self.counted("tcpTotal", before, 1), 1)
        self.assertEqual(self.t.drv.stats()["direct"] - before["direct"], 1)

        # A request naming another host goes through the upstream, its bytes as exact.
        request = b"GET /x HTTP/1.1\r\nHost: other.example:8443\r\n\r\n"
        reply, took = self.send_all(request)
        self.assertEqual(reply.split()[1], hashlib.sha256(request).hexdigest())
        self.assertNotEqual(reply.split()[0], N.VETH_NEAR)
        self.assertLess(took, self.SNIFF_MS / 1000 - 0.5)
        self.assertEqual(self.decision(RECORD_PORT), ["other.example", N.ORIGIN, RECORD_PORT, False, "proxy"])
        self.assertEqual(self.t.socks.stats["connect"], connects + 1)

    def test_a_hello_in_two_segments_is_waited_for(self):
        hello = client_hello("direct.example")
        reply, _ = self.send_all(hello[:40], hello[40:], pause=0.3)
        self.assertEqual(reply, f"{N.VETH_NEAR} {hashlib.sha256(hello).hexdigest()}")
        self.assertEqual(self.decision(RECORD_PORT)[0], "direct.example")

    def test_a_silent_client_is_decided_by_address_once_the_wait_is_over(self):
        start = time.monotonic()
        c = self.t.connect(port=BANNER_PORT)
        banner = c.recv(100)
        took = time.monotonic() - start
        c.close()
        self.assertEqual(banner, f"{N.VETH_NEAR}\n".encode())
        self.assertGreaterEqual(took, self.SNIFF_MS / 1000 - 0.05)
        self.assertLess(took, self.SNIFF_MS / 1000 + 1.5)
        self.assertEqual(self.decision(BANNER_PORT), ["", N.ORIGIN, BANNER_PORT, False, "direct"])

    def test_rejected_connection_is_reset_and_rejected_datagrams_dropped(self):
        connects = self.t.socks.stats["connect"]
        c = self.t.connect(port=RECORD_PORT)
        c.sendall(client_hello("blocked.example"))
        with self.assertRaises(ConnectionResetError):
            c.recv(100)
        c.close()
        self.assertEqual(self.t.socks.stats["connect"], connects)
        before = self.t.drv.stats()
        u = self.t.udp()
        u.settimeout(0.5)
        for _ in range(2):
            u.sendto(b"nobody hears this", (N.ORIGIN, 5301))
        with self.assertRaises(socket.timeout):
            u.recvfrom(100)
        u.close()
        # Both datagrams dropped (the device may carry other packets the stack drops, such as
        # the kernel's IPv6 neighbour traffic), the flow decided once.
        self.assertGreaterEqual(self.counted("packetsDropped", before, 2, settle=0), 2)
        self.assertEqual(self.t.drv.stats()["rejected"] - before["rejected"], 1)
        self.assertEqual(self.decision(5301, udp=True), ["", N.ORIGIN, 5301, True, "reject"])

    def test_direct_datagrams_go_by_the_uplink_and_others_by_the_relay(self):
        associations = self.t.socks.stats["udp"]
        u = self.t.udp()
        u.sendto(b"direct", (N.ORIGIN, 5302))
        self.assertEqual(u.recvfrom(100), (b"echo:direct", (N.ORIGIN, 5302)))
        self.assertEqual(self.t.socks.stats["udp"], associations)
        u.sendto(b"relayed", (N.ORIGIN, 5300))
        self.assertEqual(u.recvfrom(100), (b"echo:relayed", (N.ORIGIN, 5300)))
        u.close()
        self.assertEqual(self.t.socks.stats["udp"], associations + 1)
        self.assertEqual(self.decision(5302, udp=True)[4], "direct")


@unittest.skipIf(WHY_NOT, f"namespace tests skipped: {WHY_NOT}")
class RoutedByAddressTest(unittest.TestCase):
    """Without names to read, a connection is decided before its SYN is answered."""

    def test_rejected_syn_is_refused_and_a_direct_one_connects(self):
        t = Tunnel(flags=["--route", f"{N.ORIGIN}:8099=reject,{N.ORIGIN}:{RECORD_PORT}=direct", "--uplink", "vn0"])
        try:
            t.topo.default_via_veth()
            srv = N.recording_server(t.topo.far, N.ORIGIN, RECORD_PORT)
            start = time.monotonic()
            with self.assertRaises(ConnectionRefusedError):
                t.connect(port=8099).close()
            self.assertLess(time.monotonic() - start, 1.0)
            c = t.connect(port=RECORD_PORT)
            c.shutdown(socket.SHUT_WR)
            self.assertEqual(N.recv_exact(c, 1000).split()[0].decode(), N.VETH_NEAR)
            c.close()
            srv.stop()
            self.assertEqual(t.socks.stats["connect"], 0)
            self.assertEqual([d[4] for d in t.drv.ask("decisions")], ["reject", "direct"])
        finally:
            t.close()


SS_PORT, SS_METHOD, SS_PASSWORD = 8388, "aes-128-gcm", "netstack-engine"


def wait_listening(ns, host, port):
    deadline = time.monotonic() + 5
    while f"{host}:{port} " not in subprocess.run(["ip", "netns", "exec", ns, "ss", "-ltnH"], capture_output=True,
                                                   text=True).stdout:
        if time.monotonic() > deadline:
            raise AssertionError(f"nothing listens on {host}:{port}")
        time.sleep(0.05)


class EngineTunnel(Tunnel):
    """Our Shadowsocks engine inside the driver, taking every flow from the stack in-process, with
    ss-server in the far namespace as its node. Names are read first, as the daemon's rules may
    ask: the client's first bytes then go to the node with the target."""

    def __init__(self):
        self.topo = N.Topology("ne").up()
        self.drv = None
        try:
            self.origin = N.origin_server(self.topo.far, N.ORIGIN, 8080)
            self.node = subprocess.Popen(["ip", "netns", "exec", self.topo.far, "ss-server", "-s", N.VETH_FAR, "-p",
                                          str(SS_PORT), "-k", SS_PASSWORD, "-m", SS_METHOD],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_listening(self.topo.far, N.VETH_FAR, SS_PORT)
            engine = f"1080,{N.VETH_FAR},{SS_PORT},{SS_METHOD},{SS_PASSWORD}"
            self.drv = N.Driver(DRIVER, self.topo, "socks5://127.0.0.1:1080",
                                flags=["--ss", engine, "--in-process", "--sniff", "300"])
            self.topo.route_into(self.drv.device)
        except Exception:
            self.close()
            raise

    def close(self):
        if self.drv:
            self.drv.stop()
            self.drv = None
        if hasattr(self, "node"):
            self.node.terminate()
            self.node.wait(5)
        super().close()


@unittest.skipIf(WHY_NOT or not shutil.which("ss-server"), f"skipped: {WHY_NOT or 'ss-server is not installed'}")
class InProcessEngineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = EngineTunnel()

    @classmethod
    def tearDownClass(cls):
        cls.t.close()

    def test_bytes_exact_both_ways_through_the_engine(self):
        n = 24 * 1024 * 1024
        self.assertEqual(download(self.t, n), N.pattern(n))
        # The origin reads slowly: the engine's writes wait, and the client's window closes.
        payload = N.pattern(20 * 1024 * 1024, seed=7)
        c = self.t.connect(timeout=60)
        c.sendall(b"slowread %d\n" % len(payload) + payload)
        self.assertEqual(c.recv(128).strip().decode(), hashlib.sha256(payload).hexdigest())
        c.close()
        payload = N.pattern(3 * 1024 * 1024, seed=8)
        c = self.t.connect()
        c.sendall(b"echo\n" + payload[:1000])  # read first, as the name is, then the rest
        time.sleep(0.05)
        c.sendall(payload[1000:])
        self.assertEqual(N.recv_exact(c, len(payload)), payload)
        c.close()

    def test_a_node_that_cannot_reach_the_target_resets_the_client(self):
        start = time.monotonic()
        c = None
        # The reset follows the SYN-ACK at once: a client that wakes only after both (a loaded
        # machine) learns of it from its connect, which reads the socket's error then.
        with self.assertRaises(ConnectionResetError):
            c = self.t.connect(port=9)  # nothing listens there: the node closes without a byte
            c.sendall(b"100\n")
            c.recv(100)
        if c:
            c.close()
        self.assertLess(time.monotonic() - start, 2)


@unittest.skipIf(WHY_NOT, f"namespace tests skipped: {WHY_NOT}")
class LossyTunnelTest(unittest.TestCase):
    """A hook in the stack drops every 9th packet each way; retransmission must heal it."""

    @classmethod
    def setUpClass(cls):
        cls.t = Tunnel(drop=9)

    @classmethod
    def tearDownClass(cls):
        cls.t.close()

    def test_transfers_survive_loss(self):
        n = 4 * 1024 * 1024
        self.assertEqual(download(self.t, n), N.pattern(n))
        self.assertEqual(download(self.t, n, host=N.ORIGIN6), N.pattern(n))
        payload = N.pattern(2 * 1024 * 1024, seed=5)
        data, eof = echo_roundtrip(self.t, payload)
        self.assertEqual(data, payload)
        self.assertEqual(eof, b"")
        stats = self.t.drv.stats()
        self.assertGreater(stats["retransmits"], 0)
        self.assertGreater(stats["packetsDropped"], 0)


@unittest.skipIf(WHY_NOT, f"namespace tests skipped: {WHY_NOT}")
class CloseTest(unittest.TestCase):
    def test_close_resets_open_connections_and_ends_in_time(self):
        t = Tunnel()
        try:
            c = t.connect()
            c.sendall(b"echo\nhi")
            self.assertEqual(N.recv_exact(c, 2), b"hi")
            final = t.drv.stop()
            self.assertEqual(t.drv.returncode, 0, "the stack's work ended within the wait")
            t.drv = None
            self.assertIsNotNone(final)
            self.assertEqual(final["tcpOpen"], 0)
            with self.assertRaises((ConnectionResetError, socket.timeout, BrokenPipeError)):
                c.settimeout(3)
                if c.recv(10) == b"":
                    raise ConnectionResetError("closed")
            c.close()
        finally:
            t.close()


if __name__ == "__main__":
    unittest.main()
