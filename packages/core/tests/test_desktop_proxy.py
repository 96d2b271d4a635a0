"""The desktop's own proxy setting on Linux with the real tools: KDE's kioslaverc through the real
kwriteconfig5 in a private home, KIO's signal seen on a private session bus, and a desktop whose
setting is not known, where the local proxies still come up and the status says so."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Daemon, free_port

METHOD = "chacha20-ietf-poly1305"
PASSWORD = "desktop-proxy-secret"
TOOLS = ("kwriteconfig5", "kreadconfig5", "dbus-daemon", "dbus-monitor", "dbus-send")
MISSING = [t for t in TOOLS if not shutil.which(t)]
SKIP_KDE = f"needs {', '.join(MISSING)} (libkf5config-bin, dbus)" if MISSING else None
NO_DESKTOP = "未找到桌面的代理设置，请直接使用本地端口或 TUN 模式"
LAN = "localhost,127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,fc00::/7,fe80::/10"
# Neither the fakes nor a desktop user of the caller's: the daemon acts for its own user.
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class NodeFixture:
    @classmethod
    def setUpClass(cls):
        cls.node_port = free_port()
        cls.node = harness.ss_server(cls.node_port, PASSWORD, METHOD)

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velarin-desktop-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.xdg = os.path.join(self.tmp, "xdg")
        self.config = os.path.join(self.tmp, "core", "config.json")
        os.makedirs(os.path.dirname(self.config))
        self.socks, self.http = free_port(), free_port()
        self.env = {"PATH": SYSTEM_PATH, "HOME": self.tmp, "XDG_CONFIG_HOME": self.xdg, "PKEXEC_UID": "",
                    "SUDO_UID": "", "VELARIN_PLATFORM": "linux", "DBUS_SESSION_BUS_ADDRESS": ""}

    def daemon(self):
        d = Daemon(config_path=self.config, env=self.env, home=self.tmp).start()
        self.addCleanup(d.cleanup)
        return d

    def connect(self, d):
        node = {"id": "node", "name": "Local node", "server": "127.0.0.1", "port": self.node_port,
                "password": PASSWORD, "method": METHOD}
        self.assertEqual(d.post("/api/profiles", node).status, 200)
        settings = {"activeProfileId": "node", "localPort": self.socks, "httpPort": self.http,
                    "mode": "system_proxy", "tunDevice": "utun198", "dns": "1.1.1.1", "bypassLAN": True}
        self.assertEqual(d.post("/api/settings", settings).status, 200)
        r = d.post("/api/connect")
        self.assertEqual(r.status, 200, r.body)
        return r.json()

    def journal(self):
        try:
            with open(os.path.join(os.path.dirname(self.config), "journal.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return None


@unittest.skipIf(SKIP_KDE, SKIP_KDE)
class KdePlasma(NodeFixture, unittest.TestCase):
    def setUp(self):
        super().setUp()
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.stop, bus)
        self.bus = bus.stdout.readline().strip()
        self.env.update(XDG_CURRENT_DESKTOP="KDE", DBUS_SESSION_BUS_ADDRESS=self.bus)
        self.monitor_out = os.path.join(self.tmp, "monitor")
        with open(self.monitor_out, "w") as out:
            monitor = subprocess.Popen(["dbus-monitor", "--address", self.bus,
                                        "type='signal',interface='org.kde.KIO.Scheduler'"], stdout=out,
                                       stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, monitor)
        # The monitor is listening once it has seen a signal of ours.
        self.wait_for(lambda: self.kio("probe"), "the monitor to start")
        # What the user had before: a proxy of their own, an exception list beginning with a dash,
        # no SOCKS proxy at all.
        for key, value in (("ProxyType", "0"), ("httpProxy", "http://proxy.corp 3128"), ("NoProxyFor", "-corp, .lan")):
            self.kwrite(key, value)
        self.before = self.kioslaverc()

    @staticmethod
    def stop(p):
        p.terminate()
        p.wait(5)
        if p.stdout:
            p.stdout.close()

    def wait_for(self, cond, what, timeout=5):
        deadline = time.monotonic() + timeout
        while not cond():
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}")
            time.sleep(0.05)

    def kwrite(self, key, value):
        subprocess.run(["kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, "--",
                        value], env=dict(self.env), check=True)

    def kio(self, probe=None):
        """The reparseSlaveConfiguration signals seen so far (their string argument); sends one
        with `probe` first and tells whether it arrived."""
        if probe is not None:
            subprocess.run(["dbus-send", "--session", "--type=signal", "/KIO/Scheduler",
                            "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:" + probe],
                           env=dict(self.env), check=True)
            time.sleep(0.05)
        with open(self.monitor_out) as f:
            lines = f.read().splitlines()
        args = [lines[i + 1].strip() for i, line in enumerate(lines[:-1])
                if "path=/KIO/Scheduler; interface=org.kde.KIO.Scheduler; member=reparseSlaveConfiguration" in line]
        return f'string "{probe}"' in args if probe is not None else [a for a in args if a != 'string "probe"']

    def kioslaverc(self):
        with open(os.path.join(self.xdg, "kioslaverc")) as f:
            return f.read()

    def ours(self):
        return ("[Proxy Settings]\n"
                f"NoProxyFor={LAN}\n"
                "ProxyType=1\n"
                "ReversedException=false\n"
                f"httpProxy=http://127.0.0.1 {self.http}\n"
                f"httpsProxy=http://127.0.0.1 {self.http}\n"
                f"socksProxy=socks://127.0.0.1 {self.socks}\n")

    def test_connect_sets_kioslaverc_and_disconnect_puts_back_what_was_there(self):
        d = self.daemon()
        st = self.connect(d)
        self.assertNotIn("error", st)
        self.assertEqual(self.kioslaverc(), self.ours())
        self.wait_for(lambda: self.kio() == ['string ""'], "the KIO signal of the connect")
        self.assertEqual(self.journal()["systemProxy"]["kdeBefore"],
                         {"ProxyType": "0", "socksProxy": None, "httpProxy": "http://proxy.corp 3128",
                          "httpsProxy": None, "NoProxyFor": "-corp, .lan", "ReversedException": None})

        # A new HTTP port while connected: the bridge moves and KDE's setting follows it.
        self.http = free_port()
        settings = dict(d.get("/api/settings").json(), httpPort=self.http)
        self.assertEqual(d.post("/api/settings", settings).status, 200)
        self.assertEqual(self.kioslaverc(), self.ours())
        self.wait_for(lambda: len(self.kio()) == 2, "the KIO signal of the new port")

        self.assertEqual(d.post("/api/disconnect").status, 200)
        self.assertEqual(self.kioslaverc(), self.before)
        self.wait_for(lambda: self.kio() == ['string ""'] * 3, "the KIO signal of the disconnect")
        self.assertIsNone(self.journal())

    def test_kill_then_the_next_start_puts_back_what_was_there(self):
        d = self.daemon()
        self.connect(d)
        self.assertEqual(self.kioslaverc(), self.ours())
        d.stop(signal.SIGKILL)
        self.assertEqual(self.kioslaverc(), self.ours())

        d2 = self.daemon()  # serves only once the recovery is done
        self.assertEqual(self.kioslaverc(), self.before)
        self.assertIsNone(self.journal())
        self.wait_for(lambda: len(self.kio()) == 2, "the KIO signal of the recovery")
        d2.proc.terminate()
        self.assertEqual(d2.proc.stderr.read(), "recovery: undid what a daemon that did not stop cleanly left set: "
                                                f"the SOCKS proxy 127.0.0.1:{self.socks} of KDE\n")


class NoKnownDesktop(NodeFixture, unittest.TestCase):
    def test_local_proxies_come_up_and_the_status_says_why_nothing_else_changed(self):
        self.env.update(XDG_CURRENT_DESKTOP="XFCE")
        d = self.daemon()
        st = self.connect(d)
        self.assertEqual((st["connected"], st["localAddr"], st["error"]),
                         (True, f"127.0.0.1:{self.socks}", NO_DESKTOP))
        self.assertEqual(d.get("/api/status").json(), st)
        socket.create_connection(("127.0.0.1", self.socks), timeout=2).close()
        socket.create_connection(("127.0.0.1", self.http), timeout=2).close()
        self.assertIsNone(self.journal())
        self.assertFalse(os.path.exists(self.xdg))

        self.assertNotIn("error", d.post("/api/disconnect").json())
        self.assertNotIn("error", d.get("/api/status").json())


if __name__ == "__main__":
    unittest.main()
