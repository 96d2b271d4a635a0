"""Helpers of the engine process tests: the enginedrv test driver, a SOCKS5 client, and small
loopback peers (UDP echo, a silent TCP server, an HTTP origin, fake Shadowsocks nodes)."""

import contextlib
import os
import subprocess
import unittest

import harness
from harness import (Server, UDPEcho, echo_handler, read_all, recv_exact, silent_handler,  # noqa: F401
                     socks_addr, socks_connect, udp_associate)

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

    def http(self, name, socks_port, port=None, engine=None):
        """Starts the HTTP bridge onto socks_port; with engine (the name of an ss engine of this
        driver) it hands proxied requests to that engine in-process instead."""
        port = port or harness.free_port()
        addr = self.ok(f"http {name} {port} 127.0.0.1:{socks_port}" + (f" {engine}" if engine else ""))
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


@contextlib.contextmanager
def ss_server(method, udp=True):
    port = harness.free_port()
    p = harness.ss_server(port, PASSWORD, method, udp=udp)
    try:
        yield port
    finally:
        p.stop()
