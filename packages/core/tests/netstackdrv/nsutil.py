"""Network-namespace fixtures for the stack's tests and benchmark: two namespaces joined by a veth
pair, the stack on a TUN device in the first, a SOCKS5 upstream and the origins in the second.
Each thread enters its namespace with setns(2), so one Python process drives both sides."""

import contextlib
import ctypes
import hashlib
import os
import select
import shutil
import socket
import struct
import subprocess
import threading
import time

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

TEST_RANGE = "203.0.113.0/24"   # routed into the TUN device
ORIGIN = "203.0.113.10"         # where the origins listen (on the far namespace's loopback)
VETH_NEAR, VETH_FAR = "10.233.0.1", "10.233.0.2"
TEST_RANGE6 = "2001:db8:10::/64"  # the same for IPv6
ORIGIN6 = "2001:db8:10::10"
UNROUTED6 = "2001:db8:99::1"    # routed into the TUN device, but the far side has no route to it
TUN_ADDR6 = "fdfe:dcba:9876::1/126"


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def can_make_namespaces():
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    if not shutil.which("ip"):
        return "needs the ip tool (iproute2)"
    if not os.path.exists("/dev/net/tun"):
        return "needs /dev/net/tun"
    name = f"vlrprobe{os.getpid()}"
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if r.returncode != 0:
        return "cannot create network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return None


def sh(*args, check=True):
    r = subprocess.run(list(args), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


def enter(ns):
    """Moves the calling thread into namespace `ns` (None = the initial one)."""
    path = f"/run/netns/{ns}" if ns else "/proc/1/ns/net"
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + path)
    finally:
        os.close(fd)


@contextlib.contextmanager
def inside(ns):
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        enter(ns)
        yield
    finally:
        _libc.setns(own, CLONE_NEWNET)
        os.close(own)


