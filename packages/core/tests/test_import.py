"""Importing nodes through the control API: share links, subscriptions fetched from a local
HTTP origin in every body form, and the refresh of stored subscriptions."""

import base64
import gzip
import hashlib
import http.server
import threading
import unittest

from harness import Daemon

AGENTS = ["Mirevo/1.0", "v2rayN/6.23", "ClashMeta/1.18.0"]

SS_A = "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#A"
SS_B = "ss://aes-128-gcm:pw@5.6.7.8:443#B"
AT_C = "anytls://secret@9.9.9.9:8443/?sni=cdn.example&insecure=1#C"
LIST = "\n".join([SS_A, SS_B, AT_C]) + "\n"

YAML = """mixed-port: 7890
proxies:
  - {name: A, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-256-gcm, password: pass}
  - name: B
    type: Shadowsocks
    server: 5.6.7.8
    port: 443
    cipher: aes-128-gcm
    password: pw
  - {name: C, type: anytls, server: 9.9.9.9, port: 8443, password: secret, sni: cdn.example, skip-cert-verify: true}
  - {name: V, type: vmess, server: v.example, port: 1, uuid: x}
proxy-groups:
  - {name: auto, type: select, proxies: [A, B, C]}
"""


def b64(s):
    return base64.b64encode(s.encode()).decode()


def sha1hex(s, n):
    return hashlib.sha1(s.encode()).hexdigest()[:n]


class Origin:
    """A local subscription origin. routes maps a path to a function of the request handler that
    returns (status, headers, body bytes); every request is recorded."""

    def __init__(self):
        self.routes = {}
        self.seen = []  # (path, user agent, accept, accept-encoding)
        origin = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                origin.seen.append((self.path, self.headers.get("User-Agent"), self.headers.get("Accept"),
                                    self.headers.get("Accept-Encoding") or ""))
                fn = origin.routes.get(self.path)
                status, headers, body = fn(self) if fn else (404, {}, b"not found")
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.srv.daemon_threads = True
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def body(self, path, text, status=200, headers=None):
        self.routes[path] = lambda h: (status, headers or {}, text)

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


class ImportCase(unittest.TestCase):
    def setUp(self):
        self.origin = Origin()
        self.addCleanup(self.origin.close)
        self.d = Daemon(env=self.daemon_env()).start()
        self.addCleanup(self.d.cleanup)

    def daemon_env(self):
        return None

    def sub_import(self, url, name="", status=200):
        r = self.d.post("/api/subscriptions/import", {"url": url, "name": name})
        self.assertEqual(r.status, status, r)
        return r.json()

    def names(self, result):
        return [p["name"] for p in result["profiles"]]

    def stored(self):
        return self.d.get("/api/config").json()


