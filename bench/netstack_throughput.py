#!/usr/bin/env python3
"""Throughput, CPU and memory of the userspace stack, measured through a real TUN device in network
namespaces (root). Side by side in one run:

  direct:  client -> SOCKS5 (ss-local on 127.0.0.1) -> ss-server -> origin
  tun:     client -> TUN device -> stack -> the same SOCKS5 -> ss-server -> origin

and the same again with a plain SOCKS5 upstream (no cipher, splice(2) relay) in the far namespace,
which shows the stack's own ceiling where Shadowsocks is the bottleneck. On both upstreams the tun
path is also run to an IPv6 origin and an IPv4 one in turn, the median of a few rounds each (target:
IPv6 within 10 % of IPv4).

Reports single- and 8-connection bulk throughput on both paths and their ratio (target: tun at
least 0.6 x direct), CPU seconds per GiB spent by the stack's process, the stack's memory per idle
TCP connection for 1,000 connections (target: at most 64 KiB), and the stack's memory over a
60-second soak of opening and closing connections (target: no growth).

usage: bench/netstack_throughput.py [BUILD_DIR] [--quick]
"""

import os
import resource
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "packages", "core", "tests", "netstackdrv"))
import nsutil as N  # noqa: E402

args = [a for a in sys.argv[1:] if not a.startswith("--")]
QUICK = "--quick" in sys.argv
BUILD = args[0] if args else os.path.join(ROOT, "build")
DRIVER = os.path.join(BUILD, "tests", "netstack-driver")
PER_CONN = (256 if QUICK else 1024) * 1024 * 1024
SOAK = 15 if QUICK else 60
ROUNDS = 2 if QUICK else 5


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def socks_connect(near, host, port, proxy=("127.0.0.1", 1080)):
    with N.inside(near):
        s = socket.create_connection(proxy, timeout=30)
    s.sendall(b"\x05\x01\x00")
    assert N.recv_exact(s, 2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack("!H", port))
    r = N.recv_exact(s, 10)
    assert r[1] == 0, r
    return s


def tun_connect(near, host, port):
    with N.inside(near):
        return socket.create_connection((host, port), timeout=30)


def pull(connect, n):
    s = connect()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.sendall(b"source %d\n" % n)
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = s.recv_into(view)
        if not k:
            break
        got += k
    s.close()
    return got


def bulk(connect, conns, n):
    results = [0] * conns

    def one(i):
        results[i] = pull(connect, n)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(conns)]
    start = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    secs = time.time() - start
    total = sum(results)
    assert total == conns * n, f"short transfer {total} of {conns * n}"
    return total / secs / 1e6, total


