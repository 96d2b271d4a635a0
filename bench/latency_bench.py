#!/usr/bin/python3
"""The latency test of many nodes (5,000 unless told). Not a test: it prints figures.

    python3 bench/latency_bench.py [--core build/velarin-core] [--nodes 5000] [--delay-ms 20]

Every node is the same local ss-server (its own profile each); the test URL is a loopback origin
that answers each GET after --delay-ms. One POST /api/profiles/test tests them all, while the
daemon's open sockets and resident memory are sampled every few milliseconds. Printed: the wall
time beside 5,000 / 16 × the slowest answer, the most sockets the daemon held at once (its
control listener and the test's own control connection included) and its memory before and at
its peak.
"""
import argparse
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "packages/core/tests"))
import harness  # noqa: E402


def sockets(pid):
    n = 0
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            n += os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:")
        except OSError:
            pass
    return n


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", default=os.path.join(ROOT, "build", "velarin-core"))
    ap.add_argument("--nodes", type=int, default=5000)
    ap.add_argument("--delay-ms", type=int, default=20)
    a = ap.parse_args()
    harness.CORE = a.core

    delay = a.delay_ms / 1000

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            time.sleep(delay)
            self.send_response(204)
            self.end_headers()

        def log_message(self, *x):
            pass

    class Origin(http.server.ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 256  # a short queue would add SYN retries to the figures

    origin = Origin(("127.0.0.1", 0), H)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    ss_port = harness.free_port()
    ss = harness.ss_server(ss_port, "bench-pw", "aes-128-gcm", udp=False)
    tmp = tempfile.mkdtemp(prefix="velarin-latency-bench-")
    d = harness.Daemon(config_path=os.path.join(tmp, "config.json"))
    profiles = [{"id": f"n{i}", "name": f"n{i}", "server": "127.0.0.1", "port": ss_port, "password": "bench-pw",
                 "method": "aes-128-gcm"} for i in range(a.nodes)]
    with open(d.config_path, "w") as f:
        json.dump({"profiles": profiles, "subscriptions": [],
                   "settings": {"activeProfileId": "n0", "localPort": 0, "httpPort": 0, "mode": "system_proxy",
                                "tunDevice": "utun198", "dns": "1.1.1.1", "bypassLAN": True}}, f)
    try:
        d.start()
        pid = d.proc.pid
        time.sleep(0.5)
        base_kib, base_socks = resident_kib(pid), sockets(pid)
        peak = {"socks": 0, "kib": 0}
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak["socks"] = max(peak["socks"], sockets(pid))
                peak["kib"] = max(peak["kib"], resident_kib(pid))
                time.sleep(0.003)

        t = threading.Thread(target=sample)
        t.start()
        t0 = time.time()
        r = d.post("/api/profiles/test", {"url": f"http://127.0.0.1:{origin.server_address[1]}/generate_204",
                                          "timeoutMs": 5000}, timeout=600)
        wall = time.time() - t0
        done.set()
        t.join()
        res = r.json()
        lat = [x["latencyMs"] for x in res if "latencyMs" in x]
        errors = [x["error"] for x in res if "error" in x]
        slowest = max(lat) / 1000 if lat else 0
        ideal = a.nodes / 16 * slowest
        lat.sort()
        print(f"nodes {a.nodes}: {len(lat)} answered, {len(errors)} failed {sorted(set(errors))[:3]}")
        print(f"latency ms: median {lat[len(lat) // 2] if lat else 0}, p99 {lat[int(len(lat) * .99)] if lat else 0}, "
              f"slowest {max(lat) if lat else 0}")
        print(f"wall {wall:.2f} s; {a.nodes}/16 x slowest = {ideal:.2f} s; "
              f"{a.nodes}/16 x median = {a.nodes / 16 * (lat[len(lat) // 2] / 1000 if lat else 0):.2f} s")
        print(f"sockets: {base_socks} at rest, at most {peak['socks']} during the test")
        print(f"resident: {base_kib / 1024:.1f} MiB at rest, at most {peak['kib'] / 1024:.1f} MiB "
              f"(+{(peak['kib'] - base_kib) / 1024:.1f} MiB)")
    finally:
        d.cleanup()
        ss.stop()
        origin.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
