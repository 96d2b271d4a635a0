"""A daemon killed while it has the system proxy or the TUN routes set: the next start undoes what
it left, from the journal beside config.json, before it serves. System-proxy mode through the
fake macOS tools; TUN mode with the Linux tools inside network namespaces this test creates."""

import contextlib
import ctypes
import http.client
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import test_tun as tt
from harness import FakeMac, free_port

ODD_SERVICE = "Bob's USB LAN"
ODD_PORTS = f"Hardware Port: {ODD_SERVICE}\nDevice: en0\n"
WIFI_ON_LO = "Hardware Port: Wi-Fi\nDevice: lo\n"
ROUTE_ON_LO = "    gateway: 203.0.113.1\n  interface: lo\n"
# The interpreter the fakes run on: the system's own starts fastest.
FAKE_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else tt.PYTHON

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


@contextlib.contextmanager
def inside(netns):
    """The calling thread, and every process and thread it starts, in the named namespace."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{netns}", os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        _libc.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


def changes(calls):
    """The calls that change a setting, in order."""
    reads = (["networksetup", "-listallhardwareports"], ["route", "-n", "get", "default"],
             ["route", "-n", "get", "-inet6", "default"])
    return [c for c in calls if c[0] in ("networksetup", "route", "ifconfig") and c not in reads]


def fake_state(calls):
    """What the recorded calls left set: services with the SOCKS proxy on, services with DNS
    servers, routes added and not deleted."""
    proxy, dns, routes = {}, {}, set()
    for c in changes(calls):
        if c[:2] == ["networksetup", "-setsocksfirewallproxystate"]:
            proxy[c[2]] = c[3] == "on"
        elif c[:2] == ["networksetup", "-setdnsservers"]:
            dns[c[2]] = c[3:] != ["Empty"]
        elif c[:2] == ["route", "add"]:
            routes.add(tuple(c[2:4]))
        elif c[:2] == ["route", "delete"]:
            routes.discard(tuple(c[2:4]))
    return ({s for s, on in proxy.items() if on}, {s for s, on in dns.items() if on}, routes)


def group_alive(pgid):
    """Whether a process of the group still runs (zombies that wait for init to reap them do not
    count)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


class Core:
    """velarin-core in a process group of its own, its standard error kept in a file."""

    def __init__(self, folder, env):
        self.folder = folder
        self.cfg = os.path.join(folder, "config.json")
        self.journal = os.path.join(folder, "journal.json")
        self.env = env
        self.p = None
        self.errfile = None

    def start(self):
        self.errfile = os.path.join(self.folder, f"stderr-{time.monotonic_ns()}")
        with open(self.errfile, "w") as err:
            self.p = subprocess.Popen([harness.CORE, "-api", "127.0.0.1:0", "-config", self.cfg],
                                      stdout=subprocess.PIPE, stderr=err, env=self.env, text=True,
                                      start_new_session=True)
        first = self.p.stdout.readline()
        if "listening on http://" not in first:
            self.p.wait(10)
            raise AssertionError(f"velarin-core did not start: {self.stderr()}")
        self.p.stdout.readline()
        self.p.stdout.readline()
        self.addr = first.strip().rsplit("http://", 1)[1]
        return self

    def stderr(self):
        with open(self.errfile) as f:
            return f.read()

    def api(self, method, path, body=None, timeout=30):
        return harness.request(self.addr, method, path, body, timeout=timeout)

    def kill(self):
        """SIGKILL, then wait until the commands it had started are done too: a command the dead
        daemon left running would otherwise race the next start's undo."""
        self.p.kill()
        self.p.wait()
        deadline = time.time() + 20
        while group_alive(self.p.pid):
            if time.time() > deadline:
                raise AssertionError("commands of the killed daemon still run")
            time.sleep(0.005)
        self.p.stdout.close()

    def stop(self, sig=signal.SIGTERM):
        if self.p and self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                self.p.wait(15)
            except subprocess.TimeoutExpired:
                self.kill()
        if self.p and not self.p.stdout.closed:
            self.p.stdout.close()
        return self.p.returncode if self.p else None


