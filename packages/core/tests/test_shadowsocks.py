"""The Shadowsocks local SOCKS5 client against shadowsocks-libev's ss-server: TCP and UDP for
every cipher, the SOCKS5 handshake's edge cases, replay refusal, Start/Stop and clean-up."""

import os
import socket
import struct
import threading
import time
import unittest

import engines
from engines import CIPHERS, Driver, Server, UDPEcho, recv_exact, read_all, socks_addr, socks_connect


class Interop(unittest.TestCase):
    """Byte-exact TCP and UDP echoes through ss-server, per cipher."""

    @classmethod
    def setUpClass(cls):
        cls.drv = Driver()
        cls.echo = Server(engines.echo_handler)
        cls.uecho = UDPEcho()

    @classmethod
    def tearDownClass(cls):
        cls.drv.close()
        cls.echo.close()
        cls.uecho.close()

    def tcp_echo(self, socks_port, host, size):
        data = os.urandom(size)
        s = socks_connect(socks_port, host, self.echo.port, timeout=30)
        got = bytearray()

        def reader():
            while len(got) < size:
                d = s.recv(1 << 20)
                if not d:
                    break
                got.extend(d)

        t = threading.Thread(target=reader)
        t.start()
        s.sendall(data)
        t.join(60)
        s.close()
        self.assertEqual(len(got), size)
        self.assertTrue(bytes(got) == data, "echo differs")

    def test_tcp_and_udp_per_cipher(self):
        for method in CIPHERS:
            with self.subTest(method=method), engines.ss_server(method) as node:
                port = self.drv.ss(method, node, method)
                try:
                    self.tcp_echo(port, "127.0.0.1", 8 << 20)
                    self.tcp_echo(port, "localhost", 300_000)  # host-name address type
                    ctl, rep = engines.udp_associate(port)
                    self.assertEqual(rep, b"\x05\x00\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", port))
                    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    u.settimeout(5)
                    target = socks_addr("127.0.0.1", self.uecho.port)
                    # A fragment byte is forwarded like any other; ss-server relays datagrams of
                    # up to about 2 KiB.
                    for frag, size in [(0, 1), (1, 1000), (0, 2000)]:
                        payload = os.urandom(size)
                        u.sendto(b"\x00\x00" + bytes([frag]) + target + payload, ("127.0.0.1", port))
                        reply, src = u.recvfrom(65536)
                        self.assertEqual(src, ("127.0.0.1", port))
                        self.assertEqual(reply[:3], b"\x00\x00\x00")
                        self.assertEqual(reply[3:3 + len(target)], target)
                        self.assertEqual(reply[3 + len(target):], payload)
                    # Under 3 bytes: dropped without an answer, and the relay keeps working.
                    u.sendto(b"\x00\x00", ("127.0.0.1", port))
                    u.settimeout(0.5)
                    with self.assertRaises(socket.timeout):
                        u.recvfrom(65536)
                    u.settimeout(5)
                    u.sendto(b"\x00\x00\x00" + target + b"again", ("127.0.0.1", port))
                    self.assertEqual(u.recvfrom(65536)[0][-5:], b"again")
                    u.close()
                    ctl.close()
                finally:
                    self.drv.ok(f"stop {method}")


