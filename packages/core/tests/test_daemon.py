"""The daemon's start-up, command line, exit statuses and configuration routes, byte for byte."""

import json
import os
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

import harness
from harness import CORE, Daemon


# (VELARIN_PLATFORM, XDG_CONFIG_HOME, the folder that holds Mirevo/ and the earlier Velarin/);
# None leaves the variable unset.
MAC_SUPPORT, DOT_CONFIG, XDG = "{home}/Library/Application Support", "{home}/.config", "{tmp}/xdg"
DEFAULT_FOLDERS = [("darwin", None, MAC_SUPPORT), ("darwin", XDG, MAC_SUPPORT)]
if sys.platform.startswith("linux"):
    DEFAULT_FOLDERS += [("linux", None, DOT_CONFIG), (None, None, DOT_CONFIG), ("linux", "", DOT_CONFIG),
                        ("linux", "relative/dir", DOT_CONFIG), ("linux", XDG, XDG), (None, XDG, XDG)]


def default_path_daemon(platform, xdg):
    """A daemon started without -config, its platform and XDG_CONFIG_HOME set as given."""
    d = Daemon(args=["-api", "127.0.0.1:0"])
    for name, value in (("VELARIN_PLATFORM", platform), ("XDG_CONFIG_HOME", xdg)):
        if value is None:
            d.env.pop(name, None)
        else:
            d.env[name] = value.format(home=d.home, tmp=d.tmp)
    return d


def run(args, env=None, timeout=10):
    return subprocess.run([CORE] + args, capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, **(env or {})))


class CommandLine(unittest.TestCase):
    def test_help_and_errors(self):
        for args, status, first_err in [
            (["-h"], 0, "Usage of"),
            (["--help"], 0, "Usage of"),
            (["-nope"], 2, "flag provided but not defined: -nope"),
            (["-api"], 2, "flag needs an argument: -api"),
            (["--config"], 2, "flag needs an argument: -config"),
        ]:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, status)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(first_err), r.stderr)
                self.assertIn("local control API listen address", r.stderr)
                self.assertIn('(default "127.0.0.1:17890")', r.stderr)
                self.assertIn("path to config.json", r.stderr)

    def test_flag_forms(self):
        for args in (["-api=127.0.0.1:0", "-config={cfg}"], ["--api", "127.0.0.1:0", "--config", "{cfg}"],
                     ["-api", "127.0.0.1:0", "-config", "{cfg}", "stray", "-nope"]):
            with self.subTest(args=args):
                d = Daemon()
                d.args = [a.format(cfg=d.config_path) for a in args]
                with d:
                    self.assertRegex(d.lines[0], r"^velarin-core listening on http://127\.0\.0\.1:\d+\n$")
                    self.assertNotEqual(d.port, 0)
                    self.assertEqual(d.lines[1], f"config: {d.config_path}\n")
                    self.assertEqual(d.lines[2], f"elevated: {'true' if os.geteuid() == 0 else 'false'}\n")

    def test_default_config_path(self):
        for platform, xdg, base in DEFAULT_FOLDERS:
            with self.subTest(platform=platform, xdg=xdg):
                d = default_path_daemon(platform, xdg)
                with d:
                    path = f"{base.format(home=d.home, tmp=d.tmp)}/Mirevo/config.json"
                    self.assertEqual(d.lines[1], f"config: {path}\n")
                    self.assertFalse(os.path.exists(path))

    def test_start_failures(self):
        d = Daemon()
        with open(d.config_path, "w") as f:
            f.write("{not json")
        r = run(["-api", "127.0.0.1:0", "-config", d.config_path])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertTrue(r.stderr.startswith("config: "), r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1)
        d.cleanup()

        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            d = Daemon()
            r = run(["-api", f"127.0.0.1:{port}", "-config", d.config_path])
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, "")
            self.assertTrue(r.stderr.startswith("api: "), r.stderr)
            self.assertEqual(r.stderr.count("\n"), 1)
            d.cleanup()

    def test_api_port_not_a_port(self):
        # The system's resolver would take a number modulo 65536 and a signed one as well.
        d = Daemon()
        try:
            for port, why in [("99999", "address 99999: invalid port"),
                              ("65536", "address 65536: invalid port"),
                              ("4294967376", "address 4294967376: invalid port"),
                              ("99999999999999999999", "address 99999999999999999999: invalid port"),
                              ("+80", "lookup tcp/+80: unknown port")]:
                with self.subTest(port=port):
                    r = run(["-api", f"127.0.0.1:{port}", "-config", d.config_path], timeout=5)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", f"api: listen tcp: {why}\n"))
        finally:
            d.cleanup()

    def test_api_address_malformed_and_v6(self):
        d = Daemon()
        try:
            for addr, why in [("localhost", "address localhost: missing port in address"),
                              ("::1:80", "address ::1:80: too many colons in address"),
                              ("[::1", "address [::1: missing ']' in address"),
                              ("a]:80", "address a]:80: unexpected ']' in address")]:
                with self.subTest(addr=addr):
                    r = run(["-api", addr, "-config", d.config_path], timeout=5)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", f"api: listen tcp {addr}: {why}\n"))
            # An IPv6 listener names itself in brackets.
            p = subprocess.Popen([CORE, "-api", "[::1]:0", "-config", d.config_path], stdout=subprocess.PIPE, text=True)
            try:
                self.assertRegex(p.stdout.readline(), r"^velarin-core listening on http://\[::1\]:\d+\n$")
            finally:
                p.terminate()
                p.wait(5)
        finally:
            d.cleanup()

    def test_signals_exit_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                d = Daemon().start()
                try:
                    self.assertEqual(d.stop(sig), 0)
                finally:
                    d.cleanup()

    def test_shutdown_route(self):
        d = Daemon().start()
        try:
            r = d.get("/api/shutdown")
            self.assertEqual(r.status, 405)
            t = time.time()
            r = d.post("/api/shutdown")
            self.assertEqual((r.status, r.body), (200, b'{"ok":true}\n'))
            self.assertEqual(d.proc.wait(5), 0)
            self.assertLess(time.time() - t, 3.5)
        finally:
            d.cleanup()