class Folder(unittest.TestCase):
    def make_folder(self):
        tmp = tempfile.mkdtemp(prefix="velarin-crash-")
        os.chmod(tmp, 0o777)
        self.addCleanup(shutil.rmtree, tmp, True)
        return tmp

    def setup_node(self, core, mode="system_proxy", server="127.0.0.1", socks=None):
        self.socks = socks or free_port()
        node = {"id": "n", "name": "node", "server": server, "port": 8388, "password": "crash-secret",
                "method": "aes-128-gcm"}
        self.assertEqual(core.api("POST", "/api/profiles", node).status, 200)
        settings = {"activeProfileId": "n", "localPort": self.socks, "httpPort": 0, "mode": mode,
                    "tunDevice": "utun198", "dns": "1.1.1.1", "bypassLAN": True}
        self.assertEqual(core.api("POST", "/api/settings", settings).status, 200)


class SystemProxyCrash(Folder):
    def setUp(self):
        self.fakes = FakeMac()
        self.addCleanup(self.fakes.cleanup)
        with open(os.path.join(self.fakes.dir, "networksetup.out"), "w") as f:
            f.write(ODD_PORTS)
        self.folder = self.make_folder()
        self.env = dict(os.environ, HOME=self.folder, **self.fakes.env)
        self.core = Core(self.folder, self.env).start()
        self.addCleanup(self.core.stop)
        self.setup_node(self.core)

    def journal(self):
        with open(self.core.journal) as f:
            return json.load(f)

    def test_sigkill_then_next_start_runs_the_disconnect_lines_before_it_serves(self):
        # What a clean disconnect runs, and that it leaves no journal behind.
        self.assertEqual(self.core.api("POST", "/api/connect").status, 200)
        self.fakes.clear()
        self.assertEqual(self.core.api("POST", "/api/disconnect").status, 200)
        disconnect = changes(self.fakes.calls())
        self.assertEqual(disconnect, [["networksetup", "-setsocksfirewallproxystate", ODD_SERVICE, "off"]])
        self.assertFalse(os.path.exists(self.core.journal))

        self.assertEqual(self.core.api("POST", "/api/connect").status, 200)
        st = os.stat(self.core.journal)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, os.geteuid()))
        self.assertEqual(self.journal(), {"mode": "system_proxy",
                                          "systemProxy": {"service": ODD_SERVICE, "host": "127.0.0.1",
                                                          "port": self.socks}})
        self.fakes.clear()
        self.core.kill()
        self.assertEqual(self.fakes.calls(), [])

        again = Core(self.folder, self.env).start()
        self.addCleanup(again.stop)
        # Everything ran before the listening line.
        self.assertEqual(changes(self.fakes.calls()), disconnect)
        self.assertEqual(again.stderr(), "recovery: undid what a daemon that did not stop cleanly left set: "
                                         f"the SOCKS proxy 127.0.0.1:{self.socks} of {ODD_SERVICE}\n")
        self.assertFalse(os.path.exists(self.core.journal))
        self.assertFalse(again.api("GET", "/api/status").json()["connected"])
        # A third start finds nothing to do.
        self.fakes.clear()
        self.assertEqual(again.stop(), 0)
        third = Core(self.folder, self.env).start()
        self.addCleanup(third.stop)
        self.assertEqual((self.fakes.calls(), third.stderr()), ([], ""))

    def test_journal_is_written_before_the_change_and_removed_after_the_undo(self):
        # A networksetup in front of the fake that copies the journal as it is at that moment.
        front = os.path.join(self.folder, "front")
        os.mkdir(front)
        with open(os.path.join(front, "networksetup"), "w") as f:
            f.write("#!/bin/sh\n"
                    "case \"$1 $3\" in\n"
                    "  '-setsocksfirewallproxy 127.0.0.1') at=enable ;;\n"
                    "  '-setsocksfirewallproxystate off') at=disable ;;\n"
                    "  *) at= ;;\n"
                    "esac\n"
                    f"[ -n \"$at\" ] && {{ cat {self.core.journal} || echo absent; }} > {front}/at-$at 2>/dev/null\n"
                    f"exec {harness.FAKES}/networksetup \"$@\"\n")
        os.chmod(os.path.join(front, "networksetup"), 0o755)
        self.core.stop()
        self.core = Core(self.folder, dict(self.env, PATH=front + ":" + self.env["PATH"])).start()
        self.addCleanup(self.core.stop)

        self.assertEqual(self.core.api("POST", "/api/connect").status, 200)
        self.assertEqual(self.core.api("POST", "/api/disconnect").status, 200)
        want = {"mode": "system_proxy", "systemProxy": {"service": ODD_SERVICE, "host": "127.0.0.1",
                                                        "port": self.socks}}
        for at in ("enable", "disable"):
            with open(os.path.join(front, f"at-{at}")) as f:
                self.assertEqual(json.loads(f.read()), want, at)
        self.assertFalse(os.path.exists(self.core.journal))

    def test_sighup_disconnects_like_sigterm(self):
        self.assertEqual(self.core.api("POST", "/api/connect").status, 200)
        self.fakes.clear()
        self.assertEqual(self.core.stop(signal.SIGHUP), 0)
        self.assertEqual(changes(self.fakes.calls()),
                         [["networksetup", "-setsocksfirewallproxystate", ODD_SERVICE, "off"]])
        self.assertFalse(os.path.exists(self.core.journal))

    def test_a_second_daemon_leaves_the_live_ones_journal_alone(self):
        self.assertEqual(self.core.api("POST", "/api/connect").status, 200)
        self.fakes.clear()
        second = Core(self.folder, self.env).start()
        self.addCleanup(second.stop)
        self.assertEqual(second.stderr(), f"recovery: another velarin-core uses {self.folder}, nothing undone\n")
        self.assertEqual(changes(self.fakes.calls()), [])
        self.assertEqual(second.stop(), 0)
        self.assertTrue(self.core.api("GET", "/api/status").json()["connected"])
        self.assertTrue(os.path.exists(self.core.journal))

    def test_untrusted_journal_is_left_alone(self):
        self.assertEqual(self.core.api("POST", "/api/connect").status, 200)
        self.core.kill()
        os.chmod(self.core.journal, 0o666)
        self.fakes.clear()
        again = Core(self.folder, self.env).start()
        self.addCleanup(again.stop)
        self.assertEqual(again.stderr(), f"recovery: {self.core.journal} left in place, nothing undone: "
                                         "writable by group or others\n")
        self.assertEqual(changes(self.fakes.calls()), [])
        self.assertTrue(os.path.exists(self.core.journal))
        self.assertEqual(again.api("GET", "/api/status").status, 200)


