#!/usr/bin/env python3
"""Throughput, CPU and memory of the userspace stack, measured through a real TUN device in network
namespaces (root). Side by side in one run:

  direct:  client -> SOCKS5 (ss-local on 127.0.0.1) -> ss-server -> origin
  tun:     client -> TUN device -> stack -> the same SOCKS5 -> ss-server -> origin

and the same again with a plain SOCKS5 upstream (no cipher, splice(2) relay) in the far namespace,
which shows the stack's own ceiling where Shadowsocks is the bottleneck. On both upstreams the tun
path is also run to an IPv6 origin and an IPv4 one in turn, the median of a few rounds each (target:
IPv6 within 10 % of IPv4).

Against the kernel's own TCP stack: the client's TCP redirected by nftables (in the near
namespace) to redsocks, which forwards it to the same SOCKS5 upstream, on the plain upstream and on
the Shadowsocks path with our own engine as that upstream (there also against the engine alone and
the stack with the engine in its process, over loopback SOCKS5 and handed over directly). Reported: ours /
redsocks throughput at 1 and 8 connections and CPU s/GiB of each redirector (medians of ROUNDS
interleaved rounds). Targets: >= 1.0 at 1 connection, >= 1.2 at 8, CPU <= 0.8 x redsocks at 8.
Beside it, the redirector and the client's downloads together (+client) and the whole machine's
busy CPU (machine), both per GiB: redsocks's socket to the client is a loopback TCP connection, so
the client's ACKs send redsocks's queued data within the client's own system calls, while the
stack does that work in its process; these two columns count the same work for both.
`--redsocks` runs this comparison alone (`--plain`: on the plain upstream only); `--compare
NAME=BUILD,...` runs other builds' stacks in the same rounds (before and after a change).

The client's downloads, the origin and the plain upstream run one process per connection
(bench/netpeers.py), so that they scale with the connections and the redirectors are what is
measured: threads of one Python process share its interpreter lock and capped every path alike.

The AnyTLS path three ways to the project's anytlsd test server: our engine alone, the stack over
loopback SOCKS5 to the engine in its process, and the stack handing flows to it directly; the
stack's added CPU per GiB of each. `--anytls` runs this comparison alone.

Reports single- and 8-connection bulk throughput on both paths and their ratio (target: tun at
least 0.6 x direct), CPU seconds per GiB spent by the stack's process, the stack's memory per idle
TCP connection for 1,000 connections (target: at most 64 KiB), and the stack's memory over a
60-second soak of opening and closing connections (target: no growth).

usage: bench/netstack_throughput.py [BUILD_DIR] [--quick] [--redsocks] [--plain] [--compare [NAME=]OTHER_BUILD_DIR,...] [--rounds N]
                                    [--driver-flags 'FLAGS'] [--anytls]
"""

import os
import resource
import shutil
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

QUICK = "--quick" in sys.argv
ONLY_PLAIN = "--plain" in sys.argv  # with --redsocks: the plain upstream only
ONLY_REDSOCKS = "--redsocks" in sys.argv or ONLY_PLAIN


def _option(name):
    if name in sys.argv:
        i = sys.argv.index(name)
        if i + 1 < len(sys.argv):
            return sys.argv.pop(i + 1)
    return None


COMPARE = _option("--compare")  # [NAME=]BUILD_DIR,...: other builds' stacks, run in the same rounds
DRIVER_FLAGS = tuple((_option("--driver-flags") or "").split())
args = [a for a in sys.argv[1:] if not a.startswith("--")]
ONLY_ANYTLS = "--anytls" in sys.argv
BUILD = args[0] if args else os.path.join(ROOT, "build")
DRIVER = os.path.join(BUILD, "tests", "netstack-driver")
PEERS = os.path.join(ROOT, "bench", "netpeers.py")
REDSOCKS_PORT = 12345
PER_CONN = (256 if QUICK else 1024) * 1024 * 1024
SOAK = 15 if QUICK else 60
ROUNDS = int(_option("--rounds") or (3 if QUICK else 5))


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


