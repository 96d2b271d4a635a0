"""Peers of the TUN process tests, each run inside a network namespace:

  peers.py socks PORT DEVICE LOG   SOCKS5 (CONNECT) server on 127.0.0.1:PORT whose outbound
                                   connections are bound to DEVICE, so they leave by that
                                   device and never re-enter the TUN interface; every CONNECT
                                   target is appended to LOG
  peers.py origin PORT [LOG]       TCP server on every IPv4 and IPv6 address: reads a decimal
                                   size and a newline, answers with that many bytes of a fixed
                                   pattern; with LOG, appends every peer's address to it
  peers.py fetch HOST PORT SIZE    asks the origin for SIZE bytes, prints "<count> <sha256>"

The servers print "ready" once they listen."""

import hashlib
import socket
import struct
import sys
import threading

PATTERN = bytes(range(256)) * 256


def pattern(size):
    full, rest = divmod(size, len(PATTERN))
    return PATTERN * full + PATTERN[:rest]


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        d = sock.recv(n - len(buf))
        if not d:
            raise EOFError
        buf += d
    return buf


def pipe(src, dst):
    try:
        while True:
            d = src.recv(65536)
            if not d:
                break
            dst.sendall(d)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def socks_session(c, device, log, lock):
    try:
        ver, n = recv_exact(c, 2)
        recv_exact(c, n)
        c.sendall(b"\x05\x00")
        ver, cmd, _, atyp = recv_exact(c, 4)
        if atyp == 1:
            host = socket.inet_ntoa(recv_exact(c, 4))
        elif atyp == 3:
            host = recv_exact(c, recv_exact(c, 1)[0]).decode()
        else:
            host = socket.inet_ntop(socket.AF_INET6, recv_exact(c, 16))
        port = struct.unpack("!H", recv_exact(c, 2))[0]
        with lock, open(log, "a") as f:
            f.write(f"{cmd} {host}:{port}\n")
        if cmd != 1:
            c.sendall(b"\x05\x07\x00\x01" + bytes(6))
            return
        up = socket.socket(socket.AF_INET6 if atyp == 4 else socket.AF_INET, socket.SOCK_STREAM)
        up.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
        up.settimeout(10)
        try:
            up.connect((host, port))
        except OSError:
            c.sendall(b"\x05\x05\x00\x01" + bytes(6))
            return
        up.settimeout(None)
        c.sendall(b"\x05\x00\x00\x01" + bytes(6))
        t = threading.Thread(target=pipe, args=(up, c), daemon=True)
        t.start()
        pipe(c, up)
        t.join()
        up.close()
    except (EOFError, OSError):
        pass
    finally:
        c.close()


def listener(port, everywhere):
    if everywhere:
        try:
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        except OSError:  # a kernel without IPv6
            s = None
        if s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", port))
            return s
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0" if everywhere else "127.0.0.1", port))
    return s


def serve(port, handler, everywhere=False):
    s = listener(port, everywhere)
    s.listen(64)
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        threading.Thread(target=handler, args=(c,), daemon=True).start()


def origin_session(c):
    try:
        line = b""
        while not line.endswith(b"\n"):
            d = c.recv(64)
            if not d:
                return
            line += d
        c.sendall(pattern(int(line)))
    except (OSError, ValueError):
        pass
    finally:
        c.close()


def fetch(host, port, size):
    with socket.create_connection((host, port), timeout=20) as s:
        s.sendall(f"{size}\n".encode())
        h, n = hashlib.sha256(), 0
        while True:
            d = s.recv(65536)
            if not d:
                break
            h.update(d)
            n += len(d)
    print(n, h.hexdigest(), flush=True)


def main():
    cmd = sys.argv[1]
    if cmd == "socks":
        port, device, log = int(sys.argv[2]), sys.argv[3], sys.argv[4]
        lock = threading.Lock()
        serve(port, lambda c: socks_session(c, device, log, lock))
    elif cmd == "origin":
        log = sys.argv[3] if len(sys.argv) > 3 else None
        lock = threading.Lock()

        def logged(c):
            if log:
                with lock, open(log, "a") as f:
                    f.write(c.getpeername()[0] + "\n")
            origin_session(c)
        serve(int(sys.argv[2]), logged, everywhere=True)
    elif cmd == "fetch":
        fetch(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))


if __name__ == "__main__":
    main()