@unittest.skipIf(tt.SKIP, tt.SKIP)
class TunCrash(Folder):
    """The Linux command set for real inside a client namespace whose default route leads to the
    gateway of tt.Namespaces."""

    IPV6 = False

    def setUp(self):
        self.host_before = tt.host_state()
        self.ns = tt.Namespaces(ipv6=self.IPV6).__enter__()
        self.addCleanup(self.ns.close)
        self.folder = self.make_folder()
        bin_dir = os.path.join(self.folder, "bin")
        os.mkdir(bin_dir)
        os.symlink(tt.IP, os.path.join(bin_dir, "ip"))
        os.symlink(FAKE_PYTHON, os.path.join(bin_dir, "python3"))
        os.symlink(os.path.join(tt.FAKES, "resolvectl"), os.path.join(bin_dir, "resolvectl"))
        self.env = {"PATH": bin_dir, "HOME": self.folder, "LANG": "C.UTF-8", "VELARIN_FAKE_DIR": self.folder}

    def tearDown(self):
        self.assertEqual(tt.host_state(), self.host_before, "the host's routes changed")

    def routes(self):
        return self.ns.ip("-4", "route", "show")

    def routes6(self):
        return self.ns.ip("-6", "route", "show", "table", "all"), self.ns.ip("-6", "-o", "addr", "show")

    def test_sigkill_leaves_host_and_lan_routes_and_the_next_start_removes_them(self):
        before, before6 = self.routes(), self.routes6()
        lan6 = (f"fc00::/7 via {tt.GATEWAY6_LL} dev {self.ns.cveth}", f"fe80::/10 dev {self.ns.cveth}")
        with inside(self.ns.client):
            core = Core(self.folder, self.env).start()
            self.addCleanup(core.stop)
            self.setup_node(core, mode="tun", server=tt.NODE)
            r = core.api("POST", "/api/connect")
            self.assertEqual(r.status, 200, r.body)
            connected = self.routes()
            for want in ("0.0.0.0/1 dev utun198", f"{tt.NODE} via {tt.GATEWAY}", f"10.0.0.0/8 via {tt.GATEWAY}"):
                self.assertIn(want, connected)
            if self.IPV6:
                self.assertIn("8000::/1 dev utun198", self.routes6()[0])
            core.kill()

            # The device and its routes went with the process; the gateway routes did not.
            left = self.routes()
            self.assertNotIn("utun198", left)
            for want in (f"{tt.NODE} via {tt.GATEWAY}", f"10.0.0.0/8 via {tt.GATEWAY}",
                         f"172.16.0.0/12 via {tt.GATEWAY}", f"192.168.0.0/16 via {tt.GATEWAY}"):
                self.assertIn(want, left)
            for want in lan6:
                (self.assertIn if self.IPV6 else self.assertNotIn)(want, self.routes6()[0])

            again = Core(self.folder, self.env).start()
            self.addCleanup(again.stop)
            self.assertEqual(self.routes(), before)
            self.assertEqual(self.routes6(), before6)
            ipv6 = ", IPv6" if self.IPV6 else ""
            self.assertEqual(again.stderr(), "recovery: undid what a daemon that did not stop cleanly left set: "
                                             f"the routes of utun198 (node {tt.NODE}, 3 LAN routes{ipv6}), "
                                             "the DNS servers of link utun198\n")
            self.assertFalse(os.path.exists(core.journal))
            with open(os.path.join(self.folder, "calls")) as f:
                resolvectl = [json.loads(line)[1:] for line in f if json.loads(line)[0] == "resolvectl"]
            self.assertEqual(resolvectl[-1], ["revert", "utun198"])
            self.assertFalse(again.api("GET", "/api/status").json()["connected"])
            self.assertEqual(again.stop(), 0)