class Topology:
    """near: TUN device + routes of the test range; far: SOCKS5 upstream and origins."""

    def __init__(self, tag="ns"):
        base = f"vl{tag}{os.getpid()}x{int(time.time() * 1000) % 100000}"
        self.near, self.far = base + "a", base + "b"
        self.made = []

    def up(self):
        for ns in (self.near, self.far):
            sh("ip", "netns", "add", ns)
            self.made.append(ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", self.near, "link", "add", "vn0", "type", "veth", "peer", "name", "vf0", "netns", self.far)
        sh("ip", "-n", self.near, "addr", "add", VETH_NEAR + "/24", "dev", "vn0")
        sh("ip", "-n", self.near, "link", "set", "vn0", "up")
        sh("ip", "-n", self.far, "addr", "add", VETH_FAR + "/24", "dev", "vf0")
        sh("ip", "-n", self.far, "link", "set", "vf0", "up")
        sh("ip", "-n", self.far, "addr", "add", ORIGIN + "/32", "dev", "lo")
        sh("ip", "-n", self.far, "addr", "add", ORIGIN6 + "/128", "dev", "lo", "nodad")
        return self

    def default_via_veth(self):
        """A default route out of the veth pair: where sockets pinned to vn0 find their way."""
        sh("ip", "-n", self.near, "route", "add", "default", "via", VETH_FAR, "dev", "vn0")

    def near_ifindex(self):
        out = sh("ip", "-n", self.near, "-o", "link", "show", "vn0")
        return int(out.split(":", 1)[0])

    def route_into(self, dev):
        sh("ip", "-n", self.near, "addr", "add", "198.18.0.1/32", "dev", dev)
        sh("ip", "-n", self.near, "link", "set", dev, "up")
        sh("ip", "-n", self.near, "route", "add", TEST_RANGE, "dev", dev)
        sh("ip", "-n", self.near, "-6", "addr", "add", TUN_ADDR6, "dev", dev, "nodad")
        sh("ip", "-n", self.near, "-6", "route", "add", TEST_RANGE6, "dev", dev)
        sh("ip", "-n", self.near, "-6", "route", "add", UNROUTED6 + "/128", "dev", dev)

    def down(self):
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.made = []


class Driver:
    """The stack on a TUN device in the near namespace (packages/core/tests/netstackdrv)."""

    def __init__(self, exe, topo, proxy, drop=0, udp_timeout=60, bind=True, node=None, flags=(), device="tun0"):
        argv = ["ip", "netns", "exec", topo.near, exe, *flags, device, proxy,
                str(topo.near_ifindex() if bind else 0), str(drop), str(udp_timeout)]
        if node:
            argv += [node[0], str(node[1])]
        log = os.environ.get("NETSTACK_DRIVER_LOG")  # keep the driver's diagnostics in a file
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(log, "a") if log else subprocess.PIPE, text=True)
        line = self.p.stdout.readline()
        if not line.startswith("ready "):
            raise RuntimeError("driver did not start: " + line + (self.p.stderr.read() if self.p.stderr else ""))
        self.device = line.split()[1]

    def ask(self, command):
        import json
        self.p.stdin.write(command + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def stats(self):
        return self.ask("stats")

    def stop(self):
        import json
        if self.p.poll() is not None:
            return None
        self.p.stdin.write("quit\n")
        self.p.stdin.flush()
        try:
            out = self.p.stdout.readline()
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            return None
        self.returncode = self.p.returncode
        for f in (self.p.stdin, self.p.stdout, self.p.stderr):
            if f:
                f.close()
        return json.loads(out) if out.strip() else None


def pattern(n, seed=0):
    """n deterministic pseudo-random bytes."""
    out = bytearray()
    block = 0
    while len(out) < n:
        out += hashlib.sha256(f"{seed}:{block}".encode()).digest() * 64
        block += 1
    return bytes(out[:n])


class Server:
    """A listening TCP server in a namespace (None: the caller's own), one thread per connection."""

    def __init__(self, ns, host, port, serve):
        self.serve = serve
        self.stopping = False
        self.ready = threading.Event()
        self.ns = ns
        self.host, self.port = host, port
        self.threads = []
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()
        self.ready.wait(5)

    def _run(self):
        if self.ns:
            enter(self.ns)
        self.sock = socket.socket(family(self.host), socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((self.host, self.port))
        self.port = self.sock.getsockname()[1]
        self.sock.listen(1024)
        self.ready.set()
        while not self.stopping:
            r, _, _ = select.select([self.sock], [], [], 0.2)
            if not r:
                continue
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            t = threading.Thread(target=self._one, args=(c,), daemon=True)
            t.start()

    def _one(self, c):
        if self.ns:
            enter(self.ns)  # sockets the handler opens belong to the same namespace
        try:
            self.serve(c)
        except OSError:
            pass
        finally:
            c.close()

    def stop(self):
        self.stopping = True
        self.t.join(2)
        self.sock.close()


def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = s.recv(min(65536, n - len(buf)))
        if not chunk:
            break
        buf += chunk
    return bytes(buf)


def reset_close(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


# ---- SOCKS5 upstream (CONNECT, UDP ASSOCIATE) ----------------------------------------------------

def bound_address(kind, host, port):
    """BND.ADDR and BND.PORT of a reply: 'ipv4' (host itself), 'ipv6' (::1), 'domain' (localhost)
    or 'unspecified' (0.0.0.0, meaning: the server's own address)."""
    if kind == "ipv4":
        return b"\x01" + socket.inet_aton(host) + struct.pack("!H", port)
    if kind == "ipv6":
        return b"\x04" + socket.inet_pton(socket.AF_INET6, "::1") + struct.pack("!H", port)
    if kind == "domain":
        return b"\x03\x09localhost" + struct.pack("!H", port)
    if kind == "unspecified":
        return b"\x01" + bytes(4) + struct.pack("!H", port)
    raise ValueError(kind)


def socks5_server(ns, host, port=0, method=0x00, reply=0x00, bound="ipv4"):
    """A SOCKS5 upstream (no authentication) that carries CONNECT and UDP ASSOCIATE. Its answers
    can be scripted, for clients to meet what a well-behaved server seldom sends: `method` is its
    choice of authentication method (0xFF: none acceptable; it then closes), `reply` the REP code
    of every reply (other than 0: the connection is closed after it), `bound` the kind of bound
    address (see bound_address). srv.script holds them and may be changed between connections.
    srv.stats["greetings"] holds each client's greeting bytes as received."""
    stats = {"connect": 0, "udp": 0, "targets": [], "greetings": []}
    script = {"method": method, "reply": reply, "bound": bound}

    def copy(a, b):
        if not hasattr(os, "splice"):
            while True:
                d = a.recv(65536)
                if not d:
                    return
                b.sendall(d)
        # Through a pipe with splice(2): no copies through Python, so the upstream is not the
        # bottleneck of a throughput measurement.
        pr, pw = os.pipe()
        try:
            while True:
                n = os.splice(a.fileno(), pw, 1 << 20)
                if n == 0:
                    return
                while n:
                    n -= os.splice(pr, b.fileno(), n)
        finally:
            os.close(pr)
            os.close(pw)

    def pump(a, b, done):
        try:
            copy(a, b)
            try:
                b.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        except ConnectionResetError:
            done["reset"] = True
            for s in (a, b):  # wake the other pump without sending a FIN; the close then resets
                try:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.shutdown(socket.SHUT_RD)
                except OSError:
                    pass
        except OSError:
            pass

    def addr_of(c):
        atyp = recv_exact(c, 1)[0]
        if atyp == 1:
            host = socket.inet_ntoa(recv_exact(c, 4))
        elif atyp == 3:
            host = recv_exact(c, recv_exact(c, 1)[0]).decode()
        else:
            host = socket.inet_ntop(socket.AF_INET6, recv_exact(c, 16))
        return host, struct.unpack("!H", recv_exact(c, 2))[0]

    def serve(c):
        head = recv_exact(c, 2)
        stats["greetings"].append(head + recv_exact(c, head[1]))
        c.sendall(bytes([5, script["method"]]))
        if script["method"] != 0:
            return
        ver, cmd, _ = recv_exact(c, 3)
        dst = addr_of(c)
        if script["reply"] != 0:
            c.sendall(bytes([5, script["reply"], 0]) + bound_address(script["bound"], host, 0))
            return
        if cmd == 1:
            stats["connect"] += 1
            stats["targets"].append(dst)
            try:
                o = socket.create_connection(dst, timeout=5)
                o.settimeout(None)
            except OSError:
                c.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
                return
            c.sendall(b"\x05\x00\x00" + bound_address(script["bound"], host, 0))
            done = {}
            t = threading.Thread(target=pump, args=(o, c, done), daemon=True)
            t.start()
            pump(c, o, done)
            t.join()
            if done.get("reset"):
                reset_close(c)
                reset_close(o)
            else:
                o.close()
        elif cmd == 3:
            stats["udp"] += 1
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind((host, 0))
            u6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)  # to and from IPv6 destinations
            u6.bind(("::", 0))
            c.sendall(b"\x05\x00\x00" + bound_address(script["bound"], host, u.getsockname()[1]))
            client = None
            while True:
                r, _, _ = select.select([u, u6, c], [], [], 1.0)
                if c in r:
                    if not c.recv(64):
                        break
                if u in r:
                    d, src = u.recvfrom(65536)
                    if client is None or src == client:
                        client = src
                        if d[3] == 1:
                            u.sendto(d[10:], (socket.inet_ntoa(d[4:8]), struct.unpack("!H", d[8:10])[0]))
                        elif d[3] == 4:
                            stats["udp6"] = stats.get("udp6", 0) + 1
                            dst = (socket.inet_ntop(socket.AF_INET6, d[4:20]), struct.unpack("!H", d[20:22])[0])
                            u6.sendto(d[22:], dst)
                    else:
                        u.sendto(b"\x00\x00\x00\x01" + socket.inet_aton(src[0]) + struct.pack("!H", src[1]) + d,
                                 client)
                if u6 in r:
                    d, src = u6.recvfrom(65536)
                    if client is not None:
                        u.sendto(b"\x00\x00\x00\x04" + socket.inet_pton(socket.AF_INET6, src[0]) +
                                 struct.pack("!H", src[1]) + d, client)
            u.close()
            u6.close()

    srv = Server(ns, host, port, serve)
    srv.stats = stats
    srv.script = script
    return srv


# ---- origins -------------------------------------------------------------------------------------

def origin_server(ns, host, port=0):
    """First line picks the behaviour: 'echo', 'bulk N', 'source N', 'hold', 'reset', 'slowread N', or
    an HTTP GET."""

    def serve(c):
        f = b""
        while b"\n" not in f:
            d = c.recv(4096)
            if not d:
                return
            f += d
        line, rest = f.split(b"\n", 1)
        words = line.strip().split()
        if words[0] == b"echo":
            if rest:
                c.sendall(rest)
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
            c.shutdown(socket.SHUT_WR)
        elif words[0] == b"bulk":
            c.sendall(pattern(int(words[1])))
            c.shutdown(socket.SHUT_WR)
            c.recv(1)
        elif words[0] == b"source":  # N bytes fast, content not checked
            n, block = int(words[1]), b"\x5a" * (1 << 20)
            while n > 0:
                c.sendall(block[:min(n, len(block))])
                n -= len(block)
            c.shutdown(socket.SHUT_WR)
            c.recv(1)
        elif words[0] == b"hold":  # keeps the connection until the client goes
            c.recv(1)
        elif words[0] == b"reset":
            reset_close(c)
        elif words[0] == b"slowread":
            want, got, h = int(words[1]), len(rest), hashlib.sha256(rest)
            time.sleep(1.5)  # every buffer on the way fills, down to the stack's window to the client
            while got < want:
                d = c.recv(min(65536, want - got))
                if not d:
                    break
                h.update(d)
                got += len(d)
            c.sendall(h.hexdigest().encode() + b"\n")
        elif words[0] == b"GET":
            body = b"hello through the tunnel\n"
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)

    return Server(ns, host, port, serve)


def recording_server(ns, host, port=0, banner=False):
    """Reads until the client's half-close and answers "<peer address> <sha256 of every byte read>".
    With banner, first sends "<peer address>\n" the moment it accepts."""

    def serve(c):
        peer = c.getpeername()[0].encode()
        if banner:
            c.sendall(peer + b"\n")
        h = hashlib.sha256()
        while True:
            d = c.recv(65536)
            if not d:
                break
            h.update(d)
        c.sendall(peer + b" " + h.hexdigest().encode())
        c.shutdown(socket.SHUT_WR)

    return Server(ns, host, port, serve)


def udp_echo(ns, host, port=0):
    ready = threading.Event()
    box = {}

    def run():
        enter(ns)
        u = socket.socket(family(host), socket.SOCK_DGRAM)
        u.bind((host, port))
        box["port"] = u.getsockname()[1]
        box["sock"] = u
        ready.set()
        while True:
            try:
                d, src = u.recvfrom(65536)
            except OSError:
                break
            u.sendto(b"echo:" + d, src)

    threading.Thread(target=run, daemon=True).start()
    ready.wait(5)
    return box