class Routes(unittest.TestCase):
    def setUp(self):
        self.d = Daemon().start()

    def tearDown(self):
        self.d.cleanup()

    def file(self):
        with open(self.d.config_path) as f:
            return f.read()

    def test_fresh_replies(self):
        el = "true" if os.geteuid() == 0 else "false"
        cases = [
            ("/api/status", f'{{"connected":false,"mode":"system_proxy","localAddr":"","profileId":"","profileName":"","elevated":{el}}}\n'),
            ("/api/health", f'{{"elevated":{el},"features":{{"httpProxy":true,"modeSwitch":true}},"status":"ok"}}\n'),
            ("/api/privilege", f'{{"elevated":{el},"uid":{os.geteuid()}}}\n'),
            ("/api/profiles", "null\n"),
            ("/api/subscriptions", "null\n"),
            ("/api/config", '{"profiles":[],"subscriptions":[],"settings":{"activeProfileId":"","localPort":1080,'
                            '"httpPort":1087,"mode":"system_proxy","tunDevice":"utun198","dns":"1.1.1.1","bypassLAN":true}}\n'),
            ("/api/settings", '{"activeProfileId":"","localPort":1080,"httpPort":1087,"mode":"system_proxy",'
                              '"tunDevice":"utun198","dns":"1.1.1.1","bypassLAN":true}\n'),
        ]
        for path, body in cases:
            with self.subTest(path=path):
                r = self.d.get(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.headers["content-type"], "application/json")
                self.assertEqual(r.body.decode(), body)
        self.assertFalse(os.path.exists(self.d.config_path))

    def test_methods_and_unknown_paths(self):
        for method, path in [("GET", "/api/mode"), ("GET", "/api/shutdown"), ("GET", "/api/connect"),
                             ("PUT", "/api/profiles"), ("POST", "/api/subscriptions"), ("DELETE", "/api/settings"),
                             ("GET", "/api/profiles/import"), ("GET", "/api/profiles/active"),
                             ("GET", "/api/subscriptions/refresh"), ("GET", "/api/disconnect")]:
            with self.subTest(method=method, path=path):
                r = self.d.req(method, path)
                self.assertEqual(r.status, 405)
                self.assertEqual(r.body, b"method not allowed\n")
                self.assertEqual(r.headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(r.headers["x-content-type-options"], "nosniff")
        for path in ["/api/nothing", "/api/status/", "/", "/api"]:
            with self.subTest(path=path):
                r = self.d.get(path)
                self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
        # Methods are not checked on the "any" routes.
        self.assertEqual(self.d.req("DELETE", "/api/health").status, 200)

    def test_foreign_pages_are_refused(self):
        for headers in ({"Origin": "http://example.com"}, {"Origin": "null"}, {"Host": "evil.example:80"},
                        {"Host": f"attacker.test:{self.d.port}"}):
            with self.subTest(headers=headers):
                r = self.d.post("/api/profiles", {"server": "h", "port": 1, "password": "p", "method": "m"},
                                headers=headers)
                self.assertEqual((r.status, r.body), (403, b'{"error":"forbidden"}\n'))
        self.assertFalse(os.path.exists(self.d.config_path))
        for host in (f"localhost:{self.d.port}", f"127.0.0.1:{self.d.port}", f"LOCALHOST:{self.d.port}",
                     f"[::1]:{self.d.port}"):
            self.assertEqual(self.d.get("/api/health", headers={"Host": host}).status, 200)

    def test_profiles(self):
        r = self.d.post("/api/profiles", {"server": "1.2.3.4", "port": 8388, "password": "pw",
                                          "method": "aes-256-gcm", "name": "<A&B>", "extra": 1})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b'{"id":"1.2.3.4-8388","name":"\\u003cA\\u0026B\\u003e","server":"1.2.3.4",'
                                 b'"port":8388,"password":"pw","method":"aes-256-gcm"}\n')
        r = self.d.post("/api/profiles", {"ID": "any", "Server": "h.example", "PORT": 443, "password": "pw",
                                          "method": "anytls", "insecure": True})
        self.assertEqual(r.json()["id"], "any")
        self.assertEqual(r.json()["insecure"], True)
        profiles = self.d.get("/api/profiles").json()
        self.assertEqual([p["id"] for p in profiles], ["1.2.3.4-8388", "any"])
        self.assertEqual(profiles[1]["name"], "h.example:443")
        self.assertEqual(profiles[1]["protocol"], "anytls")
        self.assertEqual(self.d.get("/api/settings").json()["activeProfileId"], "1.2.3.4-8388")

        # File form: indented, field order, escapes, mode 0600.
        text = self.file()
        self.assertTrue(text.startswith('{\n  "profiles": [\n    {\n      "id": "1.2.3.4-8388",\n'), text)
        self.assertIn('"name": "\\u003cA\\u0026B\\u003e"', text)
        self.assertFalse(text.endswith("\n"))
        self.assertEqual(stat.S_IMODE(os.stat(self.d.config_path).st_mode), 0o600)

        for body, err in [({"server": "h", "port": 1, "password": "p"}, "incomplete profile"),
                          ({"server": "h", "port": "1", "password": "p", "method": "m"}, None),
                          ("", "EOF"), ("[1]", None), ("{", None)]:
            with self.subTest(body=body):
                r = self.d.post("/api/profiles", body)
                self.assertEqual(r.status, 400)
                self.assertEqual(list(r.json()), ["error"])
                if err:
                    self.assertEqual(r.json()["error"], err)

        self.assertEqual(self.d.post("/api/profiles/active", {"id": "nope"}).json(), {"error": "profile not found"})
        self.assertEqual(self.d.post("/api/profiles/active", "").json(), {"error": "EOF"})
        self.assertEqual(self.d.post("/api/profiles/active", {"id": "any"}).body, b'{"ok":true}\n')
        self.assertEqual(self.d.req("DELETE", "/api/profiles").json(), {"error": "id required"})
        self.assertEqual(self.d.req("DELETE", "/api/profiles?id=").json(), {"error": "id required"})
        self.assertEqual(self.d.req("DELETE", "/api/profiles?id=any&id=x").status, 200)
        self.assertEqual(self.d.get("/api/settings").json()["activeProfileId"], "1.2.3.4-8388")
        self.assertEqual(self.d.req("DELETE", "/api/profiles?id=1.2.3.4-8388").status, 200)
        self.assertEqual(self.d.get("/api/profiles").body, b"null\n")
        self.assertEqual(self.d.get("/api/config").json()["profiles"], [])
        self.assertEqual(self.d.get("/api/settings").json()["activeProfileId"], "")

    def test_settings_body_replaces_everything(self):
        r = self.d.post("/api/settings", '{"httpPort": 2000} trailing')
        self.assertEqual(r.body, b'{"activeProfileId":"","localPort":0,"httpPort":2000,"mode":"","tunDevice":"",'
                                 b'"dns":"","bypassLAN":false}\n')
        self.assertEqual(self.d.get("/api/settings").body, r.body)
        on_disk = json.loads(self.file())["settings"]
        self.assertEqual(on_disk, json.loads(r.body))
        self.assertEqual(self.d.post("/api/settings", {"localPort": "x"}).status, 400)
        self.assertEqual(self.d.get("/api/settings").body, r.body)
        # The stored zero values get their defaults back at the next start.
        self.d.stop()
        d2 = Daemon(config_path=self.d.config_path).start()
        try:
            s = d2.get("/api/settings").json()
            self.assertEqual((s["localPort"], s["httpPort"], s["mode"], s["bypassLAN"]), (1080, 2000, "system_proxy", False))
            self.assertEqual(d2.get("/api/status").json()["mode"], "system_proxy")
        finally:
            d2.cleanup()

    def test_revision_follows_every_change_of_the_store(self):
        def revision():
            r = self.d.get("/api/revision")
            self.assertEqual((r.status, r.headers["content-type"]), (200, "application/json"))
            self.assertRegex(r.body.decode(), r'^\{"revision":[0-9]+\}\n$')
            return r.json()["revision"]
        node = {"id": "n1", "server": "127.0.0.1", "port": 1, "password": "pw", "method": "aes-256-gcm"}
        # (what is done, whether it changes the store)
        steps = [
            (lambda: self.d.get("/api/config"), False),
            (lambda: self.d.get("/api/status"), False),
            (lambda: self.d.post("/api/settings", {"dns": "9.9.9.9"}), True),
            (lambda: self.d.post("/api/profiles", node), True),
            (lambda: self.d.post("/api/profiles", {"server": "h"}), False),  # refused
            (lambda: self.d.post("/api/profiles/active", {"id": "nope"}), False),  # refused
            (lambda: self.d.post("/api/profiles/active", {"id": "n1"}), True),
            (lambda: self.d.post("/api/profiles/import", {"uri": "ss://YWVzLTI1Ni1nY206cHc@127.0.0.1:2#B"}), True),
            (lambda: self.d.req("DELETE", "/api/profiles?id=n1"), True),
            (lambda: self.d.post("/api/disconnect"), False),
        ]
        before = revision()
        self.assertEqual(revision(), before)
        for i, (step, changes) in enumerate(steps):
            with self.subTest(step=i):
                step()
                now = revision()
                self.assertEqual(now > before, changes, (before, now))
                self.assertGreaterEqual(now, before)
                before = now
        # The reply of the configuration route itself is unchanged by the counter.
        self.assertNotIn(b"revision", self.d.get("/api/config").body)
        # A restarted daemon never repeats an earlier number.
        self.d.stop()
        d2 = Daemon(config_path=self.d.config_path).start()
        try:
            self.assertGreater(d2.get("/api/revision").json()["revision"], before)
        finally:
            d2.cleanup()

    def test_subscriptions_listing_and_delete(self):
        self.assertEqual(self.d.req("DELETE", "/api/subscriptions").json(), {"error": "id required"})
        self.assertEqual(self.d.req("DELETE", "/api/subscriptions?id=none").body, b'{"ok":true}\n')
        self.assertEqual(self.d.get("/api/subscriptions").body, b"null\n")

    def test_keep_alive_and_concurrency(self):
        import http.client
        import threading
        conn = http.client.HTTPConnection("127.0.0.1", self.d.port, timeout=5)
        for _ in range(3):
            conn.request("GET", "/api/status")
            self.assertEqual(conn.getresponse().read()[:13], b'{"connected":')
        # An idle open connection does not block others.
        errors = []

        def hit():
            try:
                self.assertEqual(self.d.get("/api/health").status, 200)
            except Exception as e:  # noqa
                errors.append(e)
        ts = [threading.Thread(target=hit) for _ in range(20)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        self.assertEqual(errors, [])
        conn.close()


class StoredFile(unittest.TestCase):
    def test_legacy_copy_and_null_lists(self):
        for platform, xdg, base in DEFAULT_FOLDERS:
            with self.subTest(platform=platform, xdg=xdg):
                d = default_path_daemon(platform, xdg)
                support = base.format(home=d.home, tmp=d.tmp)
                os.makedirs(f"{support}/Velarin")
                with open(f"{support}/Velarin/config.json", "w") as f:
                    f.write('{"profiles": null, "subscriptions": null, "settings": {"DNS": "9.9.9.9"}}')
                with d:
                    path = f"{support}/Mirevo/config.json"
                    self.assertEqual(d.lines[1], f"config: {path}\n")
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                    self.assertTrue(os.path.exists(f"{support}/Velarin/config.json"))
                    cfg = d.get("/api/config").json()
                    self.assertEqual((cfg["profiles"], cfg["subscriptions"]), ([], []))
                    self.assertEqual(cfg["settings"]["dns"], "9.9.9.9")
                    self.assertEqual(cfg["settings"]["bypassLAN"], False)
                    d.post("/api/settings", cfg["settings"])
                    with open(path) as f:
                        text = f.read()
                    self.assertIn('"profiles": null,', text)
                    self.assertIn('"subscriptions": [],', text)

    def test_existing_mode_is_kept(self):
        d = Daemon()
        with open(d.config_path, "w") as f:
            f.write("{}")
        os.chmod(d.config_path, 0o644)
        with d:
            d.post("/api/profiles", {"server": "h", "port": 1, "password": "p", "method": "m"})
            self.assertEqual(stat.S_IMODE(os.stat(d.config_path).st_mode), 0o644)
            self.assertEqual(os.listdir(d.tmp), ["config.json"])


if __name__ == "__main__":
    unittest.main()
