#!/usr/bin/python3
"""Mirevo end to end, driven like a person through its accessibility tree (AT-SPI).

Under a private Xvfb and a private session bus with the accessibility bus, this starts two
ss-server nodes, the cloud-service fixture with an account whose subscription lists them, a local
origin, and the built application (the real daemon beside it, the macOS set of system tools as
fakes so that connecting changes nothing on this machine). Then, as a person would: sign in by
typing (a wrong password first), see the nodes, connect from the home tab, download through the
SOCKS5 and HTTP ports, turn rule routing (智能分流) on there while connected, switch node on the
nodes tab, open the panel through the tray item (a StatusNotifierItem, activated over D-Bus, whose
picture follows the connection), turn rule routing off there, disconnect and
connect there with the first node gone, type new proxy ports into the account tab's sheet, sign
out, and quit from the panel; the daemon's process must be gone, its ports closed and the (fake)
system proxy setting undone.

Usage: e2e_test.py --app PATH/Mirevo [--explore]
  --explore  start everything, then open a Python console instead of running the session
Exit status 77 (skipped) when Xvfb, the accessibility bus, pyatspi, xdotool, xclip, curl or ss-server
are missing.
"""

import argparse
import base64
import ctypes
import hashlib
import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import urllib.request

SKIP = 77
# A proxy of the machine's own must not carry what this test sends to loopback.
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                   "ALL_PROXY", "NO_PROXY")
HERE = os.path.dirname(os.path.abspath(__file__))
APP_FAKES = os.path.join(HERE, "fakes")
CORE_FAKES = os.path.normpath(os.path.join(HERE, "../../../packages/core/tests/fakes"))
CLOUD = os.path.join(HERE, "cloud_fixture", "cloudd.py")
A11Y_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

EMAIL = "person@mirevo.test"
PASSWORD = "correct-horse-9"
NODE_A = "Tokyo 01"
NODE_B = "Hong Kong 02"
# A node of the user's own, pasted as a share link.
NODE_OWN = "Singapore Own"
SS_PASSWORD = "e2e-secret"


class Failure(Exception):
    pass


def skip(why):
    print("SKIP: " + why, flush=True)
    sys.exit(SKIP)


def log(msg):
    print("[%6.2fs] %s" % (time.monotonic() - T0, msg), flush=True)


T0 = time.monotonic()


# The ports free_port reserved, bound for as long as this test runs.
_HELD_PORTS = []


def free_port():
    """A loopback port, free for TCP and UDP, that no other program is handed while this test
    runs: a number the system picked for port 0 and we let go could be handed to a test beside
    this one before the application binds it. So it lies below the system's range for port 0 and
    stays bound here, first without SO_REUSEADDR (which fails while anyone else holds it), then
    marked for reuse, so that a listener with SO_REUSEADDR (the daemon, ss-server) still takes it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    while True:
        port = random.randrange(low // 2, low)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        _HELD_PORTS.append(s)
        return port


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


# --- waiting ---------------------------------------------------------------------------------

PUMPS = []  # called while waiting: the tray watcher's D-Bus main context


def pump():
    for p in PUMPS:
        p()


def wait_for(what, check, timeout=15.0, interval=0.05):
    """Polls check() until it returns something true; fails with `what` after `timeout` s."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        pump()
        try:
            value = check()
            if value:
                return value
        except Exception as e:  # the tree changes under us: a node may vanish between calls
            last_error = e
        if time.monotonic() > deadline:
            extra = " (last error: %r)" % last_error if last_error else ""
            raise Failure("timed out after %.0f s waiting for %s%s" % (timeout, what, extra))
        time.sleep(interval)


# --- processes -------------------------------------------------------------------------------

class Processes:
    """Every process this test starts, stopped by pid at the end; orphans of ours reaped too."""

    def __init__(self):
        self.started = []  # (name, Popen)
        # Whatever our children leave behind (the bus's activated services, a leaked daemon) comes
        # to us instead of init, so it can be found and stopped.
        PR_SET_CHILD_SUBREAPER = 36
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    def start(self, name, args, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(args, **kw)
        self.started.append((name, p))
        return p

    @staticmethod
    def stop_one(p, grace=5.0):
        if p.poll() is not None:
            return
        p.terminate()
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(2)

    def orphans(self):
        me = os.getpid()
        known = {p.pid for _, p in self.started}
        found = []
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % d) as f:
                    stat = f.read()
            except OSError:
                continue
            rest = stat[stat.rindex(")") + 2:].split()
            if int(rest[1]) == me and int(d) not in known and rest[0] != "Z":
                found.append(int(d))
        return found

    def stop_all(self):
        for name, p in reversed(self.started):
            self.stop_one(p)
        # Orphans: reaped if already gone, else stopped by pid.
        deadline = time.monotonic() + 5
        left = self.orphans()
        while left and time.monotonic() < deadline:
            time.sleep(0.05)
            left = self.orphans()
        for pid in left:
            log("stopping leftover process %d (%s)" % (pid, cmdline(pid)))
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def read_line_from_fd(fd, timeout):
    deadline = time.monotonic() + timeout
    buf = b""
    os.set_blocking(fd, False)
    while b"\n" not in buf:
        if time.monotonic() > deadline:
            raise Failure("no line on the descriptor within %.0f s" % timeout)
        try:
            chunk = os.read(fd, 256)
            if chunk == b"":
                raise Failure("the descriptor closed before a line came")
            buf += chunk
        except BlockingIOError:
            time.sleep(0.02)
    return buf.split(b"\n", 1)[0].decode().strip()