def script_cpu():
    """CPU seconds of this script and of its download processes that have ended."""
    t = os.times()
    return t.user + t.system + t.children_user + t.children_system


def machine_cpu():
    """Busy CPU seconds of the whole machine (idle, I/O wait and time stolen by the host left out)."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return (sum(v[:8]) - v[3] - v[4] - v[7]) / os.sysconf("SC_CLK_TCK")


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
    """conns downloads of n bytes at once, each in a process of its own (threads of this one would
    share its interpreter lock, which then caps every path alike). Timed from the go signal to the
    last byte; connecting is part of it."""
    go_r, go_w = os.pipe()
    kids = []
    for _ in range(conns):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.close(go_w)
            got = -1
            try:
                os.read(go_r, 1)
                got = pull(connect, n)
            finally:
                os.write(w, b"%d" % got)
                os._exit(0)
        os.close(w)
        kids.append((pid, r))
    os.close(go_r)
    start = time.time()
    os.write(go_w, b"g" * conns)
    total = 0
    for pid, r in kids:
        total += int(os.read(r, 64) or b"-1")
        os.close(r)
        os.waitpid(pid, 0)
    secs = time.time() - start
    os.close(go_w)
    assert total == conns * n, f"short transfer {total} of {conns * n}"
    return total / secs / 1e6, total


class Peer:
    """One of the benchmark's own peers (bench/netpeers.py) in a namespace: a process that forks
    one child per connection."""

    def __init__(self, ns, kind, host, port):
        self.p = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, PEERS, kind, host, str(port)],
                                  stdout=subprocess.PIPE, text=True)
        line = self.p.stdout.readline()
        assert line.startswith("ready"), f"{kind} peer: {line!r}"

    def stop(self):
        self.p.terminate()
        self.p.wait(5)


class Redsocks:
    """redsocks in the near namespace, fed by an nftables redirect of the client's TCP to the
    origin. The rule is only there while `on`, so that the tun path sees the same traffic."""

    def __init__(self, topo, workdir, upstream):
        self.topo, self.table = topo, "vlrs%d" % os.getpid()
        conf = os.path.join(workdir, "redsocks.conf")
        with open(conf, "w") as f:
            f.write("base { log_debug = off; log_info = off; daemon = off; redirector = iptables; }\n"
                    "redsocks { local_ip = 127.0.0.1; local_port = %d; ip = %s; port = %d; type = socks5; }\n"
                    % (REDSOCKS_PORT, upstream[0], upstream[1]))
        self.p = subprocess.Popen(["ip", "netns", "exec", topo.near, "redsocks", "-c", conf],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def on(self):
        N.sh("ip", "netns", "exec", self.topo.near, "nft", "add table ip %s; add chain ip %s out "
             "{ type nat hook output priority -100; }; add rule ip %s out ip daddr %s tcp dport 8080 "
             "redirect to :%d" % (self.table, self.table, self.table, N.ORIGIN, REDSOCKS_PORT))

    def off(self):
        N.sh("ip", "netns", "exec", self.topo.near, "nft", "delete table ip " + self.table, check=False)

    def stop(self):
        self.off()
        self.p.terminate()
        self.p.wait(5)


class NamedDriver(N.Driver):
    """The driver of a given build on a device of a given name, so that two builds can run side by
    side in one namespace; `point` sends the test ranges into its device."""

    def __init__(self, exe, topo, proxy, dev, flags=()):
        self.topo = topo
        argv = ["ip", "netns", "exec", topo.near, exe, *flags, dev, proxy, str(topo.near_ifindex()), "0", "60"]
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        line = self.p.stdout.readline()
        if not line.startswith("ready "):
            raise RuntimeError("driver did not start: " + line + self.p.stderr.read())
        self.device = line.split()[1]
        N.sh("ip", "-n", topo.near, "addr", "add", "198.18.0.1/32", "dev", self.device)
        N.sh("ip", "-n", topo.near, "link", "set", self.device, "up")

    def point(self):
        N.sh("ip", "-n", self.topo.near, "route", "replace", N.TEST_RANGE, "dev", self.device)


def versus_redsocks(topo, label, upstream, extra_pid=None):
    """Ours (the stack on the TUN device) against redsocks, to the same upstream, interleaved;
    with --compare, other builds' stacks too, in the same rounds (before and after a change).
    extra_pid: the upstream's process, whose CPU is reported too (the Shadowsocks engine)."""
    import tempfile
    work = tempfile.mkdtemp(prefix="vlrs")
    rs = Redsocks(topo, work, upstream)
    proxy = f"socks5://{upstream[0]}:{upstream[1]}"
    drivers = {}
    tun = lambda: tun_connect(topo.near, N.ORIGIN, 8080)  # noqa: E731
    try:
        drivers["ours"] = NamedDriver(DRIVER, topo, proxy, "tun0", DRIVER_FLAGS)
        for i, other in enumerate(COMPARE.split(",") if COMPARE else []):
            name, _, build = other.rpartition("=")
            drivers[name or "before"] = NamedDriver(os.path.join(build, "tests", "netstack-driver"), topo, proxy,
                                                    f"tunb{i}")
        names = list(drivers) + ["redsocks"]
        for d in drivers.values():
            d.point()
            pull(tun, 1 << 20)
        rs.on()
        pull(tun, 1 << 20)
        rs.off()
        print(f"ours against redsocks: {label}")
        head = (f"  {'path':<10}{'conns':>6}{'MB/s':>10}{'ratio':>8}{'CPU s/GiB':>11}{'CPU ratio':>10}"
                f"{'+client':>9}{'machine':>9}")
        if extra_pid:
            head += f"{'+engine':>9}"
        print(head)
        for conns in (1, 8):
            n = PER_CONN // conns if conns > 1 else PER_CONN
            rates = {k: [] for k in names}
            cpu = {k: [] for k in names}
            eng = {k: [] for k in names}
            client = {k: [] for k in names}
            machine = {k: [] for k in names}
            for _ in range(ROUNDS):
                for name in names:
                    pid = rs.p.pid if name == "redsocks" else drivers[name].p.pid
                    if name == "redsocks":
                        rs.on()
                    else:
                        drivers[name].point()
                    c0 = cpu_seconds(pid)
                    e0 = cpu_seconds(extra_pid) if extra_pid else 0
                    s0, m0 = script_cpu(), machine_cpu()
                    rate, moved = bulk(tun, conns, n)
                    gib = moved / 2**30
                    cpu[name].append((cpu_seconds(pid) - c0) / gib)
                    client[name].append((script_cpu() - s0) / gib)
                    machine[name].append((machine_cpu() - m0) / gib)
                    if extra_pid:
                        eng[name].append((cpu_seconds(extra_pid) - e0) / gib)
                    if name == "redsocks":
                        rs.off()
                    rates[name].append(rate)
            mid = {k: statistics.median(v) for k, v in rates.items()}
            mcpu = {k: statistics.median(v) for k, v in cpu.items()}
            for name in names:
                ratio = f"{mid[name] / mid['redsocks']:>8.2f}" if name != "redsocks" else " " * 8
                cratio = f"{mcpu[name] / mcpu['redsocks']:>10.2f}" if name != "redsocks" else " " * 10
                both = statistics.median(a + b for a, b in zip(cpu[name], client[name]))
                line = (f"  {name:<10}{conns:>6}{mid[name]:>10.0f}{ratio}{mcpu[name]:>11.2f}{cratio}"
                        f"{both:>9.2f}{statistics.median(machine[name]):>9.2f}")
                if extra_pid:
                    line += f"{statistics.median(eng[name]):>9.2f}"
                print(line)
            print(f"  CPU per GiB, ours / redsocks at {conns}: {mcpu['ours'] / mcpu['redsocks']:.2f}")
        st = drivers["ours"].stats()
        if "threads" in st:
            print(f"  stack threads: {st['threads']}, of them carrying connections: {st['threadsUsed']}")
    finally:
        rs.stop()
        for d in drivers.values():
            d.stop()


