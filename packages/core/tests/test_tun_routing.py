"""Rule routing in TUN mode, the whole daemon in network namespaces: the stack reads the TLS
server_name of each new connection and decides by the daemon's rules. DIRECT leaves by the
client namespace's uplink (the site sees the client's own address, the node nothing: a relay in
front of ss-server counts the node's connections), a proxied one goes through the node, REJECT
is reset."""

import json
import os
import unittest

import test_anytls
import test_connect_tun as tc
import test_tun as tt

PYTHON = tt.PYTHON
TLS_PORT = 8443
RELAY_PORT = 8390  # in front of ss-server (tc.NODE_PORT), on the node's address

SITE2 = "198.51.100.11"  # a second site, which the rules send through the node

# Counts the connections it carries to the node, a line each in LOG; passes datagrams on as well.
RELAY = """
import socket, sys, threading
host, port, to_port, log = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
ls = socket.create_server((host, port))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind((host, port))
up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
up.connect((host, to_port))
client = None
def datagrams():
    global client
    while True:
        d, client = u.recvfrom(65535)
        up.send(d)
def replies():
    while True:
        d = up.recv(65535)
        u.sendto(d, client)
threading.Thread(target=datagrams, daemon=True).start()
threading.Thread(target=replies, daemon=True).start()
print("ready", flush=True)
def pump(a, b):
    try:
        while (d := a.recv(65536)):
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(c):
    with open(log, "a") as f:
        f.write("connection\\n")
    up = socket.create_connection((host, to_port))
    threading.Thread(target=pump, args=(up, c), daemon=True).start()
    pump(c, up)
while True:
    threading.Thread(target=serve, args=(ls.accept()[0],), daemon=True).start()
"""

# A TLS echo site; appends each peer's address to LOG.
TLS_ECHO = """
import socket, ssl, sys, threading
host, port, cert, key, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ls = socket.create_server((host, port))
print("ready", flush=True)
def serve(c, peer):
    with open(log, "a") as f:
        f.write(peer + "\\n")
    try:
        with ctx.wrap_socket(c, server_side=True) as t:
            while (d := t.recv(4096)):
                t.sendall(d)
    except (OSError, ssl.SSLError):
        pass
while True:
    c, a = ls.accept()
    threading.Thread(target=serve, args=(c, a[0]), daemon=True).start()
"""

# One TLS exchange asking for NAME; while it is open, the local addresses of every established
# socket to the site in this namespace (the client's, and the daemon's own if it dialed directly).
TLS_ASK = """
import json, socket, ssl, subprocess, sys
host, port, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
try:
    with socket.create_connection((host, port), timeout=10) as s, ctx.wrap_socket(s, server_hostname=name) as t:
        t.sendall(b"ping " + name.encode())
        echo = t.recv(100).decode()
        out = subprocess.run(["ss", "-Htn", "state", "established", "dst", f"{host}:{port}"],
                             capture_output=True, text=True).stdout
        print(json.dumps({"echo": echo, "sources": sorted(l.split()[2].rsplit(":", 1)[0] for l in out.splitlines())}))
except (ConnectionResetError, ssl.SSLError, OSError) as e:
    print(json.dumps({"error": type(e).__name__}))
"""