class ShareLinks(ImportCase):
    def test_single_links_are_stored(self):
        r = self.d.post("/api/profiles/import", {"uri": "  " + SS_A + "  "})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.body.decode(),
                         '{"id":"1.2.3.4-8388-aes-256-gcm","name":"A","server":"1.2.3.4","port":8388,'
                         '"password":"pass","method":"AES-256-GCM","protocol":"shadowsocks"}\n')
        r = self.d.post("/api/profiles/import", {"uri": AT_C})
        self.assertEqual(r.json(), {"id": "anytls-9.9.9.9-8443", "name": "C", "server": "9.9.9.9", "port": 8443,
                                    "password": "secret", "method": "anytls", "protocol": "anytls",
                                    "sni": "cdn.example", "insecure": True})
        # The same link again updates in place.
        self.assertEqual(self.d.post("/api/profiles/import", {"uri": SS_A}).status, 200)
        cfg = self.stored()
        self.assertEqual([p["id"] for p in cfg["profiles"]], ["1.2.3.4-8388-aes-256-gcm", "anytls-9.9.9.9-8443"])
        self.assertEqual(cfg["settings"]["activeProfileId"], "1.2.3.4-8388-aes-256-gcm")

    def test_link_errors(self):
        cases = [
            ({"uri": "SS://YWVzOnA@h:1"}, "not an ss:// URI"),
            ({"uri": "ANYTLS://pw@h:1"}, "not an ss:// URI"),
            ({"uri": "ss://aes-256-gcm:pw@h"}, "invalid port"),
            ({"uri": "ss://bm9jb2xvbg@h:1"}, "incomplete ss URI"),
            ({"uri": "anytls://h:1"}, "anytls password missing"),
            ({"uri": "ss://m:p@h:1#100%"}, 'parse "ss://m:p@h:1#100%": invalid URL escape "%"'),
            ({"uri": ""}, "not an ss:// URI"),
        ]
        for body, want in cases:
            with self.subTest(body=body):
                r = self.d.post("/api/profiles/import", body)
                self.assertEqual(r.status, 400)
                self.assertEqual(r.json(), {"error": want})
        for raw in ["", "[1]", "{"]:
            r = self.d.post("/api/profiles/import", raw)
            self.assertEqual(r.status, 400, raw)
            self.assertIn("error", r.json())
        self.assertIsNone(self.d.get("/api/profiles").json())

    def test_other_methods(self):
        for path in ["/api/profiles/import", "/api/subscriptions/import", "/api/subscriptions/refresh"]:
            r = self.d.get(path)
            self.assertEqual(r.status, 405, path)

    def test_subscription_link_through_profile_import(self):
        self.origin.body("/list", LIST)
        for link in [self.origin.url("/list"), "sub://" + b64(self.origin.url("/list")) + "/"]:
            with self.subTest(link=link):
                r = self.d.post("/api/profiles/import", {"uri": link})
                self.assertEqual(r.status, 200, r)
                res = r.json()
                self.assertEqual(list(res), ["subscription", "profiles", "count"])
                self.assertEqual(res["count"], 3)
                self.assertEqual(res["subscription"]["url"], self.origin.url("/list"))
                self.assertEqual(res["subscription"]["name"], f"127.0.0.1:{self.origin.port}")
        self.assertEqual(len(self.stored()["subscriptions"]), 1)