class Handshake(unittest.TestCase):
    """SOCKS5 handshake cases that matter, against a live node."""

    @classmethod
    def setUpClass(cls):
        cls.drv = Driver()
        cls.echo = Server(engines.echo_handler)
        cls.node_cm = engines.ss_server("aes-256-gcm")
        cls.node = cls.node_cm.__enter__()
        cls.port = cls.drv.ss("hs", cls.node, "AEAD_AES_256_GCM")

    @classmethod
    def tearDownClass(cls):
        cls.drv.close()
        cls.node_cm.__exit__(None, None, None)
        cls.echo.close()

    def conn(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        return s

    def test_offered_methods_are_ignored(self):
        for greeting in [b"\x05\x01\x02", b"\x05\x02\x01\x02", b"\x05\x00", b"\x04\x03\x00\x01\x02"]:
            with self.subTest(greeting=greeting):
                s = self.conn()
                s.sendall(greeting)
                self.assertEqual(recv_exact(s, 2), b"\x05\x00")
                s.sendall(b"\x05\x01\x00" + socks_addr("127.0.0.1", self.echo.port))
                self.assertEqual(recv_exact(s, 10), b"\x05\x00\x00\x01" + bytes(6))
                s.sendall(b"ping")
                self.assertEqual(recv_exact(s, 4), b"ping")
                s.close()

    def test_refused_requests_close_without_reply(self):
        cases = {
            "bind": b"\x05\x02\x00" + socks_addr("127.0.0.1", 80),
            "unknown command": b"\x05\x07\x00" + socks_addr("127.0.0.1", 80),
            "unknown address type": b"\x05\x01\x00\x05\x00\x00",
        }
        for name, req in cases.items():
            with self.subTest(name):
                s = self.conn()
                s.sendall(b"\x05\x01\x00")
                self.assertEqual(recv_exact(s, 2), b"\x05\x00")
                s.sendall(req)
                self.assertEqual(read_all(s), b"")
                s.close()

    def test_unreachable_node_closes_after_success_reply(self):
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))
        dead_port = dead.getsockname()[1]
        dead.close()
        port = self.drv.ss("dead", dead_port, "aes-128-gcm")
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=15)
            s.sendall(b"\x05\x01\x00\x05\x01\x00" + socks_addr("127.0.0.1", self.echo.port))
            self.assertEqual(read_all(s), b"\x05\x00" + b"\x05\x00\x00\x01" + bytes(6))
            s.close()
        finally:
            self.drv.ok("stop dead")

    def test_ipv6_literal_node(self):
        try:
            probe = socket.socket(socket.AF_INET6)
            probe.bind(("::1", 0))
            probe.close()
        except OSError:
            self.skipTest("no IPv6 loopback")
        node_port = engines.harness.free_port()
        exe = engines.harness.shutil.which("ss-server")
        p = engines.harness.Proc([exe, "-s", "::1", "-p", str(node_port), "-k", engines.PASSWORD,
                                  "-m", "aes-128-gcm"])
        try:
            engines.harness.wait_port(node_port, host="::1")
            port = self.drv.ss("v6", node_port, "aes-128-gcm", server="::1")
            s = socks_connect(port, "127.0.0.1", self.echo.port)
            s.sendall(b"over v6")
            self.assertEqual(recv_exact(s, 7), b"over v6")
            s.close()
        finally:
            self.drv.ok("stop v6")
            p.stop()

    def test_one_direction_ending_cuts_the_other_after_five_seconds(self):
        silent = Server(engines.silent_handler)
        try:
            s = socks_connect(self.port, "127.0.0.1", silent.port)
            s.sendall(b"x")
            time.sleep(0.2)
            t0 = time.time()
            s.shutdown(socket.SHUT_WR)
            s.settimeout(15)
            self.assertEqual(read_all(s), b"")
            took = time.time() - t0
            self.assertGreater(took, 4.0)
            self.assertLess(took, 8.0)
            s.close()
        finally:
            silent.close()


class Deadlines(unittest.TestCase):
    """The 30-second deadline on accepted connections: handshakes and UDP control connections."""

    def test_control_connection_closes_after_30s_while_datagrams_flow(self):
        drv = Driver()
        uecho = UDPEcho()
        try:
            with engines.ss_server("aes-128-gcm") as node:
                port = drv.ss("u", node, "aes-128-gcm")
                t0 = time.time()
                # A client that stalls in the handshake is cut by the same 30-second deadline.
                stalled = socket.create_connection(("127.0.0.1", port), timeout=5)
                stalled.sendall(b"\x05\x01\x00\x05\x01")
                ctl, _ = engines.udp_associate(port)
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.settimeout(5)
                target = socks_addr("127.0.0.1", uecho.port)
                closed_at = None
                ctl.settimeout(0.5)
                for i in range(70):
                    if closed_at is None:
                        try:
                            if ctl.recv(1) == b"":
                                closed_at = time.time() - t0
                        except socket.timeout:
                            pass
                    if i % 10 == 0:
                        u.sendto(b"\x00\x00\x00" + target + b"%d" % i, ("127.0.0.1", port))
                        self.assertEqual(u.recvfrom(65536)[0][3 + len(target):], b"%d" % i)
                    if closed_at is not None and time.time() - t0 > 33:
                        break
                self.assertIsNotNone(closed_at, "control connection still open")
                self.assertGreater(closed_at, 29)
                self.assertLess(closed_at, 33)
                stalled.settimeout(3)
                self.assertEqual(stalled.recv(16), b"\x05\x00")
                self.assertEqual(stalled.recv(16), b"", "stalled handshake still open")
                stalled.close()
                # Datagrams keep flowing after the control connection is gone.
                u.sendto(b"\x00\x00\x00" + target + b"after", ("127.0.0.1", port))
                self.assertEqual(u.recvfrom(65536)[0][-5:], b"after")
                u.close()
                ctl.close()
        finally:
            drv.close()
            uecho.close()


