#!/usr/bin/env python3
"""A small stand-in for the cloud account service, for tests and the demo.

Usage: cloudd.py [--port N] [--state FILE]

Listens on 127.0.0.1 (port 0: one the system picks) and prints "listening 127.0.0.1:PORT" on
stdout once it accepts connections. FILE, if given, is JSON with any of:
  {"subscription": "<subscription body>", "update": {...} or null,
   "ruleProviders": {"<name>": "<rule provider body>"},
   "accounts": [{"email": ..., "password": ..., "proxy": ..., "subscription": ...,
                 "subscriptionBody": "<this account's own subscription body>"}]}
In subscription and rule provider bodies, {base} stands for this service's own address
("http://127.0.0.1:PORT"), so that a Clash subscription can name a rule provider served here.

Service routes (JSON bodies, bearer tokens):
  POST /api/auth/register, POST /api/auth/login   {"email","password"} -> {"token","me"}
  GET  /api/me                                    -> the account record
  PUT  /api/me/proxy  {"socksPort","httpPort"}    -> the account record
  GET  /api/vpn/subscription                      -> {"url","expiresAt"}
  GET  /api/update                                -> {"version","downloadUrl","notes"}
  GET  /sub/<key>                                 -> the subscription body (text): the account's
                                                     own if it has one, else the shared one
  GET  /rules/<name>                              -> a rule provider body (text)
Errors are {"error": text} with a 4xx status.

Control routes for tests (no token):
  PUT    /_fixture/subscription   raw body: the subscription body every account's link serves
  PUT    /_fixture/subscription-headers  {name: value}: headers every subscription answer carries
                                  from now on (a provider's "subscription-userinfo", say)
  PUT    /_fixture/update         JSON notice, or null for 404
  POST   /_fixture/account        {"email", "record": {...}, "remove": [names]}: members set in
                                  that account's record as they stand (null or a bad value
                                  included), then the named members removed
  POST   /_fixture/revoke         {"email"}: every token of that account stops working
  POST   /_fixture/fault          {"method","path","status","body","contentType","headers",
                                  "delay","times"}: the next `times` (default 1) matching
                                  requests get this reply (body: text sent as it stands, or
                                  "bodyHex": bytes; headers: {name: value} added; delay: seconds
                                  to wait first)
  DELETE /_fixture/fault          forgets every fault still pending
  POST   /_fixture/rotate         {"email"}: that account's subscription link is replaced by a new
                                  one; the old link stops working
  GET    /_fixture/requests       every service request so far: method, path, headers, body
  DELETE /_fixture/requests       forgets them
"""

import argparse
import hashlib
import hmac
import json
import os
import secrets
import sys
import threading
import time
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PBKDF2_ROUNDS = 100_000
GIB = 1024 ** 3


def hash_password(password, salt):
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, PBKDF2_ROUNDS)


class Service:
    def __init__(self, state):
        self.lock = threading.Lock()
        self.accounts = {}  # email -> account
        self.tokens = {}  # token -> email
        self.sub_keys = {}  # subscription key -> email
        self.subscription_body = state.get("subscription", "")
        self.subscription_headers = dict(state.get("subscriptionHeaders", {}))
        self.update = state.get("update", {
            "version": "1.2.0",
            "downloadUrl": "https://downloads.mirevo.example/Mirevo-1.2.0.dmg",
            "notes": "Fixes and improvements.",
        })
        self.rule_providers = dict(state.get("ruleProviders", {}))
        self.faults = []
        self.requests = []
        for a in state.get("accounts", []):
            acct = self.create(a["email"], a["password"])
            for key in ("proxy", "subscription"):
                if key in a:
                    acct["record"][key] = a[key]
            if "subscriptionBody" in a:
                acct["subscriptionBody"] = a["subscriptionBody"]

    def create(self, email, password):
        salt = os.urandom(16)
        n = len(self.accounts) + 1
        acct = {
            "salt": salt,
            "hash": hash_password(password, salt),
            "record": {
                "user": {"id": "u%04d" % n, "email": email},
                "subscription": {
                    "trafficGbMonthly": 100,
                    "trafficLimitBytes": 100 * GIB,
                    "trafficUsedBytes": 3 * GIB,
                    "trafficRemainingBytes": 97 * GIB,
                },
                "proxy": {"host": "127.0.0.1", "socksPort": 1080, "httpPort": 1087},
                "downloadUrl": self.update["downloadUrl"] if self.update else "",
                "latestVersion": self.update["version"] if self.update else "1.0.0",
            },
        }
        self.accounts[email] = acct
        return acct

    def issue_token(self, email):
        token = secrets.token_urlsafe(24)
        self.tokens[token] = email
        return token


