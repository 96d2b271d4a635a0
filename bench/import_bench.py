#!/usr/bin/env python3
"""Import benchmark: a subscription of about 60,000 ss:// nodes served from a local HTTP origin,
imported through POST /api/subscriptions/import, once as a plain link list, once Base64-wrapped
and once as Clash YAML. Reports the time of each import and the daemon's peak memory (VmHWM)
above its idle level. Each form runs in a fresh daemon so that the peaks do not mix.

    python3 bench/import_bench.py [--core build/velarin-core] [--nodes 60000] [--rounds 2]
"""

import argparse
import base64
import http.server
import os
import sys
import threading
import time
from urllib.parse import quote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packages", "core", "tests"))
import harness  # noqa: E402

LIMIT = 8 * 1024 * 1024
METHODS = ["aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"]


def node(i, pad):
    region = ["HK", "JP", "SG", "US"][i % 4]
    return {"name": f"Mirevo-{region} {i:05d}" + "x" * pad, "server": f"n{i:05d}.{region.lower()}.example.net",
            "port": 10000 + i % 50000, "method": METHODS[i % 3], "password": f"pw-{i:08d}"}


def link(n):
    userinfo = base64.urlsafe_b64encode(f"{n['method']}:{n['password']}".encode()).decode().rstrip("=")
    return f"ss://{userinfo}@{n['server']}:{n['port']}#{quote(n['name'])}"


def yaml_entry(n):
    return (f"  - {{name: \"{n['name']}\", type: ss, server: {n['server']}, port: {n['port']}, "
            f"cipher: {n['method']}, password: \"{n['password']}\"}}")


def render(form, nodes):
    if form == "plain":
        return ("\n".join(link(n) for n in nodes) + "\n").encode()
    if form == "base64":
        return base64.b64encode(("\n".join(link(n) for n in nodes) + "\n").encode())
    return ("proxies:\n" + "\n".join(yaml_entry(n) for n in nodes) + "\n").encode()


def build(form, count):
    """A body of this form with count nodes, the names padded to bring it close to the limit."""
    base = len(render(form, [node(i, 0) for i in range(count)]))
    per_char = 4 / 3 if form == "base64" else 1
    pad = max(0, int((LIMIT - 4096 - base) / (count * per_char)))
    data = render(form, [node(i, pad) for i in range(count)])
    if len(data) > LIMIT:
        raise SystemExit(f"{count} nodes do not fit into {LIMIT} bytes as {form}")
    return data


def vm(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])  # kB
    return 0


def serve(bodies):
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            data = bodies.get(self.path.lstrip("/"), b"")
            self.send_response(200 if data else 404)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *a):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", default=None)
    ap.add_argument("--nodes", type=int, default=60000)
    ap.add_argument("--rounds", type=int, default=2, help="imports per daemon (the later ones replace in place)")
    args = ap.parse_args()
    if args.core:
        harness.CORE = args.core

    forms = ["plain", "base64", "yaml"]
    bodies = {f: build(f, args.nodes) for f in forms}
    srv = serve(bodies)
    port = srv.server_address[1]
    print(f"{'form':8} {'body MiB':>9} {'nodes':>6} {'round':>5} {'seconds':>8} {'peak MiB above idle':>20}")
    for f in forms:
        d = harness.Daemon().start()
        try:
            pid = d.proc.pid
            time.sleep(0.2)
            idle = vm(pid, "VmHWM")
            for r in range(args.rounds):
                t0 = time.perf_counter()
                rep = d.post("/api/subscriptions/import", {"url": f"http://127.0.0.1:{port}/{f}", "name": f},
                             timeout=120)
                dt = time.perf_counter() - t0
                if rep.status != 200:
                    raise SystemExit(f"{f}: {rep}")
                count = rep.json()["count"]
                peak = (vm(pid, "VmHWM") - idle) / 1024
                print(f"{f:8} {len(bodies[f]) / 2**20:9.2f} {count:6d} {r + 1:5d} {dt:8.3f} {peak:20.1f}")
        finally:
            d.cleanup()
    srv.shutdown()


if __name__ == "__main__":
    main()