@unittest.skipIf(tt.SKIP6, tt.SKIP6)
class TunCrashDualStack(TunCrash):
    """The same with IPv4 and IPv6 on the link: the IPv6 half is in the journal and undone too."""

    IPV6 = True

    def test_the_users_own_routes_are_back_after_disconnect_and_after_sigkill(self):
        """Routes of the user's for a LAN range and the IPv6 private range, through other routers:
        the daemon neither replaces nor removes them, after a disconnect or after a crash."""
        self.ns.ip("route", "add", "192.168.0.0/16", "via", "203.0.113.9")
        self.ns.ip("-6", "route", "add", "fc00::/7", "via", "2001:db8:1::9", "dev", self.ns.cveth)
        before, before6 = self.routes(), self.routes6()
        own = ("192.168.0.0/16 via 203.0.113.9", "fc00::/7 via 2001:db8:1::9")
        with inside(self.ns.client):
            core = Core(self.folder, self.env).start()
            self.addCleanup(core.stop)
            self.setup_node(core, mode="tun", server=tt.NODE)
            for round in ("disconnect", "sigkill"):
                r = core.api("POST", "/api/connect")
                self.assertEqual(r.status, 200, r.body)
                connected, connected6 = self.routes(), self.routes6()[0]
                self.assertIn(own[0], connected)
                self.assertIn(own[1], connected6)
                self.assertIn(f"10.0.0.0/8 via {tt.GATEWAY}", connected)  # the other ranges as before
                self.assertIn(f"fe80::/10 dev {self.ns.cveth}", connected6)
                if round == "disconnect":
                    self.assertEqual(core.api("POST", "/api/disconnect").status, 200)
                else:
                    core.kill()
                    core = Core(self.folder, self.env).start()
                    self.addCleanup(core.stop)
                    self.assertTrue(core.stderr().startswith("recovery: undid "), core.stderr())
                self.assertEqual(self.routes(), before, round)
                self.assertEqual(self.routes6(), before6, round)
            self.assertEqual(core.stop(), 0)


