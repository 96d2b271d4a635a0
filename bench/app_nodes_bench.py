#!/usr/bin/python3
"""Mirevo with a subscription of many nodes (5,000 unless told). Not a test: it prints figures.

    /usr/bin/python3 bench/app_nodes_bench.py [--app build/Mirevo] [--nodes 5000] [--seconds 20]
                                              [--fd-limit 1024]

On the end-to-end test's private desktop (Xvfb, session bus, accessibility bus, tray host) Mirevo
runs with the given descriptor limit (the usual 1,024 unless told) and is signed in by typing, as a
person would, to the local cloud fixture. The account's subscription lists an ss-server node first
(it becomes the active one), a second ss-server node as the sixth row, and otherwise nodes on a
loopback listener whose queue is full, so that their connects wait as those of far-away nodes do
(until the probe's 2.5 s time-out). The fake macOS tools stand in for the system's, so nothing on
this machine changes. Figures, each over --seconds:

- idle: CPU and memory, window open on the home tab, disconnected;
- nodes tab: connected, then the nodes tab opened: the most sockets Mirevo held at once, whether
  it survived, its memory, and the figure the sixth row (a loopback node) shows;
- panel: the panel opened through the tray item, then "切换节点" pressed: the longest time Mirevo's
  main thread left a call over the accessibility bus unanswered, its memory, the menu's entries
  and the panel's height before and after.
"""
import argparse
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
import shutil

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "apps/macos/tests"))
import e2e_test as e2e  # noqa: E402  (the desktop, the tray host and the person's hands)

LATE_ROW = 5


def sockets(pid):
    n = 0
    try:
        names = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return -1
    for name in names:
        try:
            n += os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:")
        except OSError:
            pass
    return n


def resident_mib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return float("nan")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class SocketWatch:
    """The most sockets the process held at once, sampled every 10 ms on a thread of its own."""

    def __init__(self, pid):
        self.pid, self.most, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.01):
            self.most = max(self.most, sockets(self.pid))

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.most


def start_cloud(procs, tmp, stack, nodes, waiting_port):
    (a_port, _), (b_port, _) = stack.ss[e2e.NODE_A], stack.ss[e2e.NODE_B]
    lines = []
    for i in range(nodes):
        if i == 0:
            lines.append(e2e.ss_link(a_port, e2e.NODE_A))
        elif i == LATE_ROW:
            lines.append(e2e.ss_link(b_port, e2e.NODE_B))
        else:
            lines.append(e2e.ss_link(waiting_port, "Far %04d" % i))
    state = os.path.join(tmp, "cloud.json")
    with open(state, "w") as f:
        json.dump({"subscription": "\n".join(lines) + "\n", "update": None,
                   "accounts": [{"email": e2e.EMAIL, "password": e2e.PASSWORD,
                                 "proxy": {"host": "127.0.0.1", "socksPort": stack.socks_port,
                                           "httpPort": stack.http_port}}]}, f)
    p = procs.start("cloud fixture", [sys.executable, e2e.CLOUD, "--state", state],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = e2e.read_line_from_fd(p.stdout.fileno(), 15)
    stack.cloud = "http://" + line.split(" ", 1)[1]


def sign_in(person):
    main = person.main_window
    email = person.wait(main, "text", "邮箱", timeout=30)
    person.click(email)
    e2e.wait_for("the e-mail field's focus", lambda: email.getState().contains(person.at.STATE_FOCUSED))
    person.type(e2e.EMAIL)
    password = person.wait(main, "password text")
    person.click(password)
    e2e.wait_for("the password field's focus", lambda: password.getState().contains(person.at.STATE_FOCUSED))
    person.type(e2e.PASSWORD)
    person.click(person.wait(main, "push button", "登录"))
    return person.wait(main, "page tab", "首页", timeout=60)


def longest_silence(person, seconds):
    """The longest single call to the application's root over the accessibility bus (answered on
    its main thread), over `seconds`; a call that fails counts until it failed."""
    app = person.app()
    longest, end = 0.0, time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.monotonic()
        try:
            app.clearCache()
            app.childCount
        except Exception:
            pass
        longest = max(longest, time.monotonic() - t)
        time.sleep(0.002)
    return longest


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", default=os.path.join(ROOT, "build/Mirevo"))
    ap.add_argument("--nodes", type=int, default=5000)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--fd-limit", type=int, default=1024)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="mirevo-nodes-bench-")
    procs = e2e.Processes()
    waiting = socket.socket()
    try:
        desktop = e2e.Desktop(procs, tmp)
        desktop.start()
        stack = e2e.Stack(procs, desktop, tmp, os.path.abspath(a.app))
        stack.start_nodes()
        # Never accepted: once its queue is full, further connects wait for their time-out.
        waiting.bind(("127.0.0.1", 0))
        waiting.listen(0)
        start_cloud(procs, tmp, stack, a.nodes, waiting.getsockname()[1])
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(a.fd_limit, hard), hard))  # Mirevo inherits it
        stack.start_app()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        pid = stack.app.pid
        person = e2e.Person("Mirevo")
        home = sign_in(person)
        e2e.wait_for("%d nodes in the daemon" % a.nodes,
                     lambda: len(e2e.daemon_get(stack.api_port, "/api/profiles") or []) == a.nodes, timeout=60)
        print("Mirevo %s, %d nodes, descriptor limit %d" % (a.app, a.nodes, a.fd_limit), flush=True)

        time.sleep(3)
        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(a.seconds)
        c1, t1 = cpu_seconds(pid), time.monotonic()
        print("idle, window open, disconnected   CPU %5.2f %% of one core   resident %6.1f MiB"
              % (100 * (c1 - c0) / (t1 - t0), resident_mib(pid)), flush=True)

        person.press(person.wait(person.main_window, "push button", "连接", timeout=30))
        person.wait(person.main_window, "push button", "断开连接", timeout=30)
        watch = SocketWatch(pid)
        person.press(person.wait(person.main_window, "page tab", "节点"))
        time.sleep(a.seconds)
        most = watch.finish()
        alive = stack.app.poll() is None
        late = ""
        if alive:
            row = person.find(person.main_window(), "push button", e2e.starts(e2e.NODE_B))
            late = row.name if row is not None else "(not shown)"
        print("nodes tab opened, connected        sockets at most %d   %s   resident %6.1f MiB   row %d: %r"
              % (most, "alive" if alive else "ENDED (status %s)" % stack.app.returncode, resident_mib(pid),
                 LATE_ROW + 1, late), flush=True)
        if not alive:
            return 1

        person.press(home)
        desktop.activate_tray_item()
        switcher = person.wait(person.panel, "push button", "切换节点")
        panel = person.panel()
        before = person.extents(panel)[3]
        t = time.monotonic()
        try:
            person.press(switcher)
        except Exception as e:  # the bus gives up on an answer after 25 s
            print("the press got no answer: %s" % str(e).split(":")[0], flush=True)
        press = time.monotonic() - t
        if stack.app.poll() is not None:
            print("Mirevo ENDED (status %s) after the press" % stack.app.returncode, flush=True)
            return 1
        silence = longest_silence(person, a.seconds)
        items = len(person.find_all(person.panel(), "menu item"))
        after = person.extents(person.panel())[3]
        print("panel's node menu                  longest stall %.0f ms (the press %.0f ms)   resident %6.1f MiB   "
              "%d entries   panel %d → %d px tall"
              % (1000 * max(silence, press), 1000 * press, resident_mib(pid), items, before, after), flush=True)
        return 0
    except e2e.Failure as e:
        print("stopped: %s" % e, flush=True)
        return 1
    finally:
        procs.stop_all()
        waiting.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
