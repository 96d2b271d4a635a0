"""The macOS command set end to end on Linux: the tundrv driver with VELARIN_PLATFORM=darwin,
the real userspace stack and TUN device inside a namespace this test creates, and the fake
route, networksetup and ifconfig first on PATH, recording every call in order."""

import json
import os
import shutil
import tempfile
import unittest

import harness
from test_tun import FAKES, PYTHON, SKIP, Driver, Namespaces

WIFI_ON_LO = "Hardware Port: Wi-Fi\nDevice: lo\n"
ROUTE_ON_LO = "    gateway: 203.0.113.1\n  interface: lo\n"


@unittest.skipIf(SKIP, SKIP)
class DarwinSetEndToEnd(unittest.TestCase):
    def setUp(self):
        self.ns = Namespaces().__enter__()
        self.addCleanup(self.ns.close)
        self.tmp = tempfile.mkdtemp(prefix="velarin-sys-")
        os.chmod(self.tmp, 0o777)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        os.symlink(PYTHON, os.path.join(bin_dir, "python3"))
        # Only the fakes and python: the host's own route and ifconfig are never reachable.
        self.env = {"PATH": f"{FAKES}:{bin_dir}", "VELARIN_PLATFORM": "darwin",
                    "VELARIN_FAKE_DIR": self.tmp, "LANG": "C.UTF-8"}
        self.write("route.out", ROUTE_ON_LO)
        self.write("networksetup.out", WIFI_ON_LO)

    def write(self, name, text):
        with open(os.path.join(self.tmp, name), "w") as f:
            f.write(text)

    def calls(self):
        path = os.path.join(self.tmp, "calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            os.remove(path)
            return [json.loads(line) for line in f]

    def driver(self, *extra):
        return Driver(self.ns, ["--socks", "127.0.0.1:1080", "--server", "198.51.100.1", *extra], self.env)

    def links(self):
        return self.ns.ip("-o", "link", "show")

    def test_start_and_stop_run_the_macos_commands_in_order(self):
        get, ports = ["route", "-n", "get", "default"], ["networksetup", "-listallhardwareports"]
        get6 = ["route", "-n", "get", "-inet6", "default"]
        add6 = [["ifconfig", "utun198", "inet6", "fdfe:dcba:9876::1", "prefixlen", "126"],
                ["route", "-n", "add", "-inet6", "::/1", "-interface", "utun198"],
                ["route", "-n", "add", "-inet6", "8000::/1", "-interface", "utun198"],
                ["route", "-n", "add", "-inet6", "fc00::/7", "fe80::1%en0"],
                ["route", "-n", "add", "-inet6", "fe80::/10", "-interface", "en0"]]
        del6 = [["route", "-n", "delete", "-inet6", "::/1"],
                ["route", "-n", "delete", "-inet6", "8000::/1"],
                ["route", "-n", "delete", "-inet6", "fc00::/7"],
                ["route", "-n", "delete", "-inet6", "fe80::/10"],
                ["ifconfig", "utun198", "inet6", "fdfe:dcba:9876::1", "delete"]]
        for ipv6 in (False, True):
            with self.subTest(ipv6=ipv6):
                if ipv6:
                    self.write("route-inet6.out", "    gateway: fe80::1%en0\n  interface: en0\n")
                drv = self.driver("--dns", "9.9.9.9")
                self.assertEqual(drv.ask("start"), "ok")
                self.assertIn("utun198", self.links())
                self.assertEqual(self.calls(), [
                    get, get, get6, ["netstat", "-rn", "-f", "inet"], *([["netstat", "-rn", "-f", "inet6"]] if ipv6 else []),
                    ["ifconfig", "utun198", "inet", "198.18.0.1", "198.18.0.1", "up"],
                    ["route", "add", "-host", "198.51.100.1", "203.0.113.1"],
                    ["route", "add", "-net", "0.0.0.0/1", "-interface", "utun198"],
                    ["route", "add", "-net", "128.0.0.0/1", "-interface", "utun198"],
                    ["route", "add", "-net", "10.0.0.0/8", "203.0.113.1"],
                    ["route", "add", "-net", "172.16.0.0/12", "203.0.113.1"],
                    ["route", "add", "-net", "192.168.0.0/16", "203.0.113.1"],
                    *(add6 if ipv6 else []),
                    get, ports,
                    ["networksetup", "-setdnsservers", "Wi-Fi", "9.9.9.9"],
                ])
                self.assertEqual(drv.ask("stop 0"), "ok")
                self.assertNotIn("utun198", self.links())
                self.assertEqual(self.calls(), [
                    ["route", "delete", "-net", "0.0.0.0/1"],
                    ["route", "delete", "-net", "128.0.0.0/1"],
                    ["route", "delete", "-host", "198.51.100.1"],
                    ["route", "delete", "-net", "10.0.0.0/8"],
                    ["route", "delete", "-net", "172.16.0.0/12"],
                    ["route", "delete", "-net", "192.168.0.0/16"],
                    *(del6 if ipv6 else []),
                    ["ifconfig", "utun198", "down"],
                    # On the service recorded at start: no lookup of the one carrying the
                    # default route by now.
                    ["networksetup", "-setdnsservers", "Wi-Fi", "Empty"],
                ])

    def test_failing_dns_rolls_back_routes_stack_and_device(self):
        self.write("networksetup.fail", "-setdnsservers\n")
        drv = self.driver("--bypass", "0")
        answer = drv.ask("start")
        self.assertTrue(answer.startswith("error: networksetup -setdnsservers Wi-Fi 1.1.1.1: exit status 1 ("),
                        answer)
        self.assertEqual(drv.ask("running"), "false")
        self.assertNotIn("utun198", self.links())
        self.assertEqual(self.calls()[-5:], [
            ["networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1"],
            ["route", "delete", "-net", "0.0.0.0/1"],
            ["route", "delete", "-net", "128.0.0.0/1"],
            ["route", "delete", "-host", "198.51.100.1"],
            ["ifconfig", "utun198", "down"],
        ])

    def test_service_errors_stop_the_start(self):
        cases = [
            ("  gateway: 203.0.113.1\n", WIFI_ON_LO, "error: default interface not found"),
            (ROUTE_ON_LO, "Hardware Port: Wi-Fi\nDevice: en0\n", "error: network service for lo not found"),
        ]
        for route, ports, want in cases:
            with self.subTest(want=want):
                self.write("route.out", route)
                self.write("networksetup.out", ports)
                drv = self.driver()
                self.assertEqual(drv.ask("start"), want)
                self.assertEqual(drv.ask("running"), "false")
                self.assertNotIn("utun198", self.links())
                self.calls()


if __name__ == "__main__":
    unittest.main()
