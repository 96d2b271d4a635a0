"""The automatic choice in TUN mode, in network namespaces: a failover moves the node's host route
with the node, the journal names the new one, and a disconnect leaves the routes as they were."""

import json
import os
import shutil
import subprocess
import time
import unittest

import test_connect_tun as tc
import test_tun as tt

NODE2 = "198.51.100.2"
HTTP_PORT = 8081
# The first line of an answer from the origin, through whatever the client namespace routes by.
FIRST_LINE = """
import socket, sys
with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2) as s:
    s.sendall(b"GET / HTTP/1.0\\r\\n\\r\\n")
    print(s.makefile("rb").readline().decode().strip())
"""


@unittest.skipIf(tc.SKIP, tc.SKIP)
class TunFailover(tc.TunConnectFixture, unittest.TestCase):
    def test_failover_moves_the_host_route(self):
        o = self.ns.origin
        first_node = self.ns.procs[0]  # setUp's ss-server on the first node's address
        tt.sh(tt.IP, "-n", o, "addr", "add", f"{NODE2}/32", "dev", "lo")
        self.ns.run(o, [shutil.which("ss-server"), "-s", NODE2, "-p", str(tc.NODE_PORT), "-k", tc.PASSWORD,
                        "-m", tc.METHOD])
        self.ns.run(o, [tc.PYTHON, "-m", "http.server", "--bind", tt.ORIGIN, str(HTTP_PORT)],
                    cwd=self.tmp)
        deadline = time.time() + 5
        while not all(f"{a}:{p}" in subprocess.run([tt.IP, "netns", "exec", o, "ss", "-ltn"], capture_output=True,
                                                   text=True).stdout
                      for a, p in ((NODE2, tc.NODE_PORT), (tt.ORIGIN, HTTP_PORT))):
            self.assertLess(time.time(), deadline, "the second node or the origin did not start")
            time.sleep(0.05)

        self.setup_node()
        st, _ = self.api("POST", "/api/profiles", {"id": "node2", "name": "node2", "server": NODE2,
                                                   "port": tc.NODE_PORT, "password": tc.PASSWORD,
                                                   "method": tc.METHOD})
        self.assertEqual(st, 200)
        routes_before = self.ns.ip("-4", "route", "show")
        st, s = self.api("POST", "/api/connect")
        self.assertEqual((st, s.get("profileId")), (200, "node"), s)
        st, _ = self.api("POST", "/api/selection", {"auto": True, "intervalSec": 600, "toleranceMs": 10000,
                                                    "testUrl": f"http://{tt.ORIGIN}:{HTTP_PORT}/"})
        self.assertEqual(st, 200)

        first_node.stop()
        t0 = time.time()
        while time.time() - t0 < 5:
            out = subprocess.run([tt.IP, "netns", "exec", self.ns.client, tc.PYTHON, "-c", FIRST_LINE, tt.ORIGIN,
                                  str(HTTP_PORT)], capture_output=True, text=True)
            if out.stdout.startswith("HTTP/1.0 200"):
                break
            time.sleep(0.1)
        self.assertLess(time.time() - t0, 5, "no download through the second node within 5 s:\n" + self.log())
        self.assertEqual(self.api("GET", "/api/status")[1]["profileId"], "node2")
        self.assertEqual(self.fetch(100000), self.expected(100000))

        routes = self.ns.ip("-4", "route", "show")
        self.assertIn(f"{NODE2} via {tt.GATEWAY}", routes)
        self.assertNotIn(f"{tt.NODE} via", routes)
        with open(os.path.join(self.tmp, "journal.json")) as f:
            self.assertEqual(json.load(f)["tun"]["serverIP"], NODE2)

        st, _ = self.api("POST", "/api/disconnect")
        self.assertEqual(st, 200)
        self.assertEqual(self.ns.ip("-4", "route", "show"), routes_before)


if __name__ == "__main__":
    unittest.main()