class PlainNode(unittest.TestCase):
    """With the DUMMY cipher the node sees the plain stream: address first, then the data; and
    a UDP association that the node never answers is dropped 60 seconds after it was made."""

    def test_dummy_stream_and_datagram_are_unchanged(self):
        seen = []
        got_all = threading.Event()

        def node(c):
            buf = b""
            while len(buf) < 7 + 5:
                d = c.recv(100)
                if not d:
                    break
                buf += d
            seen.append(buf)
            got_all.set()
            c.sendall(b"reply")
            time.sleep(1)

        fake = Server(node)
        unode = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        unode.bind(("127.0.0.1", fake.port))  # UDP goes to the same port as TCP
        unode.settimeout(5)
        drv = Driver()
        try:
            port = drv.ss("d", fake.port, "DUMMY")
            s = socks_connect(port, "192.0.2.7", 8080)
            s.sendall(b"hello")
            self.assertEqual(recv_exact(s, 5), b"reply")
            self.assertTrue(got_all.wait(5))
            self.assertEqual(seen[0], socks_addr("192.0.2.7", 8080) + b"hello")
            s.close()
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.sendto(b"\x00\x00\x00" + socks_addr("192.0.2.7", 53) + b"query", ("127.0.0.1", port))
            d, src = unode.recvfrom(65536)
            self.assertEqual(d, socks_addr("192.0.2.7", 53) + b"query")
            unode.sendto(socks_addr("192.0.2.7", 53) + b"answer", src)
            self.assertEqual(u.recvfrom(65536)[0], b"\x00\x00\x00" + socks_addr("192.0.2.7", 53) + b"answer")
            u.close()
        finally:
            drv.close()
            fake.close()
            unode.close()

    def test_silent_udp_node_association_ends_after_60s(self):
        tcp_port = Server(lambda c: None)
        unode = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        unode.bind(("127.0.0.1", tcp_port.port))
        unode.settimeout(5)
        drv = Driver()
        try:
            port = drv.ss("silent", tcp_port.port, "DUMMY")
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            t0 = time.time()
            sources = []
            # The client keeps sending every 5 seconds; the node never answers.
            while time.time() - t0 < 66:
                u.sendto(b"\x00\x00\x00" + socks_addr("192.0.2.1", 9) + b"x", ("127.0.0.1", port))
                _, src = unode.recvfrom(65536)
                sources.append((time.time() - t0, src))
                time.sleep(5)
            first = sources[0][1]
            switched = [t for t, src in sources if src != first]
            self.assertTrue(switched, "the association was never replaced")
            self.assertGreater(switched[0], 59)
            self.assertLess(switched[0], 66)
            u.close()
        finally:
            drv.close()
            tcp_port.close()
            unode.close()


class Replay(unittest.TestCase):
    """Salts already seen in this process are refused: our own stream reflected back, and a
    node's recorded answer played again to a second connection."""

    def test_reflected_stream_is_refused(self):
        def reflect(c):
            while True:
                d = c.recv(65536)
                if not d:
                    return
                c.sendall(d)

        drv = Driver()
        fake = Server(reflect)
        try:
            port = drv.ss("r", fake.port, "chacha20-ietf-poly1305")
            s = socks_connect(port, "127.0.0.1", 9)
            s.sendall(b"hello, am I talking to myself?")
            s.settimeout(10)
            self.assertEqual(read_all(s), b"")
            s.close()
        finally:
            drv.close()
            fake.close()

    def test_replayed_node_answer_is_refused(self):
        drv = Driver()
        echo = Server(engines.echo_handler)
        recorded = bytearray()
        done = threading.Event()
        with engines.ss_server("aes-128-gcm") as node:
            def record(c):
                # A man in the middle keeping the node's answer.
                up = socket.create_connection(("127.0.0.1", node))

                def back():
                    while True:
                        d = up.recv(65536)
                        if not d:
                            break
                        recorded.extend(d)
                        c.sendall(d)
                    done.set()
                    c.close()

                threading.Thread(target=back, daemon=True).start()
                while True:
                    d = c.recv(65536)
                    if not d:
                        break
                    up.sendall(d)
                up.shutdown(socket.SHUT_WR)
                done.wait(10)

            def replay(c):
                c.recv(65536)
                c.sendall(bytes(recorded))
                time.sleep(2)

            mitm = Server(record)
            rep = Server(replay)
            try:
                p1 = drv.ss("first", mitm.port, "aes-128-gcm")
                s = socks_connect(p1, "127.0.0.1", echo.port)
                s.sendall(b"secret answer")
                self.assertEqual(recv_exact(s, 13), b"secret answer")
                s.close()
                self.assertTrue(done.wait(10))
                p2 = drv.ss("second", rep.port, "aes-128-gcm")
                s = socks_connect(p2, "127.0.0.1", echo.port)
                s.sendall(b"secret answer")
                s.settimeout(10)
                self.assertEqual(read_all(s), b"")
                s.close()
            finally:
                drv.close()
                mitm.close()
                rep.close()
                echo.close()



