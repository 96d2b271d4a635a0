#!/usr/bin/env python3
"""Mirevo at rest: time from launch to the main window shown, then CPU and resident memory
(private and file-backed apart) over a minute with the window open, first disconnected, then
connected through a local ss-server node. Not a test: it prints figures.

    python3 bench/app_idle_bench.py [--seconds 60] [--platform offscreen|xcb]

With --platform xcb it runs under a private Xvfb. The daemon gets its own port and folders and
the fake macOS tools, so nothing on this machine changes.
"""
import argparse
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

    tmp = tempfile.mkdtemp(prefix="mirevo-bench-")
    procs = []
    try:
        env = dict(os.environ, HOME=os.path.join(tmp, "home"), TMPDIR=tmp,
                   VELARIN_PLATFORM="darwin", VELARIN_FAKE_DIR=tmp,
                   MIREVO_FAKE_ELEVATOR="refuse", QT_QUICK_BACKEND="software",
                   PATH=f"{APP_FAKES}:{FAKES}:" + os.environ.get("PATH", "/usr/bin:/bin"))
        os.makedirs(env["HOME"])
        if a.platform == "xcb":
            r, w = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                    pass_fds=[w], stderr=subprocess.DEVNULL)
            procs.append(xvfb)
            os.close(w)
            env["DISPLAY"] = ":" + os.read(r, 16).decode().strip()
        env["QT_QPA_PLATFORM"] = a.platform

        ss_port, api_port = free_port(), free_port()
        procs.append(subprocess.Popen(["ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", "secret",
                                       "-m", "aes-256-gcm"], stdout=subprocess.DEVNULL))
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
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                api(api_port, "GET", "/api/health")
                break
            except OSError:
                time.sleep(0.1)
        time.sleep(3)
        measure(app.pid, a.seconds, "window open, disconnected")

        # A node of our own, chosen and connected through the daemon; the app polls and redraws.
        link = "ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:%d#Bench" % ss_port
        node = api(api_port, "POST", "/api/profiles/import", {"uri": link})
        api(api_port, "POST", "/api/settings", {"activeProfileId": node["id"], "localPort": free_port(),
                                                "httpPort": free_port(), "mode": "system_proxy",
                                                "tunDevice": "utun198", "dns": "1.1.1.1", "bypassLAN": True})
        status = api(api_port, "POST", "/api/connect")
        assert status["connected"], status
        time.sleep(3)
        measure(app.pid, a.seconds, "window open, connected")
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
