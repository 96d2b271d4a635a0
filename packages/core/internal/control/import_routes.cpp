// The import routes: one share link, a subscription link, and the refresh of stored
// subscriptions. The fetch runs without any lock; only the store's own lock guards the update.

#include "anytlsuri/anytlsuri.hpp"
#include "control/routes.hpp"
#include "control/routing_service.hpp"
#include "sip002/sip002.hpp"
#include "subscription/subscription.hpp"
#include "uri/uri.hpp"

namespace velarin::control {
namespace {

// Used when the caller gives no name: the subscription is called after the host and port of its
// URL, or by a fixed word when the URL does not parse or has no host part.
std::string defaultName(const std::string& normalizedURL) {
  auto u = uri::Parse(normalizedURL);
  if (!u || u->hostport.empty()) return "订阅";
  return u->hostport;
}

}  // namespace

// The shared path of both import routes and the refresh. A failed fetch returns before the store
// is touched, so the stored nodes survive it.
Result<std::string> importSubscription(config::Manager& store, RoutingService& routing, std::string_view rawURL,
                                       std::string name, const FeedSink& sink) {
  auto url = subscription::NormalizeURL(rawURL);
  if (!url) return fail(url.error());
  auto fetched = subscription::FetchWithRouting(*url);
  if (!fetched) return fail(fetched.error());
  auto* nodes = &fetched->profiles;

  config::Subscription sub;
  // The ID is made from the normalized URL, so the URL must stay in place until the ID and the
  // default name have been read from it; it is moved into sub only afterwards.
  sub.ID = subscription::MakeID(*url);
  sub.Name = name.empty() ? defaultName(*url) : std::move(name);
  std::vector<config::Profile> profiles = subscription::StampProfiles(sub.ID, std::move(*nodes));
  sub.URL = std::move(*url);
  sub.LastSyncAt = config::NowString();
  sub.NodeCount = static_cast<int64_t>(profiles.size());
  sub.AutoUpdate = true;

  // The reply is sized up front: growing a text of several MiB step by step would hold two
  // copies of it for a moment.
  size_t size = 512;
  for (const auto& p : profiles)
    size += 160 + p.ID.size() + p.Name.size() + p.Server.size() + p.Password.size() + p.Method.size() +
            p.Plugin.size() + p.Protocol.size() + p.SNI.size() + p.SubscriptionID.size();
  // The reply is written before the store update because that update takes the profiles by move.
  jsonio::TextWriter w;
  w.Text().reserve(size);
  w.BeginObject().Key("subscription");
  config::WriteJson(w, sub);
  w.Key("profiles").BeginArray();
  for (const auto& p : profiles) config::WriteJson(w, p);
  w.EndArray().I64("count", sub.NodeCount).EndObject();
  if (auto e = store.ApplySubscription(sub, std::move(profiles)); !e) return fail(e.error());
  // Routing and the sink hear of the import only once the store has accepted it. The profiles have
  // been moved out of fetched by then, so a sink can use only its other members.
  routing.SubscriptionImported(sub.ID, fetched->routing);
  if (sink) sink(sub.ID, *fetched);
  return std::move(w.Text());
}

namespace {

// The string values of a request body object; missing keys stay empty.
Result<std::vector<std::string>> bodyStrings(const Request& r, std::initializer_list<std::string_view> keys) {
  auto v = decodeBody(r);
  if (!v) return fail(v.error());
  auto rd = jsonio::Reader::Of(*v, "request");
  if (!rd) return fail(rd.error());
  std::vector<std::string> out;
  // Values come back in the order of keys, so callers index them by position: for {"url", "name"},
  // 0 is the URL and 1 the name.
  for (std::string_view k : keys) {
    out.emplace_back();
    if (auto e = rd->Str(k, out.back()); !e) return fail(e.error());
  }
  return out;
}

}  // namespace

Reply handleProfilesImport(config::Manager& store, RoutingService& routing, const Request& r,
                           const FeedSink& sink) {
  auto body = bodyStrings(r, {"uri"});
  if (!body) return errorReply(400, body.error().message);
  const std::string& link = (*body)[0];

  if (subscription::IsSubscriptionURL(link)) {
    auto res = importSubscription(store, routing, link, "", sink);
    if (!res) return errorReply(400, res.error().message);
    return textReply(std::move(*res));
  }
  auto prof = uri::TrimSpace(link).starts_with("anytls://") ? anytlsuri::Parse(link) : sip002::Parse(link);
  if (!prof) return errorReply(400, prof.error().message);
  if (auto e = store.UpsertProfile(*prof); !e) return errorReply(400, e.error().message);
  return textReply(config::CompactJson(*prof));
}

Reply handleSubscriptionsImport(config::Manager& store, RoutingService& routing, const Request& r,
                                const FeedSink& sink) {
  auto body = bodyStrings(r, {"url", "name"});
  if (!body) return errorReply(400, body.error().message);
  auto res = importSubscription(store, routing, (*body)[0], std::move((*body)[1]), sink);
  if (!res) return errorReply(400, res.error().message);
  return textReply(std::move(*res));
}

Reply handleSubscriptionsRefresh(config::Manager& store, RoutingService& routing, const Request& r,
                                 const FeedSink& sink) {
  // An unreadable body counts as a request without an id.
  std::string id;
  if (auto body = bodyStrings(r, {"id"})) id = std::move((*body)[0]);

  if (!id.empty()) {
    auto sub = store.GetSubscription(id);
    if (!sub) return errorReply(400, sub.error().message);
    // The stored name is passed along, since an empty one would rename the subscription after its
    // host.
    auto res = importSubscription(store, routing, sub->URL, sub->Name, sink);
    if (!res) return errorReply(400, res.error().message);
    return textReply(std::move(*res));
  }

  std::string results;
  size_t ok = 0, failed = 0;
  std::string lastError;
  // Each element is a copy, so LastError can be set on it and written back. A store that cannot be
  // read counts as having no subscriptions.
  for (config::Subscription sub : store.Subscriptions().value_or(std::vector<config::Subscription>{})) {
    auto res = importSubscription(store, routing, sub.URL, sub.Name, sink);
    if (!res) {
      ++failed;
      lastError = res.error().message;
      sub.LastError = lastError;
      (void)store.UpsertSubscriptionMeta(sub);
      continue;
    }
    // The comma precedes every success but the first. Of three subscriptions with the second
    // failing, the text is first,third and count is 2.
    if (ok++) results += ',';
    results += *res;
  }
  // Partial success still replies normally. Only when every refresh failed is the last error
  // returned; with no subscriptions the count is 0.
  if (failed > 0 && ok == 0) return errorReply(400, lastError);
  return textReply("{\"count\":" + std::to_string(ok) + ",\"results\":[" + results + "]}");
}

}  // namespace velarin::control
