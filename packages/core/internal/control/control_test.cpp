// The control API's request rules as tables: who is admitted, and which handler every method
// and path reach. The process tests cover the same through a socket.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "control/routes.hpp"

namespace velarin::control {
namespace {

// Admission needs three things at once: no Origin header, the listener's exact port, and a host
// that is either a loopback name or the listener's own address.
TEST(Admitted, OwnLoopbackHostsOnlyAndNeverWithOrigin) {
  struct Case {
    bool origin;
    const char* host;
    const char* listen;
    bool admitted;
  };
  const Case cases[] = {
      {false, "127.0.0.1:17890", "127.0.0.1:17890", true},
      {false, "localhost:17890", "127.0.0.1:17890", true},
      {false, "LocalHost:17890", "127.0.0.1:17890", true},
      {false, "[::1]:17890", "127.0.0.1:17890", true},
      {false, "[::1]:17890", "[::1]:17890", true},
      {false, "127.0.0.1:17890", "[::1]:17890", true},
      {false, "[::1]:17891", "127.0.0.1:17890", false},
      {false, "[::1]", "127.0.0.1:17890", false},
      {false, "::1:17890", "127.0.0.1:17890", false},
      {false, "127.0.0.1:17891", "127.0.0.1:17890", false},
      {false, "127.0.0.1", "127.0.0.1:17890", false},
      {false, "localhost", "127.0.0.1:17890", false},
      {false, "127.0.0.2:17890", "127.0.0.1:17890", false},
      {false, "evil.example:17890", "127.0.0.1:17890", false},
      {false, "localhost.evil.example:17890", "127.0.0.1:17890", false},
      {false, "127.0.0.1:17890 ", "127.0.0.1:17890", false},
      {false, "", "127.0.0.1:17890", false},
      {false, "192.168.1.5:17890", "192.168.1.5:17890", true},  // the listener's own address
      {false, "[fe80::1]:17890", "[FE80::1]:17890", true},
      {true, "127.0.0.1:17890", "127.0.0.1:17890", false},
      {true, "[::1]:17890", "127.0.0.1:17890", false},
      {true, "", "127.0.0.1:17890", false},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports every failing row; the streamed text
  // identifies it.
  for (const auto& c : cases)
    EXPECT_EQ(Admitted(c.origin, c.host, c.listen), c.admitted)
        << "origin=" << c.origin << " host=" << c.host << " listen=" << c.listen;
}

// Crosses every listed path with every method, so refusals are checked as strictly as matches.
TEST(RouteOf, EveryRouteAndEveryMethod) {
  // Lower-case "get" pins methods as case-sensitive: it must not reach a GET handler, though a "*"
  // path still takes it.
  const char* methods[] = {"GET", "POST", "DELETE", "PUT", "PATCH", "HEAD", "OPTIONS", "get"};
  using M = std::map<std::string, Route>;  // methods a path takes; "*": any
  // Add a row along with a new route, since only paths listed here are expected to resolve.
  const std::map<std::string, M> table = {
      {"/api/health", {{"*", Route::Health}}},
      {"/api/status", {{"*", Route::Status}}},
      {"/api/config", {{"*", Route::Config}}},
      {"/api/revision", {{"*", Route::Revision}}},
      {"/api/privilege", {{"*", Route::Privilege}}},
      {"/api/profiles",
       {{"GET", Route::ProfilesList}, {"POST", Route::ProfilesUpsert}, {"DELETE", Route::ProfilesDelete}}},
      {"/api/profiles/import", {{"POST", Route::ProfilesImport}}},
      {"/api/profiles/active", {{"POST", Route::ProfilesActive}}},
      {"/api/subscriptions", {{"GET", Route::SubscriptionsList}, {"DELETE", Route::SubscriptionsDelete}}},
      {"/api/subscriptions/import", {{"POST", Route::SubscriptionsImport}}},
      {"/api/subscriptions/refresh", {{"POST", Route::SubscriptionsRefresh}}},
      {"/api/settings", {{"GET", Route::SettingsGet}, {"POST", Route::SettingsPost}}},
      {"/api/shutdown", {{"POST", Route::Shutdown}}},
      {"/api/connect", {{"POST", Route::Connect}}},
      {"/api/disconnect", {{"POST", Route::Disconnect}}},
      {"/api/mode", {{"POST", Route::Mode}}},
      {"/api/routing", {{"GET", Route::RoutingGet}, {"POST", Route::RoutingPost}}},
      {"/api/profiles/test", {{"POST", Route::ProfilesTest}}},
      {"/api/selection", {{"GET", Route::SelectionGet}, {"POST", Route::SelectionPost}}},
      {"/api/subscriptions/usage", {{"GET", Route::SubscriptionsUsage}}},
  };
  for (const auto& [path, takes] : table) {
    for (const char* m : methods) {
      // A known path with an unlisted method expects MethodNotAllowed, not NotFound: GET on
      // /api/mode is refused, while PATCH on /api/health finds "*" and expects Health.
      Route want = Route::MethodNotAllowed;
      if (auto any = takes.find("*"); any != takes.end())
        want = any->second;
      else if (auto it = takes.find(m); it != takes.end())
        want = it->second;
      EXPECT_EQ(RouteOf(m, path), want) << m << " " << path;
    }
  }
  // Near misses of real paths: paths match exactly, with no prefix matching, case folding or slash
  // clean-up, and an unknown path gives NotFound whatever the method.
  for (const char* path : {"", "/", "/api", "/api/", "/api/health/", "/API/health", "/api/healthz",
                           "/api/profiles/", "/api/profiles/import/x", "api/status", "/api//status"}) {
    for (const char* m : methods) EXPECT_EQ(RouteOf(m, path), Route::NotFound) << m << " " << path;
  }
}

}  // namespace
}  // namespace velarin::control
