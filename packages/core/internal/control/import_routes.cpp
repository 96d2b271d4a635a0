// The import routes: one share link, a subscription link, and the refresh of stored
// subscriptions. The fetch runs without any lock; only the store's own lock guards the update.

#include "anytlsuri/anytlsuri.hpp"
#include "control/routes.hpp"
#include "sip002/sip002.hpp"
#include "subscription/subscription.hpp"
#include "uri/uri.hpp"

namespace velarin::control {
using jsonio::Json;

namespace {

struct ImportResult {
  config::Subscription sub;
  std::vector<config::Profile> profiles;
};

// A subscription's nodes may number tens of thousands, so the reply is written straight into
// text instead of through a JSON tree. The text is byte for byte what jsonio::Compact writes.

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

void appendString(std::string& out, std::string_view s) {
  if (!validUTF8(s)) {
    // Rare: let the JSON library apply its replacement rules.
    std::string t = jsonio::Compact(Json(std::string(s)));
    t.pop_back();
    out += t;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void appendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

// The same keys, order and omissions as config::ToJson(Profile).
void appendProfile(std::string& out, const config::Profile& p) {
  out += '{';
  appendKey(out, "id", true);
  appendString(out, p.ID);
  appendKey(out, "name");
  appendString(out, p.Name);
  appendKey(out, "server");
  appendString(out, p.Server);
  appendKey(out, "port");
  out += std::to_string(p.Port);
  appendKey(out, "password");
  appendString(out, p.Password);
  appendKey(out, "method");
  appendString(out, p.Method);
  auto optional = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    appendKey(out, key);
    appendString(out, v);
  };
  optional("plugin", p.Plugin);
  optional("protocol", p.Protocol);
  optional("sni", p.SNI);
  if (p.Insecure) {
    appendKey(out, "insecure");
    out += "true";
  }
  optional("subscriptionId", p.SubscriptionID);
  out += '}';
}

// subscriptionImportResult: subscription, profiles, count.
void appendResult(std::string& out, const ImportResult& r) {
  std::string sub = jsonio::Compact(config::ToJson(r.sub));
  sub.pop_back();
  out += "{\"subscription\":";
  out += sub;
  out += ",\"profiles\":[";
  for (size_t i = 0; i < r.profiles.size(); ++i) {
    if (i) out += ',';
    appendProfile(out, r.profiles[i]);
  }
  out += "],\"count\":";
  out += std::to_string(r.profiles.size());
  out += '}';
}

Reply textReply(std::string body) {
  body += '\n';
  Reply r;
  r.body = std::move(body);
  return r;
}

Reply resultReply(const ImportResult& r) {
  std::string out;
  out.reserve(256 + r.profiles.size() * 256);
  appendResult(out, r);
  return textReply(std::move(out));
}

std::string defaultName(const std::string& normalizedURL) {
  auto u = uri::Parse(normalizedURL);
  if (!u || u->hostport.empty()) return "订阅";
  return u->hostport;
}

Result<ImportResult> importSubscription(config::Manager& store, std::string_view rawURL, std::string name) {
  auto url = subscription::NormalizeURL(rawURL);
  if (!url) return fail(url.error());
  auto nodes = subscription::Fetch(*url);
  if (!nodes) return fail(nodes.error());

  ImportResult r;
  r.sub.ID = subscription::MakeID(*url);
  r.sub.Name = name.empty() ? defaultName(*url) : std::move(name);
  r.profiles = subscription::StampProfiles(r.sub.ID, std::move(*nodes));
  r.sub.URL = std::move(*url);
  r.sub.LastSyncAt = config::NowString();
  r.sub.NodeCount = static_cast<int64_t>(r.profiles.size());
  r.sub.AutoUpdate = true;
  if (auto e = store.ApplySubscription(r.sub, r.profiles); !e) return fail(e.error());
  return r;
}

// The string values of a request body object; missing keys stay empty.
Result<std::vector<std::string>> bodyStrings(const Request& r, std::initializer_list<std::string_view> keys) {
  auto v = decodeBody(r);
  if (!v) return fail(v.error());
  auto rd = jsonio::Reader::Of(*v, "request");
  if (!rd) return fail(rd.error());
  std::vector<std::string> out;
  for (std::string_view k : keys) {
    out.emplace_back();
    if (auto e = rd->Str(k, out.back()); !e) return fail(e.error());
  }
  return out;
}

}  // namespace

Reply handleProfilesImport(config::Manager& store, const Request& r) {
  auto body = bodyStrings(r, {"uri"});
  if (!body) return errorReply(400, body.error().message);
  const std::string& link = (*body)[0];

  if (subscription::IsSubscriptionURL(link)) {
    auto res = importSubscription(store, link, "");
    if (!res) return errorReply(400, res.error().message);
    return resultReply(*res);
  }
  auto prof = uri::TrimSpace(link).starts_with("anytls://") ? anytlsuri::Parse(link) : sip002::Parse(link);
  if (!prof) return errorReply(400, prof.error().message);
  if (auto e = store.UpsertProfile(*prof); !e) return errorReply(400, e.error().message);
  return jsonReply(config::ToJson(*prof));
}

Reply handleSubscriptionsImport(config::Manager& store, const Request& r) {
  auto body = bodyStrings(r, {"url", "name"});
  if (!body) return errorReply(400, body.error().message);
  auto res = importSubscription(store, (*body)[0], std::move((*body)[1]));
  if (!res) return errorReply(400, res.error().message);
  return resultReply(*res);
}

Reply handleSubscriptionsRefresh(config::Manager& store, const Request& r) {
  // An unreadable body counts as a request without an id.
  std::string id;
  if (auto body = bodyStrings(r, {"id"})) id = std::move((*body)[0]);

  if (!id.empty()) {
    auto sub = store.GetSubscription(id);
    if (!sub) return errorReply(400, sub.error().message);
    auto res = importSubscription(store, sub->URL, sub->Name);
    if (!res) return errorReply(400, res.error().message);
    return resultReply(*res);
  }

  std::string results;
  size_t ok = 0, failed = 0;
  std::string lastError;
  for (config::Subscription sub : store.Subscriptions().value_or(std::vector<config::Subscription>{})) {
    auto res = importSubscription(store, sub.URL, sub.Name);
    if (!res) {
      ++failed;
      lastError = res.error().message;
      sub.LastError = lastError;
      (void)store.UpsertSubscriptionMeta(sub);
      continue;
    }
    if (ok++) results += ',';
    appendResult(results, *res);
  }
  if (failed > 0 && ok == 0) return errorReply(400, lastError);
  return textReply("{\"count\":" + std::to_string(ok) + ",\"results\":[" + results + "]}");
}

}  // namespace velarin::control
