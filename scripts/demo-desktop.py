#!/usr/bin/python3
"""The demo's desktop where there is no display: a private Xvfb with a session bus, the
accessibility bus and a tray host; Mirevo on it; then the demo's steps done as a person would,
through Mirevo's accessibility tree: sign in with the demo account, look at its nodes on the
nodes tab, connect from the home tab, fetch the demo's page through the SOCKS5 and the HTTP port,
switch on rule routing and fetch it once directly and once through the node, open the tray's
panel. Mirevo saves a picture of each step to the folder given. Then it waits; SIGINT or SIGTERM quits Mirevo the way
its panel does (disconnect, daemon stopped) and ends the rest.

Run by scripts/run, which starts the node, the cloud service and the page first.
"""
import argparse
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../apps/macos/tests"))
import e2e_test as e2e  # noqa: E402  (the desktop, the tray host and the person's hands)


def fetch(kind, port, url, how=""):
    proxy = ["--socks5-hostname", "127.0.0.1:%d" % port] if kind == "SOCKS5" else ["--proxy", "http://127.0.0.1:%d" % port]
    code, body, err = e2e.curl(proxy + [url])
    text = body.decode(errors="replace").strip() if code == 0 else "curl %d %s" % (code, err.strip())
    print("  through the %s port %d%s: %s" % (kind, port, how, text), flush=True)


def daemon(api_port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", api_port, timeout=10)
    conn.request(method, path, body=json.dumps(body) if body is not None else None)
    reply = conn.getresponse()
    data = json.loads(reply.read() or b"null")
    conn.close()
    return reply.status, data


def rule_routing(a):
    """Switches the daemon to rule routing (智能分流) and fetches the page once directly, once
    through the node, as the subscription's rules decide."""
    status, rec = daemon(a.api_port, "POST", "/api/routing", {"mode": "rules"})
    if status != 200:
        print("  rule routing could not be switched on: %s" % rec, flush=True)
        return
    e2e.wait_for("the subscription's rule provider", lambda: all(
        p["count"] for p in daemon(a.api_port, "GET", "/api/routing")[1]["providers"]))
    print("智能分流 on, rules from the %s: %s" % (rec["source"], ", ".join(rec["rules"])), flush=True)
    fetch("SOCKS5", a.socks, a.page.replace("//127.0.0.1:", "//localhost:", 1), ", directly (DIRECT)")
    fetch("HTTP", a.http, a.page, ", through the node")
    stats = daemon(a.api_port, "GET", "/api/routing")[1]["stats"]
    print("  decided so far: %(direct)d direct, %(proxy)d through the node, %(reject)d refused" % stats, flush=True)


def drive(desktop, person, a):
    main = person.main_window
    print("Signing in as %s on Mirevo's window…" % a.email, flush=True)
    email = person.wait(main, "text", "邮箱", timeout=30)
    person.click(email)
    e2e.wait_for("the e-mail field to take the focus", lambda: email.getState().contains(person.at.STATE_FOCUSED))
    person.type(a.email)
    password = person.wait(main, "password text")
    person.click(password)
    e2e.wait_for("the password field to take the focus", lambda: password.getState().contains(person.at.STATE_FOCUSED))
    person.type(a.password)
    person.click(person.wait(main, "push button", "登录"))
    home = person.wait(main, "page tab", "首页", timeout=30)
    print("Signed in. The nodes tab lists the account's node…", flush=True)
    person.press(person.wait(main, "page tab", "节点"))
    person.wait(main, "push button", lambda name: name.endswith("当前"), timeout=30)
    print("Connecting from the home tab…", flush=True)
    person.press(home)
    person.press(person.wait(main, "push button", "连接", timeout=30))
    person.wait(main, "push button", "断开连接", timeout=30)
    print("Connected. The demo's page, fetched through the node:", flush=True)
    fetch("SOCKS5", a.socks, a.page)
    fetch("HTTP", a.http, a.page)
    if getattr(a, "api_port", None):
        rule_routing(a)
    if desktop.items:
        desktop.activate_tray_item()
        person.wait(person.panel, "push button", "断开连接")
        print("The tray item's panel is open.", flush=True)


def main():
    ap = argparse.ArgumentParser()
    for name in ("app", "shots", "email", "password", "page"):
        ap.add_argument("--" + name, required=True)
    for name in ("api-port", "socks", "http"):
        ap.add_argument("--" + name, type=int, required=True)
    a = ap.parse_args()

    done = threading.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, lambda *_: done.set())
    tmp = tempfile.mkdtemp(prefix="mirevo-demo-desktop-")
    procs = e2e.Processes()
    app = None
    try:
        desktop = e2e.Desktop(procs, tmp)
        desktop.start()
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   # No desktop reads a proxy setting here; it is kept in memory.
                   GSETTINGS_BACKEND="memory")
        app = procs.start("Mirevo", [a.app, "--api-port", str(a.api_port), "--screenshot-dir", a.shots], env=env,
                          stdout=open(os.path.join(a.shots, "mirevo.log"), "w"), stderr=subprocess.STDOUT)
        print("Mirevo runs on Xvfb (%s); pictures of each step go to %s" % (desktop.display, a.shots), flush=True)
        try:
            drive(desktop, e2e.Person("Mirevo"), a)
        except e2e.Failure as e:
            print("The demo's steps stopped: %s\nMirevo keeps running; see %s/mirevo.log" % (e, a.shots), flush=True)
        print("Press Ctrl-C to end the demo.", flush=True)
        while not done.wait(0.2):
            e2e.pump()
            if app.poll() is not None:
                print("Mirevo ended (status %d)." % app.returncode, flush=True)
                break
    finally:
        if app is not None and app.poll() is None:
            print("Quitting Mirevo (disconnects and stops its daemon)…", flush=True)
            # Mirevo quits on SIGTERM as from its panel; give the disconnect its time.
            e2e.Processes.stop_one(app, grace=10)
        procs.stop_all()
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
