// The control API's rules as pure functions of a request: who may use it, and which handler
// a method and path select.

#include <array>

#include "control/routes.hpp"

namespace velarin::control {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

struct Row {
  std::string_view path;
  std::string_view method;  // empty: any method
  Route route;
};

// Routes taking any method come with one row; the others list each method they take.
constexpr std::array kRoutes{
    Row{"/api/health", "", Route::Health},
    Row{"/api/status", "", Route::Status},
    Row{"/api/config", "", Route::Config},
    Row{"/api/revision", "", Route::Revision},
    Row{"/api/profiles", "GET", Route::ProfilesList},
    Row{"/api/profiles", "POST", Route::ProfilesUpsert},
    Row{"/api/profiles", "DELETE", Route::ProfilesDelete},
    Row{"/api/profiles/import", "POST", Route::ProfilesImport},
    Row{"/api/profiles/active", "POST", Route::ProfilesActive},
    Row{"/api/subscriptions", "GET", Route::SubscriptionsList},
    Row{"/api/subscriptions", "DELETE", Route::SubscriptionsDelete},
    Row{"/api/subscriptions/import", "POST", Route::SubscriptionsImport},
    Row{"/api/subscriptions/refresh", "POST", Route::SubscriptionsRefresh},
    Row{"/api/settings", "GET", Route::SettingsGet},
    Row{"/api/settings", "POST", Route::SettingsPost},
    Row{"/api/privilege", "", Route::Privilege},
    Row{"/api/shutdown", "POST", Route::Shutdown},
    Row{"/api/connect", "POST", Route::Connect},
    Row{"/api/disconnect", "POST", Route::Disconnect},
    Row{"/api/mode", "POST", Route::Mode},
    Row{"/api/routing", "GET", Route::RoutingGet},
    Row{"/api/routing", "POST", Route::RoutingPost},
    Row{"/api/profiles/test", "POST", Route::ProfilesTest},
    Row{"/api/selection", "GET", Route::SelectionGet},
    Row{"/api/selection", "POST", Route::SelectionPost},
    Row{"/api/subscriptions/usage", "GET", Route::SubscriptionsUsage},
};

}  // namespace

bool Admitted(bool hasOrigin, std::string_view host, std::string_view listenAddr) {
  // The API has no login of its own: refuse what a web page could send (a cross-site
  // request carries Origin; DNS rebinding carries a foreign Host).
  if (hasOrigin || host.empty()) return false;
  std::string h = lower(host);
  std::string_view port = listenAddr.substr(listenAddr.rfind(':') + 1);
  return h == lower(listenAddr) || h == "127.0.0.1:" + std::string(port) ||
         h == "localhost:" + std::string(port) || h == "[::1]:" + std::string(port);
}

Route RouteOf(std::string_view method, std::string_view path) {
  bool known = false;
  for (const Row& r : kRoutes) {
    if (r.path != path) continue;
    known = true;
    if (r.method.empty() || r.method == method) return r.route;
  }
  return known ? Route::MethodNotAllowed : Route::NotFound;
}

}  // namespace velarin::control
