#!/usr/bin/env python3
"""Side-by-side benchmark of the Shadowsocks SOCKS5 client and the HTTP bridge (run by hand,
not a test):

  VELARIN_BUILD=build python3 bench/ss_bench.py [--method aes-256-gcm] [--mib 512] [--rounds 3] [--syscalls]
                                               [--compare OTHER_BUILD]

In one run, alternating round by round, the same bulk download from a loopback origin goes
  - through our SOCKS5 port (enginedrv) to ss-server,
  - through shadowsocks-libev's ss-local to the same ss-server with the same cipher,
  - through our HTTP bridge's CONNECT path chained onto our SOCKS5 port, and through the bridge
    handing its requests to the engine in-process, as the daemon runs it,
  - straight from the origin (the reference),
  - with --compare, through the SOCKS5 port of a second build's enginedrv (a change against the
    build before it, measured in the same rounds).
It reports MB/s for each and, for the two clients, the client process's CPU seconds per GiB
(from /proc/<pid>/stat); then the memory of 1,000 idle relayed connections per client process,
and the rate of short connections (connect, handshake, one byte echoed, close) per second.
With --syscalls (needs perf), one more download per client runs under `perf stat` and the system
calls, epoll waits, epoll_ctl calls, timer settings and context switches (wake-ups) of the client
process are reported per GiB. Short connections also report each client's CPU per connection."""

import argparse
import os
import signal
import shutil
import statistics
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packages", "core", "tests"))
import engines  # noqa: E402
import harness  # noqa: E402

CLK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK  # utime + stime


def rss_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE


class BulkOrigin:
    """Sends as many bytes as the 8-byte request asks, from one preallocated block."""

    def __init__(self):
        self.block = os.urandom(1 << 20)
        self.srv = engines.Server(self.handle)
        self.port = self.srv.port

    def handle(self, c):
        want = struct.unpack(">Q", engines.recv_exact(c, 8))[0]
        mv = memoryview(self.block)
        while want > 0:
            n = min(want, len(self.block))
            c.sendall(mv[:n])
            want -= n
        c.recv(1)


class PlainNode:
    """A node for the DUMMY cipher: reads the 7-byte IPv4 target address, then serves like
    BulkOrigin. Measures what the relay costs without any cryptography."""

    def __init__(self, block):
        self.block = block
        self.srv = engines.Server(self.handle)
        self.port = self.srv.port

    def handle(self, c):
        engines.recv_exact(c, 7)
        want = struct.unpack(">Q", engines.recv_exact(c, 8))[0]
        mv = memoryview(self.block)
        while want > 0:
            n = min(want, len(self.block))
            c.sendall(mv[:n])
            want -= n
        c.recv(1)


def download(sock, nbytes):
    sock.sendall(struct.pack(">Q", nbytes))
    buf = bytearray(1 << 20)
    got = 0
    while got < nbytes:
        n = sock.recv_into(buf)
        if n == 0:
            raise EOFError(f"closed after {got}")
        got += n
    sock.close()


def via_socks(port, origin):
    return engines.socks_connect(port, "127.0.0.1", origin, timeout=60)


def via_http(port, origin):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % origin)
    engines.recv_exact(s, 39)
    return s


def direct(origin):
    return socket.create_connection(("127.0.0.1", origin), timeout=60)


def idle_memory(pid, open_one, n=1000):
    before = rss_bytes(pid)
    conns = []
    for _ in range(n):
        s = open_one()
        s.sendall(b"x")
        engines.recv_exact(s, 1)
        conns.append(s)
    time.sleep(1.0)
    after = rss_bytes(pid)
    for s in conns:
        s.close()
    return (after - before) / n