def added_against_loopback(conns, cpu, names):
    """The stack's added CPU on each of the named paths (the engine alone, "direct", taken off)
    against that of the loopback path in the same rounds."""
    base = cpu["loopback"] - cpu["direct"]
    for name in names:
        print(f"  stack's added CPU at {conns}, {name} / loopback: "
              f"{(cpu[name] - cpu['direct']) / base:.2f}" if base > 0 else "")


def shadowsocks_paths(topo, ss_pid, method, port):
    """The Shadowsocks path four ways to the same ss-server (method, port), interleaved rounds:

      direct      SOCKS5 client -> our engine                                   (the engine alone)
      loopback    TUN -> stack -> SOCKS5 over loopback -> engine, one process   (as the daemon was)
      in-process  TUN -> stack -> the engine, each flow handed over directly    (as the daemon is)
      redsocks    nftables redirect -> redsocks -> our engine

    The engine runs inside netstack-driver (--ss), with the stack (loopback) or in its own
    driver (--in-process). CPU per GiB counts the redirector and the engine; the stack's added
    CPU is that less the engine alone for the same bytes. ss-server's and this script's (client
    and origin) share of one core show what caps the speed."""
    import tempfile
    ss = f"{N.VETH_FAR},{port},{method},bench-pass"
    loop = N.Driver(DRIVER, topo, "socks5://127.0.0.1:1091", flags=("--ss", "1091," + ss), device="vlss0")
    inproc = N.Driver(DRIVER, topo, "socks5://127.0.0.1:1092", flags=("--ss", "1092," + ss, "--in-process"),
                      device="vlss1")
    topo.route_into(loop.device)
    N.sh("ip", "-n", topo.near, "link", "set", inproc.device, "up")
    rs = Redsocks(topo, tempfile.mkdtemp(prefix="vlrs"), ("127.0.0.1", 1091))
    use = lambda dev: N.sh("ip", "-n", topo.near, "route", "replace", N.TEST_RANGE, "dev", dev)  # noqa: E731
    tun = lambda: tun_connect(topo.near, N.ORIGIN, 8080)  # noqa: E731
    direct = lambda: socks_connect(topo.near, N.ORIGIN, 8080, ("127.0.0.1", 1091))  # noqa: E731
    paths = {  # name: (before, connect, after, processes whose CPU counts)
        "direct": (None, direct, None, [loop.p.pid]),
        "loopback": (lambda: use(loop.device), tun, None, [loop.p.pid]),
        "in-process": (lambda: use(inproc.device), tun, lambda: use(loop.device), [inproc.p.pid]),
        "redsocks": (rs.on, tun, rs.off, [rs.p.pid, loop.p.pid]),
    }
    others = {}  # --compare: other builds' stacks with the engine in-process, in the same rounds
    for i, other in enumerate(COMPARE.split(",") if COMPARE else []):
        name, _, build = other.rpartition("=")
        d = N.Driver(os.path.join(build, "tests", "netstack-driver"), topo, f"socks5://127.0.0.1:{1093 + i}",
                     flags=("--ss", f"{1093 + i}," + ss, "--in-process"), device=f"vlssb{i}")
        N.sh("ip", "-n", topo.near, "link", "set", d.device, "up")
        others[name or "before"] = d
        paths[name or "before"] = (lambda dev=d.device: use(dev), tun, lambda: use(loop.device), [d.p.pid])
    try:
        for before, connect, after, _ in paths.values():
            if before:
                before()
            pull(connect, 1 << 20)
            if after:
                after()
        print(f"Shadowsocks path: our engine -> ss-server ({method})")
        print(f"  {'path':<11}{'conns':>6}{'MB/s':>8}{'CPU s/GiB':>11}{'added':>8}{'ss-server':>11}{'script':>8}")
        for conns in (1, 8):
            n = PER_CONN // conns if conns > 1 else PER_CONN
            rate, cpu, ssc, me = ({k: [] for k in paths} for _ in range(4))
            for _ in range(ROUNDS):
                for name, (before, connect, after, pids) in paths.items():
                    if before:
                        before()
                    c0 = sum(cpu_seconds(p) for p in pids)
                    s0, m0, t0 = cpu_seconds(ss_pid), script_cpu(), time.time()
                    r, moved = bulk(connect, conns, n)
                    wall, gib = time.time() - t0, moved / 2**30
                    cpu[name].append((sum(cpu_seconds(p) for p in pids) - c0) / gib)
                    ssc[name].append((cpu_seconds(ss_pid) - s0) / wall)
                    me[name].append((script_cpu() - m0) / wall)
                    rate[name].append(r)
                    if after:
                        after()
            med = lambda d: {k: statistics.median(v) for k, v in d.items()}  # noqa: E731
            rate, cpu, ssc, me = med(rate), med(cpu), med(ssc), med(me)
            for name in paths:
                added = f"{cpu[name] - cpu['direct']:>8.2f}" if name != "direct" else " " * 8
                print(f"  {name:<11}{conns:>6}{rate[name]:>8.0f}{cpu[name]:>11.2f}{added}"
                      f"{ssc[name]:>10.0%}{me[name]:>8.0%}")
            added_against_loopback(conns, cpu, ["in-process", *others])
    finally:
        rs.stop()
        for d in others.values():
            d.stop()
        inproc.stop()
        loop.stop()