def is_port(v):
    return isinstance(v, int) and not isinstance(v, bool) and 1 <= v <= 65535


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cloudd/1"

    def log_message(self, fmt, *args):
        pass

    @property
    def svc(self):
        return self.server.service

    def send(self, status, body, content_type="application/json", headers=None):
        if not isinstance(body, bytes):
            body = json.dumps(body, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if status == 401:
            self.send_header("WWW-Authenticate", 'Bearer realm="mirevo"')
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, text):
        self.send(status, {"error": text})

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def json_body(self, raw):
        try:
            return json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        raw = self.read_body()
        path = self.path.split("?", 1)[0]
        if path.startswith("/_fixture/"):
            with self.svc.lock:
                return self.control(method, path, raw)
        with self.svc.lock:
            self.svc.requests.append({
                "method": method,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": raw.decode("utf-8", "replace"),
            })
            fault = self.take_fault(method, path)
            if not fault:
                return self.route(method, path, raw)
        # Outside the lock: a slow fault must not hold up the other requests.
        time.sleep(fault.get("delay", 0))
        body = bytes.fromhex(fault["bodyHex"]) if "bodyHex" in fault else fault.get("body", "").encode("utf-8")
        return self.send(fault["status"], body, fault.get("contentType", "application/json"), fault.get("headers"))

    def take_fault(self, method, path):
        for f in self.svc.faults:
            if f.get("method", method) == method and f["path"] == path:
                f["times"] -= 1
                if f["times"] <= 0:
                    self.svc.faults.remove(f)
                return f
        return None

    def account(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        email = self.svc.tokens.get(auth[len("Bearer "):])
        return self.svc.accounts.get(email) if email else None

    def credentials(self, raw):
        body = self.json_body(raw)
        if not isinstance(body, dict):
            return None, None
        email, password = body.get("email"), body.get("password")
        if not isinstance(email, str) or not isinstance(password, str):
            return None, None
        return email, password

    def route(self, method, path, raw):
        svc = self.svc
        if (method, path) == ("POST", "/api/auth/register"):
            email, password = self.credentials(raw)
            if email is None or "@" not in email or not password:
                return self.error(400, "请输入有效的邮箱和密码")
            if email in svc.accounts:
                return self.error(409, "该邮箱已注册")
            acct = svc.create(email, password)
            return self.send(200, {"token": svc.issue_token(email), "me": acct["record"]})
        if (method, path) == ("POST", "/api/auth/login"):
            email, password = self.credentials(raw)
            if email is None:
                return self.error(400, "请输入有效的邮箱和密码")
            acct = svc.accounts.get(email)
            if not acct or not hmac.compare_digest(acct["hash"], hash_password(password, acct["salt"])):
                return self.error(401, "邮箱或密码错误")
            return self.send(200, {"token": svc.issue_token(email), "me": acct["record"]})
        if (method, path) == ("GET", "/api/update"):
            if svc.update is None:
                return self.error(404, "暂无更新")
            return self.send(200, svc.update)
        if method == "GET" and path.startswith("/sub/"):
            email = svc.sub_keys.get(path[len("/sub/"):])
            if email is None:
                return self.error(404, "订阅不存在")
            body = svc.accounts[email].get("subscriptionBody", svc.subscription_body)
            return self.send(200, self.with_base(body), "text/plain; charset=utf-8", svc.subscription_headers)
        if method == "GET" and path.startswith("/rules/"):
            body = svc.rule_providers.get(path[len("/rules/"):])
            if body is None:
                return self.error(404, "未找到")
            return self.send(200, self.with_base(body), "text/plain; charset=utf-8")
        if path in ("/api/me", "/api/me/proxy", "/api/vpn/subscription"):
            acct = self.account()
            if acct is None:
                return self.error(401, "登录已过期，请重新登录")
            if (method, path) == ("GET", "/api/me"):
                return self.send(200, acct["record"])
            if (method, path) == ("PUT", "/api/me/proxy"):
                body = self.json_body(raw)
                if not isinstance(body, dict) or not is_port(body.get("socksPort")) or not is_port(body.get("httpPort")):
                    return self.error(400, "端口无效")
                proxy = acct["record"].get("proxy")
                proxy = dict(proxy) if isinstance(proxy, dict) else {"host": "127.0.0.1"}
                proxy.update(socksPort=body["socksPort"], httpPort=body["httpPort"])
                acct["record"]["proxy"] = proxy
                return self.send(200, acct["record"])
            if (method, path) == ("GET", "/api/vpn/subscription"):
                email = acct["record"]["user"]["email"]
                key = next((k for k, e in svc.sub_keys.items() if e == email), None)
                if key is None:
                    key = secrets.token_urlsafe(16)
                    svc.sub_keys[key] = email
                host, port = self.server.server_address[:2]
                expires = (datetime.now(timezone.utc) + timedelta(days=30)).strftime("%Y-%m-%dT%H:%M:%SZ")
                return self.send(200, {"url": "http://%s:%d/sub/%s" % (host, port, key), "expiresAt": expires})
        return self.error(404, "未找到")

    def with_base(self, body):
        host, port = self.server.server_address[:2]
        return body.replace("{base}", "http://%s:%d" % (host, port)).encode("utf-8")

    def control(self, method, path, raw):
        svc = self.svc
        if (method, path) == ("PUT", "/_fixture/subscription"):
            svc.subscription_body = raw.decode("utf-8")
            return self.send(200, {"ok": True})
        if (method, path) == ("GET", "/_fixture/requests"):
            return self.send(200, svc.requests)
        if (method, path) == ("DELETE", "/_fixture/requests"):
            svc.requests.clear()
            return self.send(200, {"ok": True})
        if (method, path) == ("DELETE", "/_fixture/fault"):
            svc.faults.clear()
            return self.send(200, {"ok": True})
        body = self.json_body(raw)
        if (method, path) == ("PUT", "/_fixture/update"):
            svc.update = body
            return self.send(200, {"ok": True})
        if (method, path) == ("PUT", "/_fixture/subscription-headers"):
            if not isinstance(body, dict) or not all(isinstance(v, str) for v in body.values()):
                return self.error(400, "expected {name: text}")
            svc.subscription_headers = body
            return self.send(200, {"ok": True})
        if not isinstance(body, dict):
            return self.error(400, "expected a JSON object")
        if (method, path) == ("POST", "/_fixture/account"):
            acct = svc.accounts.get(body.get("email"))
            if acct is None:
                return self.error(404, "no such account")
            acct["record"].update(body.get("record", {}))
            for k in body.get("remove", []):
                acct["record"].pop(k, None)
            return self.send(200, acct["record"])
        if (method, path) == ("POST", "/_fixture/revoke"):
            for t in [t for t, e in svc.tokens.items() if e == body.get("email")]:
                del svc.tokens[t]
            return self.send(200, {"ok": True})
        if (method, path) == ("POST", "/_fixture/rotate"):
            email = body.get("email")
            for k in [k for k, e in svc.sub_keys.items() if e == email]:
                del svc.sub_keys[k]
            return self.send(200, {"ok": True})
        if (method, path) == ("POST", "/_fixture/fault"):
            if not isinstance(body.get("path"), str) or not isinstance(body.get("status"), int):
                return self.error(400, "path and status required")
            body.setdefault("times", 1)
            svc.faults.append(body)
            return self.send(200, {"ok": True})
        return self.error(404, "no such control route")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--state")
    args = ap.parse_args()
    state = {}
    if args.state:
        with open(args.state, encoding="utf-8") as f:
            state = json.load(f)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.service = Service(state)
    print("listening 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
