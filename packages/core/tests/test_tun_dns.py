"""DNS and other UDP in TUN mode, with a node that carries UDP (Shadowsocks) and one that does not
(AnyTLS). The daemon runs in a client namespace; the node and a small DNS server (UDP and TCP on
port 53) sit in the origin namespace, and the client's resolv.conf points at that server, so every
lookup crosses the tunnel. Everything happens inside namespaces this test creates and removes."""

import json
import os
import shutil
import unittest

import test_connect_tun as tc
import test_tun as tt

PYTHON = tt.PYTHON
ANYTLS_PORT = 8443
ANYTLS_PASSWORD = "tun-dns-secret"
NAME = "dns.test"
NAME_ADDR = "198.51.100.53"
MANY = "many.test"  # 40 addresses: a 667-byte answer, more than a plain UDP answer may carry
MANY_ADDRS = [f"198.51.100.{i}" for i in range(100, 140)]
NO_SERVER = "198.51.100.99"  # no host of the origin namespace: the node cannot connect there

# Answers A queries for the names above from every address given, over UDP and TCP (RFC 7766
# framing); every query is logged as "<transport> <name> <type>".
DNS_SERVER = """
import socket, socketserver, struct, sys, threading
log, addrs = sys.argv[1], sys.argv[2:]
NAMES = {%r: [%r], %r: %r}
lock = threading.Lock()

def answer(q, transport):
    qid, flags = struct.unpack(">HH", q[:4])
    i, labels = 12, []
    while q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode())
        i += 1 + q[i]
    name, qtype = ".".join(labels).lower(), struct.unpack(">H", q[i + 1:i + 3])[0]
    with lock, open(log, "a") as f:
        f.write(f"{transport} {name} {qtype}\\n")
    ips = NAMES.get(name, []) if qtype == 1 else []
    head = struct.pack(">HHHHHH", qid, 0x8480 | (flags & 0x0100) | (0 if name in NAMES else 3), 1, len(ips), 0, 0)
    records = b"".join(b"\\xc0\\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(a) for a in ips)
    return head + q[12:i + 5] + records

def udp(addr):
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    while True:
        q, a = s.recvfrom(65535)
        s.sendto(answer(q, "udp"), a)

class H(socketserver.BaseRequestHandler):
    def handle(self):
        f = self.request.makefile("rb")
        while len(n := f.read(2)) == 2:
            r = answer(f.read(struct.unpack(">H", n)[0]), "tcp")
            self.request.sendall(struct.pack(">H", len(r)) + r)

class TCP(socketserver.ThreadingTCPServer):
    allow_reuse_address = daemon_threads = True

for a in addrs:
    threading.Thread(target=udp, args=(a,), daemon=True).start()
    srv = TCP((a, 53), H, bind_and_activate=False)
    if ":" in a:
        srv.address_family = socket.AF_INET6
        srv.socket = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    srv.server_bind()
    srv.server_activate()
    threading.Thread(target=srv.serve_forever, daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
""" % (NAME, NAME_ADDR, MANY, MANY_ADDRS)

# In the client namespace: each step of argv[1] (a JSON list) as a JSON line.
#   ["lookup", name]              -> {"addrs": [...], "seconds": s} or {"error": text, "seconds": s}
#   ["query", host, name, edns, wait=3]
#                                 -> one raw UDP query: the reply's id, TC bit, RCODE, answer
#                                    count, size and whether it repeats the question
#   ["send", host, port]          -> how a connected UDP socket's datagram ends: "refused",
#                                    "data" or "timeout", and after how many seconds
CLIENT = """
import json, socket, struct, sys, time
for step in json.loads(sys.argv[1]):
    t0, out = time.monotonic(), {}
    if step[0] == "lookup":
        try:
            out["addrs"] = sorted({a[4][0] for a in socket.getaddrinfo(step[1], 80, type=socket.SOCK_STREAM)})
        except socket.gaierror as e:
            out["error"] = str(e)
    else:
        s = socket.socket(socket.AF_INET6 if ":" in step[1] else socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(step[4] if len(step) > 4 else 3)
        if step[0] == "query":
            question = b"".join(bytes([len(l)]) + l.encode() for l in step[2].split(".")) + b"\\0\\0\\1\\0\\1"
            q = struct.pack(">HHHHHH", 0x5a17, 0x0100, 1, 0, 0, 1 if step[3] else 0) + question
            if step[3]:
                q += b"\\0" + struct.pack(">HHIH", 41, step[3], 0, 0)
            s.connect((step[1], 53))
            s.send(q)
            r = s.recv(65535)
            out = {"id": struct.unpack(">H", r[:2])[0], "tc": bool(r[2] & 2), "rcode": r[3] & 15,
                   "answers": struct.unpack(">H", r[6:8])[0], "size": len(r),
                   "question": r[12:12 + len(question)] == question}
        else:
            s.connect((step[1], int(step[2])))
            try:
                s.send(b"anyone there?")
                s.recv(100)
                out["how"] = "data"
            except ConnectionRefusedError:
                out["how"] = "refused"
            except socket.timeout:
                out["how"] = "timeout"
    out["seconds"] = time.monotonic() - t0
    print(json.dumps(out), flush=True)
"""