def anytls_paths(topo):
    """The AnyTLS path three ways to one anytlsd in the far namespace, interleaved rounds:

      direct      SOCKS5 client -> our engine                                   (the engine alone)
      loopback    TUN -> stack -> SOCKS5 over loopback -> engine, one process   (as the daemon was)
      in-process  TUN -> stack -> the engine, each flow handed over directly    (as the daemon is)

    The engine runs inside netstack-driver (--anytls). CPU per GiB counts the driver; the stack's
    added CPU is that less the engine alone for the same bytes. anytlsd's share of a core shows
    whether the node caps the speed."""
    import tempfile
    work = tempfile.mkdtemp(prefix="vlat")
    cert, key = os.path.join(work, "node.pem"), os.path.join(work, "node.key")
    N.sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-subj", "/CN=bench", "-days", "2", "-addext", "subjectAltName=IP:" + N.VETH_FAR)
    node = subprocess.Popen(["ip", "netns", "exec", topo.far, os.path.join(BUILD, "tests", "anytlsd"), "--password",
                             "bench-pass", "--cert", cert, "--key", key, "--host", N.VETH_FAR, "--port", "8443"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    at = f"{N.VETH_FAR},8443,bench-pass"
    loop = N.Driver(DRIVER, topo, "socks5://127.0.0.1:1093", flags=("--anytls", "1093," + at), device="vlat0")
    inproc = N.Driver(DRIVER, topo, "socks5://127.0.0.1:1094", flags=("--anytls", "1094," + at, "--in-process"),
                      device="vlat1")
    N.sh("ip", "-n", topo.near, "link", "set", loop.device, "up")
    N.sh("ip", "-n", topo.near, "link", "set", inproc.device, "up")
    use = lambda dev: N.sh("ip", "-n", topo.near, "route", "replace", N.TEST_RANGE, "dev", dev)  # noqa: E731
    tun = lambda: tun_connect(topo.near, N.ORIGIN, 8080)  # noqa: E731
    direct = lambda: socks_connect(topo.near, N.ORIGIN, 8080, ("127.0.0.1", 1093))  # noqa: E731
    paths = {  # name: (before, connect, driver whose CPU counts)
        "direct": (None, direct, loop.p.pid),
        "loopback": (lambda: use(loop.device), tun, loop.p.pid),
        "in-process": (lambda: use(inproc.device), tun, inproc.p.pid),
    }
    try:
        for before, connect, _ in paths.values():
            if before:
                before()
            pull(connect, 1 << 20)
        print("AnyTLS path: our engine -> anytlsd")
        print(f"  {'path':<11}{'conns':>6}{'MB/s':>8}{'CPU s/GiB':>11}{'added':>8}{'anytlsd':>9}")
        for conns in (1, 8):
            n = PER_CONN // conns if conns > 1 else PER_CONN
            rate, cpu, nodec = ({k: [] for k in paths} for _ in range(3))
            for _ in range(ROUNDS):
                for name, (before, connect, pid) in paths.items():
                    if before:
                        before()
                    c0, s0, t0 = cpu_seconds(pid), cpu_seconds(node.pid), time.time()
                    r, moved = bulk(connect, conns, n)
                    wall, gib = time.time() - t0, moved / 2**30
                    cpu[name].append((cpu_seconds(pid) - c0) / gib)
                    nodec[name].append((cpu_seconds(node.pid) - s0) / wall)
                    rate[name].append(r)
            med = lambda d: {k: statistics.median(v) for k, v in d.items()}  # noqa: E731
            rate, cpu, nodec = med(rate), med(cpu), med(nodec)
            for name in paths:
                added = f"{cpu[name] - cpu['direct']:>8.2f}" if name != "direct" else " " * 8
                print(f"  {name:<11}{conns:>6}{rate[name]:>8.0f}{cpu[name]:>11.2f}{added}{nodec[name]:>9.0%}")
            added_against_loopback(conns, cpu, ["in-process"])
    finally:
        inproc.stop()
        loop.stop()
        node.terminate()
        node.wait(5)
        shutil.rmtree(work, True)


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
    peers = []
    try:
        origin = Peer(topo.far, "origin", N.ORIGIN, 8080)
        origin6 = Peer(topo.far, "origin", N.ORIGIN6, 8080)
        peers += [origin, origin6]
        ss = ["-k", "bench-pass", "-m", "aes-128-gcm"]
        procs.append(subprocess.Popen(["ip", "netns", "exec", topo.far, "ss-server", "-s", N.VETH_FAR, "-p", "8388",
                                       "-u"] + ss, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        procs.append(subprocess.Popen(["ip", "netns", "exec", topo.near, "ss-local", "-s", N.VETH_FAR, "-p", "8388",
                                       "-b", "127.0.0.1", "-l", "1080", "-u"] + ss,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        if ONLY_ANYTLS:
            anytls_paths(topo)
            origin.stop()
            origin6.stop()
            return 0
        if not shutil.which("redsocks") or not shutil.which("nft"):
            print("redsocks comparison skipped: install redsocks and nftables (scripts/install-deps)")
        else:
            plain = Peer(topo.far, "socks5", N.VETH_FAR, 1081)
            peers.append(plain)
            versus_redsocks(topo, "plain SOCKS5 (splice relay)", (N.VETH_FAR, 1081))
            plain.stop()
            if not ONLY_PLAIN:
                shadowsocks_paths(topo, procs[0].pid, "aes-128-gcm", 8388)
                # ss-server caps the speed above at about one core; a cheaper cipher for it leaves
                # more of the stack's own cost in view.
                procs.append(subprocess.Popen(["ip", "netns", "exec", topo.far, "ss-server", "-s", N.VETH_FAR, "-p",
                                               "8389", "-k", "bench-pass", "-m", "chacha20-ietf-poly1305"],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                time.sleep(0.3)
                shadowsocks_paths(topo, procs[-1].pid, "chacha20-ietf-poly1305", 8389)
        if not ONLY_REDSOCKS:
            anytls_paths(topo)
        if ONLY_REDSOCKS:
            origin.stop()
            origin6.stop()
            return 0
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
        plain = Peer(topo.far, "socks5", N.VETH_FAR, 1081)
        peers.append(plain)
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
        for peer in peers:
            if peer.p.poll() is None:
                peer.stop()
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
