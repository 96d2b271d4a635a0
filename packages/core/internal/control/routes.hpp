#pragma once
// Private to the control module: the request and reply forms shared by every route handler.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "jsonio/jsonio.hpp"
#include "subscription/subscription.hpp"

namespace velarin::control {

struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw text after '?', may be empty
  std::string body;

  // First value of a query parameter, decoded; empty when absent.
  std::string QueryValue(std::string_view key) const;
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  bool nosniff = false;
  std::function<void()> afterWrite;  // runs once the reply is on the wire
};

Reply jsonReply(const jsonio::Json& v, int status = 200);
Reply textReply(std::string json, int status = 200);  // JSON text already written, without newline
Reply errorReply(int status, const std::string& message);
Reply okReply();  // {"ok":true}

// Decodes a request body into a JSON object reader; the empty body is "EOF".
Result<jsonio::Json> decodeBody(const Request& r);

// Whether a request may reach the routes (rules.cpp): one without an Origin header whose Host
// is the listener's own address or the loopback address of its port (127.0.0.1, localhost,
// [::1]). listenAddr is the bound "host:port".
bool Admitted(bool hasOrigin, std::string_view host, std::string_view listenAddr);

// The handler a method and path select (rules.cpp).
enum class Route {
  Health, Status, Config, Revision,
  ProfilesList, ProfilesUpsert, ProfilesDelete, ProfilesImport, ProfilesActive,
  SubscriptionsList, SubscriptionsDelete, SubscriptionsImport, SubscriptionsRefresh,
  SettingsGet, SettingsPost, Privilege, Shutdown, Connect, Disconnect, Mode,
  RoutingGet, RoutingPost,
  ProfilesTest, SelectionGet, SelectionPost, SubscriptionsUsage,
  MethodNotAllowed, NotFound,
};
Route RouteOf(std::string_view method, std::string_view path);

}  // namespace velarin::control

namespace velarin::control {

class RoutingService;

// Import routes (import_routes.cpp). A Clash subscription's rules go to routing; the sink is
// told of each subscription fetched and stored.
using FeedSink = std::function<void(const std::string& subscriptionID, const subscription::Fetched& feed)>;
Reply handleProfilesImport(config::Manager& store, RoutingService& routing, const Request& r, const FeedSink& sink);
Reply handleSubscriptionsImport(config::Manager& store, RoutingService& routing, const Request& r,
                                const FeedSink& sink);
Reply handleSubscriptionsRefresh(config::Manager& store, RoutingService& routing, const Request& r,
                                 const FeedSink& sink);
// Fetches a subscription and puts it in the store. On success, the reply object
// (subscription, profiles, count) as JSON text, written before the nodes move into the store:
// a subscription may bring tens of thousands of them.
Result<std::string> importSubscription(config::Manager& store, RoutingService& routing, std::string_view rawURL,
                                       std::string name, const FeedSink& sink);

}  // namespace velarin::control