def conn_rate(open_one, total=2000, threads=8):
    errors = []

    def worker(k):
        try:
            for _ in range(k):
                s = open_one()
                s.sendall(b"x")
                engines.recv_exact(s, 1)
                s.close()
        except Exception as e:  # reported, not fatal
            errors.append(e)

    t0 = time.time()
    ts = [threading.Thread(target=worker, args=(total // threads,)) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    dt = time.time() - t0
    return total / dt, len(errors)


PERF_EVENTS = {
    "syscalls": "raw_syscalls:sys_enter",
    "epoll_wait": "syscalls:sys_enter_epoll_wait",
    "epoll_pwait": "syscalls:sys_enter_epoll_pwait",
    "epoll_ctl": "syscalls:sys_enter_epoll_ctl",
    "timerfd_set": "syscalls:sys_enter_timerfd_settime",
    "wake-ups": "context-switches",
}


def syscall_counts(pid, run):
    """Counts PERF_EVENTS of process pid (all its threads) while run() goes."""
    perf = subprocess.Popen(["perf", "stat", "-x", ",", "-p", str(pid),
                             "-e", ",".join(PERF_EVENTS.values())],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)  # perf attaches to every thread first
    try:
        run()
    finally:
        perf.send_signal(signal.SIGINT)
        err = perf.communicate(timeout=30)[1]
    counts = {}
    for line in err.splitlines():
        f = line.split(",")
        if len(f) > 2 and f[0].strip().isdigit():
            counts[f[2]] = int(f[0])
    return {k: counts.get(ev, 0) for k, ev in PERF_EVENTS.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--method", default="aes-256-gcm")
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--short-rounds", type=int, default=2, help="alternating runs of the short-connection test")
    ap.add_argument("--syscalls", action="store_true", help="count system calls with perf")
    ap.add_argument("--compare", metavar="BUILD", help="another build folder whose enginedrv also runs")
    args = ap.parse_args()
    nbytes = args.mib << 20
    pw = engines.PASSWORD

    origin = BulkOrigin()
    echo = engines.Server(engines.echo_handler)
    node = harness.free_port()
    server = harness.ss_server(node, pw, args.method, udp=False)
    drv = engines.Driver()
    ours = drv.ss("bench", node, args.method)
    other = None
    if args.compare:
        harness.BUILD, build = args.compare, harness.BUILD
        other = engines.Driver()
        harness.BUILD = build
    bridge = drv.http("bench-http", ours)
    bridge_in = drv.http("bench-http-in", ours, engine="bench")  # as the daemon runs it
    ssl_port = harness.free_port()
    sslocal = harness.Proc([shutil.which("ss-local"), "-s", "127.0.0.1", "-p", str(node), "-l", str(ssl_port),
                            "-b", "127.0.0.1", "-k", pw, "-m", args.method])
    harness.wait_port(ssl_port)
    ours_pid, ssl_pid = drv.p.pid, sslocal.p.pid

    paths = {
        "velarin socks5": (lambda: via_socks(ours, origin.port), ours_pid),
        "ss-local socks5": (lambda: via_socks(ssl_port, origin.port), ssl_pid),
        "velarin http CONNECT": (lambda: via_http(bridge, origin.port), ours_pid),
        "velarin http, engine": (lambda: via_http(bridge_in, origin.port), ours_pid),
        "direct": (lambda: direct(origin.port), None),
    }
    if other:
        other_port = other.ss("bench", node, args.method)
        paths["compared socks5"] = (lambda: via_socks(other_port, origin.port), other.p.pid)
    totals = {k: [0.0, 0.0, 0] for k in paths}  # seconds, cpu seconds, bytes
    try:
        for r in range(args.rounds):
            for name, (open_one, pid) in paths.items():
                c0 = cpu_seconds(pid) if pid else 0.0
                t0 = time.time()
                download(open_one(), nbytes)
                dt = time.time() - t0
                c1 = cpu_seconds(pid) if pid else 0.0
                totals[name][0] += dt
                totals[name][1] += c1 - c0
                totals[name][2] += nbytes
                print(f"round {r + 1} {name:22s} {nbytes / dt / 1e6:9.1f} MB/s", flush=True)
        print(f"\n== bulk download, {args.method}, {args.rounds} x {args.mib} MiB")
        for name, (secs, cpu, b) in totals.items():
            line = f"{name:22s} {b / secs / 1e6:9.1f} MB/s"
            if paths[name][1]:
                line += f"   client CPU {cpu / (b / (1 << 30)):6.3f} s/GiB"
            print(line)
        if args.syscalls:
            print(f"\n== per GiB of bulk download, one {args.mib} MiB run each, counted by perf")
            print(f"{'':22s} " + " ".join(f"{k:>11s}" for k in PERF_EVENTS))
            for name in ["velarin socks5", "ss-local socks5", "compared socks5"]:
                if name not in paths:
                    continue
                open_one, pid = paths[name]
                c = syscall_counts(pid, lambda: download(open_one(), nbytes))
                gib = nbytes / (1 << 30)
                print(f"{name:22s} " + " ".join(f"{c[k] / gib:11.0f}" for k in PERF_EVENTS))
        print("\n== 1,000 idle relayed connections (client RSS growth per connection)")
        for name in ["velarin socks5", "ss-local socks5"]:
            open_one, pid = paths[name][0:2]
            open_echo = (lambda p: lambda: engines.socks_connect(p, "127.0.0.1", echo.port))(
                ours if name.startswith("velarin") else ssl_port)
            per = idle_memory(pid, open_echo)
            print(f"{name:22s} {per / 1024:8.1f} KiB per connection")
        print("\n== relay floor: DUMMY cipher to a plain node (no cryptography at all)")
        plain = PlainNode(origin.block)
        dummy = drv.ss("bench-dummy", plain.port, "DUMMY")
        c0, t0 = cpu_seconds(ours_pid), time.time()
        download(via_socks(dummy, 9), nbytes)
        dt, cpu = time.time() - t0, cpu_seconds(ours_pid) - c0
        print(f"{'velarin socks5 DUMMY':22s} {nbytes / dt / 1e6:9.1f} MB/s   client CPU {cpu / (nbytes / (1 << 30)):6.3f} s/GiB")
        plain.srv.close()
        time.sleep(6)  # let the closed idle connections pass their 5-second grace
        print("\n== short connections (connect, handshake, 1 byte echoed, close), 8 threads")
        # Each closed connection's node side lingers for the 5-second grace, so the runs are
        # kept apart by more than that.
        short = [("velarin socks5", ours, ours_pid), ("ss-local socks5", ssl_port, ssl_pid)]
        if other:
            short.append(("compared socks5", other_port, other.p.pid))
        rates = {name: [] for name, _, _ in short}
        for _ in range(args.short_rounds):
            for name, p, pid in short:
                time.sleep(6)
                c0 = cpu_seconds(pid)
                rate, errs = conn_rate(lambda: engines.socks_connect(p, "127.0.0.1", echo.port), total=2000)
                per = (cpu_seconds(pid) - c0) / 2000 * 1e6
                rates[name].append(rate)
                print(f"{name:22s} {rate:8.0f} conn/s   client CPU {per:5.0f} us/conn" +
                      (f"  ({errs} errors)" if errs else ""), flush=True)
        base = statistics.median(rates["ss-local socks5"])
        print("median rate against ss-local: " + ", ".join(
            f"{name} {statistics.median(r) / base:.2f}x" for name, r in rates.items()))
    finally:
        drv.close()
        if other:
            other.close()
        sslocal.stop()
        server.stop()
        origin.srv.close()
        echo.close()


if __name__ == "__main__":
    main()
