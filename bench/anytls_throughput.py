#!/usr/bin/env python3
"""Bulk TCP throughput through the AnyTLS engine, side by side with the Shadowsocks engine and a
direct connection, all on loopback.

  cmake --build build --target anytlsd anytlsdrv sslocaldrv
  python3 bench/anytls_throughput.py [--mib 256] [--runs 3] [--build build]

Paths measured (each a download from and an upload to one local target, one connection):
  direct        the target itself
  shadowsocks   our Shadowsocks engine (tests/sslocaldrv) -> ss-server, aes-256-gcm
  ss-local      shadowsocks-libev's ss-local -> ss-server, aes-256-gcm (a reference client)
  anytls        our AnyTLS engine (tests/anytlsdrv) -> the test server (tests/anytlsd)
Not a test: it prints figures and the AnyTLS/Shadowsocks ratio (target: at least 0.8), and each
client process's CPU seconds per GiB carried (from /proc/<pid>/stat, downloads and uploads).
Everything runs on this machine, so each figure also pays for its peer's CPU time.
"""

import argparse
import os
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "packages", "core", "tests"))

CHUNK = 1 << 20


class Target(socketserver.ThreadingTCPServer):
    """'D' + 8-byte size: sends that many bytes. 'U' + size: reads them, then answers 'K'."""
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), TargetHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class TargetHandler(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        head = recv_exact(s, 9)
        if len(head) < 9:
            return
        n = struct.unpack(">Q", head[1:])[0]
        if head[:1] == b"D":
            block = b"\xa5" * CHUNK
            while n > 0:
                k = min(n, CHUNK)
                s.sendall(block[:k] if k < CHUNK else block)
                n -= k
        else:
            buf = bytearray(CHUNK)
            while n > 0:
                got = s.recv_into(buf, min(n, CHUNK))
                if not got:
                    return
                n -= got
            s.sendall(b"K")


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        d = s.recv(n - len(out))
        if not d:
            break
        out += d
    return out


def open_path(socks_port, target_port):
    if socks_port is None:
        return socket.create_connection(("127.0.0.1", target_port))
    s = socket.create_connection(("127.0.0.1", socks_port))
    s.sendall(b"\x05\x01\x00")
    assert recv_exact(s, 2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port))
    assert recv_exact(s, 10)[:2] == b"\x05\x00"
    return s


def download(socks_port, target_port, size):
    s = open_path(socks_port, target_port)
    t0 = time.perf_counter()
    s.sendall(b"D" + struct.pack(">Q", size))
    buf = bytearray(CHUNK)
    left = size
    while left > 0:
        got = s.recv_into(buf)
        if not got:
            raise RuntimeError("short download")
        left -= got
    dt = time.perf_counter() - t0
    s.close()
    return size / dt / 1e6


def upload(socks_port, target_port, size):
    s = open_path(socks_port, target_port)
    block = b"\x5a" * CHUNK
    t0 = time.perf_counter()
    s.sendall(b"U" + struct.pack(">Q", size))
    left = size
    while left > 0:
        k = min(left, CHUNK)
        s.sendall(block if k == CHUNK else block[:k])
        left -= k
    if recv_exact(s, 1) != b"K":
        raise RuntimeError("short upload")
    dt = time.perf_counter() - t0
    s.close()
    return size / dt / 1e6


def read_addr_port(proc, name):
    line = proc.stdout.readline().strip()
    if not line.startswith("ADDR "):
        raise RuntimeError(f"{name} did not start: {line}")
    return int(line.rsplit(":", 1)[1])


def stopper(*procs):
    def stop():
        for p in procs:
            if p.poll() is None:
                p.terminate()
                p.wait(10)
    return stop


def start_ss_server(harness):
    port = harness.free_port()
    return port, harness.ss_server(port, "bench-secret", "aes-256-gcm", udp=False)