class TunDnsFixture(tc.TunConnectFixture):
    IPV6 = True

    def setUp(self):
        super().setUp()
        self.dns_log = os.path.join(self.tmp, "dns-queries")
        self.ns.server(self.ns.origin, [PYTHON, "-c", DNS_SERVER, self.dns_log, tt.ORIGIN, tt.ORIGIN6])
        # Lookups of the names go to that server alone; with no answer they would fail after 3 s.
        with open(os.path.join(self.ns.etc, "resolv.conf"), "w") as f:
            f.write(f"nameserver {tt.ORIGIN}\noptions timeout:3 attempts:1\n")

    def client(self, *steps):
        out = tt.sh(tt.IP, "netns", "exec", self.ns.client, PYTHON, "-c", CLIENT, json.dumps(steps))
        return [json.loads(line) for line in out.splitlines()]

    def queries(self):
        if not os.path.exists(self.dns_log):
            return []
        with open(self.dns_log) as f:
            return [tuple(line.split()) for line in f]

    def connect(self):
        st, s = self.api("POST", "/api/connect")
        self.assertEqual((st, s.get("mode")), (200, "tun"), s)


@unittest.skipIf(tc.SKIP or tt.SKIP6, tc.SKIP or tt.SKIP6)
class TunDns(TunDnsFixture, unittest.TestCase):
    def use_anytls_node(self):
        self.start_anytls_node(ANYTLS_PORT, ANYTLS_PASSWORD, profile_id="any")
        st, _ = self.api("POST", "/api/settings", {"activeProfileId": "any", "localPort": 1080, "httpPort": 0,
                                                   "mode": "tun", "tunDevice": "utun198", "dns": "1.1.1.1",
                                                   "bypassLAN": True})
        self.assertEqual(st, 200)

    def test_anytls_node_answers_dns_over_tcp_and_refuses_other_udp(self):
        self.use_anytls_node()
        self.connect()
        lookup, many = self.client(["lookup", NAME], ["lookup", MANY])
        self.assertEqual(lookup.get("addrs"), [NAME_ADDR], lookup)
        self.assertLess(lookup["seconds"], 1, lookup)
        # The 40 addresses do not fit a UDP answer: the client is told so (TC) and asks over TCP,
        # which the tunnel carries as any other connection.
        self.assertEqual(many.get("addrs"), sorted(MANY_ADDRS), many)
        self.assertLess(many["seconds"], 1, many)
        seen = self.queries()
        self.assertIn(("tcp", NAME, "1"), seen)
        self.assertGreaterEqual(seen.count(("tcp", MANY, "1")), 2, seen)  # the stack's, then the client's own
        self.assertNotIn("udp", {q[0] for q in seen}, "the node has no UDP: nothing may arrive over it")

        small, cut, edns, six, nobody = self.client(
            ["query", tt.ORIGIN, NAME, 0], ["query", tt.ORIGIN, MANY, 0], ["query", tt.ORIGIN, MANY, 4096],
            ["query", tt.ORIGIN6, NAME, 0], ["query", NO_SERVER, NAME, 0, 10])
        # TC, RCODE, answers
        for what, r, want in (("small", small, (False, 0, 1)), ("cut", cut, (True, 0, 0)),
                              ("edns0", edns, (False, 0, 40)), ("ipv6", six, (False, 0, 1))):
            with self.subTest(what):
                self.assertEqual((r["id"], r["question"], r["tc"], r["rcode"], r["answers"]), (0x5A17, True) + want, r)
                self.assertLess(r["seconds"], 1, r)
        self.assertLessEqual(cut["size"], 512, cut)
        # A server the node cannot reach: the engine holds the connection for its relay's grace of
        # 5 s, and the stack gives up before that with SERVFAIL rather than silence.
        self.assertEqual((nobody["id"], nobody["question"], nobody["rcode"], nobody["answers"]), (0x5A17, True, 2, 0),
                         nobody)
        self.assertLess(nobody["seconds"], 4.9, nobody)

        # Other UDP fails at once, over both families, and each destination is logged once.
        refused = self.client(*[["send", host, tc.UDP_PORT] for host in (tt.ORIGIN, tt.ORIGIN, tt.ORIGIN6)])
        for r in refused:
            self.assertEqual(r["how"], "refused", r)
            self.assertLess(r["seconds"], 1, r)
        with open(self.daemon_err) as f:
            log = f.read()
        for dst in (f"{tt.ORIGIN}:{tc.UDP_PORT}", f"[{tt.ORIGIN6}]:{tc.UDP_PORT}"):
            self.assertEqual(log.count(f"udp to {dst} refused"), 1, log)
        if not shutil.which("resolvectl", path=tc.SYSTEM_PATH):
            self.assertEqual(log.count("DNS not pointed at 1.1.1.1: resolvectl is missing"), 1, log)

    def test_shadowsocks_node_still_carries_dns_over_udp(self):
        self.setup_node()
        self.connect()
        (lookup,) = self.client(["lookup", NAME])
        self.assertEqual(lookup.get("addrs"), [NAME_ADDR], lookup)
        self.assertLess(lookup["seconds"], 1, lookup)
        seen = self.queries()
        self.assertIn(("udp", NAME, "1"), seen)
        self.assertNotIn("tcp", {q[0] for q in seen}, seen)


if __name__ == "__main__":
    unittest.main()
