#!/usr/bin/env python3
"""Mirevo at rest: time from launch to the main window shown, then CPU and resident memory
(private and file-backed apart) over a minute in each state: signed in with the window open,
disconnected, then connected through a local ss-server node (the home tab's ring breathing), then
with the window closed (xcb only: closed as a window manager's close button does). Not a test: it
prints figures.

    python3 bench/app_idle_bench.py [--seconds 60] [--platform offscreen|xcb]

It runs inside a private D-Bus session with its own gnome-keyring, which holds the sign-in token
of an account on the local cloud fixture whose subscription lists the node. With --platform xcb
it runs under a private Xvfb. The daemon gets its own port and folders and the fake macOS tools,
so nothing on this machine changes.
"""
import argparse
import ctypes
import ctypes.util
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("VELARIN_BUILD", os.path.join(ROOT, "build"))
FAKES = os.path.join(ROOT, "packages/core/tests/fakes")
APP_FAKES = os.path.join(ROOT, "apps/macos/tests/fakes")
CLOUD = os.path.join(ROOT, "apps/macos/tests/cloud_fixture/cloudd.py")
KEYCHAIN_SERVICE, TOKEN_ACCOUNT = "com.tavrin.velarin", "sxmwj.phabxxh"
BUS_MARKER = "MIREVO_BENCH_SESSION_BUS"
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def memory(pid):
    rss = anon = files = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k == "VmRSS":
                rss = int(v.split()[0])
            elif k == "RssAnon":
                anon = int(v.split()[0])
            elif k == "RssFile":
                files = int(v.split()[0])
    return rss / 1024, anon / 1024, files / 1024


def api(port, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode())
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


def wait_for(what, check, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


def visible_windows(env, title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=env,
                         capture_output=True, text=True).stdout
    return [int(w) for w in out.split()]


def close_window(env, title):
    """Sends WM_DELETE_WINDOW to the shown top-level window with this title, as a window
    manager's close button does."""
    targets = visible_windows(env, title)
    if not targets:
        raise SystemExit(f"no window titled {title} is shown")
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    d = x.XOpenDisplay(env["DISPLAY"].encode())
    for target in targets:
        ev = ClientMessage(type=33, send_event=1, display=d, window=target,
                           message_type=x.XInternAtom(d, b"WM_PROTOCOLS", 0), format=32)
        ev.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        # An empty event mask delivers it to the window's own client.
        x.XSendEvent(d, target, 0, 0, ctypes.byref(ev))
    x.XFlush(d)
    x.XCloseDisplay(d)


def start_keyring(tmp):
    """A gnome-keyring of our own on the private session bus, unlocked with a throwaway password."""
    env = dict(os.environ, HOME=os.path.join(tmp, "keyring"), XDG_DATA_HOME=os.path.join(tmp, "keyring/data"),
               XDG_RUNTIME_DIR=os.path.join(tmp, "keyring/run"))
    os.makedirs(env["XDG_DATA_HOME"])
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.stdin.write(b"bench-password")
    proc.stdin.close()
    wait_for("the Secret Service", lambda: subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
        capture_output=True, text=True).stdout.strip().endswith("true"))
    return proc


def start_cloud(tmp, ss_port, socks_port, http_port):
    user = base64.urlsafe_b64encode(b"aes-256-gcm:secret").decode().rstrip("=")
    state = os.path.join(tmp, "cloud.json")
    with open(state, "w") as f:
        json.dump({"subscription": "ss://%s@127.0.0.1:%d#Bench\n" % (user, ss_port),
                   "accounts": [{"email": "bench@mirevo.local", "password": "bench-password",
                                 "proxy": {"host": "127.0.0.1", "socksPort": socks_port, "httpPort": http_port}}]}, f)
    proc = subprocess.Popen([sys.executable, CLOUD, "--state", state], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    assert line[:1] == ["listening"], line
    base = "http://" + line[1]
    req = urllib.request.Request(base + "/api/auth/login", method="POST",
                                 data=json.dumps({"email": "bench@mirevo.local", "password": "bench-password"}).encode())
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=10) as r:
        token = json.loads(r.read())["token"]
    subprocess.run(["secret-tool", "store", "--label=Mirevo", "user", TOKEN_ACCOUNT, "server", KEYCHAIN_SERVICE,
                    "type", "plaintext"], input=token.encode(), check=True)
    return proc, base


def measure(pid, seconds, label):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    rss, anon, files = memory(pid)
    print(f"{label:<28} CPU {100 * (c1 - c0) / (t1 - t0):5.2f} % of one core   "
          f"resident {rss:6.1f} MiB (private {anon:5.1f}, file-backed {files:5.1f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--platform", default="offscreen", choices=["offscreen", "xcb"])
    a = ap.parse_args()

    if not os.environ.get(BUS_MARKER):
        # Everything below talks to a session bus and a keyring of its own.
        os.environ[BUS_MARKER] = "1"
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)

    tmp = tempfile.mkdtemp(prefix="mirevo-bench-")
    procs = []
    try:
        env = dict(os.environ, HOME=os.path.join(tmp, "home"), TMPDIR=tmp,
                   VELARIN_PLATFORM="darwin", VELARIN_FAKE_DIR=tmp,
                   MIREVO_FAKE_ELEVATOR="refuse",
                   PATH=f"{APP_FAKES}:{FAKES}:" + os.environ.get("PATH", "/usr/bin:/bin"))
        os.makedirs(env["HOME"])
        if a.platform == "xcb":
            r, w = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                     "-noreset"],
                                    pass_fds=[w], stderr=subprocess.DEVNULL)
            procs.append(xvfb)
            os.close(w)
            env["DISPLAY"] = ":" + os.read(r, 16).decode().strip()
        env["QT_QPA_PLATFORM"] = a.platform

        ss_port, api_port = free_port(), free_port()
        procs.append(subprocess.Popen(["ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", "secret",
                                       "-m", "aes-256-gcm"], stdout=subprocess.DEVNULL))
        procs.append(start_keyring(tmp))
        cloud, env["VELARIN_API_BASE"] = start_cloud(tmp, ss_port, free_port(), free_port())
        procs.append(cloud)
        shots = os.path.join(tmp, "shots")
        os.makedirs(shots)
        start = time.monotonic()
        app = subprocess.Popen([os.path.join(BUILD, "Mirevo"), "--api-port", str(api_port), "--screenshot-dir", shots],
                               cwd=ROOT, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(app)
        while not os.listdir(shots) and time.monotonic() - start < 20:
            time.sleep(0.01)
        shown = time.monotonic() - start
        print(f"launch to main window shown   {shown:.2f} s  (first picture of the window)")
        # Signed in from the stored token; the account's subscription brings the node.
        wait_for("the node from the subscription", lambda: api(api_port, "GET", "/api/profiles"))
        time.sleep(3)
        measure(app.pid, a.seconds, "window open, disconnected")

        status = api(api_port, "POST", "/api/connect")
        assert status["connected"], status
        time.sleep(3)
        measure(app.pid, a.seconds, "window open, connected")
        if a.platform == "xcb":
            close_window(env, "Mirevo")
            wait_for("the window to close", lambda: not visible_windows(env, "Mirevo"), timeout=10)
            time.sleep(3)
            measure(app.pid, a.seconds, "window closed, connected")
        app.send_signal(signal.SIGTERM)
        app.wait(timeout=15)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