def main():
    why = N.can_make_namespaces()
    if why:
        print("skipped:", why)
        return 0
    if not os.path.exists(DRIVER):
        print("skipped: build", DRIVER, "first (cmake --build build --target netstack-driver)")
        return 0
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    topo = N.Topology("bn").up()
    procs = []
    try:
        origin = N.origin_server(topo.far, N.ORIGIN, 8080)
        origin6 = N.origin_server(topo.far, N.ORIGIN6, 8080)
        ss = ["-k", "bench-pass", "-m", "aes-128-gcm"]
        procs.append(subprocess.Popen(["ip", "netns", "exec", topo.far, "ss-server", "-s", N.VETH_FAR, "-p", "8388",
                                       "-u"] + ss, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        procs.append(subprocess.Popen(["ip", "netns", "exec", topo.near, "ss-local", "-s", N.VETH_FAR, "-p", "8388",
                                       "-b", "127.0.0.1", "-l", "1080", "-u"] + ss,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        drv = N.Driver(DRIVER, topo, "socks5://127.0.0.1:1080")
        topo.route_into(drv.device)
        pid = drv.p.pid
        direct = lambda: socks_connect(topo.near, N.ORIGIN, 8080)  # noqa: E731
        tun = lambda: tun_connect(topo.near, N.ORIGIN, 8080)  # noqa: E731
        tun6 = lambda: tun_connect(topo.near, N.ORIGIN6, 8080)  # noqa: E731
        pull(tun, 1 << 20)  # warm up the paths
        pull(tun6, 1 << 20)
        pull(direct, 1 << 20)

        cpu_total, bytes_total = 0.0, 0

        def compare(label, direct):
            nonlocal cpu_total, bytes_total
            print(f"upstream: {label}")
            print(f"  {'path':<8}{'conns':>6}{'MB/s':>10}{'ratio':>8}")
            for conns in (1, 8):
                d_rate, _ = bulk(direct, conns, PER_CONN // conns if conns > 1 else PER_CONN)
                c0 = cpu_seconds(drv.p.pid)
                t_rate, moved = bulk(tun, conns, PER_CONN // conns if conns > 1 else PER_CONN)
                cpu_total += cpu_seconds(drv.p.pid) - c0
                bytes_total += moved
                print(f"  {'direct':<8}{conns:>6}{d_rate:>10.0f}")
                print(f"  {'tun':<8}{conns:>6}{t_rate:>10.0f}{t_rate / d_rate:>8.2f}")

        def families(label):
            print(f"tun path, IPv6 against IPv4: {label}")
            print(f"  {'family':<8}{'conns':>6}{'MB/s':>10}{'ratio':>8}{'CPU s/GiB':>11}")
            for conns in (1, 8):
                n = PER_CONN // conns if conns > 1 else PER_CONN
                rates, cpu, moved = {4: [], 6: []}, {4: 0.0, 6: 0.0}, {4: 0, 6: 0}
                for _ in range(ROUNDS):  # interleaved, so that drift in the machine hits both
                    for fam, connect in ((4, tun), (6, tun6)):
                        c0 = cpu_seconds(drv.p.pid)
                        rate, m = bulk(connect, conns, n)
                        cpu[fam] += cpu_seconds(drv.p.pid) - c0
                        moved[fam] += m
                        rates[fam].append(rate)
                mid = {f: statistics.median(r) for f, r in rates.items()}
                for fam in (4, 6):
                    ratio = f"{mid[fam] / mid[4]:>8.2f}" if fam == 6 else " " * 8
                    print(f"  {'IPv%d' % fam:<8}{conns:>6}{mid[fam]:>10.0f}{ratio}"
                          f"{cpu[fam] / (moved[fam] / 2**30):>11.2f}")

        compare("ss-local -> ss-server (aes-128-gcm)", direct)
        families("ss-local -> ss-server (aes-128-gcm)")

        # The same through a plain SOCKS5 upstream across the veth pair (outbound sockets bound
        # to the veth interface).
        drv.stop()
        plain = N.socks5_server(topo.far, N.VETH_FAR, 1081)
        drv = N.Driver(DRIVER, topo, f"socks5://{N.VETH_FAR}:1081")
        topo.route_into(drv.device)
        pid = drv.p.pid
        compare("plain SOCKS5 (splice relay)", lambda: socks_connect(topo.near, N.ORIGIN, 8080, (N.VETH_FAR, 1081)))
        families("plain SOCKS5 (splice relay)")
        print(f"stack CPU: {cpu_total / (bytes_total / 2**30):.2f} s per GiB")
        plain.stop()
        drv.stop()
        drv = N.Driver(DRIVER, topo, "socks5://127.0.0.1:1080")
        topo.route_into(drv.device)
        pid = drv.p.pid

        # 1,000 idle connections.
        base = rss_kib(pid)
        idle = []
        for _ in range(1000):
            s = tun_connect(topo.near, N.ORIGIN, 8080)
            s.sendall(b"hold\n")
            idle.append(s)
        time.sleep(3)
        held = rss_kib(pid)
        open_now = drv.stats()["tcpOpen"]
        print(f"idle connections: {open_now}, stack RSS {base} -> {held} KiB, "
              f"{(held - base) / 1000:.1f} KiB per connection")
        for s in idle:
            s.close()
        time.sleep(2)

        # Soak: open, use, close, for SOAK seconds; RSS sampled along the way.
        stop = time.time() + SOAK
        samples, count = [], [0]

        def churn():
            while time.time() < stop:
                s = tun_connect(topo.near, N.ORIGIN, 8080)
                s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                while s.recv(4096):
                    pass
                s.close()
                count[0] += 1

        workers = [threading.Thread(target=churn) for _ in range(8)]
        for w in workers:
            w.start()
        while time.time() < stop:
            time.sleep(SOAK / 6)
            samples.append(rss_kib(pid))
        for w in workers:
            w.join()
        time.sleep(1)
        print(f"soak: {count[0]} connections in {SOAK} s; stack RSS samples (KiB): {samples}; "
              f"after: {rss_kib(pid)}")
        drv.stop()
        origin.stop()
        origin6.stop()
    finally:
        for p in procs:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        topo.down()
    return 0


if __name__ == "__main__":
    sys.exit(main())
