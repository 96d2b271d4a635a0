#pragma once
// TUN traffic mode: a TUN interface served by the userspace stack, which hands every TCP
// connection and UDP flow to the local SOCKS5 proxy; split default routes into the interface,
// the node (and optionally the private ranges) kept on the gateway, and DNS pointed at one
// server. Where the system has an IPv6 default route, the interface gets an IPv6 address and
// IPv6 split routes as well. Stop undoes all of it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "errors/errors.hpp"
#include "netstack/netstack.hpp"
#include "privilege/privilege.hpp"

namespace velarin::tun {

inline constexpr const char* kDefaultDevice = "utun198";
inline constexpr int kMTU = 1500;
inline constexpr const char* kInterfaceAddress = "198.18.0.1";
inline constexpr const char* kInterfaceAddress6 = "fdfe:dcba:9876::1";
inline constexpr int kInterfacePrefix6 = 126;
inline constexpr const char* kDefaultDNS = "1.1.1.1";
inline constexpr std::chrono::seconds kUDPTimeout{60};
inline constexpr std::chrono::seconds kStackWait{2};
// A burst of route and link changes is looked at once it has been quiet this long; a step that
// failed is tried again after kFollowRetry.
inline constexpr std::chrono::milliseconds kFollowQuiet{300};
inline constexpr std::chrono::milliseconds kFollowRetry{1000};

// A socket that becomes readable whenever a link or a route changes, non-blocking and
// close-on-exec. Linux: rtnetlink (links, IPv4 and IPv6 routes); macOS: PF_ROUTE.
Result<int> OpenRouteSocket();

// The stack operations the manager uses; tests put their own in.
struct Backend {
  std::function<Result<netstack::Proxy>(std::string_view url)> parseProxy = netstack::ParseProxy;
  std::function<Result<std::unique_ptr<netstack::Device>>(std::string_view name, int mtu)> openDevice =
      netstack::OpenDevice;
  std::function<Result<std::unique_ptr<netstack::Stack>>(netstack::Device&, const netstack::Options&)>
      createStack = netstack::CreateStack;
  // Where the manager learns of network changes while running; owned by the manager.
  std::function<Result<int>()> routeEvents = OpenRouteSocket;
};

// What a running Start has changed on the system, as data: enough to undo it without the
// Manager, after the process that made the changes is gone.
struct Changes {
  std::string device;
  std::string gateway;
  std::string serverIP;                // the node's host route
  std::vector<std::string> lanRoutes;  // kept on the gateway
  bool ipv6 = false;                   // the IPv6 half (its LAN ranges with lanRoutes)
  std::string dnsService;              // macOS: the service whose DNS servers were set
  std::vector<std::string> dns;
  std::string resolvectlLink;          // Linux: the link whose DNS servers were set
  // Routes of the system's own whose prefix the daemon would have added (the node's host route,
  // a LAN range), as "prefix/length": left exactly as they were, never replaced nor removed.
  std::vector<std::string> keptRoutes;

  friend bool operator==(const Changes&, const Changes&) = default;
};

// Told what is about to change before each change (a failure stops the start), and told
// nullopt once all of it is undone.
using Recorder = std::function<Result<void>(const std::optional<Changes>&)>;

// Undoes recorded changes with the same command lines as Stop; every step may find its change
// already gone.
void Undo(const Changes& c);

// The system's IPv6 default route: its interface, and its gateway when it has one.
struct IPv6Route {
  std::string gateway;
  std::string interface;
  friend bool operator==(const IPv6Route&, const IPv6Route&) = default;
};

class Watcher;

class Manager {
 public:
  Manager();
  explicit Manager(Backend backend);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Only TUNDevice, DNS and BypassLAN of the settings and Server of the profile are read.
  // upstream: the engine behind socksAddr when it runs in this process; the stack then hands it
  // each proxied TCP connection directly (UDP still goes by socksAddr).
  Result<void> Start(const config::Settings& settings, const std::string& socksAddr,
                     const config::Profile& profile, std::shared_ptr<netutil::Upstream> upstream = nullptr);
  // Never fails. The LAN routes removed are those Start added: the flag given here is ignored
  // so that a setting changed while connected cannot leave routes behind.
  void Stop(bool bypassLAN);
  bool Running() const { return runningFlag_.load(); }
  // True while running without a usable uplink: no IPv4 default route outside the interface,
  // or the routes to the node not back on it yet.
  bool UplinkLost() const { return uplinkLost_.load(); }
  // Set before the first Start.
  void SetRecorder(Recorder r) { recorder_ = std::move(r); }
  // While running, the node's host route and the stack's guard move to profile's server: the
  // old route goes, the journal is told, the new one is put on the gateway. A no-op when
  // stopped or when the address stays the same.
  Result<void> MoveNode(const config::Profile& profile);