def start_shadowsocks(harness, build):
    exe = os.path.join(build, "tests", "sslocaldrv")
    if not os.path.exists(exe):
        raise RuntimeError("tests/sslocaldrv is not built")
    node_port, node = start_ss_server(harness)
    drv = subprocess.Popen([exe, "--port", "0", "--server", "127.0.0.1", "--server-port", str(node_port),
                            "--password", "bench-secret", "--method", "aes-256-gcm"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    stop = stopper(drv)
    try:
        socks = read_addr_port(drv, "sslocaldrv")
    except Exception:
        stop()
        node.stop()
        raise
    return socks, lambda: (stop(), node.stop()), drv.pid


def start_ss_local(harness):
    import shutil
    exe = shutil.which("ss-local")
    if not exe:
        raise RuntimeError("ss-local is not installed")
    node_port, node = start_ss_server(harness)
    socks = harness.free_port()
    p = subprocess.Popen([exe, "-s", "127.0.0.1", "-p", str(node_port), "-b", "127.0.0.1", "-l", str(socks),
                          "-k", "bench-secret", "-m", "aes-256-gcm"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop = stopper(p)
    try:
        harness.wait_port(socks)
    except Exception:
        stop()
        node.stop()
        raise
    return socks, lambda: (stop(), node.stop()), p.pid


def start_anytls(build, tmp):
    cert, key = os.path.join(tmp, "c.pem"), os.path.join(tmp, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=bench", "-days", "1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    srv = subprocess.Popen([os.path.join(build, "tests", "anytlsd"), "--password", "pw", "--cert", cert,
                            "--key", key], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(srv.stdout.readline().split()[1])
    threading.Thread(target=lambda: [None for _ in srv.stdout], daemon=True).start()
    drv = subprocess.Popen([os.path.join(build, "tests", "anytlsdrv"), "--port", "0", "--server", "127.0.0.1",
                            "--server-port", str(port), "--password", "pw", "--insecure"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    stop = stopper(drv, srv)
    try:
        socks = read_addr_port(drv, "anytlsdrv")
    except Exception:
        stop()
        raise
    return socks, stop, drv.pid


def cpu_seconds(pid):
    if pid is None:
        return 0.0
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--build", default=os.environ.get("VELARIN_BUILD", os.path.join(HERE, "..", "build")))
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    os.environ["VELARIN_BUILD"] = build
    os.environ.setdefault("VELARIN_CORE", os.path.join(build, "velarin-core"))
    import harness  # after the build folder is known

    size = a.mib << 20
    target = Target()
    tport = target.server_address[1]
    tmp = tempfile.mkdtemp(prefix="anytls-bench-")
    results = {}
    stops = []
    try:
        paths = [("direct", None)]
        pids = {"direct": None}
        for name, start in (("shadowsocks", lambda: start_shadowsocks(harness, build)),
                            ("ss-local", lambda: start_ss_local(harness)),
                            ("anytls", lambda: start_anytls(build, tmp))):
            try:
                socks, stop, pid = start()
            except Exception as e:
                print(f"{name} path unavailable: {e}", file=sys.stderr)
                continue
            stops.append(stop)
            paths.append((name, socks))
            pids[name] = pid
        # Runs go round robin over the paths, so a change in the machine's load hits them alike;
        # each path's best run counts.
        cpu = {}
        for name, _ in paths:
            results[name] = (0.0, 0.0)
            cpu[name] = 0.0
        for _ in range(a.runs):
            for name, port in paths:
                c0 = cpu_seconds(pids[name])
                down, up = download(port, tport, size), upload(port, tport, size)
                cpu[name] += cpu_seconds(pids[name]) - c0
                bd, bu = results[name]
                results[name] = (max(bd, down), max(bu, up))
        gib = 2 * a.runs * size / (1 << 30)
        for name, _ in paths:
            down, up = results[name]
            line = f"{name:12s} download {down:9.1f} MB/s   upload {up:9.1f} MB/s"
            if pids[name]:
                line += f"   client CPU {cpu[name] / gib:6.3f} s/GiB"
            print(line)
        d, u = results["anytls"]
        for base in ("shadowsocks", "ss-local", "direct"):
            if base in results:
                bd, bu = results[base]
                print(f"anytls / {base}: download {d / bd:.2f}, upload {u / bu:.2f}")
        print("target: anytls / shadowsocks at least 0.80")
    finally:
        for stop in stops:
            stop()
        target.shutdown()


if __name__ == "__main__":
    main()