SCREEN = (1280, 900)


def screen_of(display):
    """The screen size an X client finds on the display, or None while none answers."""
    p = subprocess.run(["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=display),
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
    if p.returncode != 0:
        return None
    w, h = p.stdout.split()
    return int(w), int(h)


def listener_pids(port):
    """The processes holding a listening TCP socket on 127.0.0.1:port."""
    inodes = set()
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[1] == want and cols[3] == "0A":
                inodes.add("socket:[%s]" % cols[9])
    pids = set()
    if not inodes:
        return pids
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % d):
                try:
                    if os.readlink("/proc/%s/fd/%s" % (d, fd)) in inodes:
                        pids.add(int(d))
                except OSError:
                    pass
        except OSError:
            pass
    return pids


# --- the desktop: display, session bus, accessibility bus, tray host --------------------------

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={tmp}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""


class Desktop:
    """Xvfb, a session bus that can start only the accessibility bus, and a tray host."""

    def __init__(self, procs, tmp):
        self.procs = procs
        self.tmp = tmp
        self.items = []  # (bus name the item gave, its sender)

    def start_display(self):
        # Servers started with -displayfd take the lowest free number and keep no lock file, and
        # one starting while ours runs can break our socket. So ours takes a random high number,
        # under a lock, and counts as up once a client finds its screen.
        log_file = open(os.path.join(self.tmp, "xvfb.log"), "a")
        for _ in range(5):
            number = random.randint(100, 999)
            if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            display = ":%d" % number
            # -noreset: the server would reset each time its last client leaves (the probe
            # below, the accessibility bus's launcher), refusing whoever connects meanwhile.
            self.xvfb = self.procs.start("Xvfb", ["Xvfb", display, "-screen", "0", "%dx%dx24" % SCREEN,
                                                  "-nolisten", "tcp", "-noreset"],
                                         stdout=subprocess.DEVNULL, stderr=log_file)
            seen = wait_for("an X client to reach %s" % display,
                            lambda: "ended" if self.xvfb.poll() is not None else screen_of(display), 15)
            if seen == SCREEN:
                return display
            log("%s: %s, not ours; starting another X server" % (display, seen))
            Processes.stop_one(self.xvfb)
        raise Failure("Xvfb did not start: see its messages below")

    def start(self):
        self.display = self.start_display()

        services = os.path.join(self.tmp, "services")
        os.makedirs(services)
        with open(os.path.join(services, "org.a11y.Bus.service"), "w") as f:
            f.write("[D-BUS Service]\nName=org.a11y.Bus\nExec=%s\n" % A11Y_LAUNCHER)
        conf = os.path.join(self.tmp, "session.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG.format(tmp=self.tmp, services=services))
        env = dict(os.environ, DISPLAY=self.display, GSETTINGS_BACKEND="memory")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("AT_SPI_BUS_ADDRESS", None)
        r, w = os.pipe()
        self.procs.start("dbus-daemon", ["dbus-daemon", "--config-file=" + conf, "--nofork",
                                         "--print-address=%d" % w],
                         pass_fds=(w,), env=env, stdout=subprocess.DEVNULL,
                         stderr=open(os.path.join(self.tmp, "bus.log"), "w"))
        os.close(w)
        self.bus_address = read_line_from_fd(r, 15)
        os.close(r)
        os.environ["DISPLAY"] = self.display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)

        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.conn = Gio.DBusConnection.new_for_address_sync(
            self.bus_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        ctx = GLib.MainContext.default()
        PUMPS.append(lambda: [ctx.iteration(False) for _ in range(20) if ctx.pending()])

        # The accessibility bus first, so the application finds it when it starts.
        reply = self.conn.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                    None, GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 20000, None)
        self.a11y_address = reply.unpack()[0]
        self.start_tray_host()

    def start_tray_host(self):
        Gio, GLib = self.Gio, self.GLib
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]

        def on_call(conn, sender, path, iface, method, params, invocation):
            if method == "RegisterStatusNotifierItem":
                self.items.append((params.unpack()[0], sender))
            invocation.return_value(None)

        def on_get(conn, sender, path, iface, prop):
            if prop == "RegisteredStatusNotifierItems":
                return GLib.Variant("as", [i for i, _ in self.items])
            if prop == "IsStatusNotifierHostRegistered":
                return GLib.Variant("b", True)
            return GLib.Variant("i", 0)

        self.conn.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)
        self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                            GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)

    def tray_icon(self):
        """The picture the tray item shows, as the panel would draw it."""
        Gio, GLib = self.Gio, self.GLib
        name, sender = self.items[-1]
        dest = sender if name.startswith("/") else name
        reply = self.conn.call_sync(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                    GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "IconPixmap")),
                                    GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
        return repr(reply.unpack()[0])

    def activate_tray_item(self):
        """What a panel does on a left click of the item."""
        Gio, GLib = self.Gio, self.GLib
        name, sender = self.items[-1]
        dest = sender if name.startswith("/") else name
        self.conn.call_sync(dest, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                            GLib.Variant("(ii)", (0, 0)), None, Gio.DBusCallFlags.NONE, 5000, None)


