#!/usr/bin/env python3
"""What rule routing costs the TUN stack, side by side in one run through a real TUN device in
network namespaces (root): the stack as in global mode (no decisions) against the stack deciding
every connection, names read from the first bytes (all of them proxied), on the same plain SOCKS5
upstream and origin. Rounds alternate between the two.

Reports single-connection bulk throughput (target: routed at least 0.98 x global) and the time
from connect to the first answer byte of a short request, the client speaking first.

usage: bench/tun_routing_throughput.py [BUILD_DIR] [--quick]
"""

import os
import socket
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "packages", "core", "tests", "netstackdrv"))
import nsutil as N  # noqa: E402

args = [a for a in sys.argv[1:] if not a.startswith("--")]
QUICK = "--quick" in sys.argv
BUILD = args[0] if args else os.path.join(ROOT, "build")
DRIVER = os.path.join(BUILD, "tests", "netstack-driver")
SIZE = (256 if QUICK else 1024) * 1024 * 1024
ROUNDS = 2 if QUICK else 5
ASKS = 100 if QUICK else 300
MODES = {"global": [], "routed": ["--route", "*=proxy", "--sniff", "250"]}


def connect(topo):
    with N.inside(topo.near):
        return socket.create_connection((N.ORIGIN, 8080), timeout=30)


def bulk(topo):
    s = connect(topo)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    start = time.time()
    s.sendall(b"source %d\n" % SIZE)
    view, got = memoryview(bytearray(1 << 20)), 0
    while got < SIZE:
        k = s.recv_into(view)
        if not k:
            break
        got += k
    secs = time.time() - start
    s.close()
    assert got == SIZE, f"short transfer {got} of {SIZE}"
    return SIZE / secs / 1e6


def first_byte(topo):
    start = time.perf_counter()
    s = connect(topo)
    s.sendall(b"echo\nx")
    assert s.recv(1) == b"x"
    took = time.perf_counter() - start
    s.close()
    return took * 1000


def main():
    why = N.can_make_namespaces()
    if why or not os.path.exists(DRIVER):
        print("skipped:", why or f"build {DRIVER} first")
        return 0
    topo = N.Topology("br").up()
    servers = []
    try:
        servers.append(N.socks5_server(topo.far, N.VETH_FAR, 1080))
        servers.append(N.origin_server(topo.far, N.ORIGIN, 8080))
        rates = {m: [] for m in MODES}
        latency = {m: [] for m in MODES}
        for _ in range(ROUNDS):
            for mode, flags in MODES.items():
                drv = N.Driver(DRIVER, topo, f"socks5://{N.VETH_FAR}:1080", flags=flags)
                try:
                    topo.route_into(drv.device)
                    first_byte(topo)  # warm up
                    rates[mode].append(bulk(topo))
                    latency[mode] += [first_byte(topo) for _ in range(ASKS // ROUNDS)]
                finally:
                    drv.stop()
        g, r = statistics.median(rates["global"]), statistics.median(rates["routed"])
        print(f"bulk, 1 connection, median of {ROUNDS}: global {g:.0f} MB/s, routed {r:.0f} MB/s, "
              f"ratio {r / g:.3f} (target >= 0.98)")
        for mode in MODES:
            v = sorted(latency[mode])
            print(f"connect to first byte, {mode}: median {statistics.median(v):.2f} ms, "
                  f"p90 {v[int(len(v) * 0.9)]:.2f} ms")
    finally:
        for s in servers:
            s.stop()
        topo.down()
    return 0


if __name__ == "__main__":
    sys.exit(main())
