"""Helpers of the engine process tests: the enginedrv test driver, a SOCKS5 client, and small
loopback peers (UDP echo, a silent TCP server, an HTTP origin, fake Shadowsocks nodes)."""

import contextlib
import os
import socket
import struct
import subprocess
import threading
import unittest

import harness

CIPHERS = ["aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"]
PASSWORD = "correct-horse-battery-staple"  # one word: the driver splits on blanks


class Driver:
    """One enginedrv process; engines are started and stopped with line commands."""

    def __init__(self):
        exe = os.path.join(harness.BUILD, "enginedrv")
        if not os.path.exists(exe):
            raise unittest.SkipTest(f"{exe} is not built")
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        out = self.p.stdout.readline()
        if not out:
            raise RuntimeError("enginedrv ended")
        return out.rstrip("\n")

    def ok(self, line):
        r = self.cmd(line)
        if not r.startswith("ok"):
            raise AssertionError(f"{line!r}: {r}")
        return r[3:]

    def ss(self, name, node_port, method, local=0, server="127.0.0.1", password=PASSWORD):
        """Starts a Shadowsocks client; returns its SOCKS5 port."""
        addr = self.ok(f"ss {name} {local} {server} {node_port} {method} {password}")
        return int(addr.rsplit(":", 1)[1])

    def http(self, name, socks_port, port=None):
        port = port or harness.free_port()
        addr = self.ok(f"http {name} {port} 127.0.0.1:{socks_port}")
        return int(addr.rsplit(":", 1)[1])

    def stats(self):
        r = self.ok("stats")
        return dict(kv.split("=") for kv in r.split())

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(15)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.p.stdout.close()


def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        d = s.recv(n - len(buf))
        if not d:
            raise EOFError(f"closed after {len(buf)} of {n} bytes")
        buf += d
    return bytes(buf)


def read_all(s):
    buf = bytearray()
    while True:
        try:
            d = s.recv(65536)
        except ConnectionResetError:
            break
        if not d:
            break
        buf += d
    return bytes(buf)


def socks_addr(host, port):
    try:
        return b"\x01" + socket.inet_pton(socket.AF_INET, host) + struct.pack(">H", port)
    except OSError:
        pass
    try:
        return b"\x04" + socket.inet_pton(socket.AF_INET6, host) + struct.pack(">H", port)
    except OSError:
        pass
    h = host.encode()
    return b"\x03" + bytes([len(h)]) + h + struct.pack(">H", port)


def socks_connect(socks_port, host, port, timeout=10):
    """A SOCKS5 CONNECT through the local proxy; returns the socket after the reply."""
    s = socket.create_connection(("127.0.0.1", socks_port), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    assert recv_exact(s, 2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00" + socks_addr(host, port))
    rep = recv_exact(s, 10)
    assert rep == b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", rep
    return s


def udp_associate(socks_port, timeout=10):
    """Returns (control socket, relay port) of a UDP association."""
    s = socket.create_connection(("127.0.0.1", socks_port), timeout=timeout)
    s.sendall(b"\x05\x01\x00" + b"\x05\x03\x00" + socks_addr("0.0.0.0", 0))
    assert recv_exact(s, 2) == b"\x05\x00"
    rep = recv_exact(s, 10)
    return s, rep


class Server:
    """A threaded loopback TCP server: handler(conn) runs per connection."""

    def __init__(self, handler):
        self.handler = handler
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(256)
        self.port = self.ls.getsockname()[1]
        self.conns = []
        self.stopped = False
        self.t = threading.Thread(target=self._loop, daemon=True)
        self.t.start()

    def _loop(self):
        while not self.stopped:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            self.handler(c)
        except OSError:
            pass
        finally:
            with contextlib.suppress(OSError):
                c.close()

    def close(self):
        self.stopped = True
        with contextlib.suppress(OSError):
            self.ls.shutdown(socket.SHUT_RDWR)
        self.ls.close()
        for c in self.conns:
            with contextlib.suppress(OSError):
                c.close()


def echo_handler(c):
    while True:
        d = c.recv(65536)
        if not d:
            return
        c.sendall(d)


def silent_handler(c):
    """Reads and discards; never writes, never closes first."""
    while c.recv(65536):
        pass
    threading.Event().wait(30)


class UDPEcho:
    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.port = self.s.getsockname()[1]
        self.t = threading.Thread(target=self._loop, daemon=True)
        self.t.start()

    def _loop(self):
        while True:
            try:
                d, a = self.s.recvfrom(65536)
            except OSError:
                return
            self.s.sendto(d, a)

    def close(self):
        self.s.close()


@contextlib.contextmanager
def ss_server(method, udp=True):
    port = harness.free_port()
    p = harness.ss_server(port, PASSWORD, method, udp=udp)
    try:
        yield port
    finally:
        p.stop()
