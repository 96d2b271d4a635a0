"""The Debian package, made by CPack from the finished build and installed with dpkg into a root
of its own (the machine's own package database is never touched): what it holds, that its
programs run from there, that lintian finds no error, and that purging it leaves nothing."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from xml.etree import ElementTree

BUILD = os.environ.get("VELARIN_BUILD") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
TOOLS = ("dpkg", "dpkg-deb", "dpkg-shlibdeps", "cpack", "lintian", "appstreamcli")
MISSING = [t for t in TOOLS if not shutil.which(t)]
if os.geteuid() != 0:
    SKIP = "needs root: dpkg installs files owned by root"
elif MISSING:
    SKIP = f"needs {', '.join(MISSING)} (scripts/install-deps)"
elif not os.path.exists(os.path.join(BUILD, "CPackConfig.cmake")):
    SKIP = f"no CPackConfig.cmake in {BUILD}"
else:
    SKIP = None

# Packages only the tests and the build need: never a dependency of the package.
TEST_ONLY = re.compile(r"\b(shadowsocks-libev|libgtest|libgmock|googletest|libbenchmark|xvfb|xdotool|"
                       r"python3|gnome-keyring|valgrind|clang|ccache|cmake|ninja-build|lintian)\b")


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipIf(SKIP, SKIP)
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="mirevo-package-")
        out = os.path.join(cls.tmp, "out")
        made = run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out])
        if made.returncode != 0:
            shutil.rmtree(cls.tmp, True)
            raise AssertionError(f"cpack failed:\n{made.stdout}{made.stderr}")
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        cls.deb = os.path.join(out, debs[0]) if len(debs) == 1 else None
        cls.debs = debs
        cls.root = os.path.join(cls.tmp, "root")
        cls.admin = os.path.join(cls.root, "var", "lib", "dpkg")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(cls.admin, d))
        open(os.path.join(cls.admin, "status"), "w").close()
        cls.installed = False

    @classmethod
    def tearDownClass(cls):
        # Whatever failed, the package goes: the root is removed with everything in it.
        if cls.installed:
            run(cls.dpkg() + ["--purge", "mirevo"])
        shutil.rmtree(cls.tmp, True)

    @classmethod
    def dpkg(cls):
        # Dependencies are the host's packages, which the private database does not list.
        return ["dpkg", "--root=" + cls.root, "--force-depends", "--force-script-chrootless"]

    def test_package_installs_runs_passes_lintian_and_purges_clean(self):
        self.assertEqual(len(self.debs), 1, self.debs)
        name = os.path.basename(self.deb)
        m = re.fullmatch(r"mirevo_(\d+\.\d+\.\d+)_amd64\.deb", name)
        self.assertTrue(m, name)
        version = m.group(1)

        fields = run(["dpkg-deb", "-f", self.deb, "Package", "Version", "Depends"]).stdout
        self.assertIn(f"Version: {version}", fields)
        depends = fields.split("Depends:", 1)[1]
        self.assertRegex(depends, r"libqt6core6 \(>= ", "dependencies come from dpkg-shlibdeps")
        self.assertRegex(depends, r"libssl3 \(>= ")
        self.assertIsNone(TEST_ONLY.search(depends), depends)

        inst = run(self.dpkg() + ["-i", self.deb])
        type(self).installed = True
        self.assertEqual(inst.returncode, 0, inst.stdout + inst.stderr)
        r = self.root
        for path in ("usr/bin/Mirevo", "usr/bin/velarin-core", "usr/libexec/mirevo/start-core"):
            self.assertTrue(os.access(os.path.join(r, path), os.X_OK), path)
        for path in ("usr/share/applications/mirevo.desktop", "usr/share/icons/hicolor/256x256/apps/mirevo.png",
                     "usr/share/icons/hicolor/16x16/apps/mirevo.png", "usr/share/doc/mirevo/copyright"):
            self.assertTrue(os.path.isfile(os.path.join(r, path)), path)

        metainfo = os.path.join(r, "usr/share/metainfo/org.mirevo.Mirevo.metainfo.xml")
        valid = run(["appstreamcli", "validate", "--no-net", metainfo])
        self.assertEqual(valid.returncode, 0, valid.stdout + valid.stderr)
        with open(metainfo) as f:
            self.assertIn(f'<release version="{version}"', f.read())
        action = ElementTree.parse(os.path.join(r, "usr/share/polkit-1/actions/org.mirevo.start-core.policy")).find(
            "action[@id='org.mirevo.start-core']")
        self.assertEqual(action.findtext("annotate[@key='org.freedesktop.policykit.exec.path']"),
                         "/usr/libexec/mirevo/start-core")
        self.assertTrue(action.findtext("message").startswith("Mirevo needs administrator rights"))
        self.assertEqual(action.findtext("defaults/allow_active"), "auth_admin")
        for page in ("Mirevo.1.gz", "velarin-core.1.gz"):
            self.assertTrue(os.path.isfile(os.path.join(r, "usr/share/man/man1", page)), page)

        v = run([os.path.join(r, "usr/bin/Mirevo"), "--version"], env={"PATH": "/usr/bin:/bin"})
        self.assertEqual((v.returncode, v.stdout), (0, f"Mirevo {version}\n"), v.stderr)
        self.assert_daemon_answers(os.path.join(r, "usr/bin/velarin-core"))

        lint = run(["lintian", "--allow-root", "--tag-display-limit", "0", self.deb])
        errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], lint.stdout + lint.stderr)
        warnings = [line for line in lint.stdout.splitlines() if line.startswith("W:")]
        if warnings:
            sys.stderr.write("lintian warnings:\n  " + "\n  ".join(warnings) + "\n")

        purge = run(self.dpkg() + ["--purge", "mirevo"])
        self.assertEqual(purge.returncode, 0, purge.stdout + purge.stderr)
        type(self).installed = False
        left = []
        for d, dirs, files in os.walk(r):
            rel = os.path.relpath(d, r)
            if rel == "var/lib/dpkg" or rel.startswith("var/lib/dpkg/"):
                left += [os.path.join(rel, f) for f in files if f.startswith("mirevo.")]
                continue
            left += [os.path.join(rel, f) for f in files]
            if not dirs and not files and rel not in (".", "var", "var/lib"):
                left.append(rel + "/")
        self.assertEqual(left, [])
        self.assertNotEqual(run(self.dpkg() + ["-s", "mirevo"]).returncode, 0)

    def assert_daemon_answers(self, core):
        port = free_port()
        home = os.path.join(self.tmp, "home")
        os.makedirs(home, exist_ok=True)
        p = subprocess.Popen([core, "-api", f"127.0.0.1:{port}", "-config", os.path.join(home, "config.json")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             env={"PATH": "/usr/bin:/bin", "HOME": home})
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
                            f"http://127.0.0.1:{port}/api/health", timeout=2) as reply:
                        health = json.loads(reply.read())
                    break
                except OSError:
                    if p.poll() is not None or time.monotonic() > deadline:
                        raise AssertionError(f"the installed velarin-core does not answer: {p.stderr.read()}")
                    time.sleep(0.05)
            self.assertEqual(health["status"], "ok")
        finally:
            p.terminate()
            p.wait(10)
            p.stderr.close()


if __name__ == "__main__":
    unittest.main()