 private:
  void closeStack(std::unique_ptr<netstack::Stack> stack);
  void reapLingering();
  Result<void> record(const std::optional<Changes>& c) { return recorder_ ? recorder_(c) : Result<void>{}; }
  // The watcher's step after links or routes changed: routes to the node follow the default
  // route. True to be called again shortly.
  bool followNetwork();

  std::mutex mu_;
  bool running_ = false;
  std::string device_;
  std::string serverIP_;
  bool dnsSet_ = false;
  bool bypassLAN_ = false;
  bool ipv6_ = false;  // the IPv6 half was added
  Changes changes_;     // as last recorded
  std::string uplink_;  // the interface of the default route the routes to the node go by
  std::optional<IPv6Route> v6Route_;  // the IPv6 default route the IPv6 LAN ranges go by
  std::unique_ptr<netstack::Device> dev_;
  std::unique_ptr<netstack::Stack> stack_;
  std::unique_ptr<Watcher> watcher_;
  std::atomic<bool> uplinkLost_{false};

  Backend backend_;
  Recorder recorder_;
  std::atomic<bool> runningFlag_{false};
  // Stacks that did not finish within the bounded wait, with the threads still waiting on
  // them; joined once they finish or when the manager goes away.
  struct Lingering {
    std::shared_ptr<netstack::Stack> stack;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread waiter;
  };
  std::vector<Lingering> lingering_;
};

// One IPv4 address for the node: literals directly, names through the system resolver.
Result<std::string> resolveIPv4(const std::string& host);


// argv of the IPv6 default-route query.
std::vector<std::string> ipv6DefaultRouteArgv(privilege::Platform p);
// The route out of the query's output; nullopt when there is none.
std::optional<IPv6Route> ipv6DefaultRoute(privilege::Platform p, std::string_view output);
// Runs the query; nullopt when it fails or finds no route (a system without IPv6).
std::optional<IPv6Route> IPv6DefaultRoute();

// The prefixes ("address/length") of the routes Start adds beside the interface's own: the
// node's host route, and with LAN bypass the private ranges (IPv6 ones with ipv6).
std::vector<std::string> bypassPrefixes(const std::string& serverIP, bool bypassLAN, bool ipv6);
// argv of the listing of the system's routes of one family (4 or 6) in the main table.
std::vector<std::string> routeTableArgv(privilege::Platform p, int family);
// The destinations of that listing as "address/length" (default routes left out).
std::vector<std::string> routePrefixes(privilege::Platform p, std::string_view output);
// Those of wanted that the system already routes by a route of its own.
std::vector<std::string> alreadyRouted(const std::vector<std::string>& wanted,
                                       const std::vector<std::string>& existing);
// Runs the listings; a listing that fails counts as no routes.
std::vector<std::string> ExistingRoutePrefixes(bool ipv6);
// A route of such a listing: its destination as "address/length" and its gateway ("" for a
// route on a link; macOS names the link there, "link#5").
struct ListedRoute {
  std::string prefix;
  std::string gateway;
  friend bool operator==(const ListedRoute&, const ListedRoute&) = default;
};
std::vector<ListedRoute> listedRoutes(privilege::Platform p, std::string_view output);
std::vector<ListedRoute> ExistingRoutes(bool ipv6);
// The system's own routes after a change of network: prev's, and those of prev's prefixes the
// new network routes by itself, not via prev's gateway. With v6, IPv6 ranges the interface did
// not have before count as well.
std::vector<std::string> keptAfterChange(const Changes& prev, bool v6, const std::vector<ListedRoute>& now);

// The interface address and routes, one command line joined with " && ". With v6, the IPv6
// address and split routes follow (and with LAN bypass, the private IPv6 ranges kept on v6's
// interface). Routes whose prefix is in kept are the system's own and left out.
std::string configureInterfaceAndRoutesLine(privilege::Platform p, const std::string& iface,
                                            const std::string& gateway, const std::string& serverIP,
                                            bool bypassLAN,
                                            const std::optional<IPv6Route>& v6 = std::nullopt,
                                            const std::vector<std::string>& kept = {});
// The private ranges kept on the gateway with LAN bypass on.
std::vector<std::string> lanRanges();
// Their removal, one command line joined with "; ", every command allowed to fail; ipv6 when
// the IPv6 half was added.
// Routes whose prefix is in kept are left alone. With a gateway, Linux removes the node's host
// route and the IPv4 LAN routes only where they go via it: a route of the same prefix that a
// network joined since has of its own stays.
std::string clearRoutesLine(privilege::Platform p, const std::string& iface,
                            const std::string& serverIP, bool bypassLAN, bool ipv6 = false,
                            const std::vector<std::string>& kept = {}, const std::string& gateway = "");

// The IPv4 default route: the uplink the node's host route and the LAN routes go by.
struct Uplink {
  std::string gateway;
  std::string interface;
  friend bool operator==(const Uplink&, const Uplink&) = default;
};
// The default route out of the default-route query's output (sysproxy::defaultRouteArgv);
// nullopt without one, or without a gateway.
std::optional<Uplink> defaultUplink(privilege::Platform p, std::string_view output);
// argv of the query for the route a prefix ("address/length") takes now; its gateway is read
// with sysproxy::routeField.
std::vector<std::string> routeArgv(privilege::Platform p, const std::string& prefix);
// The route of c whose gateway shows whether c's routes are still in place: the node's host
// route, else the first LAN route that is ours; nullopt when all are the system's own.
std::optional<std::string> probePrefix(const Changes& c);
// What follows a change of links or routes. installed: the uplink the routes were put on;
// now: the default route now; hostGateway: the gateway the probe prefix goes by now;
// installed6 and now6 the same for the IPv6 default route.
enum class Follow { Keep, Lost, Reinstall };
Follow followDecision(const std::string& device, const Uplink& installed,
                      const std::optional<Uplink>& now, const std::optional<std::string>& hostGateway,
                      const std::optional<IPv6Route>& installed6 = std::nullopt,
                      const std::optional<IPv6Route>& now6 = std::nullopt);
// The routes of next that are the daemon's own and leave by the uplink, put (back) on
// next.gateway: the node's host route and the LAN routes; with v6, the IPv6 LAN ranges on v6's
// interface, after the IPv6 address and split routes when the interface did not have them yet
// (hadIPv6 false). One command line joined with " && "; each step replaces what is there.
// The node's host route alone, put on the gateway (add) or removed (a removal may find it gone).
std::string hostRouteLine(privilege::Platform p, const std::string& serverIP, const std::string& gateway, bool add);
std::string reinstallRoutesLine(privilege::Platform p, const Changes& next, bool hadIPv6,
                                const std::optional<IPv6Route>& v6);
Result<void> configureInterfaceAndRoutes(const std::string& iface, const std::string& gateway,
                                         const std::string& serverIP, bool bypassLAN,
                                         const std::optional<IPv6Route>& v6 = std::nullopt,
                                         const std::vector<std::string>& kept = {});
Result<void> clearRoutes(const std::string& iface, const std::string& serverIP, bool bypassLAN,
                         bool ipv6 = false, const std::vector<std::string>& kept = {},
                         const std::string& gateway = "");

}  // namespace velarin::tun