@unittest.skipIf(tc.SKIP, tc.SKIP)
class TunRouting(tc.TunConnectFixture, unittest.TestCase):
    def setUp(self):
        super().setUp()
        o = self.ns.origin
        self.relayed = os.path.join(self.tmp, "relayed")
        self.sites = os.path.join(self.tmp, "tls-peers")
        open(self.relayed, "w").close()
        open(self.sites, "w").close()
        self.ns.server(o, [PYTHON, "-c", RELAY, tt.NODE, str(RELAY_PORT), str(tc.NODE_PORT), self.relayed])
        cert, key = test_anytls.make_cert(self.tmp, "site", "DNS:direct.example")
        self.ns.server(o, [PYTHON, "-c", TLS_ECHO, tt.ORIGIN, str(TLS_PORT), cert, key, self.sites])
        tt.sh(tt.IP, "-n", o, "addr", "add", f"{SITE2}/32", "dev", "lo")
        self.echoed = os.path.join(self.tmp, "udp-peers2")
        self.ns.server(o, [PYTHON, "-c", tc.UDP_ECHO, SITE2, str(tc.UDP_PORT), self.echoed])

    def lines(self, path):
        with open(path) as f:
            return f.read().split()

    def ask(self, name):
        out = tt.sh(tt.IP, "netns", "exec", self.ns.client, PYTHON, "-c", TLS_ASK, tt.ORIGIN, str(TLS_PORT), name)
        return json.loads(out)

    def test_server_name_decides_direct_proxy_and_reject(self):
        st, _ = self.api("POST", "/api/profiles", {"id": "node", "name": "节点", "server": tt.NODE,
                                                   "port": RELAY_PORT, "password": tc.PASSWORD, "method": tc.METHOD})
        self.assertEqual(st, 200)
        st, _ = self.api("POST", "/api/settings", {"activeProfileId": "node", "localPort": 1080, "httpPort": 1087,
                                                   "mode": "tun", "tunDevice": "utun198", "dns": "1.1.1.1",
                                                   "bypassLAN": True})
        self.assertEqual(st, 200)
        # By its address the site goes direct; a name rule before that sends one name through the
        # node, which must then not decide again by the address and go direct after all.
        rules = ["DOMAIN-SUFFIX,direct.example,DIRECT", "DOMAIN,blocked.example,REJECT",
                 "DOMAIN,proxied.example,PROXY", f"IP-CIDR,{tt.ORIGIN}/32,DIRECT,no-resolve", "MATCH,PROXY"]
        st, r = self.api("POST", "/api/routing", {"mode": "rules", "rules": rules})
        self.assertEqual(st, 200, r)
        st, s = self.api("POST", "/api/connect")
        self.assertEqual(st, 200, s)

        got = self.ask("www.Direct.example")
        # Direct: the handshake went through whole, the site saw the client's uplink address, the
        # node saw nothing, and the daemon's socket is bound to the uplink device: it cannot
        # re-enter the TUN device.
        self.assertEqual(got, {"echo": "ping www.Direct.example",
                               "sources": ["198.18.0.1", f"{tt.CLIENT_ADDR}%{self.ns.cveth}"]})
        self.assertEqual(self.lines(self.sites), [tt.CLIENT_ADDR])
        self.assertEqual(self.lines(self.relayed), [])

        got = self.ask("proxied.example")
        self.assertEqual(got, {"echo": "ping proxied.example", "sources": ["198.18.0.1"]})
        self.assertEqual(len(self.lines(self.relayed)), 1)
        self.assertNotEqual(self.lines(self.sites)[-1], tt.CLIENT_ADDR)

        self.assertEqual(self.ask("blocked.example"), {"error": "ConnectionResetError"})
        # A name no rule knows falls to the address rules.
        self.assertEqual(self.ask("other.example")["sources"], ["198.18.0.1", f"{tt.CLIENT_ADDR}%{self.ns.cveth}"])
        self.assertEqual(len(self.lines(self.sites)), 3)
        self.assertEqual(len(self.lines(self.relayed)), 1)

        # UDP by address alone: direct to the first site, through the node to the second (and
        # decided once: the engine does not count it again).
        self.assertEqual(self.udp("straight"), "straight")
        self.assertEqual(self.udp("relayed", host=SITE2), "relayed")
        self.assertNotEqual(self.lines(self.echoed), [tt.CLIENT_ADDR])
        st, r = self.api("GET", "/api/routing")
        self.assertEqual(r["stats"], {"direct": 3, "proxy": 2, "reject": 1})


if __name__ == "__main__":
    unittest.main()