# --- local services: nodes, cloud, origin ----------------------------------------------------

def ss_link(port, name):
    user = base64.urlsafe_b64encode(("aes-256-gcm:" + SS_PASSWORD).encode()).decode().rstrip("=")
    return "ss://%s@127.0.0.1:%d#%s" % (user, port, urllib.parse.quote(name))


# 256 KiB that repeat nowhere: a lost, doubled or shifted piece shows.
ORIGIN_BODY = b"".join(hashlib.sha256(i.to_bytes(4, "big")).digest() for i in range(8192))


class Origin:
    """A local web server that answers every GET with one known body."""

    def __init__(self):
        body = ORIGIN_BODY

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def curl(args, timeout=20):
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    p = subprocess.run(["curl", "-sS", "--max-time", "15"] + args, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout, env=env)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


# --- the accessibility tree ------------------------------------------------------------------

class Person:
    """Finds things in the application's accessibility tree and uses them as a person would:
    by their role and the name a screen reader speaks, with clicks, typing and press actions."""

    def __init__(self, app_name):
        import pyatspi
        self.at = pyatspi
        self.app_name = app_name

    def app(self):
        desktop = self.at.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            if a is not None and a.name == self.app_name:
                a.clearCache()
                return a
        return None

    def windows(self):
        a = self.app()
        if a is None:
            return []
        return [w for w in (a.getChildAtIndex(i) for i in range(a.childCount))
                if w is not None and w.getRoleName() == "frame" and self.showing(w)]

    def extents(self, acc):
        e = acc.queryComponent().getExtents(self.at.DESKTOP_COORDS)
        return e.x, e.y, e.width, e.height

    def main_window(self):
        for w in self.windows():
            if w.name == "Mirevo" and self.extents(w)[2] >= 460:
                return w
        return None

    def panel(self):
        for w in self.windows():
            if self.extents(w)[2] == 268:
                return w
        return None

    def showing(self, acc):
        s = acc.getState()
        return s.contains(self.at.STATE_SHOWING) and s.contains(self.at.STATE_VISIBLE)

    def walk(self, root, depth=0):
        yield root, depth
        for i in range(root.childCount):
            c = root.getChildAtIndex(i)
            if c is not None:
                yield from self.walk(c, depth + 1)

    def find_all(self, root, role, name=None, description=None):
        if root is None:
            return []
        out = []
        for acc, _ in self.walk(root):
            if acc.getRoleName() != role or not self.showing(acc):
                continue
            if name is not None and not matches(acc.name, name):
                continue
            if description is not None and not matches(acc.description, description):
                continue
            out.append(acc)
        return out

    def find(self, root, role, name=None, description=None):
        found = self.find_all(root, role, name, description)
        if len(found) > 1:
            raise Failure("%d showing %s named %r" % (len(found), role, name))
        return found[0] if found else None

    def wait(self, where, role, name=None, description=None, timeout=15.0):
        """Waits until exactly one showing `role` named `name` is in the window where() gives."""
        label = "%s %r" % (role, name if not callable(name) else "(by rule)")
        check = lambda: self.find(where(), role, name, description)
        try:
            return wait_for(label, check, timeout)
        except Failure as e:
            raise Failure("%s\n--- what the window showed:\n%s" % (e, self.dump(where())))

    def wait_gone(self, where, role, name, timeout=15.0):
        wait_for("no %s %r" % (role, name), lambda: self.find(where(), role, name) is None, timeout)

    UNAVAILABLE = "不可用"  # how the screens describe a disabled control

    def available(self, acc):
        acc.clearCache()
        return acc.description != self.UNAVAILABLE

    def wait_available(self, acc):
        wait_for("%s %r to be available" % (acc.getRoleName(), acc.name), lambda: self.available(acc))

    def press(self, acc, when_available=True):
        """The press action, as a screen reader gives it, once the control says it is available."""
        if when_available:
            self.wait_available(acc)
        action = acc.queryAction()
        for i in range(action.nActions):
            if action.getName(i).lower() == "press":
                if not action.doAction(i):
                    raise Failure("the press action of %r was refused" % acc.name)
                return
        raise Failure("%s %r has no press action" % (acc.getRoleName(), acc.name))

    def click(self, acc):
        """A mouse click in the middle of it; it also gives the window the keyboard focus."""
        self.wait_available(acc)
        x, y, w, h = self.extents(acc)
        self.at.Registry.generateMouseEvent(x + w // 2, y + h // 2, self.at.MOUSE_B1C)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "5", "--", text], check=True, timeout=30)

    def key(self, keys):
        subprocess.run(["xdotool", "key", "--", keys], check=True, timeout=30)

    def dump(self, root=None):
        if root is None:
            return "(no window)"
        lines = []
        for acc, depth in self.walk(root):
            st = acc.getState()
            flags = "".join(c for c, s in (("v", self.at.STATE_SHOWING), ("e", self.at.STATE_ENABLED),
                                           ("f", self.at.STATE_FOCUSED), ("c", self.at.STATE_CHECKED),
                                           ("s", self.at.STATE_SELECTED)) if st.contains(s))
            desc = " (%s)" % acc.description if acc.description else ""
            lines.append("%s%s %r%s [%s]" % ("  " * depth, acc.getRoleName(), acc.name, desc, flags))
        return "\n".join(lines)


def matches(actual, want):
    if callable(want):
        return want(actual or "")
    return (actual or "") == want


def starts(prefix):
    return lambda s: s.startswith(prefix)


class Stack:
    """The nodes, the cloud service, the origin and the application, on the private desktop."""

    def __init__(self, procs, desktop, tmp, app_path):
        self.procs, self.desktop, self.tmp, self.app_path = procs, desktop, tmp, app_path
        self.api_port = free_port()
        self.socks_port = free_port()
        self.http_port = free_port()
        self.app = None

    def start_nodes(self):
        self.ss = {}
        for name in (NODE_A, NODE_B):
            port = free_port()
            p = self.procs.start("ss-server " + name,
                                 ["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", SS_PASSWORD,
                                  "-m", "aes-256-gcm"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.ss[name] = (port, p)
        for name, (port, p) in self.ss.items():
            wait_for("ss-server for %s on port %d" % (name, port), lambda: port_open(port))

    def start_cloud(self):
        state = os.path.join(self.tmp, "cloud.json")
        with open(state, "w") as f:
            json.dump({"subscription": "".join(ss_link(port, name) + "\n" for name, (port, _) in self.ss.items()),
                       # 3 GiB used of 50 GiB, no expiry.
                       "subscriptionHeaders": {"subscription-userinfo": "upload=1073741824; download=2147483648; total=53687091200"},
                       "update": None,
                       "accounts": [{"email": EMAIL, "password": PASSWORD,
                                     "proxy": {"host": "127.0.0.1", "socksPort": self.socks_port,
                                               "httpPort": self.http_port}}]}, f)
        p = self.procs.start("cloud fixture", [sys.executable, CLOUD, "--state", state],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = read_line_from_fd(p.stdout.fileno(), 15)
        if not line.startswith("listening "):
            raise Failure("the cloud fixture said %r" % line)
        self.cloud = "http://" + line.split(" ", 1)[1]

    def start_app(self, extra_args=()):
        for d in ("home", "run", "fakes", "xdg"):
            os.makedirs(os.path.join(self.tmp, d), mode=0o700, exist_ok=True)
        self.fake_dir = os.path.join(self.tmp, "fakes")
        env = dict(os.environ)
        env.update({
            "HOME": os.path.join(self.tmp, "home"),
            "TMPDIR": os.path.join(self.tmp, "run"),
            "XDG_RUNTIME_DIR": os.path.join(self.tmp, "xdg"),
            # The macOS set of system tools, all of them fakes: connecting sets nothing here.
            "VELARIN_PLATFORM": "darwin",
            "VELARIN_FAKE_DIR": self.fake_dir,
            # The password prompt is answered: privileged steps run as this user.
            "MIREVO_FAKE_ELEVATOR": "run",
            "PATH": APP_FAKES + ":" + CORE_FAKES + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "VELARIN_API_BASE": self.cloud,
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            # Its warnings in its log, not in the system journal.
            "QT_FORCE_STDERR_LOGGING": "1",
        })
        for k in ("QT_ACCESSIBILITY", "XDG_CONFIG_HOME", "SUDO_UID", "PKEXEC_UID") + PROXY_VARIABLES:
            env.pop(k, None)
        self.app_log = open(os.path.join(self.tmp, "mirevo.log"), "w")
        self.app = self.procs.start("Mirevo", [self.app_path, "--api-port", str(self.api_port)] + list(extra_args), env=env,
                                    stdout=self.app_log, stderr=subprocess.STDOUT)


# --- the daemon, as the test sees it from outside -----------------------------------------

def set_clipboard(stack, text):
    """Owns the display's clipboard with `text` (xclip serves it until the test ends)."""
    p = stack.procs.start("xclip", ["xclip", "-selection", "clipboard", "-quiet"], stdin=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          env=dict(os.environ, DISPLAY=stack.desktop.display))
    p.stdin.write(text.encode())
    p.stdin.close()
    wait_for("the clipboard to hold the text", lambda: subprocess.run(
        ["xclip", "-selection", "clipboard", "-o"], env=dict(os.environ, DISPLAY=stack.desktop.display),
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=5).stdout.decode() == text)


def daemon_get(port, path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open("http://127.0.0.1:%d%s" % (port, path), timeout=5) as r:
        return json.loads(r.read().decode())


def daemon_post(port, path, body):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(), method="POST")
    with opener.open(req, timeout=5) as r:
        return json.loads(r.read().decode())


def fake_calls(fake_dir):
    try:
        with open(os.path.join(fake_dir, "calls"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def cloud_requests(stack):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(stack.cloud + "/_fixture/requests", timeout=5) as r:
        return json.loads(r.read().decode())


def download(kind, port, origin):
    url = "http://127.0.0.1:%d/file" % origin.port
    proxy = ["--socks5-hostname", "127.0.0.1:%d" % port] if kind == "socks" else ["--proxy", "http://127.0.0.1:%d" % port]
    code, body, err = curl(proxy + [url])
    if code != 0:
        raise Failure("download through the %s port %d failed: curl %d %s" % (kind, port, code, err))
    if body != ORIGIN_BODY:
        raise Failure("download through the %s port %d: %d bytes, not the origin's %d" % (kind, port, len(body), len(ORIGIN_BODY)))


# --- the person's session ------------------------------------------------------------------

def system_proxy_calls(stack):
    """What the daemon asked of the (fake) networksetup about the SOCKS proxy, in order."""
    return [c[1:] for c in fake_calls(stack.fake_dir)
            if c[0] == "networksetup" and len(c) > 1 and c[1].startswith("-setsocksfirewallproxy")]


def expect_system_proxy(stack, on):
    calls = system_proxy_calls(stack)
    last = calls[-1] if calls else None
    if on:
        ok = last is not None and last[0] == "-setsocksfirewallproxystate" and last[-1] == "on" and any(
            c[0] == "-setsocksfirewallproxy" and c[-1] == str(stack.socks_port) for c in calls)
    else:
        ok = last is None or (last[0] == "-setsocksfirewallproxystate" and last[-1] == "off")
    if not ok:
        raise Failure("the system proxy should be %s; networksetup was asked %r" % ("on" if on else "off", calls))


def scenario(stack, person, origin):
    main = person.main_window
    panel = person.panel
    at = person.at

    def checked(acc):
        return acc.getState().contains(at.STATE_CHECKED)

    log("the main window opens on the sign-in screen")
    email = person.wait(main, "text", "邮箱")
    # In sign-in mode the confirmation field is laid out but unused: a screen reader skips it.
    password = person.wait(main, "password text")
    # An empty form cannot be sent, and the button's press action does nothing then.
    sign_in = person.wait(main, "push button", "登录")
    if person.available(sign_in):
        raise Failure("登录 is available with an empty form")
    person.press(sign_in, when_available=False)
    wait_for("the tray item", lambda: stack.desktop.items)
    tray = stack.desktop.tray_icon
    plain_icon = tray()

    log("signing in by typing, first with a wrong password")
    person.click(email)
    wait_for("the e-mail field to take the focus", lambda: email.getState().contains(at.STATE_FOCUSED))
    person.type(EMAIL)
    person.click(password)
    wait_for("the password field to take the focus", lambda: password.getState().contains(at.STATE_FOCUSED))
    person.type("not-" + PASSWORD)
    person.click(person.wait(main, "push button", "登录"))
    person.wait(main, "label", "邮箱或密码错误")
    if email.queryText().getText(0, -1) != EMAIL:
        raise Failure("the e-mail field lost what was typed after a failed sign-in")
    person.click(password)
    person.key("ctrl+a")
    person.type(PASSWORD)
    person.click(person.wait(main, "push button", "登录"))

    log("signed in: the home tab, with the account's first node")
    home = person.wait(main, "page tab", "首页")
    wait_for("首页 to be the current tab", lambda: checked(home))
    picker = person.wait(main, "push button", starts(NODE_A), timeout=20)
    connect = person.wait(main, "push button", "连接")
    person.wait(main, "label", "未连接")
    wait_for("系统代理 to be the chosen mode", lambda: checked(person.wait(main, "radio button", "系统代理")))
    if checked(person.wait(main, "radio button", "全局代理")):
        raise Failure("both modes are checked")
    profiles = daemon_get(stack.api_port, "/api/profiles")
    if sorted(p["name"] for p in profiles) != sorted([NODE_A, NODE_B]):
        raise Failure("the daemon holds %r" % [p["name"] for p in profiles])
    logins = [json.loads(r["body"]) for r in cloud_requests(stack) if r["path"] == "/api/auth/login"]
    if logins != [{"email": EMAIL, "password": "not-" + PASSWORD}, {"email": EMAIL, "password": PASSWORD}]:
        raise Failure("the service got these sign-ins %r; the disabled button may have answered its press action" % logins)

    log("connecting from the home tab")
    person.press(connect)
    person.wait(main, "push button", "断开连接", timeout=20)
    person.wait(main, "label", "已连接")
    status = daemon_get(stack.api_port, "/api/status")
    if not status.get("connected") or status.get("profileName") != NODE_A:
        raise Failure("the daemon's status after connecting: %r" % status)
    expect_system_proxy(stack, True)
    connected_icon = wait_for("the tray item's colour picture", lambda: tray() != plain_icon and tray())

    log("downloading through the local proxies")
    download("socks", stack.socks_port, origin)
    download("http", stack.http_port, origin)

    log("智能分流 on from the home tab: live, without a reconnect")
    rules = person.wait(main, "check box", "智能分流")
    if checked(rules) or daemon_get(stack.api_port, "/api/routing")["mode"] != "global":
        raise Failure("rule routing is on before anyone chose it")
    proxy_calls = system_proxy_calls(stack)
    person.press(rules)
    wait_for("the daemon to route by rules", lambda: daemon_get(stack.api_port, "/api/routing")["mode"] == "rules")
    wait_for("智能分流 to be checked", lambda: checked(rules))
    if not daemon_get(stack.api_port, "/api/status").get("connected") or system_proxy_calls(stack) != proxy_calls:
        raise Failure("turning rule routing on reconnected: networksetup was asked %r" % system_proxy_calls(stack))

    log("switching node: the picker opens the nodes tab")
    person.press(picker)
    person.wait(main, "label", "节点")
    row_b = person.wait(main, "push button", starts(NODE_B))
    person.wait(main, "push button", lambda n: n.startswith(NODE_A) and n.endswith("当前"))
    person.press(row_b)
    # Chosen on the way from the home tab, the choice goes back there.
    person.wait(main, "push button", "断开连接")
    person.wait(main, "push button", starts(NODE_B))
    person.press(person.wait(main, "page tab", "节点"))
    person.wait(main, "push button", lambda n: n.startswith(NODE_B) and n.endswith("当前"))
    person.wait(main, "push button", lambda n: n.startswith(NODE_A) and not n.endswith("当前"))

    log("the tray item opens the panel; disconnecting there")
    stack.desktop.activate_tray_item()
    person.wait(panel, "label", NODE_B)
    panel_rules = person.wait(panel, "check box", "智能分流")
    wait_for("the panel's 智能分流 to be checked", lambda: checked(panel_rules))
    person.press(panel_rules)
    wait_for("the daemon to route globally", lambda: daemon_get(stack.api_port, "/api/routing")["mode"] == "global")
    wait_for("the panel's 智能分流 to be unchecked", lambda: not checked(panel_rules))
    person.press(person.wait(panel, "push button", "断开连接"))
    person.wait(panel, "push button", "立即连接", timeout=20)
    person.wait(panel, "label", EMAIL)
    if daemon_get(stack.api_port, "/api/status").get("connected"):
        raise Failure("still connected after the panel's disconnect")
    expect_system_proxy(stack, False)
    wait_for("the tray item's plain picture", lambda: tray() == plain_icon)

    log("connecting again from the panel: the traffic takes the new node")
    Processes.stop_one(stack.ss[NODE_A][1])
    person.press(person.wait(panel, "push button", "立即连接"))
    person.wait(panel, "push button", "断开连接", timeout=20)
    person.wait(panel, "label", NODE_B)
    status = daemon_get(stack.api_port, "/api/status")
    if not status.get("connected") or status.get("profileName") != NODE_B:
        raise Failure("the daemon's status after connecting from the panel: %r" % status)
    download("socks", stack.socks_port, origin)
    wait_for("the tray item's colour picture", lambda: tray() == connected_icon)
    person.press(person.wait(panel, "push button", "断开连接"))
    person.wait(panel, "push button", "立即连接", timeout=20)
    expect_system_proxy(stack, False)

    log("测速 on the nodes tab: the daemon's test of each node, to the local origin")
    daemon_post(stack.api_port, "/api/selection", {"testUrl": "http://127.0.0.1:%d/generate_204" % origin.port})
    person.press(person.wait(main, "page tab", "节点"))
    person.wait(main, "label", "已用 3.0GB / 50.0GB")
    test = person.wait(main, "push button", "测速")
    person.press(test)
    person.wait(main, "push button", lambda n: n.startswith(NODE_B + " ") and re.search(r" \d+ ms", n) is not None)
    # The stopped node's port refuses.
    person.wait(main, "push button", lambda n: n.startswith(NODE_A + " 节点拒绝连接"))
    person.wait_available(test)

    log("自动选择 on the nodes tab turns the daemon's automatic choice on")
    auto = person.wait(main, "check box", "自动选择")
    if checked(auto):
        raise Failure("自动选择 is checked before it was chosen")
    person.press(auto)
    wait_for("the daemon's automatic choice", lambda: daemon_get(stack.api_port, "/api/selection")["auto"] is True)
    wait_for("自动选择 to be checked", lambda: checked(auto))
    person.press(person.wait(main, "page tab", "首页"))
    person.wait(main, "push button", starts("自动选择 · " + NODE_B))

    log("the panel's node menu: 自动选择 first, every node with its flag, the current one checked")
    person.press(person.wait(panel, "push button", "切换节点"))
    menu_auto = person.wait(panel, "menu item", "自动选择")
    menu_b = person.wait(panel, "menu item", "🇭🇰 " + NODE_B)
    menu_a = person.wait(panel, "menu item", "🇯🇵 " + NODE_A)
    if not checked(menu_b) or checked(menu_a) or not checked(menu_auto):
        raise Failure("the node menu checks the wrong entries")
    # A node chosen by hand ends the automatic choice.
    person.press(menu_a)
    person.wait_gone(panel, "menu item", "🇯🇵 " + NODE_A)
    node_a = next(p for p in daemon_get(stack.api_port, "/api/profiles") if p["name"] == NODE_A)
    wait_for("the daemon to make %s current" % NODE_A,
             lambda: daemon_get(stack.api_port, "/api/config")["settings"]["activeProfileId"] == node_a["id"])
    if daemon_get(stack.api_port, "/api/selection")["auto"] is not False:
        raise Failure("choosing a node left the automatic choice on")
    person.wait(main, "push button", starts(NODE_A))

    log("new proxy ports on the account tab's sheet")
    person.press(person.wait(main, "page tab", "我的"))
    person.wait(main, "label", EMAIL)
    ports_line = "127.0.0.1 · SOCKS %d · HTTP %d"
    person.press(person.wait(main, "push button", "偏好设置 " + ports_line % (stack.socks_port, stack.http_port)))
    sheet = lambda: person.find(main(), "dialog", "偏好设置")
    new_socks, new_http = free_port(), free_port()
    for field, port in (("SOCKS 端口", new_socks), ("HTTP 端口", new_http)):
        entry = person.wait(sheet, "text", field)
        person.click(entry)
        wait_for("the %s field to take the focus" % field, lambda: entry.getState().contains(at.STATE_FOCUSED))
        person.key("ctrl+a")
        # Only digits stay, five at most.
        digits = str(port)
        person.type(digits[:2] + "x-" + digits[2:] + "9")
        wait_for("the %s field to read %s" % (field, digits), lambda: entry.queryText().getText(0, -1) == digits)
    log("the sheet's 开机自动启动 switch writes and removes the login item")
    agent = os.path.join(stack.tmp, "home", "Library", "LaunchAgents", "com.tavrin.velarin.plist")
    at_login = person.wait(sheet, "check box", "开机自动启动")
    if checked(at_login) or os.path.exists(agent):
        raise Failure("开机自动启动 is on before it was switched on")
    person.press(at_login)
    wait_for("开机自动启动 to show on", lambda: checked(person.wait(sheet, "check box", "开机自动启动")))
    with open(agent) as f:
        if "<string>--background</string>" not in f.read():
            raise Failure("the login item does not start Mirevo in the background")
    person.press(person.wait(sheet, "check box", "开机自动启动"))
    wait_for("开机自动启动 to show off", lambda: not checked(person.wait(sheet, "check box", "开机自动启动")))
    if os.path.exists(agent):
        raise Failure("the login item is still there after switching it off")
    person.press(person.wait(sheet, "push button", "完成"))
    person.wait(main, "push button", "偏好设置 " + ports_line % (new_socks, new_http))
    person.wait_gone(main, "dialog", "偏好设置")
    settings = daemon_get(stack.api_port, "/api/config")["settings"]
    if (settings["localPort"], settings["httpPort"]) != (new_socks, new_http):
        raise Failure("the daemon's ports after the sheet: %r" % settings)
    saved = [json.loads(r["body"]) for r in cloud_requests(stack) if (r["method"], r["path"]) == ("PUT", "/api/me/proxy")]
    if saved != [{"socksPort": new_socks, "httpPort": new_http}]:
        raise Failure("the account got these port changes: %r" % saved)
    stack.socks_port, stack.http_port = new_socks, new_http
    # Like a menu, the panel went away when the clicks gave the main window the focus.
    wait_for("the panel to close", lambda: panel() is None)

    log("a share link of the user's own, imported from the clipboard on the nodes tab")
    own_port = free_port()
    stack.procs.start("ss-server " + NODE_OWN,
                      ["ss-server", "-s", "127.0.0.1", "-p", str(own_port), "-k", SS_PASSWORD, "-m", "aes-256-gcm"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("ss-server for %s" % NODE_OWN, lambda: port_open(own_port))
    set_clipboard(stack, "some words first\n" + ss_link(own_port, NODE_OWN) + "\n")
    person.press(person.wait(main, "page tab", "节点"))
    person.press(person.wait(main, "push button", "从剪贴板导入"))
    person.wait(main, "label", "已导入 1 个节点", timeout=20)
    person.press(person.wait(main, "push button", starts(NODE_OWN)))
    person.wait(main, "push button", lambda n: n.startswith(NODE_OWN) and n.endswith("当前"))
    person.press(person.wait(main, "page tab", "首页"))
    person.press(person.wait(main, "push button", "连接"))
    person.wait(main, "push button", "断开连接", timeout=20)
    status = daemon_get(stack.api_port, "/api/status")
    if not status.get("connected") or status.get("profileName") != NODE_OWN:
        raise Failure("the daemon's status after connecting through the pasted node: %r" % status)
    download("socks", stack.socks_port, origin)
    person.press(person.wait(main, "page tab", "我的"))

    log("signing out on the account tab")
    person.press(person.wait(main, "push button", "退出登录"))
    email = person.wait(main, "text", "邮箱")
    if email.queryText().getText(0, -1) != "":
        raise Failure("the sign-in form after signing out is not empty")
    person.wait_gone(main, "page tab", "首页")
    # The account's nodes went with it; the user's own stayed.
    wait_for("the daemon to hold only the user's own node",
             lambda: [p["name"] for p in daemon_get(stack.api_port, "/api/profiles") or []] == [NODE_OWN])
    if daemon_get(stack.api_port, "/api/status").get("connected"):
        raise Failure("still connected after signing out")
    stack.desktop.activate_tray_item()
    person.wait(panel, "label", "未登录")
    person.wait(panel, "push button", "登录账户")
    person.wait_gone(panel, "push button", "同步线路")

    log("quitting from the panel")
    daemons = listener_pids(stack.api_port)
    if len(daemons) != 1:
        raise Failure("the daemon's control port has listeners %r" % daemons)
    daemon = daemons.pop()
    person.press(person.wait(panel, "push button", "退出"))
    try:
        code = stack.app.wait(15)
    except subprocess.TimeoutExpired:
        raise Failure("the application did not end within 15 s of 退出")
    if code != 0:
        raise Failure("the application ended with status %d" % code)
    wait_for("the daemon %d to end" % daemon, lambda: not alive(daemon), 5)
    for name, port in (("control", stack.api_port), ("SOCKS", stack.socks_port), ("HTTP", stack.http_port)):
        if port_open(port):
            raise Failure("the %s port %d still answers after quitting" % (name, port))
    expect_system_proxy(stack, False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--explore", action="store_true")
    args = ap.parse_args()
    for tool in ("Xvfb", "dbus-daemon", "xdotool", "xclip", "ss-server", "curl"):
        if shutil.which(tool) is None:
            skip(tool + " is needed")
    if not os.access(A11Y_LAUNCHER, os.X_OK):
        skip("the accessibility bus (at-spi2-core) is needed")
    # Only looked up here: pyatspi connects to the accessibility bus it finds when imported.
    import importlib.util
    for module in ("gi", "pyatspi"):
        if importlib.util.find_spec(module) is None:
            skip("%s (python3-pyatspi) is needed under %s" % (module, sys.executable))
    tmp = tempfile.mkdtemp(prefix="mirevo-e2e-")
    procs = Processes()
    status = 1
    desktop = Desktop(procs, tmp)
    try:
        desktop.start()
        log("display %s, bus %s" % (desktop.display, desktop.bus_address))
        stack = Stack(procs, desktop, tmp, args.app)
        stack.start_nodes()
        stack.start_cloud()
        stack.start_app()
        person = Person("Mirevo")
        origin = Origin()
        if args.explore:
            import code
            code.interact(local=dict(globals(), **locals()))
        else:
            scenario(stack, person, origin)
            log("passed")
        status = 0
    except Failure as e:
        log("FAIL: %s" % e)
        traceback.print_exc()
        xvfb = getattr(desktop, "xvfb", None)
        if xvfb is not None and xvfb.poll() is not None:
            log("Xvfb had ended with status %d" % xvfb.returncode)
        status = 1
    finally:
        procs.stop_all()
        if status != 0:
            show_app_log(tmp)
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(status)


def show_app_log(tmp):
    for name, what in (("xvfb.log", "Xvfb's"), ("mirevo.log", "Mirevo's")):
        try:
            with open(os.path.join(tmp, name), errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        print("--- %s output:\n%s" % (what, text[-4000:]), flush=True)


if __name__ == "__main__":
    main()
