"""config.json on disk against the real daemon: saves cut short by SIGKILL, and who owns what a
daemon running as root writes."""

import http.client
import json
import os
import random
import threading
import time
import unittest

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


if __name__ == "__main__":
    unittest.main()
