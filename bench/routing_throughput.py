#!/usr/bin/env python3
"""Side-by-side benchmark of rule routing's cost on proxied bulk traffic (run by hand, not a test):

  VELARIN_BUILD=build python3 bench/routing_throughput.py [--mib 512] [--rounds 4]

One daemon (system-proxy mode with the fake macOS tools) with ss-server as its node; in one run,
alternating round by round, the same bulk download from a loopback origin goes through its
SOCKS5 port in global mode and in rules mode with a 60,000-line list (50,000 domain rules and
10,000 networks, none matching, MATCH,PROXY last), so every connection is decided and proxied.
It reports MB/s per mode and the ratio rules/global (the aim: >= 0.98)."""

import argparse
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packages", "core", "tests"))
import harness  # noqa: E402
from ss_bench import BulkOrigin, download, via_socks  # noqa: E402

METHOD = "aes-128-gcm"
PASSWORD = "bench-secret"


def big_list():
    rng = random.Random(7)
    lines = []
    for i in range(50000):
        kind = "DOMAIN-SUFFIX" if i % 2 else "DOMAIN"
        lines.append(f"{kind},site{i}-{rng.randrange(100000)}.example,DIRECT")
    for _ in range(10000):
        lines.append(f"IP-CIDR,{rng.randrange(11, 100)}.{rng.randrange(256)}.{rng.randrange(256)}.0/24,DIRECT,no-resolve")
    lines.append("MATCH,PROXY")
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--rounds", type=int, default=4)
    a = ap.parse_args()
    nbytes = a.mib << 20
    node_port, socks, http = harness.free_port(), harness.free_port(), harness.free_port()
    node = harness.ss_server(node_port, PASSWORD, METHOD)
    fakes = harness.FakeMac()
    d = harness.Daemon(env=fakes.env).start()
    origin = BulkOrigin()
    try:
        d.post("/api/profiles", {"id": "n", "name": "n", "server": "127.0.0.1", "port": node_port,
                                 "password": PASSWORD, "method": METHOD})
        d.post("/api/settings", {"localPort": socks, "httpPort": http, "mode": "system_proxy",
                                 "tunDevice": "utun198", "dns": "1.1.1.1", "bypassLAN": True, "activeProfileId": "n"})
        assert d.post("/api/connect").status == 200
        rules = big_list()
        results = {"global": [], "rules": []}
        for r in range(a.rounds):
            for mode in (("global", "rules") if r % 2 == 0 else ("rules", "global")):
                rep = d.post("/api/routing", {"mode": mode, "rules": rules})
                assert rep.status == 200, rep
                t0 = time.perf_counter()
                download(via_socks(socks, origin.port), nbytes)
                results[mode].append(nbytes / (time.perf_counter() - t0) / 1e6)
        g = sorted(results["global"])[len(results["global"]) // 2]
        ru = sorted(results["rules"])[len(results["rules"]) // 2]
        print(f"global: {g:8.1f} MB/s   (rounds: {', '.join(f'{x:.0f}' for x in results['global'])})")
        print(f"rules:  {ru:8.1f} MB/s   (rounds: {', '.join(f'{x:.0f}' for x in results['rules'])})")
        print(f"rules/global (medians): {ru / g:.3f}")
        stats = d.get("/api/routing").json()["stats"]
        print(f"decisions: {stats}")
    finally:
        origin.srv.close()
        d.cleanup()
        fakes.cleanup()
        node.stop()


if __name__ == "__main__":
    main()