class Fetching(ImportCase):
    def test_user_agent_fallback(self):
        def h(req):
            if req.headers.get("User-Agent") != "ClashMeta/1.18.0":
                return 403, {}, "forbidden"
            return 200, {}, LIST
        self.origin.routes["/ua"] = h
        res = self.sub_import(self.origin.url("/ua"))
        self.assertEqual(self.names(res), ["A", "B", "C"])
        self.assertEqual([s[1] for s in self.origin.seen], AGENTS)
        self.assertTrue(all(s[2] == "*/*" for s in self.origin.seen))

    def test_last_error_of_all_agents(self):
        answers = iter([(500, "a"), (403, "b"), (404, "c")])

        def h(req):
            status, body = next(answers)
            return status, {}, body
        self.origin.routes["/e"] = h
        self.assertEqual(self.sub_import(self.origin.url("/e"), status=400), {"error": "subscription http 404"})
        self.assertIsNone(self.d.get("/api/subscriptions").json())

    def test_empty_list_does_not_hide_an_error(self):
        answers = iter([(500, "x"), (200, "<html>none</html>"), (200, "<html>none</html>")])
        self.origin.routes["/m"] = lambda req: (lambda a: (a[0], {}, a[1]))(next(answers))
        self.assertEqual(self.sub_import(self.origin.url("/m"), status=400), {"error": "subscription http 500"})

    def test_gzip(self):
        def h(req):
            self.assertIn("gzip", req.headers.get("Accept-Encoding", ""))
            return 200, {"Content-Encoding": "gzip"}, gzip.compress(LIST.encode())
        self.origin.routes["/gz"] = h
        self.assertEqual(self.names(self.sub_import(self.origin.url("/gz"))), ["A", "B", "C"])

    def test_redirect(self):
        self.origin.body("/old", "", status=302, headers={"Location": "/new"})
        self.origin.body("/new", LIST)
        res = self.sub_import(self.origin.url("/old"))
        self.assertEqual(res["count"], 3)
        self.assertEqual(res["subscription"]["url"], self.origin.url("/old"))

    def test_redirect_loop_and_foreign_scheme(self):
        self.origin.body("/loop", "", status=302, headers={"Location": "/loop"})
        self.origin.body("/file", "", status=302, headers={"Location": "file:///etc/passwd"})
        for path in ["/loop", "/file"]:
            err = self.sub_import(self.origin.url(path), status=400)["error"]
            self.assertTrue(err.startswith("fetch subscription: "), err)

    def test_html_page_is_an_empty_subscription(self):
        self.origin.body("/html", "<!doctype html><html><body><p>Welcome</p></body></html>")
        res = self.sub_import(self.origin.url("/html"), name="Page")
        self.assertEqual((res["count"], res["profiles"]), (0, []))
        sub = res["subscription"]
        self.assertEqual((sub["name"], sub["nodeCount"], sub["autoUpdate"]), ("Page", 0, True))
        self.assertNotIn("lastError", sub)
        self.assertEqual(len(self.origin.seen), 3)

    def test_fetch_errors(self):
        self.origin.body("/blank", " \r\n ")
        cases = [
            (self.origin.url("/blank"), "empty subscription body"),
            (self.origin.url("/missing"), "subscription http 404"),
        ]
        for url, want in cases:
            with self.subTest(url=url):
                self.assertEqual(self.sub_import(url, status=400), {"error": want})
        dead = Origin()
        url = dead.url("/x")
        dead.close()
        err = self.sub_import(url, status=400)["error"]
        self.assertTrue(err.startswith("fetch subscription: "), err)

    def test_body_cut_at_eight_mebibytes(self):
        limit = 8 * 1024 * 1024
        pad = "#" + "x" * 1022 + "\n"
        before = SS_A + "\n" + pad * (limit // 1024 - 1)
        before += "#" * (limit - len(before) - 1) + "\n"
        self.assertEqual(len(before), limit)
        self.origin.body("/big", before + SS_B + "\n" + pad * 4)
        res = self.sub_import(self.origin.url("/big"))
        self.assertEqual(self.names(res), ["A"])

    def test_normalisation_errors(self):
        cases = [
            ("", "empty subscription url"),
            ("   ", "empty subscription url"),
            ("sub://!!!", "invalid sub:// payload: unable to decode base64"),
            ("ftp://192.0.2.1/list", "subscription url must be http(s), got ftp"),
            ("https:///list", "invalid subscription url"),
            ("http://h/%zz", 'parse "http://h/%zz": invalid URL escape "%zz"'),
            ("http://h:8x/", 'parse "http://h:8x/": invalid port ":8x" after host'),
        ]
        for url, want in cases:
            with self.subTest(url=url):
                self.assertEqual(self.sub_import(url, status=400), {"error": want})
        self.assertEqual(self.origin.seen, [])
        self.assertIsNone(self.d.get("/api/subscriptions").json())


class ProxyFromEnvironmentIgnored(ImportCase):
    def daemon_env(self):
        return {"http_proxy": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9",
                "all_proxy": "http://127.0.0.1:9", "ALL_PROXY": "http://127.0.0.1:9", "no_proxy": ""}

    def test_direct_fetch(self):
        self.origin.body("/list", LIST)
        self.assertEqual(self.sub_import(self.origin.url("/list"))["count"], 3)


class BodyForms(ImportCase):
    def test_every_form_gives_the_same_nodes(self):
        forms = {
            "/plain": LIST,
            "/crlf": "\r\n".join([SS_A, SS_B, AT_C]),
            "/b64": b64(LIST),
            "/b64-wrapped": "\n".join(b64(LIST)[i:i + 76] for i in range(0, len(b64(LIST)), 76)),
            # Padded lines: unpadded ones would join up and decode as one Base64 body.
            "/each-line": "\n".join(b64(link + "\n") for link in [SS_A, SS_B, AT_C]),
            "/yaml": YAML,
            "/b64-yaml": b64(YAML),
        }
        results = {}
        for path, body in forms.items():
            self.origin.body(path, body)
            res = self.sub_import(self.origin.url(path))
            results[path] = [(p["name"], p["server"], p["port"], p["method"], p["password"], p["protocol"],
                              p.get("sni", ""), p.get("insecure", False)) for p in res["profiles"]]
        want = [("A", "1.2.3.4", 8388, "AES-256-GCM", "pass", "shadowsocks", "", False),
                ("B", "5.6.7.8", 443, "AES-128-GCM", "pw", "shadowsocks", "", False),
                ("C", "9.9.9.9", 8443, "anytls", "secret", "anytls", "cdn.example", True)]
        for path in forms:
            self.assertEqual(results[path], want, path)

    def test_duplicates_comments_and_bad_lines(self):
        body = "\n".join([
            "# provider: example", "", SS_A, "ss://not-a-link", SS_A, "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#A2",
            "   # indented comment " + SS_B, "vmess://abc", "anytls://@h:1", AT_C,
        ])
        self.origin.body("/dup", body)
        self.assertEqual(self.names(self.sub_import(self.origin.url("/dup"))), ["A", "A2", "C"])

    def test_yaml_with_only_unsupported_entries_falls_back_to_links(self):
        self.origin.body("/y", "proxies:\n  - {name: V, type: vmess, server: v, port: 1}\n" + SS_B + "\n")
        self.assertEqual(self.names(self.sub_import(self.origin.url("/y"))), ["B"])


class Stamping(ImportCase):
    def test_names_and_ids(self):
        links = [
            "ss://aes-128-gcm:pw@h:1#" + "Mirevo-%20%20HK%2001",
            "ss://aes-128-gcm:pw@h:2#Velarin-",
            "ss://aes-128-gcm:pw@h:3#Mirevo-Velarin-X",
            "ss://aes-128-gcm:pw@h:4#Velarin%20SG",
            "ss://aes-128-gcm:pw@h:5#%E9%A6%99%E6%B8%AF",
        ]
        self.origin.body("/n", "\n".join(links))
        url = self.origin.url("/n")
        res = self.sub_import(url)
        self.assertEqual(self.names(res), ["HK 01", "节点 2", "Velarin-X", "SG", "香港"])
        sub_id = "sub-" + sha1hex(url, 16)
        self.assertEqual(res["subscription"]["id"], sub_id)
        first = res["profiles"][0]
        self.assertEqual(first["subscriptionId"], sub_id)
        self.assertEqual(first["id"], "node-" + sha1hex(f"{sub_id}|shadowsocks|h|1|AES-128-GCM|pw|HK 01", 20))
        second = res["profiles"][1]
        self.assertEqual(second["id"], "node-" + sha1hex(f"{sub_id}|shadowsocks|h|2|AES-128-GCM|pw|", 20))
        # Stored exactly as replied.
        self.assertEqual([p for p in self.stored()["profiles"]], res["profiles"])


class ReplyText(ImportCase):
    def test_reply_writes_nodes_as_the_store_does(self):
        names = ["%3Cb%3E%26%22q%22%5C", "ctl%01%1F%7F", "bad%FF", "cut%E9%A6", "over%C0%AF", "sur%ED%A0%80",
                 "%E9%A6%99%E6%B8%AF", "%F0%9F%87%AD%F0%9F%87%B0", "tab%09nl%0Acr%0D", "slash/%2F"]
        links = [f"ss://aes-128-gcm:p%3C%26{i}@h{i}.example:{i + 1}/?plugin=a%3Bb#{n}" for i, n in enumerate(names)]
        links.append("anytls://k@[2001:db8::1]:443/?sni=s&insecure=1")
        self.origin.body("/t", "\n".join(links))
        r = self.d.post("/api/subscriptions/import", {"url": self.origin.url("/t")})
        self.assertEqual(r.status, 200, r)
        text = r.body.decode("utf-8")
        start = text.index(',"profiles":') + len(',"profiles":')
        end = text.rindex(',"count":')
        stored = self.d.get("/api/profiles").body.decode("utf-8")
        self.assertEqual(text[start:end] + "\n", stored)
        self.assertTrue(text.endswith(',"count":11}\n'))
        self.assertIn("\\u003cb\\u003e\\u0026", text)
        self.assertEqual(r.json()["profiles"][2]["name"], "bad\ufffd")

        refreshed = self.d.post("/api/subscriptions/refresh", "").body.decode("utf-8")
        self.assertTrue(refreshed.startswith('{"count":1,"results":[{"subscription":{'), refreshed[:80])
        start = refreshed.index(',"profiles":') + len(',"profiles":')
        end = refreshed.rindex(',"count":')
        self.assertEqual(refreshed[start:end] + "\n", stored)


class Reimport(ImportCase):
    def test_same_link_replaces_in_place(self):
        self.assertEqual(self.d.post("/api/profiles/import", {"uri": SS_B}).status, 200)
        self.origin.body("/s", SS_A + "\n" + AT_C)
        first = self.sub_import(self.origin.url("/s"), name="Mine")
        self.assertEqual(self.d.post("/api/profiles/import", {"uri": "ss://aes-128-gcm:pw@7.7.7.7:1#Z"}).status, 200)
        self.origin.body("/s", "ss://aes-128-gcm:new@1.1.1.1:1#N\n" + AT_C)
        second = self.sub_import(" " + self.origin.url("/s") + " ", name="Mine")
        self.assertEqual(second["subscription"]["id"], first["subscription"]["id"])
        self.assertEqual(self.names(second), ["N", "C"])
        self.assertEqual(first["profiles"][1]["id"], second["profiles"][1]["id"])
        cfg = self.stored()
        self.assertEqual(len(cfg["subscriptions"]), 1)
        self.assertEqual([p["name"] for p in cfg["profiles"]], ["B", "Z", "N", "C"])

    def test_empty_name_uses_host(self):
        self.origin.body("/s", LIST)
        self.assertEqual(self.sub_import(self.origin.url("/s"))["subscription"]["name"],
                         f"127.0.0.1:{self.origin.port}")


class Refresh(ImportCase):
    def refresh(self, body=None, status=200):
        r = self.d.post("/api/subscriptions/refresh", body)
        self.assertEqual(r.status, status, r)
        return r.json()

    def subs(self):
        return {s["name"]: s for s in self.d.get("/api/subscriptions").json() or []}

    def test_nothing_stored(self):
        for body in [None, "", "not json", {"id": ""}, [1]]:
            with self.subTest(body=body):
                r = self.d.post("/api/subscriptions/refresh", body)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, b'{"count":0,"results":[]}\n')

    def test_one(self):
        self.origin.body("/a", SS_A)
        sub = self.sub_import(self.origin.url("/a"), name="A")["subscription"]
        self.origin.body("/a", SS_A + "\n" + SS_B)
        res = self.refresh({"id": sub["id"]})
        self.assertEqual((res["subscription"]["name"], res["count"]), ("A", 2))
        self.assertEqual(self.refresh({"id": "sub-0000"}, status=400), {"error": "subscription not found"})
        # A failed refresh of one leaves its record and nodes as they were.
        before = self.stored()
        self.origin.body("/a", "", status=500)
        self.assertEqual(self.refresh({"id": sub["id"]}, status=400), {"error": "subscription http 500"})
        self.assertEqual(self.stored(), before)

    def test_all_with_one_failing_then_all_failing_then_success(self):
        self.origin.body("/a", SS_A)
        self.origin.body("/b", SS_B)
        self.sub_import(self.origin.url("/a"), name="A")
        self.sub_import(self.origin.url("/b"), name="B")

        self.origin.body("/b", "", status=503)
        res = self.refresh()
        self.assertEqual(list(res), ["count", "results"])
        self.assertEqual(res["count"], 1)
        self.assertEqual(res["results"][0]["subscription"]["name"], "A")
        subs = self.subs()
        self.assertEqual(subs["B"]["lastError"], "subscription http 503")
        self.assertNotIn("lastError", subs["A"])
        self.assertEqual([p["name"] for p in self.stored()["profiles"]], ["B", "A"])  # B keeps its node

        self.origin.body("/a", "", status=500)
        self.assertEqual(self.refresh(status=400), {"error": "subscription http 503"})
        subs = self.subs()
        self.assertEqual(subs["A"]["lastError"], "subscription http 500")
        self.assertEqual(subs["B"]["lastError"], "subscription http 503")
        self.assertEqual(subs["B"]["nodeCount"], 1)

        self.origin.body("/a", SS_A)
        self.origin.body("/b", SS_B + "\n" + AT_C)
        res = self.refresh()
        self.assertEqual([r["count"] for r in res["results"]], [1, 2])
        for s in self.subs().values():
            self.assertNotIn("lastError", s)
        self.assertEqual(self.subs()["B"]["nodeCount"], 2)


if __name__ == "__main__":
    unittest.main()