def udp_only_port():
    """A UDP socket bound to a loopback port whose TCP twin is free: a port number picked for UDP
    alone may be held over TCP by any other program, and the TCP listener would fail first."""
    while True:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        try:
            with socket.socket() as t:
                t.bind(("127.0.0.1", u.getsockname()[1]))
            return u
        except OSError:
            u.close()

class Lifecycle(unittest.TestCase):
    """Start/Stop errors and clean-up: nothing stays open after Stop."""

    def test_start_errors(self):
        drv = Driver()
        try:
            port = drv.ss("a", 9, "aes-256-gcm")
            self.assertEqual(drv.cmd(f"ss a {port} 127.0.0.1 9 aes-256-gcm pw"), "err already running")
            r = drv.cmd(f"ss b {port} 127.0.0.1 9 aes-256-gcm pw")
            self.assertTrue(r.startswith("err listen tcp: "), r)
            self.assertEqual(drv.cmd("running b"), "ok false ")
            self.assertEqual(drv.cmd("ss c 0 127.0.0.1 9 2022-blake3-aes-128-gcm pw"),
                             "err cipher: cipher not supported")
            u = udp_only_port()
            r = drv.cmd(f"ss d {u.getsockname()[1]} 127.0.0.1 9 aes-256-gcm pw")
            self.assertTrue(r.startswith("err listen udp: "), r)
            # The TCP listener of the failed start was closed again.
            t = socket.socket()
            t.bind(("127.0.0.1", u.getsockname()[1]))
            t.close()
            u.close()
            drv.ok("stop a")
            drv.ok("stop a")
            self.assertEqual(drv.cmd("running a"), "ok false ")
            self.assertEqual(drv.ss("a", 9, "aes-256-gcm", local=port), port)
        finally:
            drv.close()

    def test_stop_closes_everything(self):
        drv = Driver()
        echo = Server(engines.echo_handler)
        uecho = UDPEcho()
        try:
            with engines.ss_server("aes-256-gcm") as node:
                drv.ss("x", node, "aes-256-gcm")  # brings up the io pool
                drv.ok("stop x")
                base = drv.stats()
                for cycle in range(3):
                    port = drv.ss("x", node, "aes-256-gcm")
                    conns = [socks_connect(port, "127.0.0.1", echo.port) for _ in range(20)]
                    for c in conns:
                        c.sendall(b"hi")
                        self.assertEqual(recv_exact(c, 2), b"hi")
                    ctl, _ = engines.udp_associate(port)
                    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    u.settimeout(5)
                    u.sendto(b"\x00\x00\x00" + socks_addr("127.0.0.1", uecho.port) + b"u", ("127.0.0.1", port))
                    self.assertEqual(u.recvfrom(65536)[0][-1:], b"u")
                    busy = drv.stats()
                    self.assertGreater(int(busy["fds"]), int(base["fds"]) + 20)
                    t0 = time.time()
                    drv.ok("stop x")
                    self.assertLess(time.time() - t0, 3.0)
                    for c in conns + [ctl]:
                        c.settimeout(3)
                        self.assertEqual(read_all(c), b"", "relayed connection still open after Stop")
                        c.close()
                    u.close()
                    after = drv.stats()
                    self.assertEqual(after["fds"], base["fds"], f"cycle {cycle}: descriptors left open")
                    self.assertEqual(after["threads"], base["threads"])
        finally:
            drv.close()
            echo.close()
            uecho.close()


if __name__ == "__main__":
    unittest.main()