class KillLoop(Folder):
    """SIGKILL at random moments of connect, mode switch and disconnect, 100 times: after every
    next start nothing the fakes were told to set is still set. As root the daemon runs in a
    namespace of its own, so that switching to TUN mode really opens the device there."""

    KILLS = 100

    def test_random_kills_never_leave_settings_behind(self):
        fakes = FakeMac()
        self.addCleanup(fakes.cleanup)
        folder = self.make_folder()
        bin_dir = os.path.join(folder, "bin")
        os.mkdir(bin_dir)
        os.symlink(FAKE_PYTHON, os.path.join(bin_dir, "python3"))
        env = dict(fakes.env, HOME=folder, PATH=f"{harness.FAKES}:{bin_dir}", LANG="C.UTF-8")
        use_ns = tt.skip_reason() is None
        with contextlib.ExitStack() as stack:
            if use_ns:
                ns = stack.enter_context(tt.Namespaces())
                stack.enter_context(inside(ns.client))
                for name, text in (("route.out", ROUTE_ON_LO), ("networksetup.out", WIFI_ON_LO)):
                    with open(os.path.join(fakes.dir, name), "w") as f:
                        f.write(text)
            self.loop(fakes, folder, env)

    def loop(self, fakes, folder, env):
        rng = random.Random(15)
        core = Core(folder, env).start()
        self.setup_node(core, server="198.51.100.1")
        hit = {}
        for i in range(self.KILLS):
            ops = threading.Thread(target=self.drive, args=(core, random.Random(i), hit), daemon=True)
            ops.start()
            time.sleep(rng.uniform(0.0, 0.4))
            core.kill()
            ops.join(30)
            self.assertFalse(ops.is_alive())

            had_journal = os.path.exists(core.journal)
            core = Core(folder, env).start()
            state = fake_state(fakes.calls())
            self.assertEqual(state, (set(), set(), set()), f"kill {i}: left set after the next start")
            err = core.stderr()
            if had_journal:
                self.assertTrue(err.startswith("recovery: undid "), f"kill {i}: {err!r}")
            else:
                self.assertEqual(err, "", f"kill {i}")
            self.assertFalse(os.path.exists(core.journal), f"kill {i}")
            self.assertEqual([n for n in os.listdir(folder) if n.startswith(".journal.json.tmp-")], [])
            self.assertFalse(core.api("GET", "/api/status").json()["connected"])
        # The last one ends cleanly and so leaves nothing either.
        self.assertEqual(core.api("POST", "/api/connect").status, 200)
        self.assertEqual(core.stop(), 0)
        self.assertEqual(fake_state(fakes.calls()), (set(), set(), set()))
        self.assertFalse(os.path.exists(core.journal))
        print(f"\nkills landed in: {dict(sorted(hit.items()))}", flush=True)

    @staticmethod
    def drive(core, rng, hit):
        """Connects, switches mode and disconnects until the daemon dies under it."""
        connected, mode = False, "system_proxy"
        try:
            while True:
                if not connected:
                    op, args = "connect", ("POST", "/api/connect")
                elif rng.random() < 0.5:
                    mode = "tun" if mode == "system_proxy" else "system_proxy"
                    op, args = "switch", ("POST", "/api/mode", {"mode": mode})
                else:
                    op, args = "disconnect", ("POST", "/api/disconnect")
                hit["current"] = op
                core.api(*args)
                st = core.api("GET", "/api/status").json()
                connected, mode = st["connected"], st["mode"]
        except (OSError, ValueError, http.client.HTTPException):
            op = hit.pop("current", None)
            if op:
                hit[op] = hit.get(op, 0) + 1


if __name__ == "__main__":
    unittest.main()
