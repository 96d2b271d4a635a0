#!/usr/bin/python3
"""The demo's pictures of each step.

On the private desktop of the end-to-end test, with its nodes, cloud fixture and origin, Mirevo
runs with --screenshot-dir while scripts/demo-desktop.py's steps are done through its
accessibility tree: sign in, the nodes tab, connect, the tray's panel. Each step must have a
picture of its own (no two alike), in order, and the window's first picture must show the sign-in
form: it equals the first picture of a Mirevo that was started and left alone.

Usage: demo_test.py --app PATH/Mirevo
Exit status 77 (skipped) when a piece of the desktop is missing, as for e2e_test.py.
"""

import argparse
import hashlib
import http.server
import importlib.util
import os
import shutil
import sys
import tempfile
import threading
import traceback
import types

import e2e_test as e2e

DEMO = os.path.normpath(os.path.join(e2e.HERE, "../../../scripts/demo-desktop.py"))
STEPS = ["01-window", "02-signed-in", "03-nodes", "04-connected", "05-panel"]


def load_demo():
    spec = importlib.util.spec_from_file_location("demo_desktop", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def pictures(folder):
    return sorted(n[:-4] for n in os.listdir(folder) if n.endswith(".png"))


def digest(folder, name):
    with open(os.path.join(folder, name + ".png"), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Page:
    """The demo's small web page on loopback."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                body = b"Mirevo demo page\n"
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def run_app(stack, folder, until):
    os.makedirs(folder)
    stack.start_app(["--screenshot-dir", folder])
    try:
        until()
    finally:
        # SIGTERM quits as the panel does: disconnected, the daemon stopped.
        e2e.Processes.stop_one(stack.app, grace=10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    args = ap.parse_args()
    for tool in ("Xvfb", "dbus-daemon", "xdotool", "ss-server", "curl"):
        if shutil.which(tool) is None:
            e2e.skip(tool + " is needed")
    if not os.access(e2e.A11Y_LAUNCHER, os.X_OK):
        e2e.skip("the accessibility bus (at-spi2-core) is needed")
    for module in ("gi", "pyatspi"):
        if importlib.util.find_spec(module) is None:
            e2e.skip("%s (python3-pyatspi) is needed under %s" % (module, sys.executable))
    tmp = tempfile.mkdtemp(prefix="mirevo-demo-")
    procs = e2e.Processes()
    status = 1
    try:
        desktop = e2e.Desktop(procs, tmp)
        desktop.start()
        stack = e2e.Stack(procs, desktop, tmp, args.app)
        stack.start_nodes()
        stack.start_cloud()
        page = Page()

        alone = os.path.join(tmp, "alone")
        run_app(stack, alone, lambda: e2e.wait_for("the first picture of a Mirevo left alone",
                                                   lambda: pictures(alone) == STEPS[:1]))

        shots = os.path.join(tmp, "shots")
        person = e2e.Person("Mirevo")
        demo = types.SimpleNamespace(email=e2e.EMAIL, password=e2e.PASSWORD, socks=stack.socks_port,
                                     http=stack.http_port, page=page.url)

        def steps():
            load_demo().drive(desktop, person, demo)
            e2e.wait_for("a picture of each step", lambda: len(pictures(shots)) >= len(STEPS))
        run_app(stack, shots, steps)

        taken = pictures(shots)
        if taken[:len(STEPS)] != STEPS:
            raise e2e.Failure("the demo's pictures: %s" % taken)
        digests = {name: digest(shots, name) for name in STEPS}
        for i, a in enumerate(STEPS):
            for b in STEPS[i + 1:]:
                if digests[a] == digests[b]:
                    raise e2e.Failure("%s and %s are the same picture" % (a, b))
        if digests["01-window"] != digest(alone, "01-window"):
            raise e2e.Failure("01-window does not show the sign-in form a Mirevo left alone shows")
        e2e.log("passed: %s" % ", ".join(taken))
        status = 0
    except e2e.Failure as e:
        e2e.log("FAIL: %s" % e)
        traceback.print_exc()
    finally:
        procs.stop_all()
        if status != 0:
            e2e.show_app_log(tmp)
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
