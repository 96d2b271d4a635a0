#!/usr/bin/env python3
"""The benchmark's own peers, one process per connection so that they scale with the connections
and leave the redirector under test as the thing measured (threads of one Python process share
one interpreter lock and cap every path alike). Run inside a namespace (ip netns exec):

  netpeers.py origin HOST PORT    'source N\\n' is answered with N bytes, then a half-close;
                                  'hold' keeps the connection, an HTTP GET gets a short answer
  netpeers.py socks5 HOST PORT    SOCKS5 CONNECT (no authentication), relayed with splice(2)

Each prints "ready" once listening and serves until terminated; connections are served by forked
children, so stopping the listener leaves no thread behind it.
"""

import os
import signal
import socket
import struct
import sys
import threading

BLOCK = b"\x5a" * (4 << 20)


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        d = s.recv(n - len(b))
        if not d:
            raise ConnectionError("short read")
        b += d
    return b


def origin(c):
    f = b""
    while b"\n" not in f:
        d = c.recv(4096)
        if not d:
            return
        f += d
    words = f.split(b"\n", 1)[0].split()
    if words[:1] == [b"hold"]:  # keeps the connection until the client goes
        c.recv(1)
        return
    if words[:1] == [b"GET"]:
        body = b"hello through the tunnel\n"
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        return
    if words[:1] != [b"source"]:
        return
    n, view = int(words[1]), memoryview(BLOCK)  # sent from the one block, never copied
    while n > 0:
        k = min(n, len(BLOCK))
        c.sendall(view[:k])
        n -= k
    c.shutdown(socket.SHUT_WR)
    c.recv(1)


def splice(a, b):
    pr, pw = os.pipe()
    try:
        while True:
            n = os.splice(a.fileno(), pw, 1 << 20)
            if n == 0:
                break
            while n:
                n -= os.splice(pr, b.fileno(), n)
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    finally:
        os.close(pr)
        os.close(pw)


def socks5(c):
    head = recv_exact(c, 2)
    recv_exact(c, head[1])
    c.sendall(b"\x05\x00")
    req = recv_exact(c, 4)
    if req[3] == 1:
        host = socket.inet_ntoa(recv_exact(c, 4))
    elif req[3] == 4:
        host = socket.inet_ntop(socket.AF_INET6, recv_exact(c, 16))
    else:
        host = recv_exact(c, recv_exact(c, 1)[0]).decode()
    port = struct.unpack("!H", recv_exact(c, 2))[0]
    try:
        up = socket.create_connection((host, port), timeout=10)
    except OSError:
        c.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
        return
    up.settimeout(None)
    c.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
    back = threading.Thread(target=splice, args=(up, c))
    back.start()
    splice(c, up)
    back.join()


def main():
    kind, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    serve = {"origin": origin, "socks5": socks5}[kind]
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # children are reaped by the kernel
    ls = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((host, port))
    ls.listen(512)
    print("ready", flush=True)
    while True:
        c, _ = ls.accept()
        if os.fork() == 0:
            ls.close()
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            try:
                serve(c)
            except OSError:
                pass
            os._exit(0)
        c.close()


if __name__ == "__main__":
    main()
