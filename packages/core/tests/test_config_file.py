"""config.json on disk against the real daemon: saves cut short by SIGKILL, and who owns what a
daemon running as root writes."""

import contextlib
import http.client
import json
import os
import random
import subprocess
import threading
import time
import unittest

import harness
from harness import Daemon

PREFIX = ".config.json.tmp-"


def own_temps(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(PREFIX))


class InterruptedSaves(unittest.TestCase):
    def test_sigkill_during_saves_leaves_no_temp_files_after_restart(self):
        d = Daemon()
        folder = d.tmp
        outside = os.path.join(folder, "outside")
        with open(outside, "w") as f:
            f.write("not mine")
        # Named like the store's temporary files but not its own: another file's, a link, a folder.
        other = os.path.join(folder, ".other.json.tmp-AbC123")
        with open(other, "w") as f:
            f.write("partial")
        link, sub = PREFIX + "Lnk123", PREFIX + "Dir123"
        os.symlink(outside, os.path.join(folder, link))
        os.mkdir(os.path.join(folder, sub))

        seed = time.time_ns()
        rng = random.Random(seed)
        big = "x" * (1 << 20)
        rounds_with_leftovers = 0
        try:
            for rnd in range(40):
                d.lines = []
                d.start()
                self.assertEqual(own_temps(folder), [sub, link], f"round {rnd}, seed {seed}")
                if os.path.exists(d.config_path):
                    with open(d.config_path) as f:
                        json.load(f)
                stop = threading.Event()

                def writer(i):
                    n = 0
                    while not stop.is_set():
                        try:
                            d.post("/api/profiles", {"id": f"p{i}-{n % 4}", "server": "h", "port": 1,
                                                     "password": "secret", "method": "m", "name": big}, timeout=10)
                        except (OSError, http.client.HTTPException):
                            return
                        n += 1
                threads = [threading.Thread(target=writer, args=(i,)) for i in range(4)]
                for t in threads:
                    t.start()
                time.sleep(rng.uniform(0.05, 0.5))
                d.proc.kill()
                d.proc.wait()
                stop.set()
                for t in threads:
                    t.join()
                d.stop()
                if len(own_temps(folder)) > 2:
                    rounds_with_leftovers += 1
                    if rounds_with_leftovers == 5:
                        break
            # Otherwise no kill landed inside a save and nothing was shown.
            self.assertEqual(rounds_with_leftovers, 5, f"seed {seed}")
            d.lines = []
            d.start()
            self.assertEqual(own_temps(folder), [sub, link])
            with open(d.config_path) as f:
                json.load(f)
            self.assertEqual(d.get("/api/profiles").status, 200)
            with open(outside) as f:
                self.assertEqual(f.read(), "not mine")
            self.assertTrue(os.path.isfile(other))
        finally:
            d.cleanup()


UID, GID = 12345, 12346  # no such user needs to exist


def owner(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid


@contextlib.contextmanager
def as_user(uid, gid):
    """Daemons started inside run as uid:gid with no supplementary groups."""
    orig = subprocess.Popen

    def popen(*a, **kw):
        kw.update(user=uid, group=gid, extra_groups=[])
        return orig(*a, **kw)
    subprocess.Popen = popen
    try:
        yield
    finally:
        subprocess.Popen = orig


@unittest.skipUnless(harness.is_root(), "needs root: the daemon saves as root, then runs as another user")
class SavedAsRoot(unittest.TestCase):
    def setUp(self):
        self.d = Daemon()
        os.chown(self.d.tmp, UID, GID)

    def tearDown(self):
        self.d.cleanup()

    def save(self, d):
        r = d.post("/api/profiles", {"id": "n", "server": "h", "port": 1, "password": "p", "method": "m"})
        self.assertEqual(r.status, 200, r.body)

    def test_replaced_file_keeps_its_owner(self):
        with open(self.d.config_path, "w") as f:
            f.write("{}")
        os.chown(self.d.config_path, UID, GID + 1)
        self.d.start()
        self.assertEqual(self.d.lines[2], "elevated: true\n")
        self.save(self.d)
        self.assertEqual(owner(self.d.config_path), (UID, GID + 1))
        self.assertEqual(os.listdir(self.d.tmp), ["config.json"])

    def test_new_file_and_folders_take_their_parents_owner(self):
        path = os.path.join(self.d.tmp, "new", "deeper", "config.json")
        d = Daemon(config_path=path)
        try:
            d.start()
            self.save(d)
            for p in (path, os.path.dirname(path), os.path.dirname(os.path.dirname(path))):
                self.assertEqual(owner(p), (UID, GID), p)
        finally:
            d.cleanup()

    def test_plain_daemon_runs_on_what_root_saved(self):
        self.d.start()
        self.save(self.d)
        self.d.post("/api/settings", {"activeProfileId": "n", "localPort": 1081, "httpPort": 0, "mode": "tun"})
        self.assertEqual(self.d.stop(), 0)
        # A save cut short as root leaves a file the plain daemon can neither read nor lock.
        stale = os.path.join(self.d.tmp, PREFIX + "Root12")
        with open(stale, "w") as f:
            f.write("partial")
        os.chmod(stale, 0o600)
        plain = Daemon(config_path=self.d.config_path)
        try:
            with as_user(UID, GID):
                plain.start()
            self.assertEqual(plain.lines[2], "elevated: false\n")
            self.assertEqual(plain.get("/api/settings").json()["mode"], "tun")
            self.assertEqual([p["id"] for p in plain.get("/api/profiles").json()], ["n"])
            self.assertFalse(os.path.exists(stale))
            r = plain.post("/api/profiles", {"id": "m", "server": "h", "port": 2, "password": "p", "method": "m"})
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(owner(self.d.config_path), (UID, GID))
        finally:
            plain.cleanup()


if __name__ == "__main__":
    unittest.main()
