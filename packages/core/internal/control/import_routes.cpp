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

Json ToJson(const ImportResult& r) {
  Json list = Json::array();
  for (const auto& p : r.profiles) list.push_back(config::ToJson(p));
  return jsonio::Writer()
      .Val("subscription", config::ToJson(r.sub))
      .Val("profiles", std::move(list))
      .I64("count", static_cast<int64_t>(r.profiles.size()))
      .Done();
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
    return jsonReply(ToJson(*res));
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
  return jsonReply(ToJson(*res));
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
    return jsonReply(ToJson(*res));
  }

  Json results = Json::array();
  size_t failed = 0;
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
    results.push_back(ToJson(*res));
  }
  if (failed > 0 && results.empty()) return errorReply(400, lastError);
  int64_t count = static_cast<int64_t>(results.size());
  return jsonReply(jsonio::Writer().I64("count", count).Val("results", std::move(results)).Done());
}

}  // namespace velarin::control
