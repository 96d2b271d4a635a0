/*
 * Sends the machine's traffic into a TUN interface while the proxy server, and optionally the LAN,
 * stay reachable through the physical gateway. Small functions turn a platform, command output or
 * recorded state into a prefix, a command line or a decision, and thin wrappers run the result.
 * Manager::Start opens the device and stack, writes a Changes journal before it touches routes or
 * DNS, then applies both; Stop undoes them from the same state. Between the two, a watcher calls
 * followNetwork, which moves the journal and the routes to a new gateway when the default route
 * changes. Manager's state is guarded by mu_, and prefixes are compared as plain text, so they
 * must share one spelling.
 */
#include "tun/tun.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstdio>
#include <future>
#include <set>

#include "netutil/netutil.hpp"
#include "routing/routing.hpp"
#include "sysproxy/sysproxy.hpp"
#include "tun/watch.hpp"

namespace velarin::tun {

namespace {

using privilege::Platform;
using sysproxy::shellQuote;

constexpr const char* kLANRanges[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
// Two halves that together cover the IPv6 space. Being longer than ::/0 they win the route lookup
// without replacing the default route, which therefore stays in the table to be read as the
// physical uplink.
constexpr const char* kSplitRanges6[] = {"::/1", "8000::/1"};
// Private IPv6 ranges kept on the physical interface with LAN bypass: unique local addresses
// through the gateway, link-local ones on the link itself.
constexpr const char* kULARange = "fc00::/7";
constexpr const char* kLinkLocalRange = "fe80::/10";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Newlines count as plain whitespace and runs of it collapse, so a multi-line listing becomes one
// flat word list. ipv6DefaultRoute relies on that to see next-hop lines; listedRoutes cuts lines
// itself first.
std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> out;
  constexpr std::string_view ws = " \t\r\n";
  while (true) {
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) break;
    s.remove_prefix(b);
    auto e = s.find_first_of(ws);
    out.emplace_back(s.substr(0, e));
    if (e == std::string_view::npos) break;
    s.remove_prefix(e);
  }
  return out;
}

std::string dotted(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The IPv4 address inside an IPv4-mapped IPv6 address.
std::optional<std::string> mappedIPv4(const in6_addr& a) {
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return std::nullopt;
  in_addr v4;
  std::memcpy(&v4, a.s6_addr + 12, 4);
  return dotted(v4);
}

Result<int> interfaceIndex(const std::string& name) {
  // if_nametoindex reports failure as 0, which is not a valid index, and leaves the reason in
  // errno.
  unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return fail("lookup interface " + name + ": " + errnoText(errno));
  return static_cast<int>(idx);
}

bool contains(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Words that may stand before the destination in a Linux route listing.
const std::set<std::string, std::less<>> kRouteTypes = {"unicast", "unreachable", "blackhole", "prohibit",
                                                         "throw", "local", "broadcast", "multicast",
                                                         "anycast", "nat"};

// A listed destination as "address/length": Linux prints it as "a.b.c.d/len" or a bare host
// address, macOS's netstat drops trailing zero bytes ("192.168/16", "10", "fc00::/7") and may
// add an interface scope ("fe80::%en0/64"); a host route there carries the H flag.
std::optional<std::string> canonicalPrefix(Platform p, std::string dest, std::string_view flags) {
  // The default route is not among the bypass prefixes this result is compared with, so it is
  // dropped.
  if (dest == "default") return std::nullopt;
  std::optional<int> len;
  // The length is cut off before the scope, because the scope stands in front of the slash:
  // "fe80::%en0/64" gives 64 and "fe80::%en0", then "fe80::".
  if (auto slash = dest.find('/'); slash != std::string::npos) {
    int n = 0;
    auto tail = std::string_view(dest).substr(slash + 1);
    auto [ptr, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), n);
    // The whole tail must be a number; text left over after the digits makes the entry unusable
    // instead of being read as a shorter length.
    if (ec != std::errc{} || ptr != tail.data() + tail.size()) return std::nullopt;
    len = n;
    dest.resize(slash);
  }
  if (auto pct = dest.find('%'); pct != std::string::npos) dest.resize(pct);
  if (dest.find(':') != std::string::npos) {
    in6_addr a;
    // Parsing and printing again gives one spelling per address, which the text comparisons
    // elsewhere depend on.
    if (::inet_pton(AF_INET6, dest.c_str(), &a) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
    int l = len.value_or(128);
    if (l < 0 || l > 128) return std::nullopt;
    return std::string(buf) + "/" + std::to_string(l);
  }
  // Counted before the padding, since the fallback length below needs the number of octets that
  // were printed. "192.168" counts 2 and becomes 192.168.0.0.
  int octets = 1 + static_cast<int>(std::count(dest.begin(), dest.end(), '.'));
  if (p == Platform::Darwin)
    for (int k = octets; k < 4; ++k) dest += ".0";
  in_addr a;
  if (::inet_pton(AF_INET, dest.c_str(), &a) != 1) return std::nullopt;
  int l = len.value_or(p == Platform::Darwin && flags.find('H') == std::string_view::npos ? 8 * octets : 32);
  if (l < 0 || l > 32) return std::nullopt;
  return dotted(a) + "/" + std::to_string(l);
}

Result<void> runLine(const std::string& line) {
  auto r = privilege::Run(line);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

// Literals are settled without a lookup, and names go through getaddrinfo. The result is in
// inet_ntop's dotted form, so appending "/32" gives a prefix that can be compared directly with
// canonicalPrefix output. An address that is neither IPv4 nor IPv4-mapped is an error.
Result<std::string> resolveIPv4(const std::string& host) {
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return dotted(v4);
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (auto m = mappedIPv4(v6)) return *m;
    return fail("IPv6 server address is not supported in TUN mode yet");
  }

  addrinfo hints{};
  // Both families are requested because an IPv6 answer may still carry a mapped IPv4 address,
  // which the loop below accepts.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno; the other codes have their own text from
    // gai_strerror.
    std::string why = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
    return fail("lookup " + host + ": " + why);
  }
  std::optional<std::string> found;
  // Stops at the first usable address, in the resolver's order. Entries that yield no IPv4 address
  // leave found empty and the walk goes on.
  for (addrinfo* ai = res; ai && !found; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      found = dotted(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    } else if (ai->ai_family == AF_INET6) {
      found = mappedIPv4(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
  }
  ::freeaddrinfo(res);
  if (!found) return fail("no IPv4 address for " + host);
  return *found;
}

std::vector<std::string> ipv6DefaultRouteArgv(Platform p) {
  if (p == Platform::Darwin) return {"route", "-n", "get", "-inet6", "default"};
  return {"ip", "-6", "route", "show", "default"};
}

// An interface is required but a gateway is not: an empty gateway means the route is on the link,
// and the line builders then name the interface alone. No interface, or output that does not start
// with a default route, gives nullopt.
std::optional<IPv6Route> ipv6DefaultRoute(Platform p, std::string_view output) {
  IPv6Route r;
  if (p == Platform::Darwin) {
    auto iface = sysproxy::routeField(p, output, "interface");
    if (!iface || iface->empty()) return std::nullopt;
    r.interface = *iface;
    // "link#5" names the interface, not a next hop.
    if (auto gw = sysproxy::routeField(p, output, "gateway"); gw && !gw->starts_with("link#"))
      r.gateway = *gw;
    return r;
  }
  // The first route, with its next-hop lines when it has several.
  auto words = splitWords(output);
  if (words.empty() || words[0] != "default") return std::nullopt;
  // The bound keeps words[i + 1] valid, so a trailing "via" or "dev" without a value is ignored.
  // The first value of each wins: with two next hops, the first gateway and first device are used.
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == "default") break;  // the next route
    if (words[i] == "via" && r.gateway.empty()) r.gateway = words[i + 1];
    if (words[i] == "dev" && r.interface.empty()) r.interface = words[i + 1];
  }
  if (r.interface.empty()) return std::nullopt;
  return r;
}

std::optional<IPv6Route> IPv6DefaultRoute() {
  Platform p = privilege::CurrentPlatform();
  privilege::ProcessResult r = privilege::Exec(ipv6DefaultRouteArgv(p), false);
  // A failed query counts as having no IPv6 default route, so callers leave IPv6 out instead of
  // failing.
  if (!r.ok()) return std::nullopt;
  return ipv6DefaultRoute(p, r.output);
}

// Builds one shell line joined with &&, so the first failing step stops the rest and fails the
// line. Prefixes in kept already have a route of the system's own and are passed over. The IPv6
// part appears only when v6 is set, and its bypass routes use v6's physical interface, not the TUN
// one.
std::string configureInterfaceAndRoutesLine(Platform p, const std::string& iface,
                                            const std::string& gateway, const std::string& serverIP,
                                            bool bypassLAN, const std::optional<IPv6Route>& v6,
                                            const std::vector<std::string>& kept) {
  const std::string i = shellQuote(iface), g = shellQuote(gateway), s = shellQuote(serverIP);
  const std::string a6 = std::string(kInterfaceAddress6), len6 = std::to_string(kInterfacePrefix6);
  auto own = [&](std::string_view prefix) { return !contains(kept, prefix); };
  // The server's own route keeps the tunnel's outer connection on the physical gateway. Without
  // it, that traffic would match the half ranges below and go back into the TUN interface.
  const bool hostRoute = own(serverIP + "/32");
  std::vector<std::string> cmds;
  if (p == Platform::Darwin) {
    // The address comes first because the routes below name this interface. The server route
    // follows before the half ranges, so there is no moment when server traffic is captured.
    cmds = {"ifconfig " + i + " inet 198.18.0.1 198.18.0.1 up"};
    if (hostRoute) cmds.push_back("route add -host " + s + " " + g);
    cmds.push_back("route add -net 0.0.0.0/1 -interface " + i);
    cmds.push_back("route add -net 128.0.0.0/1 -interface " + i);
    if (bypassLAN)
      for (const char* r : kLANRanges)
        if (own(r)) cmds.push_back("route add -net " + std::string(r) + " " + g);
    if (v6) {
      cmds.push_back("ifconfig " + i + " inet6 " + a6 + " prefixlen " + len6);
      for (const char* r : kSplitRanges6)
        cmds.push_back("route -n add -inet6 " + std::string(r) + " -interface " + i);
      if (bypassLAN) {
        const std::string p6 = shellQuote(v6->interface);
        if (own(kULARange))
          cmds.push_back("route -n add -inet6 " + std::string(kULARange) + " " +
                         (v6->gateway.empty() ? "-interface " + p6 : shellQuote(v6->gateway)));
        if (own(kLinkLocalRange))
          cmds.push_back("route -n add -inet6 " + std::string(kLinkLocalRange) + " -interface " + p6);
      }
    }
  } else {
    cmds = {"ip addr add 198.18.0.1 peer 198.18.0.1 dev " + i, "ip link set dev " + i + " up"};
    // "replace" also succeeds when the route is already there, where "add" would fail and stop the
    // && chain.
    if (hostRoute) cmds.push_back("ip route replace " + s + "/32 via " + g);
    cmds.push_back("ip route replace 0.0.0.0/1 dev " + i);
    cmds.push_back("ip route replace 128.0.0.0/1 dev " + i);
    if (bypassLAN)
      for (const char* r : kLANRanges)
        if (own(r)) cmds.push_back("ip route replace " + std::string(r) + " via " + g);
    if (v6) {
      cmds.push_back("ip -6 addr add " + a6 + "/" + len6 + " dev " + i);
      for (const char* r : kSplitRanges6)
        cmds.push_back("ip -6 route replace " + std::string(r) + " dev " + i);
      if (bypassLAN) {
        const std::string p6 = shellQuote(v6->interface);
        if (own(kULARange))
          cmds.push_back("ip -6 route replace " + std::string(kULARange) +
                         (v6->gateway.empty() ? "" : " via " + shellQuote(v6->gateway)) + " dev " + p6);
        if (own(kLinkLocalRange))
          cmds.push_back("ip -6 route replace " + std::string(kLinkLocalRange) + " dev " + p6);
      }
    }
  }
  return join(cmds, " && ");
}

// The mirror of configureInterfaceAndRoutesLine, and it must be given the same kept list or it
// would delete routes that belong to the system. Steps end in "|| true" and are joined with ";",
// so a route that is already gone neither stops the later ones nor fails the line.
std::string clearRoutesLine(Platform p, const std::string& iface, const std::string& serverIP,
                            bool bypassLAN, bool ipv6, const std::vector<std::string>& kept,
                            const std::string& gateway) {
  const std::string i = shellQuote(iface), s = shellQuote(serverIP);
  // Used on Linux for the IPv4 bypass routes: naming the gateway limits the delete to a route
  // through it. With an empty gateway the delete goes by prefix alone.
  const std::string via = gateway.empty() ? "" : " via " + shellQuote(gateway);
  const std::string a6 = std::string(kInterfaceAddress6), len6 = std::to_string(kInterfacePrefix6);
  auto own = [&](std::string_view prefix) { return !contains(kept, prefix); };
  const bool hostRoute = own(serverIP + "/32");
  std::vector<std::string> cmds;
  if (p == Platform::Darwin) {
    cmds = {"route delete -net 0.0.0.0/1 || true", "route delete -net 128.0.0.0/1 || true"};
    if (hostRoute) cmds.push_back("route delete -host " + s + " || true");
    if (bypassLAN)
      for (const char* r : kLANRanges)
        if (own(r)) cmds.push_back("route delete -net " + std::string(r) + " || true");
    if (ipv6) {
      for (const char* r : kSplitRanges6)
        cmds.push_back("route -n delete -inet6 " + std::string(r) + " || true");
      if (bypassLAN)
        for (const char* r : {kULARange, kLinkLocalRange})
          if (own(r)) cmds.push_back("route -n delete -inet6 " + std::string(r) + " || true");
      cmds.push_back("ifconfig " + i + " inet6 " + a6 + " delete || true");
    }
    cmds.push_back("ifconfig " + i + " down || true");
  } else {
    cmds = {"ip route del 0.0.0.0/1 dev " + i + " || true", "ip route del 128.0.0.0/1 dev " + i + " || true"};
    if (hostRoute) cmds.push_back("ip route del " + s + "/32" + via + " || true");
    if (bypassLAN)
      for (const char* r : kLANRanges)
        if (own(r)) cmds.push_back("ip route del " + std::string(r) + via + " || true");
    if (ipv6) {
      for (const char* r : kSplitRanges6)
        cmds.push_back("ip -6 route del " + std::string(r) + " dev " + i + " || true");
      if (bypassLAN)
        for (const char* r : {kULARange, kLinkLocalRange})
          if (own(r)) cmds.push_back("ip -6 route del " + std::string(r) + " || true");
      cmds.push_back("ip -6 addr del " + a6 + "/" + len6 + " dev " + i + " || true");
    }
    cmds.push_back("ip link set dev " + i + " down || true");
  }
  return join(cmds, "; ");
}

std::optional<Uplink> defaultUplink(Platform p, std::string_view output) {
  auto gw = sysproxy::routeField(p, output, "gateway");
  auto iface = sysproxy::routeField(p, output, "interface");
  // The gateway has to be an address that other routes can be sent through, so a "link#5" answer
  // counts as no uplink, as does a missing or empty interface.
  if (!gw || gw->empty() || gw->starts_with("link#") || !iface || iface->empty()) return std::nullopt;
  return Uplink{*gw, *iface};
}

std::vector<std::string> routeArgv(Platform p, const std::string& prefix) {
  if (p == Platform::Darwin) {
    if (prefix.ends_with("/32")) return {"route", "-n", "get", prefix.substr(0, prefix.size() - 3)};
    return {"route", "-n", "get", "-net", prefix};
  }
  return {"ip", "-4", "route", "show", "exact", prefix};
}

std::optional<std::string> probePrefix(const Changes& c) {
  if (!contains(c.keptRoutes, c.serverIP + "/32")) return c.serverIP + "/32";
  for (const auto& r : c.lanRoutes)
    if (!contains(c.keptRoutes, r)) return r;
  return std::nullopt;
}

// Works out which bypass prefixes belong to the new network. It needs the old gateway in prev and
// a route listing taken before re-installation, because the gateway is what tells old own routes
// from foreign ones. Prefixes kept before stay kept.
std::vector<std::string> keptAfterChange(const Changes& prev, bool v6, const std::vector<ListedRoute>& now) {
  std::vector<std::string> kept = prev.keptRoutes;
  for (const auto& prefix : bypassPrefixes(prev.serverIP, !prev.lanRoutes.empty(), prev.ipv6 || v6)) {
    if (contains(kept, prefix)) continue;
    const bool six = prefix.find(':') != std::string::npos;
    if (six && prev.ipv6) continue;  // ours since the start
    for (const auto& r : now) {
      if (r.prefix != prefix) continue;
      // Ours via the old gateway; anything else belongs to the network.
      if (six || r.gateway != prev.gateway) kept.push_back(prefix);
      break;
    }
  }
  return kept;
}

Follow followDecision(const std::string& device, const Uplink& installed, const std::optional<Uplink>& now,
                      const std::optional<std::string>& hostGateway, const std::optional<IPv6Route>& installed6,
                      const std::optional<IPv6Route>& now6) {
  // The default route of a network that is gone, or only the interface's own: nothing to go by.
  if (!now || now->interface == device) return Follow::Lost;
  // An empty hostGateway also differs from the installed gateway, so a bypass route that has
  // vanished leads to Reinstall even when the uplink itself is unchanged.
  if (*now != installed || hostGateway != installed.gateway) return Follow::Reinstall;
  // Only a present IPv6 route that is new or different calls for work. One that has disappeared
  // leaves nothing to route through, so it falls to Keep.
  if (now6 && now6 != installed6) return Follow::Reinstall;
  return Follow::Keep;
}

// On macOS the add form deletes first and ignores that result; the braces make the group's status
// that of the add. The delete forms end in "|| true", so a missing route is not an error.
std::string hostRouteLine(Platform p, const std::string& serverIP, const std::string& gateway, bool add) {
  const std::string s = shellQuote(serverIP), g = shellQuote(gateway);
  if (p == Platform::Darwin)
    return add ? "{ route -n delete -host " + s + " >/dev/null 2>&1; route -n add -host " + s + " " + g + "; }"
               : "route -n delete -host " + s + " || true";
  return add ? "ip route replace " + s + "/32 via " + g : "ip route del " + s + "/32 via " + g + " || true";
}

// Expects next to hold the new gateway and the new kept list already. The IPv4 half ranges are not
// repeated, since they point at the TUN device and do not depend on the gateway. hadIPv6 tells
// whether the device already has its IPv6 address and half ranges.
std::string reinstallRoutesLine(Platform p, const Changes& next, bool hadIPv6,
                                const std::optional<IPv6Route>& v6) {
  const std::string i = shellQuote(next.device), g = shellQuote(next.gateway), s = shellQuote(next.serverIP);
  const std::string a6 = std::string(kInterfaceAddress6), len6 = std::to_string(kInterfacePrefix6);
  auto own = [&](std::string_view prefix) { return !contains(next.keptRoutes, prefix); };
  const bool lan = !next.lanRoutes.empty();
  std::vector<std::string> cmds;
  if (p == Platform::Darwin) {
    // route(8) has no replace: the old route, if any, goes first.
    auto replace = [&](const std::string& family, const std::string& dest, const std::string& via) {
      // The braces keep the ";" inside one step of the && chain, which then goes on or stops by
      // the result of the add, not of the delete.
      cmds.push_back("{ route -n delete " + family + dest + " >/dev/null 2>&1; route -n add " + family + dest +
                     " " + via + "; }");
    };
    if (own(next.serverIP + "/32")) replace("", "-host " + s, g);
    for (const auto& r : next.lanRoutes)
      if (own(r)) replace("", "-net " + shellQuote(r), g);
    if (v6) {
      // Reached when IPv6 first shows up after the start: the TUN side has to be set up once. On
      // later moves just the bypass routes change.
      if (!hadIPv6) {
        cmds.push_back("ifconfig " + i + " inet6 " + a6 + " prefixlen " + len6);
        for (const char* r : kSplitRanges6)
          cmds.push_back("route -n add -inet6 " + std::string(r) + " -interface " + i);
      }
      const std::string p6 = shellQuote(v6->interface);
      if (lan && own(kULARange))
        replace("-inet6 ", kULARange, v6->gateway.empty() ? "-interface " + p6 : shellQuote(v6->gateway));
      if (lan && own(kLinkLocalRange)) replace("-inet6 ", kLinkLocalRange, "-interface " + p6);
    }
  } else {
    if (own(next.serverIP + "/32")) cmds.push_back("ip route replace " + s + "/32 via " + g);
    for (const auto& r : next.lanRoutes)
      if (own(r)) cmds.push_back("ip route replace " + shellQuote(r) + " via " + g);
    if (v6) {
      if (!hadIPv6) {
        cmds.push_back("ip -6 addr replace " + a6 + "/" + len6 + " dev " + i);
        for (const char* r : kSplitRanges6)
          cmds.push_back("ip -6 route replace " + std::string(r) + " dev " + i);
      }
      const std::string p6 = shellQuote(v6->interface);
      if (lan && own(kULARange))
        cmds.push_back("ip -6 route replace " + std::string(kULARange) +
                       (v6->gateway.empty() ? "" : " via " + shellQuote(v6->gateway)) + " dev " + p6);
      if (lan && own(kLinkLocalRange))
        cmds.push_back("ip -6 route replace " + std::string(kLinkLocalRange) + " dev " + p6);
    }
  }
  // Nothing of ours goes by the uplink (every route is the system's own): a no-op keeps the
  // line a valid command.
  if (cmds.empty()) return "true";
  return join(cmds, " && ");
}

// The prefixes that go by the physical network, in the same spelling the own() checks use: 1
// without LAN bypass, 4 with it, 6 with IPv6 as well. A bypass route added to the line builders
// has to be added here too, or an existing system route for it would not be noticed.
std::vector<std::string> bypassPrefixes(const std::string& serverIP, bool bypassLAN, bool ipv6) {
  std::vector<std::string> out{serverIP + "/32"};
  if (!bypassLAN) return out;
  out.insert(out.end(), std::begin(kLANRanges), std::end(kLANRanges));
  if (ipv6) out.insert(out.end(), {kULARange, kLinkLocalRange});
  return out;
}

std::vector<std::string> routeTableArgv(Platform p, int family) {
  if (p == Platform::Darwin) return {"netstat", "-rn", "-f", family == 6 ? "inet6" : "inet"};
  return {"ip", family == 6 ? "-6" : "-4", "route", "show", "table", "main"};
}

// Reads one route per line and drops lines whose first word is not an address. That takes care of
// netstat's headings and of Linux "nexthop" lines, so a route with several next hops is listed
// with an empty gateway.
std::vector<ListedRoute> listedRoutes(Platform p, std::string_view output) {
  std::vector<ListedRoute> out;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    auto words = splitWords(output.substr(start, end - start));
    start = end + 1;
    if (words.empty()) continue;
    std::string dest = words[0];
    std::string flags, gateway;
    if (p == Platform::Darwin) {
      if (words.size() > 1) gateway = words[1];
      if (words.size() > 2) flags = words[2];
    } else {
      if (kRouteTypes.contains(dest)) {
        if (words.size() < 2) continue;
        dest = words[1];
      }
      for (size_t i = 1; i + 1 < words.size(); ++i)
        if (words[i] == "via") gateway = words[i + 1];
    }
    if (auto prefix = canonicalPrefix(p, dest, flags)) out.push_back({*prefix, gateway});
  }
  return out;
}

std::vector<std::string> routePrefixes(Platform p, std::string_view output) {
  std::vector<std::string> out;
  for (auto& r : listedRoutes(p, output)) out.push_back(std::move(r.prefix));
  return out;
}

std::vector<std::string> alreadyRouted(const std::vector<std::string>& wanted,
                                       const std::vector<std::string>& existing) {
  std::vector<std::string> out;
  for (const auto& w : wanted)
    if (contains(existing, w)) out.push_back(w);
  return out;
}

std::vector<ListedRoute> ExistingRoutes(bool ipv6) {
  Platform p = privilege::CurrentPlatform();
  std::vector<ListedRoute> out;
  for (int family : {4, 6}) {
    if (family == 6 && !ipv6) continue;
    privilege::ProcessResult r = privilege::Exec(routeTableArgv(p, family), false);
    // A family whose listing fails is skipped, so its prefixes are treated as not routed.
    if (!r.ok()) continue;
    auto found = listedRoutes(p, r.output);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

std::vector<std::string> ExistingRoutePrefixes(bool ipv6) {
  std::vector<std::string> out;
  for (auto& r : ExistingRoutes(ipv6)) out.push_back(std::move(r.prefix));
  return out;
}

std::vector<std::string> lanRanges() { return {std::begin(kLANRanges), std::end(kLANRanges)}; }

// Works from a journal alone, without a Manager. A non-empty lanRoutes serves as the LAN bypass
// flag, and the DNS fields are filled just before DNS is set, so empty ones mean that step was not
// reached. Results are ignored so that one failing step does not keep the next from being tried.
void Undo(const Changes& c) {
  (void)clearRoutes(c.device, c.serverIP, !c.lanRoutes.empty(), c.ipv6, c.keptRoutes, c.gateway);
  if (!c.dnsService.empty()) (void)sysproxy::ClearDNSOn(c.dnsService);
  if (!c.resolvectlLink.empty()) (void)sysproxy::ClearLinkDNS(c.resolvectlLink);
}

Result<void> configureInterfaceAndRoutes(const std::string& iface, const std::string& gateway,
                                         const std::string& serverIP, bool bypassLAN,
                                         const std::optional<IPv6Route>& v6,
                                         const std::vector<std::string>& kept) {
  return runLine(configureInterfaceAndRoutesLine(privilege::CurrentPlatform(), iface, gateway,
                                                 serverIP, bypassLAN, v6, kept));
}

Result<void> clearRoutes(const std::string& iface, const std::string& serverIP, bool bypassLAN,
                         bool ipv6, const std::vector<std::string>& kept, const std::string& gateway) {
  return runLine(clearRoutesLine(privilege::CurrentPlatform(), iface, serverIP, bypassLAN, ipv6, kept, gateway));
}

namespace {

// On the service recorded at start: after a change of network the default route may lead
// through another one.
void clearDNS(const Changes& c) {
  if (privilege::CurrentPlatform() == Platform::Darwin) (void)sysproxy::ClearDNSOn(c.dnsService);
  else (void)sysproxy::ClearLinkDNS(c.device);
}

}  // namespace

Manager::Manager() : Manager(Backend{}) {}

Manager::Manager(Backend backend) : backend_(std::move(backend)) {}

Manager::~Manager() {
  Stop(false);
  // A stack that still has not finished must not keep the daemon from exiting: its waiter is
  // given one more bounded wait and then let go together with its share of the stack.
  for (auto& l : lingering_) {
    // The deadline starts anew for each entry, so shutdown can take up to kStackWait for every
    // stack still unfinished.
    auto deadline = std::chrono::steady_clock::now() + kStackWait;
    while (!l.done->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A std::thread destroyed while joinable ends the process, so a waiter must be joined or
    // detached before lingering_ goes away. A detached one holds its own shared_ptr to the stack.
    if (!l.waiter.joinable()) continue;
    if (l.done->load()) l.waiter.join();
    else l.waiter.detach();
  }
}

// Called with mu_ held. A set done flag says that the waiter has ended, which also happens when
// its wait timed out, so the stack is asked once more with a zero wait. The entry is dropped when
// the stack has really finished; otherwise it stays for a later pass.
void Manager::reapLingering() {
  for (auto it = lingering_.begin(); it != lingering_.end();) {
    if (it->done->load()) {
      if (it->waiter.joinable()) it->waiter.join();
      if (it->stack->Wait(std::chrono::milliseconds(0))) {
        it = lingering_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

// Closes the stack and waits for it on a separate thread, at most kStackWait: a stack that
// does not finish is kept aside instead of holding up the caller.
void Manager::closeStack(std::unique_ptr<netstack::Stack> stack) {
  if (!stack) return;
  stack->Close();
  // Shared between the waiter thread and, if it comes to that, lingering_, so the stack outlives
  // this call for as long as the thread uses it.
  std::shared_ptr<netstack::Stack> sp(std::move(stack));
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::promise<bool>>();
  auto fut = finished->get_future();
  std::thread waiter([sp, done, finished] {
    bool ok = sp->Wait(kStackWait);
    finished->set_value(ok);
    // Set as the waiter's last step, so whoever sees it true can join almost at once.
    done->store(true);
  });
  // Both waits last kStackWait, so either may give up first. A timeout here and a false from the
  // stack end the same way, with the entry put aside in lingering_.
  if (fut.wait_for(kStackWait) == std::future_status::ready && fut.get()) {
    waiter.join();
    return;
  }
  lingering_.push_back(Lingering{std::move(sp), std::move(done), std::move(waiter)});
}

Result<void> Manager::Start(const config::Settings& settings, const std::string& socksAddr,
                            const config::Profile& profile, std::shared_ptr<netutil::Upstream> upstream) {
  std::lock_guard lock(mu_);
  reapLingering();
  if (running_) return fail("tun already running");

  // Gateway, interface and server address are found before routes or DNS change, so they describe
  // the physical network. Failures up to the opening of the device have nothing to undo.
  auto gateway = sysproxy::DefaultGateway();
  if (!gateway) return fail(gateway.error());
  auto iface = sysproxy::DefaultInterface();
  if (!iface) return fail(iface.error());
  auto index = interfaceIndex(*iface);
  if (!index) return fail(index.error());
  // Without an IPv6 default route there is no IPv6 traffic to carry: the IPv6 half is left out.
  std::optional<IPv6Route> v6 = IPv6DefaultRoute();

  auto serverIP = resolveIPv4(profile.Server);
  if (!serverIP) return fail(wrap("resolve server", serverIP.error()));

  // The URL is built here from a host:port, so whatever is wrong with it is the URL's fault:
  // the parser's message is returned as it is.
  auto proxy = backend_.parseProxy("socks5://" + socksAddr);
  if (!proxy) return fail(proxy.error());

  netstack::Options opts;
  opts.proxy = *proxy;
  opts.upstream = std::move(upstream);
  opts.interfaceIndex = *index;
  opts.moderateReceiveBuffer = true;
  opts.udpTimeout = kUDPTimeout;
  opts.nodeAddress = *serverIP;
  opts.nodePort = static_cast<std::uint16_t>(profile.Port);
  // The AnyTLS engine carries no UDP: the stack then answers DNS over TCP itself.
  opts.upstreamUdp = profile.ResolvedProtocol() != config::kProtocolAnyTLS;
  // Rule routing: the stack decides each connection and flow itself, as only it can read the
  // name a client sends; what it proxies the engine then carries undecided.
  opts.decide = [](const netstack::RouteTarget& t) {
    routing::Target target{t.domain, t.address, t.port, t.udp};
    switch (routing::Decide(target)) {
      case routing::Policy::Direct: return netstack::Route::Direct;
      case routing::Policy::Reject: return netstack::Route::Reject;
      case routing::Policy::Proxy: break;
    }
    return netstack::Route::Proxy;
  };
  opts.wantsDomain = routing::WantsDomain;

  std::string name = settings.TUNDevice.empty() ? kDefaultDevice : settings.TUNDevice;
  auto dev = backend_.openDevice(name, kMTU);
  if (!dev) {
    return fail("open tun " + name + ": " + dev.error().message + " (TUN 模式通常需要管理员权限)");
  }
  // The stack is given the device by reference, which is why the cleanup paths close the stack
  // before the device.
  auto stack = backend_.createStack(**dev, opts);
  if (!stack) {
    (*dev)->Close();
    return fail(wrap("create netstack", stack.error()));
  }
  // The system may give the device another name than the one asked for. Routes, journal and DNS
  // below must use the actual one.
  if (std::string actual = (*dev)->Name(); !actual.empty()) name = actual;

  // Valid until the device and stack are moved into the members at the end of Start. It does not
  // touch routes or DNS; rollBack adds the route part.
  auto closeAll = [&] {
    netutil::SetUplink("");
    closeStack(std::move(*stack));
    (*dev)->Close();
  };
  Changes changes;
  changes.device = name;
  changes.gateway = *gateway;
  changes.serverIP = *serverIP;
  if (settings.BypassLAN) changes.lanRoutes = lanRanges();
  changes.ipv6 = v6.has_value();
  // A route the system already has for one of these prefixes (a LAN behind another router, a
  // VPN's range) is the user's: it stays as it is, and is not ours to remove later.
  changes.keptRoutes = alreadyRouted(bypassPrefixes(*serverIP, settings.BypassLAN, v6.has_value()),
                                     ExistingRoutePrefixes(v6.has_value()));
  const std::vector<std::string>& kept = changes.keptRoutes;
  // kept was worked out before our own routes exist, otherwise they would be taken for the
  // system's. The journal is written before the first change, so an interrupted start leaves a
  // record of what to undo.
  if (auto r = record(changes); !r) {
    closeAll();
    return r;
  }
  // From here on the engines' connections to the node leave by the uplink whatever the routes.
  netutil::SetUplink(*iface);
  if (auto r = configureInterfaceAndRoutes(name, *gateway, *serverIP, settings.BypassLAN, v6, kept); !r) {
    closeAll();
    (void)record(std::nullopt);
    return r;
  }
  // Routes are removed while the interface they name still exists, and the journal is emptied
  // last, once there is nothing left for it to describe.
  auto rollBack = [&](Error e) -> Result<void> {
    (void)clearRoutes(name, *serverIP, settings.BypassLAN, v6.has_value(), kept, *gateway);
    closeAll();
    (void)record(std::nullopt);
    return fail(std::move(e));
  };
  // DNS of the interface's traffic: the network service's servers on macOS, the TUN link's
  // servers through resolvectl on Linux (skipped where resolvectl is absent, and said so).
  std::string dnsServer = settings.DNS.empty() ? kDefaultDNS : settings.DNS;
  bool dnsSet = false;
  if (privilege::CurrentPlatform() == Platform::Darwin) {
    auto service = sysproxy::ServiceName();
    if (!service) return rollBack(service.error());
    changes.dnsService = *service;
    changes.dns = {dnsServer};
    // Recorded again before the servers are set, so the journal names the service by the time its
    // DNS can have changed. The Linux branch keeps the same order.
    if (auto r = record(changes); !r) return rollBack(r.error());
    if (auto r = sysproxy::SetDNSOn(*service, {dnsServer}); !r) return rollBack(r.error());
    dnsSet = true;
  } else if (!privilege::lookPath("resolvectl").empty()) {
    changes.resolvectlLink = name;
    changes.dns = {dnsServer};
    if (auto r = record(changes); !r) return rollBack(r.error());
    auto set = sysproxy::SetLinkDNS(name, {dnsServer});
    if (!set) return rollBack(set.error());
    // A successful call may still report that nothing was set; Stop then leaves the link's DNS
    // alone.
    dnsSet = *set;
  } else {
    std::fprintf(stderr, "tun: DNS not pointed at %s: resolvectl is missing, so the system keeps its own resolvers\n",
                 dnsServer.c_str());
  }

  // Members are filled in after the last step that can fail, so a failed Start leaves the manager
  // as not running.
  running_ = true;
  device_ = name;
  serverIP_ = *serverIP;
  dnsSet_ = dnsSet;
  bypassLAN_ = settings.BypassLAN;
  ipv6_ = v6.has_value();
  changes_ = changes;
  uplink_ = *iface;
  v6Route_ = v6;
  dev_ = std::move(*dev);
  stack_ = std::move(*stack);
  uplinkLost_.store(false);
  runningFlag_.store(true);
  // Its first step waits for this lock, so it sees the manager running.
  if (backend_.routeEvents) {
    // Following the network is optional: without an event source, or when the watcher cannot
    // start, Start still succeeds and the routes stay as installed. The callback holds this, so
    // the watcher has to end before the manager does; Stop sees to that.
    auto sock = backend_.routeEvents();
    auto w = sock ? Watcher::Start(*sock, kFollowQuiet, kFollowRetry, [this] { return followNetwork(); })
                  : Result<std::unique_ptr<Watcher>>(fail(sock.error()));
    if (w)
      watcher_ = std::move(*w);
    else
      std::fprintf(stderr, "tun: %s: the routes will not follow network changes\n", w.error().message.c_str());
  }
  return {};
}

Result<void> Manager::MoveNode(const config::Profile& profile) {
  // Resolved before the lock is taken, so a slow lookup does not hold up Stop or the watcher's
  // step.
  auto ip = resolveIPv4(profile.Server);
  if (!ip) return fail(wrap("resolve server", ip.error()));
  std::lock_guard lock(mu_);
  if (!running_) return {};
  // Done before the address comparison because the port may have changed while the address has
  // not.
  if (stack_) stack_->SetNode(*ip, static_cast<std::uint16_t>(profile.Port));
  if (*ip == serverIP_) return {};
  Platform p = privilege::CurrentPlatform();
  Changes next = changes_;
  // The old route goes first: until the journal names the new one, it names a route that is
  // either there or already gone, and the engines' sockets leave by the uplink meanwhile.
  const std::string oldPrefix = serverIP_ + "/32", newPrefix = *ip + "/32";
  // A kept route belongs to the system and is not deleted. Its entry is then dropped from next,
  // since it spoke of the old address and the new one is checked afresh.
  if (!contains(changes_.keptRoutes, oldPrefix)) (void)runLine(hostRouteLine(p, serverIP_, changes_.gateway, false));
  std::erase(next.keptRoutes, oldPrefix);
  bool kept = !alreadyRouted({newPrefix}, ExistingRoutePrefixes(false)).empty();
  if (kept) next.keptRoutes.push_back(newPrefix);
  next.serverIP = *ip;
  if (auto r = record(next); !r) return r;
  // The new address is taken over before its route is added. If the add fails, the error is
  // returned, but Stop and followNetwork already work with the address that the journal names.
  changes_ = next;
  serverIP_ = *ip;
  if (!kept)
    if (auto r = runLine(hostRouteLine(p, *ip, changes_.gateway, true)); !r) return fail(wrap("node route", r.error()));
  return {};
}

// The watcher's step. It compares the current uplink with the recorded one and re-installs the
// bypass routes if they differ. It returns true when the journal could not be written or the
// routes could not be re-installed, and false otherwise.
bool Manager::followNetwork() {
  std::lock_guard lock(mu_);
  if (!running_) return false;
  Platform p = privilege::CurrentPlatform();
  privilege::ProcessResult q = privilege::Exec(sysproxy::defaultRouteArgv(p), false);
  std::optional<Uplink> now = q.ok() ? defaultUplink(p, q.output) : std::nullopt;
  // One of our routes via the gateway tells whether they are still there; with none of ours
  // (all the system's own) there is nothing to miss.
  std::optional<std::string> routeGateway = changes_.gateway;
  // routeGateway starts as the recorded gateway, so without a probe the gateway check passes. A
  // probe that fails or finds no gateway empties it, which followDecision reads as a missing
  // route.
  if (auto probe = probePrefix(changes_); now && probe) {
    privilege::ProcessResult h = privilege::Exec(routeArgv(p, *probe), false);
    routeGateway = h.ok() ? sysproxy::routeField(p, h.output, "gateway") : std::nullopt;
  }
  std::optional<IPv6Route> v6 = now ? IPv6DefaultRoute() : std::nullopt;
  switch (followDecision(device_, Uplink{changes_.gateway, uplink_}, now, routeGateway, v6Route_, v6)) {
    case Follow::Keep:
      // An IPv6 default route gone takes the IPv6 LAN routes with it: when one comes back,
      // they are put back.
      if (!v6) v6Route_.reset();
      // Reached as well when the same network comes back with its routes intact, so an earlier
      // loss is cleared here.
      uplinkLost_.store(false);
      return false;
    case Follow::Lost:
      // exchange returns the previous value, so the message is printed once per loss and not on
      // each event during it.
      if (!uplinkLost_.exchange(true))
        std::fprintf(stderr, "tun: no default route outside %s: waiting for the network\n", device_.c_str());
      return false;
    case Follow::Reinstall:
      break;
  }

  // Recorded first, as at start: from now on a disconnect or a recovery removes the routes via
  // the new gateway, and leaves alone those the new network has of its own.
  uplinkLost_.store(true);
  Changes next = changes_;
  next.gateway = now->gateway;
  // Stays true once IPv6 was set up, even on a network without it, because the TUN side's IPv6
  // address and routes still have to be removed at the end.
  next.ipv6 = changes_.ipv6 || v6.has_value();
  // Takes changes_, not next: the old gateway is needed to recognise our own routes in the
  // listing.
  next.keptRoutes = keptAfterChange(changes_, v6.has_value(), ExistingRoutes(next.ipv6));
  // When this fails, the old state and routes stay in force, and uplinkLost_ remains set until a
  // later step succeeds.
  if (auto r = record(next); !r) {
    std::fprintf(stderr, "tun: network changed, routes not re-installed: %s\n", r.error().message.c_str());
    return true;
  }
  // Read before changes_ is overwritten; taken afterwards it would be true as soon as v6 is
  // present, and the TUN side's IPv6 setup would be skipped.
  const bool hadIPv6 = changes_.ipv6;
  changes_ = next;
  ipv6_ = next.ipv6;
  uplink_ = now->interface;
  v6Route_ = v6;
  // The engines' sockets are pointed at the new interface before the routes are re-installed, so
  // reconnecting does not depend on how the route commands fare.
  netutil::SetUplink(now->interface);
  if (auto r = runLine(reinstallRoutesLine(p, next, hadIPv6, v6)); !r) {
    std::fprintf(stderr, "tun: network changed, re-installing the routes via %s failed: %s\n",
                 now->gateway.c_str(), r.error().message.c_str());
    return true;
  }
  uplinkLost_.store(false);
  std::fprintf(stderr, "tun: network changed: routes to the node and the LAN re-installed via %s dev %s%s\n",
               now->gateway.c_str(), now->interface.c_str(), v6 ? " (and IPv6)" : "");
  return false;
}

void Manager::Stop(bool /*bypassLAN: the flag recorded at Start is used instead*/) {
  // The watcher's step takes the lock itself: it is ended without holding it.
  std::unique_ptr<Watcher> watcher;
  {
    // The watcher is moved out under the lock and ended after it is released. A step waiting for
    // mu_ can then finish; ending it with the lock held would deadlock.
    std::lock_guard lock(mu_);
    watcher = std::move(watcher_);
  }
  watcher.reset();
  std::lock_guard lock(mu_);
  // Makes a second Stop, or one without a Start, harmless, which the destructor relies on. Below,
  // routes and DNS are undone first and the journal is emptied near the end, so a stop that is cut
  // short still leaves its record.
  if (!running_) return;
  (void)clearRoutes(device_, serverIP_, bypassLAN_, ipv6_, changes_.keptRoutes, changes_.gateway);
  if (dnsSet_) clearDNS(changes_);
  // The stack goes before the device it was created on. If it does not finish in time it moves to
  // lingering_, and the rest of the shutdown goes on.
  closeStack(std::move(stack_));
  if (dev_) dev_->Close();
  dev_.reset();
  running_ = false;
  runningFlag_.store(false);
  device_.clear();
  serverIP_.clear();
  dnsSet_ = false;
  bypassLAN_ = false;
  ipv6_ = false;
  changes_ = Changes{};
  uplink_.clear();
  v6Route_.reset();
  netutil::SetUplink("");
  uplinkLost_.store(false);
  (void)record(std::nullopt);
  // Gives stacks that finished in the meantime a chance to be released now instead of at the next
  // Start.
  reapLingering();
}

}  // namespace velarin::tun
