/*
 * Checks the tunnel code at two levels. The functions that build command lines, read routing
 * listings and decide what to do on a change of network are compared with literal text and tables
 * of cases. The Manager is then driven through start, node move, network change and stop with
 * FakeTools in place of the system commands and a fake Backend in place of the network stack. Both
 * fakes note into one ordered record, so a test can compare the order of route commands with that
 * of stack and device calls. FakeStackControl is shared by reference between the Backend, devices
 * and stacks, and so has to outlive the Manager that uses them.
 */
#include "tun/tun.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>

#include "fakes/fakes.hpp"

namespace velarin::tun {
namespace {

using privilege::Platform;
using testing::Call;
using testing::FakeTools;
using Calls = std::vector<Call>;

// Folds success and failure into one string, so a single EXPECT_EQ checks both and prints the
// error message when they differ.
std::string describe(const Result<void>& r) { return r ? "ok" : r.error().message; }
// The "ok:" prefix keeps a successful value apart from an error text that happens to read the
// same.
std::string describe(const Result<std::string>& r) { return r ? "ok:" + *r : r.error().message; }

// Counts separators and adds one, so "a && b && c" gives 3 and an empty line still gives 1. The
// separator must not be empty: the search would then never move forward.
size_t commandCount(const std::string& line, std::string_view sep) {
  size_t n = 1;
  for (size_t at = line.find(sep); at != std::string::npos; at = line.find(sep, at + sep.size())) ++n;
  return n;
}

TEST(CommandLines, DarwinSet) {
  // The parts are joined by &&, so the first failure stops the rest. The interface comes up before
  // the routes that name it, and the node's host route precedes the two /1 routes. Those two
  // halves cover all IPv4 addresses and, being longer than the /0 default, win over it without
  // replacing it; the node's /32 is longer still and keeps its traffic on the real gateway.
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Darwin, "utun198", "192.168.1.1", "1.2.3.4", true),
            "ifconfig utun198 inet 198.18.0.1 198.18.0.1 up && route add -host 1.2.3.4 192.168.1.1 && "
            "route add -net 0.0.0.0/1 -interface utun198 && route add -net 128.0.0.0/1 -interface utun198 && "
            "route add -net 10.0.0.0/8 192.168.1.1 && route add -net 172.16.0.0/12 192.168.1.1 && "
            "route add -net 192.168.0.0/16 192.168.1.1");
  // The space forces quotes around the name wherever it appears, while utun198 above stays bare.
  // With bypass off the three private ranges vanish, which leaves four commands.
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Darwin, "my tun", "10.0.0.1", "1.2.3.4", false),
            "ifconfig 'my tun' inet 198.18.0.1 198.18.0.1 up && route add -host 1.2.3.4 10.0.0.1 && "
            "route add -net 0.0.0.0/1 -interface 'my tun' && route add -net 128.0.0.0/1 -interface 'my tun'");
  // Removal joins with "; " and ends each part in "|| true", so a route that is already gone
  // neither stops the later removals nor makes the whole line fail. The interface goes down last.
  EXPECT_EQ(clearRoutesLine(Platform::Darwin, "utun198", "1.2.3.4", true),
            "route delete -net 0.0.0.0/1 || true; route delete -net 128.0.0.0/1 || true; "
            "route delete -host 1.2.3.4 || true; route delete -net 10.0.0.0/8 || true; "
            "route delete -net 172.16.0.0/12 || true; route delete -net 192.168.0.0/16 || true; "
            "ifconfig utun198 down || true");
  // A single quote can't appear inside single quotes, so the word is closed, the quote is put in
  // double quotes and the word is opened again: 'tun' then "'" then '1', which the shell joins
  // into tun'1.
  EXPECT_EQ(clearRoutesLine(Platform::Darwin, "tun'1", "1.2.3.4", false),
            "route delete -net 0.0.0.0/1 || true; route delete -net 128.0.0.0/1 || true; "
            "route delete -host 1.2.3.4 || true; ifconfig 'tun'\"'\"'1' down || true");
}

TEST(CommandLines, LinuxSet) {
  // Address and link state take two commands here where macOS needs one ifconfig, hence eight
  // parts and not seven. "route replace" also succeeds when the prefix is already routed, where
  // "route add" would fail. The gateway and node addresses differ in the test so that swapped
  // arguments would show.
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Linux, "utun198", "203.0.113.1", "198.51.100.1", true),
            "ip addr add 198.18.0.1 peer 198.18.0.1 dev utun198 && ip link set dev utun198 up && "
            "ip route replace 198.51.100.1/32 via 203.0.113.1 && ip route replace 0.0.0.0/1 dev utun198 && "
            "ip route replace 128.0.0.0/1 dev utun198 && ip route replace 10.0.0.0/8 via 203.0.113.1 && "
            "ip route replace 172.16.0.0/12 via 203.0.113.1 && ip route replace 192.168.0.0/16 via 203.0.113.1");
  // The device name occurs four times in the line, and each occurrence has to be quoted by itself.
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Linux, "tun'1", "10.0.0.1", "1.2.3.4", false),
            "ip addr add 198.18.0.1 peer 198.18.0.1 dev 'tun'\"'\"'1' && ip link set dev 'tun'\"'\"'1' up && "
            "ip route replace 1.2.3.4/32 via 10.0.0.1 && ip route replace 0.0.0.0/1 dev 'tun'\"'\"'1' && "
            "ip route replace 128.0.0.0/1 dev 'tun'\"'\"'1'");
  // The /1 halves are deleted by device, so the same prefix on another interface is not matched.
  // The host and LAN routes name no gateway, since none is passed in this call.
  EXPECT_EQ(clearRoutesLine(Platform::Linux, "utun198", "1.2.3.4", true),
            "ip route del 0.0.0.0/1 dev utun198 || true; ip route del 128.0.0.0/1 dev utun198 || true; "
            "ip route del 1.2.3.4/32 || true; ip route del 10.0.0.0/8 || true; "
            "ip route del 172.16.0.0/12 || true; ip route del 192.168.0.0/16 || true; "
            "ip link set dev utun198 down || true");
  // With bypass off only the two halves, the node's route and the link remain to undo: four parts.
  EXPECT_EQ(clearRoutesLine(Platform::Linux, "my tun", "1.2.3.4", false),
            "ip route del 0.0.0.0/1 dev 'my tun' || true; ip route del 128.0.0.0/1 dev 'my tun' || true; "
            "ip route del 1.2.3.4/32 || true; ip link set dev 'my tun' down || true");
}

// The IPv6 half follows the IPv4 commands; its removal comes before the interface goes down.
TEST(CommandLines, DarwinSetWithIPv6) {
  // The %en0 suffix names the link a link-local next hop belongs to. It has to reach the route
  // command unchanged and needs no quoting.
  const IPv6Route v6{"fe80::1%en0", "en0"};
  // IPv6 is split like IPv4: ::/1 and 8000::/1 together cover the whole address space and beat the
  // default route. With bypass on, fc00::/7 goes to the real next hop, but fe80::/10 goes straight
  // to the interface, because link-local traffic is not forwarded by routers.
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Darwin, "utun198", "192.168.1.1", "1.2.3.4", true, v6),
            "ifconfig utun198 inet 198.18.0.1 198.18.0.1 up && route add -host 1.2.3.4 192.168.1.1 && "
            "route add -net 0.0.0.0/1 -interface utun198 && route add -net 128.0.0.0/1 -interface utun198 && "
            "route add -net 10.0.0.0/8 192.168.1.1 && route add -net 172.16.0.0/12 192.168.1.1 && "
            "route add -net 192.168.0.0/16 192.168.1.1 && "
            "ifconfig utun198 inet6 fdfe:dcba:9876::1 prefixlen 126 && "
            "route -n add -inet6 ::/1 -interface utun198 && route -n add -inet6 8000::/1 -interface utun198 && "
            "route -n add -inet6 fc00::/7 fe80::1%en0 && route -n add -inet6 fe80::/10 -interface en0");
  // A default route without a next hop: the private ranges go to its interface.
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Darwin, "my tun", "10.0.0.1", "1.2.3.4", true,
                                            IPv6Route{"", "ppp 0"}),
            "ifconfig 'my tun' inet 198.18.0.1 198.18.0.1 up && route add -host 1.2.3.4 10.0.0.1 && "
            "route add -net 0.0.0.0/1 -interface 'my tun' && route add -net 128.0.0.0/1 -interface 'my tun' && "
            "route add -net 10.0.0.0/8 10.0.0.1 && route add -net 172.16.0.0/12 10.0.0.1 && "
            "route add -net 192.168.0.0/16 10.0.0.1 && "
            "ifconfig 'my tun' inet6 fdfe:dcba:9876::1 prefixlen 126 && "
            "route -n add -inet6 ::/1 -interface 'my tun' && route -n add -inet6 8000::/1 -interface 'my tun' && "
            "route -n add -inet6 fc00::/7 -interface 'ppp 0' && route -n add -inet6 fe80::/10 -interface 'ppp 0'");
  // An IPv6 route is passed but bypass is off, so its next hop and interface appear nowhere; only
  // the address and the two halves on the tunnel are added.
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Darwin, "tun'1", "10.0.0.1", "1.2.3.4", false, v6),
            "ifconfig 'tun'\"'\"'1' inet 198.18.0.1 198.18.0.1 up && route add -host 1.2.3.4 10.0.0.1 && "
            "route add -net 0.0.0.0/1 -interface 'tun'\"'\"'1' && route add -net 128.0.0.0/1 -interface 'tun'\"'\"'1' && "
            "ifconfig 'tun'\"'\"'1' inet6 fdfe:dcba:9876::1 prefixlen 126 && "
            "route -n add -inet6 ::/1 -interface 'tun'\"'\"'1' && route -n add -inet6 8000::/1 -interface 'tun'\"'\"'1'");
  // Removal takes a plain flag and not the IPv6 route, because deleting by prefix needs neither
  // next hop nor interface. The tunnel's IPv6 address is taken off after its routes and before the
  // interface goes down.
  EXPECT_EQ(clearRoutesLine(Platform::Darwin, "utun198", "1.2.3.4", true, true),
            "route delete -net 0.0.0.0/1 || true; route delete -net 128.0.0.0/1 || true; "
            "route delete -host 1.2.3.4 || true; route delete -net 10.0.0.0/8 || true; "
            "route delete -net 172.16.0.0/12 || true; route delete -net 192.168.0.0/16 || true; "
            "route -n delete -inet6 ::/1 || true; route -n delete -inet6 8000::/1 || true; "
            "route -n delete -inet6 fc00::/7 || true; route -n delete -inet6 fe80::/10 || true; "
            "ifconfig utun198 inet6 fdfe:dcba:9876::1 delete || true; ifconfig utun198 down || true");
  // Without bypass the two IPv6 bypass ranges were not added, so they must not be deleted either.
  EXPECT_EQ(clearRoutesLine(Platform::Darwin, "tun'1", "1.2.3.4", false, true),
            "route delete -net 0.0.0.0/1 || true; route delete -net 128.0.0.0/1 || true; "
            "route delete -host 1.2.3.4 || true; "
            "route -n delete -inet6 ::/1 || true; route -n delete -inet6 8000::/1 || true; "
            "ifconfig 'tun'\"'\"'1' inet6 fdfe:dcba:9876::1 delete || true; ifconfig 'tun'\"'\"'1' down || true");
}

TEST(CommandLines, LinuxSetWithIPv6) {
  // On Linux the link is given by a separate "dev" word and not by a suffix on the address. A
  // link-local next hop is meaningless without it.
  const IPv6Route v6{"fe80::1", "eth0"};
  // The five IPv6 parts follow the eight IPv4 ones. The fc00::/7 route carries both "via" and
  // "dev", the fe80::/10 route just "dev".
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Linux, "utun198", "203.0.113.1", "198.51.100.1", true, v6),
            "ip addr add 198.18.0.1 peer 198.18.0.1 dev utun198 && ip link set dev utun198 up && "
            "ip route replace 198.51.100.1/32 via 203.0.113.1 && ip route replace 0.0.0.0/1 dev utun198 && "
            "ip route replace 128.0.0.0/1 dev utun198 && ip route replace 10.0.0.0/8 via 203.0.113.1 && "
            "ip route replace 172.16.0.0/12 via 203.0.113.1 && ip route replace 192.168.0.0/16 via 203.0.113.1 && "
            "ip -6 addr add fdfe:dcba:9876::1/126 dev utun198 && "
            "ip -6 route replace ::/1 dev utun198 && ip -6 route replace 8000::/1 dev utun198 && "
            "ip -6 route replace fc00::/7 via fe80::1 dev eth0 && ip -6 route replace fe80::/10 dev eth0");
  // An empty gateway drops the "via" part altogether and leaves the route on the device. The
  // uplink's name goes through the same quoting as the tunnel's, shown by wg'0.
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Linux, "my tun", "10.0.0.1", "1.2.3.4", true,
                                            IPv6Route{"", "wg'0"}),
            "ip addr add 198.18.0.1 peer 198.18.0.1 dev 'my tun' && ip link set dev 'my tun' up && "
            "ip route replace 1.2.3.4/32 via 10.0.0.1 && ip route replace 0.0.0.0/1 dev 'my tun' && "
            "ip route replace 128.0.0.0/1 dev 'my tun' && ip route replace 10.0.0.0/8 via 10.0.0.1 && "
            "ip route replace 172.16.0.0/12 via 10.0.0.1 && ip route replace 192.168.0.0/16 via 10.0.0.1 && "
            "ip -6 addr add fdfe:dcba:9876::1/126 dev 'my tun' && "
            "ip -6 route replace ::/1 dev 'my tun' && ip -6 route replace 8000::/1 dev 'my tun' && "
            "ip -6 route replace fc00::/7 dev 'wg'\"'\"'0' && ip -6 route replace fe80::/10 dev 'wg'\"'\"'0'");
  // Here the three IPv6 commands follow directly on the IPv4 halves, so the joining && must be
  // right with the LAN part absent too.
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Linux, "tun'1", "10.0.0.1", "1.2.3.4", false, v6),
            "ip addr add 198.18.0.1 peer 198.18.0.1 dev 'tun'\"'\"'1' && ip link set dev 'tun'\"'\"'1' up && "
            "ip route replace 1.2.3.4/32 via 10.0.0.1 && ip route replace 0.0.0.0/1 dev 'tun'\"'\"'1' && "
            "ip route replace 128.0.0.0/1 dev 'tun'\"'\"'1' && "
            "ip -6 addr add fdfe:dcba:9876::1/126 dev 'tun'\"'\"'1' && "
            "ip -6 route replace ::/1 dev 'tun'\"'\"'1' && ip -6 route replace 8000::/1 dev 'tun'\"'\"'1'");
  // The halves and the address are removed by device, the bypass ranges by prefix alone. With both
  // flags set this makes twelve parts.
  EXPECT_EQ(clearRoutesLine(Platform::Linux, "utun198", "1.2.3.4", true, true),
            "ip route del 0.0.0.0/1 dev utun198 || true; ip route del 128.0.0.0/1 dev utun198 || true; "
            "ip route del 1.2.3.4/32 || true; ip route del 10.0.0.0/8 || true; "
            "ip route del 172.16.0.0/12 || true; ip route del 192.168.0.0/16 || true; "
            "ip -6 route del ::/1 dev utun198 || true; ip -6 route del 8000::/1 dev utun198 || true; "
            "ip -6 route del fc00::/7 || true; ip -6 route del fe80::/10 || true; "
            "ip -6 addr del fdfe:dcba:9876::1/126 dev utun198 || true; ip link set dev utun198 down || true");
  // The IPv6 flag by itself adds three removals: two halves and the address.
  EXPECT_EQ(clearRoutesLine(Platform::Linux, "my tun", "1.2.3.4", false, true),
            "ip route del 0.0.0.0/1 dev 'my tun' || true; ip route del 128.0.0.0/1 dev 'my tun' || true; "
            "ip route del 1.2.3.4/32 || true; "
            "ip -6 route del ::/1 dev 'my tun' || true; ip -6 route del 8000::/1 dev 'my tun' || true; "
            "ip -6 addr del fdfe:dcba:9876::1/126 dev 'my tun' || true; ip link set dev 'my tun' down || true");
}

TEST(CommandLines, CountsFollowTheBypassAndIPv6Flags) {
  // The numbers follow from the parts. On macOS the base is 4, bypass adds 3, IPv6 adds 3, and
  // both together add 2 more for the IPv6 bypass ranges: 4+3+3+2 = 12. Linux sets up with one
  // command more, as address and link state are separate, but tears down with the same count as
  // macOS.
  struct Case {
    Platform p;
    bool bypass, ipv6;
    size_t configure, clear;
  } cases[] = {
      {Platform::Darwin, false, false, 4, 4}, {Platform::Darwin, true, false, 7, 7},
      {Platform::Darwin, false, true, 7, 7},  {Platform::Darwin, true, true, 12, 12},
      {Platform::Linux, false, false, 5, 4},  {Platform::Linux, true, false, 8, 7},
      {Platform::Linux, false, true, 8, 7},   {Platform::Linux, true, true, 13, 12},
  };
  for (const auto& c : cases) {
    std::optional<IPv6Route> v6;
    // Only the presence of the route matters for the count, so the names are placeholders.
    if (c.ipv6) v6 = IPv6Route{"gw", "if"};
    // The two lines use different separators: setup stops at a failure, removal goes on.
    EXPECT_EQ(commandCount(configureInterfaceAndRoutesLine(c.p, "t", "g", "s", c.bypass, v6), " && "), c.configure);
    EXPECT_EQ(commandCount(clearRoutesLine(c.p, "t", "s", c.bypass, c.ipv6), "; "), c.clear);
  }
}

// The system's own routes for the prefixes Start would add: found in both listings' shapes,
// then left out of the start's and the stop's command lines alike.
TEST(OwnRoutes, ListingsAndTheRoutesLeftAlone) {
  // The address family is passed as 4 or 6. On Linux the listing is limited to the main table.
  EXPECT_EQ(routeTableArgv(Platform::Linux, 4), (Call{"ip", "-4", "route", "show", "table", "main"}));
  EXPECT_EQ(routeTableArgv(Platform::Linux, 6), (Call{"ip", "-6", "route", "show", "table", "main"}));
  EXPECT_EQ(routeTableArgv(Platform::Darwin, 6), (Call{"netstat", "-rn", "-f", "inet6"}));
  struct Case {
    Platform p;
    std::string output;
    std::vector<std::string> prefixes;
  } cases[] = {
      {Platform::Linux,
       "default via 203.0.113.1 dev eth0 proto dhcp metric 100\n"
       "192.168.0.0/16 via 203.0.113.9 dev eth0\n"
       "198.51.100.1 via 203.0.113.1 dev eth0\n"
       "unreachable 10.0.0.0/8 metric 50\n"
       "203.0.113.0/24 dev eth0 proto kernel scope link src 203.0.113.2\n",
       {"192.168.0.0/16", "198.51.100.1/32", "10.0.0.0/8", "203.0.113.0/24"}},
      {Platform::Linux,
       "fc00::/7 via 2001:db8:1::9 dev eth0 metric 1024 pref medium\n"
       "2001:db8:1::/64 dev eth0 proto kernel metric 256 pref medium\n"
       "fe80::/64 dev eth0 proto kernel metric 256 pref medium\n"
       "default via fe80::1 dev eth0 metric 1024 pref medium\n",
       {"fc00::/7", "2001:db8:1::/64", "fe80::/64"}},
      {Platform::Darwin,
       "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif Expire\n"
       "default            192.168.1.1        UGScg          en0\n"
       "10                 10.8.0.1           UGSc         utun3\n"
       "127.0.0.1          127.0.0.1          UH             lo0\n"
       "172.16/12          192.168.1.7        UGSc           en0\n"
       "192.168.1          link#6             UCS            en0      !\n",
       {"10.0.0.0/8", "127.0.0.1/32", "172.16.0.0/12", "192.168.1.0/24"}},
      {Platform::Darwin,
       "Internet6:\nDestination                 Gateway                 Flags         Netif Expire\n"
       "default                     fe80::1%en0             UGcg            en0\n"
       "fc00::/7                    fe80::1%en0             UGS             en0\n"
       "fe80::%lo0/64               fe80::1%lo0             UcI             lo0\n"
       "::1                         ::1                     UHL             lo0\n",
       {"fc00::/7", "fe80::/64", "::1/128"}},
      {Platform::Linux, "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(routePrefixes(c.p, c.output), c.prefixes) << c.output;

  // The node's own prefix comes first, then the IPv4 ranges, then the IPv6 ones. Results derived
  // from this list keep that order.
  auto wanted = bypassPrefixes("198.51.100.1", true, true);
  EXPECT_EQ(wanted, (std::vector<std::string>{"198.51.100.1/32", "10.0.0.0/8", "172.16.0.0/12",
                                              "192.168.0.0/16", "fc00::/7", "fe80::/10"}));
  // The IPv6 flag has no effect without bypass: only the node's prefix is left.
  EXPECT_EQ(bypassPrefixes("1.2.3.4", false, true), (std::vector<std::string>{"1.2.3.4/32"}));
  const std::vector<std::string> kept = alreadyRouted(wanted, {"192.168.0.0/16", "fc00::/7", "fe80::/64",
                                                               "198.51.100.0/24"});
  // An ASSERT, since the loop below builds its command lines from this list and would only mislead
  // if it were wrong.
  ASSERT_EQ(kept, (std::vector<std::string>{"192.168.0.0/16", "fc00::/7"}));

  IPv6Route v6{"fe80::1", "eth0"};
  for (Platform p : {Platform::Linux, Platform::Darwin}) {
    // The same kept list goes to setup and removal. If only setup honoured it, the stop would
    // delete a route that the start had never added.
    std::string up = configureInterfaceAndRoutesLine(p, "utun198", "203.0.113.1", "198.51.100.1", true, v6, kept);
    std::string down = clearRoutesLine(p, "utun198", "198.51.100.1", true, true, kept);
    // Both lines must lack the kept prefixes and still hold all the others, so dropping too much
    // fails as well as dropping too little.
    for (const std::string& line : {up, down}) {
      EXPECT_EQ(line.find("192.168.0.0/16"), std::string::npos) << line;
      EXPECT_EQ(line.find("fc00::/7"), std::string::npos) << line;
      // The node is searched for without its /32, because macOS writes it as a plain -host
      // address.
      for (const char* ours : {"198.51.100.1", "10.0.0.0/8", "172.16.0.0/12", "fe80::/10", "0.0.0.0/1"})
        EXPECT_NE(line.find(ours), std::string::npos) << ours << " in " << line;
    }
    // Two kept prefixes mean exactly two commands fewer: 13 becomes 11 on Linux and 12 becomes 10
    // on macOS. The count would also show an empty part left between separators.
    EXPECT_EQ(commandCount(up, " && "), commandCount(configureInterfaceAndRoutesLine(p, "utun198", "203.0.113.1",
                                                                                     "198.51.100.1", true, v6),
                                                     " && ") - 2);
  }
  // The node's own host route of the user's: neither replaced nor removed.
  std::vector<std::string> host{"198.51.100.1/32"};
  // The gateway is "g", so the node's address could appear in the line only through its host
  // route.
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Linux, "t", "g", "198.51.100.1", false, std::nullopt, host)
                .find("198.51.100.1"),
            std::string::npos);
  // The stop has to honour the same entry, or it would delete a host route that was there before
  // the start.
  EXPECT_EQ(clearRoutesLine(Platform::Linux, "t", "198.51.100.1", false, false, host).find("198.51.100.1"),
            std::string::npos);
}

TEST(IPv6DefaultRoute, QueryAndItsOutput) {
  // macOS is asked for the route it would use by default, Linux for a list of default routes that
  // may hold none, one or several.
  EXPECT_EQ(ipv6DefaultRouteArgv(Platform::Darwin), (Call{"route", "-n", "get", "-inet6", "default"}));
  EXPECT_EQ(ipv6DefaultRouteArgv(Platform::Linux), (Call{"ip", "-6", "route", "show", "default"}));
  using R = std::optional<IPv6Route>;
  // An interface without a next hop is still a usable IPv6 route and gives an empty gateway; the
  // macOS "link#12" form counts as no next hop. With several next hops for one route the first is
  // taken. An unreachable default, an error text and empty output all give no route.
  struct Case {
    Platform p;
    std::string output;
    R want;
  } cases[] = {
      {Platform::Linux, "", std::nullopt},
      {Platform::Linux, "default via fe80::1 dev eth0 proto ra metric 1024 expires 1797sec hoplimit 64 pref medium\n",
       IPv6Route{"fe80::1", "eth0"}},
      {Platform::Linux, "default dev ppp0 metric 1024 pref medium\n", IPv6Route{"", "ppp0"}},
      // Several routes: the first one (the preferred metric comes first).
      {Platform::Linux, "default via 2001:db8::1 dev wlan0 metric 600 pref medium\n"
                        "default via fe80::1 dev eth0 metric 1024 pref medium\n",
       IPv6Route{"2001:db8::1", "wlan0"}},
      {Platform::Linux, "default proto ra metric 1024 pref medium\n"
                        "\tnexthop via fe80::1 dev eth0 weight 1\n\tnexthop via fe80::2 dev eth1 weight 1\n",
       IPv6Route{"fe80::1", "eth0"}},
      {Platform::Linux, "unreachable default dev lo proto kernel metric 4294967295 error -101 pref medium\n",
       std::nullopt},
      {Platform::Darwin, "   route to: ::\ndestination: ::\n       mask: default\n    gateway: fe80::1%en0\n"
                         "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n",
       IPv6Route{"fe80::1%en0", "en0"}},
      {Platform::Darwin, "   route to: ::\ndestination: ::\n    gateway: link#12\n  interface: utun3\n",
       IPv6Route{"", "utun3"}},
      {Platform::Darwin, "route: writing to routing socket: not in table\n", std::nullopt},
      {Platform::Darwin, "", std::nullopt},
  };
  for (const auto& c : cases) {
    R got = ipv6DefaultRoute(c.p, c.output);
    // Presence is compared first and the fields only when both sides hold a route, so a mismatch
    // is reported without reading an empty optional.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.output;
    if (got && c.want) {
      EXPECT_EQ(got->gateway, c.want->gateway) << c.output;
      EXPECT_EQ(got->interface, c.want->interface) << c.output;
    }
  }
}

// Routes of the node 198.51.100.1 on utun198 via gateway, LAN bypass on.
Changes routed(std::string gateway, std::vector<std::string> kept = {}) {
  // Builds the record of installed routes by hand, so the functions that work on it can be tested
  // without starting a Manager.
  Changes c;
  c.device = "utun198";
  c.gateway = std::move(gateway);
  c.serverIP = "198.51.100.1";
  c.lanRoutes = lanRanges();
  c.keptRoutes = std::move(kept);
  return c;
}

TEST(FollowNetwork, WhatAChangeOfRoutesLeadsTo) {
  // The uplink the routes were installed for. It is passed unchanged to each case, so only what
  // the system reports now varies.
  const Uplink home{"192.168.1.1", "en0"};
  const IPv6Route six{"fe80::1", "en0"};
  // Inputs of one decision: the default route now, the gateway a route of ours currently goes
  // through (none if that route is gone), and the IPv6 default route at installation and now.
  struct Case {
    const char* name;
    std::optional<Uplink> now;
    std::optional<std::string> hostGateway;
    std::optional<IPv6Route> installed6, now6;
    Follow want;
  };
  // A missing default route gives Lost whatever else changed, and so does one that leads into
  // utun198 itself, since the node can't be reached through its own tunnel. A changed gateway, a
  // changed interface, or a route of ours that is missing or points elsewhere gives Reinstall. For
  // IPv6, a route that appears or moves gives Reinstall, while one that disappears gives Keep.
  const Case cases[] = {
      {"nothing moved", home, "192.168.1.1", std::nullopt, std::nullopt, Follow::Keep},
      {"no default route", std::nullopt, std::nullopt, std::nullopt, std::nullopt, Follow::Lost},
      {"only the interface's own", Uplink{"198.18.0.1", "utun198"}, "198.18.0.1", std::nullopt, std::nullopt,
       Follow::Lost},
      {"another gateway", Uplink{"10.0.0.1", "en0"}, "192.168.1.1", std::nullopt, std::nullopt, Follow::Reinstall},
      {"another interface", Uplink{"192.168.1.1", "en1"}, "192.168.1.1", std::nullopt, std::nullopt,
       Follow::Reinstall},
      {"the link came back without our routes", home, std::nullopt, std::nullopt, std::nullopt, Follow::Reinstall},
      {"the node's address now goes elsewhere", home, "198.18.0.1", std::nullopt, std::nullopt, Follow::Reinstall},
      {"an IPv6 default route came", home, "192.168.1.1", std::nullopt, six, Follow::Reinstall},
      {"the IPv6 one moved", home, "192.168.1.1", six, IPv6Route{"fe80::2", "en1"}, Follow::Reinstall},
      {"the IPv6 one went", home, "192.168.1.1", six, std::nullopt, Follow::Keep},
      {"no IPv6 route lost with the IPv4 one", std::nullopt, std::nullopt, six, six, Follow::Lost},
  };
  for (const auto& c : cases)
    EXPECT_EQ(followDecision("utun198", home, c.now, c.hostGateway, c.installed6, c.now6), c.want) << c.name;
}

TEST(FollowNetwork, RouteQueriesAndTheirOutput) {
  // Unlike the IPv6 query, an IPv4 uplink needs a next hop: "default dev ppp0" and the macOS
  // "link#5" both give none. With two default routes the first listed is taken.
  struct Case {
    Platform p;
    const char* output;
    std::optional<Uplink> want;
  };
  const Case cases[] = {
      {Platform::Linux, "default via 10.0.0.1 dev eth0 proto dhcp src 10.0.0.5 metric 100 \n", Uplink{"10.0.0.1", "eth0"}},
      {Platform::Linux, "default via 10.0.0.1 dev eth0 metric 100\ndefault via 10.1.0.1 dev wlan0 metric 600\n",
       Uplink{"10.0.0.1", "eth0"}},
      {Platform::Linux, "default dev ppp0 scope link\n", std::nullopt},
      {Platform::Linux, "", std::nullopt},
      {Platform::Darwin, "   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n", Uplink{"192.168.1.1", "en0"}},
      {Platform::Darwin, "   route to: default\n    gateway: link#5\n  interface: en0\n", std::nullopt},
      {Platform::Darwin, "route: writing to routing socket: not in table\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultUplink(c.p, c.output), c.want) << c.output;

  // "exact" restricts the answer to this very prefix. Without it the Linux listing would not show
  // whether the route itself is still there.
  EXPECT_EQ(routeArgv(Platform::Linux, "198.51.100.1/32"),
            (std::vector<std::string>{"ip", "-4", "route", "show", "exact", "198.51.100.1/32"}));
  // A /32 is asked for as a plain host address on macOS, so the prefix length is cut off.
  EXPECT_EQ(routeArgv(Platform::Darwin, "198.51.100.1/32"),
            (std::vector<std::string>{"route", "-n", "get", "198.51.100.1"}));
  // Wider prefixes keep their length and need -net in front.
  EXPECT_EQ(routeArgv(Platform::Darwin, "10.0.0.0/8"),
            (std::vector<std::string>{"route", "-n", "get", "-net", "10.0.0.0/8"}));

  Changes c = routed("192.168.1.1");
  // The probe is the first route that is ours. Its state stands for the others when checking
  // whether they survived a change of network.
  EXPECT_EQ(probePrefix(c), "198.51.100.1/32");
  c.keptRoutes = {"198.51.100.1/32", "10.0.0.0/8"};
  EXPECT_EQ(probePrefix(c), "172.16.0.0/12");
  c.lanRoutes.clear();
  // With no LAN routes and the node's route kept there is nothing of ours to ask about, so the
  // result is empty.
  EXPECT_EQ(probePrefix(c), std::nullopt);
}

TEST(FollowNetwork, ListedRoutesCarryTheirGateways) {
  // Reads the same listings as routePrefixes but keeps the next hop, which is what tells our route
  // from another's for the same prefix. A route directly on a link, or an unreachable one, has an
  // empty gateway.
  EXPECT_EQ(listedRoutes(Platform::Linux,
                         "default via 10.77.0.1 dev vd1 metric 100\n"
                         "10.0.0.0/8 dev vd1 proto kernel scope link src 10.77.0.2\n"
                         "198.51.100.1 via 10.77.0.1 dev vd1\n"
                         "unreachable 172.16.0.0/12\n"),
            (std::vector<ListedRoute>{{"10.0.0.0/8", ""}, {"198.51.100.1/32", "10.77.0.1"}, {"172.16.0.0/12", ""}}));
  // The macOS "link#7" is kept as written. It can't equal a router's address, so such a route
  // won't be mistaken for one of ours.
  EXPECT_EQ(listedRoutes(Platform::Darwin,
                         "Internet:\nDestination        Gateway            Flags               Netif Expire\n"
                         "default            192.168.1.1        UGScg                 en0\n"
                         "10                 link#7             UCS                   en1\n"
                         "198.51.100.1       192.168.1.1        UGHS                  en0\n"),
            (std::vector<ListedRoute>{{"10.0.0.0/8", "link#7"}, {"198.51.100.1/32", "192.168.1.1"}}));
}

TEST(FollowNetwork, RoutesOfTheNewNetworkJoinTheKeptOnes) {
  const Changes prev = routed("192.168.1.1", {"172.16.0.0/12"});
  // The two flags say whether the IPv6 half was installed before the change and whether there is
  // an IPv6 route now.
  struct Case {
    const char* name;
    bool hadIPv6, v6;
    std::vector<ListedRoute> now;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ours still via the old gateway", false, false,
       {{"198.51.100.1/32", "192.168.1.1"}, {"10.0.0.0/8", "192.168.1.1"}}, {"172.16.0.0/12"}},
      {"the new network's own, on its link and via its router", false, false,
       {{"10.0.0.0/8", ""}, {"192.168.0.0/16", "10.77.0.1"}, {"10.77.0.0/16", ""}},
       {"172.16.0.0/12", "10.0.0.0/8", "192.168.0.0/16"}},
      {"the node's address routed by the new network", false, false, {{"198.51.100.1/32", "10.77.0.1"}},
       {"172.16.0.0/12", "198.51.100.1/32"}},
      {"IPv6 ranges found when the half is new", false, true, {{"fc00::/7", "fe80::1"}},
       {"172.16.0.0/12", "fc00::/7"}},
      {"IPv6 ranges of ours since the start", true, true, {{"fc00::/7", "fe80::1"}}, {"172.16.0.0/12"}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so the IPv6 flag set for one does not carry over to the next.
    Changes p = prev;
    p.ipv6 = c.hadIPv6;
    EXPECT_EQ(keptAfterChange(p, c.v6, c.now), c.want) << c.name;
  }
}

TEST(CommandLines, ReinstallPutsBackExactlyTheDaemonsOwnRoutes) {
  Changes next = routed("10.77.0.1", {"10.0.0.0/8"});
  const IPv6Route v6{"fe80::1", "en1"};
  // Only routes through the real gateway are put back. The two /1 halves are bound to the tunnel
  // device and do not depend on which gateway is in use.
  EXPECT_EQ(reinstallRoutesLine(Platform::Linux, next, false, std::nullopt),
            "ip route replace 198.51.100.1/32 via 10.77.0.1 && ip route replace 172.16.0.0/12 via 10.77.0.1 && "
            "ip route replace 192.168.0.0/16 via 10.77.0.1");
  // The flag says that the IPv6 half is already installed, so only its two bypass ranges have to
  // move to the new uplink.
  EXPECT_EQ(reinstallRoutesLine(Platform::Linux, next, true, v6),
            "ip route replace 198.51.100.1/32 via 10.77.0.1 && ip route replace 172.16.0.0/12 via 10.77.0.1 && "
            "ip route replace 192.168.0.0/16 via 10.77.0.1 && "
            "ip -6 route replace fc00::/7 via fe80::1 dev en1 && ip -6 route replace fe80::/10 dev en1");
  // With the half not yet installed, the tunnel's address and the two IPv6 halves come along as
  // well. The address uses "replace", so one that is already there is no error.
  EXPECT_EQ(reinstallRoutesLine(Platform::Linux, next, false, IPv6Route{"", "ppp0"}),
            "ip route replace 198.51.100.1/32 via 10.77.0.1 && ip route replace 172.16.0.0/12 via 10.77.0.1 && "
            "ip route replace 192.168.0.0/16 via 10.77.0.1 && "
            "ip -6 addr replace fdfe:dcba:9876::1/126 dev utun198 && ip -6 route replace ::/1 dev utun198 && "
            "ip -6 route replace 8000::/1 dev utun198 && "
            "ip -6 route replace fc00::/7 dev ppp0 && ip -6 route replace fe80::/10 dev ppp0");
  // The macOS lines delete each route and then add it. The delete may fail when there is nothing
  // to remove, so its output is discarded and ";" ignores its status. The group's status is that
  // of the add, and the && between groups still stops at a real failure.
  EXPECT_EQ(reinstallRoutesLine(Platform::Darwin, next, true, v6),
            "{ route -n delete -host 198.51.100.1 >/dev/null 2>&1; route -n add -host 198.51.100.1 10.77.0.1; } && "
            "{ route -n delete -net 172.16.0.0/12 >/dev/null 2>&1; route -n add -net 172.16.0.0/12 10.77.0.1; } && "
            "{ route -n delete -net 192.168.0.0/16 >/dev/null 2>&1; route -n add -net 192.168.0.0/16 10.77.0.1; } && "
            "{ route -n delete -inet6 fc00::/7 >/dev/null 2>&1; route -n add -inet6 fc00::/7 fe80::1; } && "
            "{ route -n delete -inet6 fe80::/10 >/dev/null 2>&1; route -n add -inet6 fe80::/10 -interface en1; }");
  // Without LAN bypass and with the node's route the system's own, nothing is ours to put back.
  next.lanRoutes.clear();
  // Both sources of IPv4 routes are now empty, and without LAN bypass the IPv6 ranges drop out
  // too, even though an IPv6 route is passed.
  next.keptRoutes = {"198.51.100.1/32"};
  // "true" is a command that does nothing and succeeds, so the caller can run the line like any
  // other. An empty line would have to be treated as a special case.
  EXPECT_EQ(reinstallRoutesLine(Platform::Linux, next, true, v6), "true");
  // A name that needs quoting stays one word.
  next.keptRoutes.clear();
  // Unquoted, the semicolon would end the command and start a second one. The LAN routes are still
  // cleared from above, so only the node's route is printed.
  next.gateway = "10.0.0.1;reboot";
  EXPECT_EQ(reinstallRoutesLine(Platform::Linux, next, true, std::nullopt),
            "ip route replace 198.51.100.1/32 via '10.0.0.1;reboot'");
}

TEST(CommandLines, LinuxRemovalGoesOnlyViaTheRecordedGateway) {
  EXPECT_EQ(clearRoutesLine(Platform::Linux, "utun198", "1.2.3.4", true, false, {"10.0.0.0/8"}, "10.77.0.1"),
            "ip route del 0.0.0.0/1 dev utun198 || true; ip route del 128.0.0.0/1 dev utun198 || true; "
            "ip route del 1.2.3.4/32 via 10.77.0.1 || true; ip route del 172.16.0.0/12 via 10.77.0.1 || true; "
            "ip route del 192.168.0.0/16 via 10.77.0.1 || true; ip link set dev utun198 down || true");
}

TEST(ResolveIPv4, LiteralsAndNames) {
  // An IPv4-mapped IPv6 address is accepted in both spellings and turned into plain IPv4: in
  // cb00:7107 the bytes cb, 00, 71 and 07 are 203, 0, 113 and 7. Real IPv6 addresses are refused
  // with a message of their own. The localhost case relies on the host resolving that name to
  // 127.0.0.1.
  struct Case {
    std::string host, want;
  } cases[] = {
      {"203.0.113.7", "ok:203.0.113.7"},
      {"::ffff:203.0.113.7", "ok:203.0.113.7"},
      {"::ffff:cb00:7107", "ok:203.0.113.7"},
      {"2001:db8::1", "IPv6 server address is not supported in TUN mode yet"},
      {"::1", "IPv6 server address is not supported in TUN mode yet"},
      {"localhost", "ok:127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(resolveIPv4(c.host)), c.want) << c.host;
  // Names under .invalid are reserved and never resolve. The text after the prefix comes from the
  // system's resolver and varies, so only the beginning is compared.
  auto r = resolveIPv4("no-such-host.invalid");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("lookup no-such-host.invalid: ")) << r.error().message;
}

// A stack backend that records what it is asked into the fakes' ordered record.
struct FakeStackControl {
  // Must be set before a fake is used: the device, the stack and the backend follow this pointer
  // without checking it. The fixture does so in SetUp.
  const FakeTools* log = nullptr;
  // May differ from the name asked for, as when the system picks the unit itself. Left empty, the
  // tests expect commands with the requested name.
  std::string actualName;    // what the device reports
  std::string openError;     // non-empty: OpenDevice fails
  std::string createError;   // non-empty: CreateStack fails
  std::string proxyError;    // non-empty: ParseProxy fails
  bool hang = false;         // Wait never finishes until released
  int events = -1;           // the test's end of the manager's route-event socket
  // Closes just the test's end of the last socket pair; the other end was handed to the caller of
  // routeEvents.
  ~FakeStackControl() {
    if (events >= 0) ::close(events);
  }
  // Sends one datagram to stand for a change in the system's routes. Its content carries no
  // meaning. The odd "(void)!" discards the result where a plain cast would still draw an
  // unused-result warning.
  void networkChanged() const {
    char b = 1;
    (void)!::write(events, &b, 1);
  }
  // Guards the released flag below, which the test sets and a waiting stack reads. The other
  // fields are not covered by it.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // The flag changes under the lock, so a waiter can't check it, miss the change and then sleep
  // through the notification. It stays set: a later hanging Wait returns at once.
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

// Keeps the requested name apart from the reported one: Name gives what the control says, while
// Close notes what was asked for. A record can therefore show commands for utun7 and still end in
// closing utun198.
class FakeDevice : public netstack::Device {
 public:
  explicit FakeDevice(FakeStackControl& c, std::string name) : c_(c), name_(std::move(name)) {}
  std::string Name() const override { return c_.actualName; }
  int Mtu() const override { return kMTU; }
  // There is no real descriptor behind the device; -1 would make an attempt to read from it fail.
  int Fd() const override { return -1; }
  void Close() override { c_.log->note({"device-close", name_}); }

 private:
  FakeStackControl& c_;
  std::string name_;
};

// Notes its calls into the shared record and moves no traffic. Whether Wait returns at once or
// blocks is decided by the control at the moment of the call.
class FakeStack : public netstack::Stack {
 public:
  explicit FakeStack(FakeStackControl& c) : c_(c) {}
  void Close() override { c_.log->note({"stack-close"}); }
  bool Wait(std::chrono::milliseconds limit) override {
    // Read once on entry. Clearing hang later lets new stacks finish but does not free one that is
    // already waiting; that takes release().
    if (!c_.hang) {
      c_.log->note({"stack-wait"});
      return true;
    }
    std::unique_lock l(c_.mu);
    // The condition is checked before sleeping and after each wake-up, so an earlier release or a
    // spurious wake-up is handled.
    c_.cv.wait(l, [&] { return c_.released; });  // ignores the limit: a stack that hangs
    (void)limit;
    return true;
  }
  netstack::Stats Counters() const override { return {}; }
  // Notes the new node, so a test can see whether the stack learns of it before or after the
  // routes change.
  void SetNode(const std::string& address, std::uint16_t port) override {
    c_.log->note({"stack-node", address, std::to_string(port)});
  }

 private:
  FakeStackControl& c_;
};

// The functions capture the control by reference. The control therefore has to outlive the Backend
// and the Manager it is given to, but a test may change its errors between starts.
Backend fakeBackend(FakeStackControl& c) {
  Backend b;
  b.parseProxy = [&c](std::string_view url) -> Result<netstack::Proxy> {
    // Noted before the error is checked, here and in the next two functions, so a refused attempt
    // appears in the record as well.
    c.log->note({"parse-proxy", std::string(url)});
    if (!c.proxyError.empty()) return fail(c.proxyError);
    // A fixed result whatever the URL, so the address in the create-stack entry shows that the
    // parsed proxy was passed on and not the original string.
    return netstack::Proxy{"127.0.0.1", 1080};
  };
  b.openDevice = [&c](std::string_view name, int mtu) -> Result<std::unique_ptr<netstack::Device>> {
    c.log->note({"open-device", std::string(name), std::to_string(mtu)});
    if (!c.openError.empty()) return fail(c.openError);
    return std::make_unique<FakeDevice>(c, std::string(name));
  };
  // Writes the options that the Manager derives into the record: proxy, index of the uplink
  // interface, buffer mode and UDP timeout. A single comparison of calls then checks them too.
  b.createStack = [&c](netstack::Device&, const netstack::Options& o) -> Result<std::unique_ptr<netstack::Stack>> {
    c.log->note({"create-stack", o.proxy.Address(), std::to_string(o.interfaceIndex),
                 o.moderateReceiveBuffer ? "moderate" : "fixed", std::to_string(o.udpTimeout.count())});
    if (!c.createError.empty()) return fail(c.createError);
    return std::make_unique<FakeStack>(c);
  };
  // Gives the Manager one end of a socket pair in place of a real source of route events. The test
  // writes to the other end through networkChanged.
  b.routeEvents = [&c]() -> Result<int> {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return fail("socketpair");
    // A second start asks for a new pair, and the test's end of the previous one would leak
    // without this.
    if (c.events >= 0) ::close(c.events);
    c.events = sv[1];
    return sv[0];
  };
  return b;
}

// The macOS set on the fake tools, with the default route on the loopback device so that the
// interface lookup succeeds on any host.
class DarwinManager : public ::testing::Test {
 protected:
  // Supplies the answers to the reading commands: gateway, interface and the network service that
  // matches the interface. One test calls this again by hand to restore them between its cases.
  void SetUp() override {
    fakes_.output("route", "    gateway: 192.168.1.1\n  interface: lo\n");
    fakes_.output("networksetup", "Hardware Port: USB LAN\nDevice: lo\n");
    ctl_.log = &fakes_;
  }
  // Calls that change something, in order: the reading commands are left out.
  Calls changes() const {
    // Returns the record without the noise of lookups, so a test can compare it with the exact
    // list of effects. Fake stack and device entries stay in, since their order relative to the
    // commands matters.
    Calls out;
    for (auto& c : fakes_.calls()) {
      // Only the default-route queries are matched in full. A "route -n get" for a particular
      // address is not filtered here and has to be removed by a test that expects one.
      if (c == Call{"route", "-n", "get", "default"} || c == Call{"route", "-n", "get", "-inet6", "default"} ||
          c == Call{"networksetup", "-listallhardwareports"} || c[0] == "netstat")
        continue;
      if (c[0] == "osascript" || c[0] == "osascript-body") continue;
      out.push_back(c);
    }
    return out;
  }
  // An empty device or DNS leaves the choice to the Manager; the expected calls show it picking
  // utun198 and 1.1.1.1.
  config::Settings settings(bool bypass = true, std::string device = "", std::string dns = "") {
    config::Settings s;
    s.TUNDevice = std::move(device);
    s.DNS = std::move(dns);
    s.BypassLAN = bypass;
    return s;
  }
  // A literal address, so that resolving the node needs no name lookup.
  config::Profile node(std::string server = "203.0.113.7") {
    config::Profile p;
    p.Server = std::move(server);
    return p;
  }

  // Declared before the control, which holds a pointer to it; members are destroyed in reverse
  // order, so the record outlives the control.
  FakeTools fakes_{"darwin"};
  FakeStackControl ctl_;
  // The index is asked of the host, as it need not be the same everywhere. It is what the
  // create-stack entry must contain.
  std::string lo_ = std::to_string(::if_nametoindex("lo"));
};

const Call kOpenDefault{"open-device", "utun198", "1500"};
// Written to the fake's route-inet6.out, this is the answer to the IPv6 default-route query. Tests
// that don't write it run without an IPv6 route.
const char* const kRoute6 = "   route to: ::\n    gateway: fe80::1%en0\n  interface: en0\n";

TEST_F(DarwinManager, StartRunsEveryStepInOrderAndStopUndoesThem) {
  // Differs from the default name on purpose: every ifconfig and route command must use the
  // reported name, while opening and closing note the requested one.
  ctl_.actualName = "utun7";
  Manager m(fakeBackend(ctl_));
  ASSERT_EQ(describe(m.Start(settings(true), "127.0.0.1:1080", node())), "ok");
  EXPECT_TRUE(m.Running());
  // The stack is created before traffic is routed into the device, and DNS is changed last, once
  // the routes are in place.
  EXPECT_EQ(changes(), (Calls{
                           {"parse-proxy", "socks5://127.0.0.1:1080"},
                           kOpenDefault,
                           {"create-stack", "127.0.0.1:1080", lo_, "moderate", "60"},
                           {"ifconfig", "utun7", "inet", "198.18.0.1", "198.18.0.1", "up"},
                           {"route", "add", "-host", "203.0.113.7", "192.168.1.1"},
                           {"route", "add", "-net", "0.0.0.0/1", "-interface", "utun7"},
                           {"route", "add", "-net", "128.0.0.0/1", "-interface", "utun7"},
                           {"route", "add", "-net", "10.0.0.0/8", "192.168.1.1"},
                           {"route", "add", "-net", "172.16.0.0/12", "192.168.1.1"},
                           {"route", "add", "-net", "192.168.0.0/16", "192.168.1.1"},
                           {"networksetup", "-setdnsservers", "USB LAN", "1.1.1.1"},
                       }));
  fakes_.clearCalls();
  m.Stop(false);  // the LAN routes of the start are removed all the same
  EXPECT_FALSE(m.Running());
  // Routes and DNS are restored while the stack still runs. After that the stack is closed and
  // waited for before the device it reads from goes away.
  EXPECT_EQ(changes(), (Calls{
                           {"route", "delete", "-net", "0.0.0.0/1"},
                           {"route", "delete", "-net", "128.0.0.0/1"},
                           {"route", "delete", "-host", "203.0.113.7"},
                           {"route", "delete", "-net", "10.0.0.0/8"},
                           {"route", "delete", "-net", "172.16.0.0/12"},
                           {"route", "delete", "-net", "192.168.0.0/16"},
                           {"ifconfig", "utun7", "down"},
                           {"networksetup", "-setdnsservers", "USB LAN", "Empty"},
                           {"stack-close"},
                           {"stack-wait"},
                           {"device-close", "utun198"},
                       }));
  fakes_.clearCalls();
  m.Stop(true);  // idle: nothing happens
  EXPECT_TRUE(fakes_.calls().empty());
}

TEST_F(DarwinManager, MovingTheNodeMovesItsHostRouteAfterTheJournal) {
  ctl_.actualName = "utun7";
  Manager m(fakeBackend(ctl_));
  // Notes each saved record among the commands, which is how the order of saving and route changes
  // can be checked.
  m.SetRecorder([this](const std::optional<Changes>& c) -> Result<void> {
    fakes_.note({"record", c ? c->serverIP : "none"});
    return {};
  });
  ASSERT_EQ(describe(m.Start(settings(false), "127.0.0.1:1080", node())), "ok");
  fakes_.clearCalls();
  config::Profile next = node("203.0.113.9");
  next.Port = 8388;
  ASSERT_EQ(describe(m.MoveNode(next)), "ok");
  // The stack learns the new node first and the old host route is removed. The new address is
  // recorded before its route is added, so the record already names that route should the process
  // end in between. The delete just before the add clears a route that may exist for the new
  // address.
  EXPECT_EQ(changes(), (Calls{
                           {"stack-node", "203.0.113.9", "8388"},
                           {"route", "-n", "delete", "-host", "203.0.113.7"},
                           {"record", "203.0.113.9"},
                           {"route", "-n", "delete", "-host", "203.0.113.9"},
                           {"route", "-n", "add", "-host", "203.0.113.9", "192.168.1.1"},
                       }));
  fakes_.clearCalls();
  next.Port = 8389;  // the same address: only the guard changes
  ASSERT_EQ(describe(m.MoveNode(next)), "ok");
  EXPECT_EQ(changes(), (Calls{{"stack-node", "203.0.113.9", "8389"}}));
  fakes_.clearCalls();
  m.Stop(false);
  Calls gone = changes();
  // The stop has to work from the moved address and not from the one given at the start: the new
  // node's route is removed, and no attempt is made on the old one.
  EXPECT_NE(std::find(gone.begin(), gone.end(), Call{"route", "delete", "-host", "203.0.113.9"}), gone.end());
  EXPECT_EQ(std::find(gone.begin(), gone.end(), Call{"route", "delete", "-host", "203.0.113.7"}), gone.end());
  fakes_.clearCalls();
  EXPECT_EQ(describe(m.MoveNode(node("203.0.113.1"))), "ok");  // stopped: nothing happens
  EXPECT_TRUE(changes().empty());
}

TEST_F(DarwinManager, IPv6HalfFollowsTheIPv4RoutesAndGoesBeforeTheInterface) {
  // Gives the system an IPv6 default route before the start, which is what makes the Manager add
  // the IPv6 half.
  fakes_.write("route-inet6.out", kRoute6);
  ctl_.actualName = "utun7";
  Manager m(fakeBackend(ctl_));
  ASSERT_EQ(describe(m.Start(settings(true), "127.0.0.1:1080", node())), "ok");
  Calls c = changes();
  // Three backend calls, seven IPv4 commands, five IPv6 commands and one for DNS, 16 in all. The
  // IPv6 part therefore begins at index 10.
  ASSERT_EQ(c.size(), 3u + 7 + 5 + 1);
  EXPECT_EQ(c[9], (Call{"route", "add", "-net", "192.168.0.0/16", "192.168.1.1"}));
  EXPECT_EQ((Calls{c.begin() + 10, c.end()}),
            (Calls{
                {"ifconfig", "utun7", "inet6", "fdfe:dcba:9876::1", "prefixlen", "126"},
                {"route", "-n", "add", "-inet6", "::/1", "-interface", "utun7"},
                {"route", "-n", "add", "-inet6", "8000::/1", "-interface", "utun7"},
                {"route", "-n", "add", "-inet6", "fc00::/7", "fe80::1%en0"},
                {"route", "-n", "add", "-inet6", "fe80::/10", "-interface", "en0"},
                {"networksetup", "-setdnsservers", "USB LAN", "1.1.1.1"},
            }));
  fakes_.clearCalls();
  m.Stop(false);
  c = changes();
  // Six IPv4 routes, five IPv6 removals, the interface going down, DNS, and three calls to close
  // stack and device. Indexes 6 to 11 cover the IPv6 part and the ifconfig down that must follow
  // it.
  ASSERT_EQ(c.size(), 6u + 5 + 1 + 1 + 3);
  EXPECT_EQ((Calls{c.begin() + 6, c.begin() + 12}), (Calls{
                                                         {"route", "-n", "delete", "-inet6", "::/1"},
                                                         {"route", "-n", "delete", "-inet6", "8000::/1"},
                                                         {"route", "-n", "delete", "-inet6", "fc00::/7"},
                                                         {"route", "-n", "delete", "-inet6", "fe80::/10"},
                                                         {"ifconfig", "utun7", "inet6", "fdfe:dcba:9876::1", "delete"},
                                                         {"ifconfig", "utun7", "down"},
                                                     }));
}

// What Stop and a failed start remove is what the start added: IPv6 appearing or going away
// meanwhile changes nothing about it.
TEST_F(DarwinManager, IPv6HalfRemovedAsRecordedAtStart) {
  // Counts the calls that mention IPv6 under either spelling: route takes "-inet6", ifconfig takes
  // "inet6".
  auto inet6 = [](const Calls& cs) {
    size_t n = 0;
    for (auto& c : cs) n += std::find(c.begin(), c.end(), "-inet6") != c.end() || std::find(c.begin(), c.end(), "inet6") != c.end();
    return n;
  };
  // Whether an IPv6 default route exists at start and at stop, and how many IPv6 commands each
  // should produce. Five are the address, the two halves and the two bypass ranges. The removals
  // follow the first flag alone.
  struct Case {
    bool atStart, atStop;
    size_t added, removed;
  } cases[] = {{false, true, 0, 0}, {true, false, 5, 5}, {true, true, 5, 5}};
  for (const auto& c : cases) {
    // The file may be left over from the case before, which would give this one an IPv6 route it
    // should not have.
    std::filesystem::remove(fakes_.dir() / "route-inet6.out");
    if (c.atStart) fakes_.write("route-inet6.out", kRoute6);
    fakes_.clearCalls();
    Manager m(fakeBackend(ctl_));
    std::vector<std::optional<Changes>> recorded;
    m.SetRecorder([&](const std::optional<Changes>& ch) -> Result<void> {
      recorded.push_back(ch);
      return {};
    });
    ASSERT_EQ(describe(m.Start(settings(true), "127.0.0.1:1080", node())), "ok");
    // The IPv6 default-route query also contains "-inet6", but changes() filters it out, so a
    // start without IPv6 counts zero.
    EXPECT_EQ(inet6(changes()), c.added) << c.atStart;
    ASSERT_FALSE(recorded.empty());
    for (auto& r : recorded) EXPECT_EQ(r && r->ipv6, c.atStart);  // in the record from the first on
    // From here the system answers differently from how it did at the start, which a stop that
    // asked again would notice.
    std::filesystem::remove(fakes_.dir() / "route-inet6.out");
    if (c.atStop) fakes_.write("route-inet6.out", kRoute6);
    fakes_.clearCalls();
    m.Stop(true);
    EXPECT_EQ(inet6(changes()), c.removed) << c.atStart;
    // The last record after a complete stop is empty: nothing is left for a recovery to undo.
    EXPECT_FALSE(recorded.back());
  }
  // A start whose DNS fails takes its IPv6 half back as well, before the stack and device close.
  fakes_.write("route-inet6.out", kRoute6);
  fakes_.failOn("networksetup", "-setdnsservers");
  fakes_.clearCalls();
  Manager m(fakeBackend(ctl_));
  ASSERT_FALSE(m.Start(settings(false), "127.0.0.1:1080", node()));
  Calls c = changes();
  // Three backend calls, seven commands for both halves without bypass, the failing DNS call, the
  // same seven undone, and three to close. Removal therefore starts at index 11 = 3+7+1.
  ASSERT_EQ(c.size(), 3u + 7 + 1 + 7 + 3);
  EXPECT_EQ(c[11], (Call{"route", "delete", "-net", "0.0.0.0/1"}));
  // The three IPv4 removals take indexes 11 to 13, so the IPv6 ones start at 14 and end with the
  // interface going down at 17.
  EXPECT_EQ((Calls{c.begin() + 14, c.begin() + 18}),
            (Calls{{"route", "-n", "delete", "-inet6", "::/1"},
                   {"route", "-n", "delete", "-inet6", "8000::/1"},
                   {"ifconfig", "utun198", "inet6", "fdfe:dcba:9876::1", "delete"},
                   {"ifconfig", "utun198", "down"}}));
  EXPECT_EQ((Calls{c.begin() + 18, c.end()}), (Calls{{"stack-close"}, {"stack-wait"}, {"device-close", "utun198"}}));
}

// A LAN route and a ULA route of the user's own are neither added over nor deleted, and the
// record says so, so that a later recovery leaves them too.
TEST_F(DarwinManager, TheSystemsOwnRoutesAreLeftAlone) {
  fakes_.write("route-inet6.out", kRoute6);
  fakes_.write("netstat-inet.out", "Destination Gateway Flags Netif\n192.168/16 10.1.1.1 UGSc en0\n");
  fakes_.write("netstat-inet6.out", "Destination Gateway Flags Netif\nfc00::/7 fe80::9%en0 UGSc en0\n");
  Manager m(fakeBackend(ctl_));
  std::optional<Changes> recorded;
  m.SetRecorder([&](const std::optional<Changes>& ch) -> Result<void> {
    // The empty record written by the stop is skipped, so the last one with contents stays
    // available.
    if (ch) recorded = ch;
    return {};
  });
  ASSERT_EQ(describe(m.Start(settings(true), "127.0.0.1:1080", node())), "ok");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->keptRoutes, (std::vector<std::string>{"192.168.0.0/16", "fc00::/7"}));
  // One listing for each address family, taken once at the start; the tool's name is not part of
  // these entries.
  EXPECT_EQ(fakes_.calls("netstat"), (Calls{{"-rn", "-f", "inet"}, {"-rn", "-f", "inet6"}}));
  m.Stop(true);
  // The record was not cleared after the start, so this looks at the commands of both start and
  // stop.
  for (const auto& c : fakes_.calls()) {
    EXPECT_EQ(std::find(c.begin(), c.end(), "192.168.0.0/16"), c.end()) << c[0];
    EXPECT_EQ(std::find(c.begin(), c.end(), "fc00::/7"), c.end()) << c[0];
  }
  EXPECT_NE(std::find(fakes_.calls().begin(), fakes_.calls().end(),
                      Call{"route", "delete", "-net", "10.0.0.0/8"}),
            fakes_.calls().end());
}

TEST_F(DarwinManager, RoutesFollowTheDefaultRouteAndTheStatusTellsWhileThereIsNone) {
  Manager m(fakeBackend(ctl_));
  m.SetRecorder([&](const std::optional<Changes>& ch) -> Result<void> {
    if (ch) {
      std::string kept;
      for (const auto& k : ch->keptRoutes) kept += k + " ";
      fakes_.note({"record", ch->gateway, kept});
    }
    return {};
  });
  ASSERT_EQ(describe(m.Start(settings(true), "127.0.0.1:1080", node())), "ok");
  // Changes of the network are the watcher's, without any query of the test's.
  auto followed = [&] {
    // Also drops the "route -n get" queries for a single prefix, which changes() lets through.
    // What remains are effects alone.
    Calls out;
    for (auto& c : changes())
      if (!(c.size() > 2 && c[0] == "route" && c[2] == "get")) out.push_back(c);
    return out;
  };
  // The watcher works on its own thread, so the test polls for up to three seconds. Running out of
  // time is not reported here; the EXPECT after each call does that.
  auto waitFor = [](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };

  // Another network: another gateway, and a route of its own for 10/8.
  fakes_.output("route", "    gateway: 10.0.0.1\n  interface: lo\n");
  fakes_.output("netstat-inet", "Internet:\nDestination  Gateway  Flags  Netif Expire\n"
                                "default  10.0.0.1  UGScg  lo\n10  link#7  UCS  lo\n");
  fakes_.clearCalls();
  ctl_.networkChanged();
  const Calls reinstalled{
      {"record", "10.0.0.1", "10.0.0.0/8 "},
      {"route", "-n", "delete", "-host", "203.0.113.7"},
      {"route", "-n", "add", "-host", "203.0.113.7", "10.0.0.1"},
      {"route", "-n", "delete", "-net", "172.16.0.0/12"},
      {"route", "-n", "add", "-net", "172.16.0.0/12", "10.0.0.1"},
      {"route", "-n", "delete", "-net", "192.168.0.0/16"},
      {"route", "-n", "add", "-net", "192.168.0.0/16", "10.0.0.1"}};
  waitFor([&] { return followed().size() >= reinstalled.size() && !m.UplinkLost(); });
  EXPECT_EQ(followed(), reinstalled);
  EXPECT_FALSE(m.UplinkLost());

  // The routes are in place: a change elsewhere moves nothing.
  fakes_.clearCalls();
  ctl_.networkChanged();
  // Seeing this query shows that the watcher has taken its look, which is needed before an empty
  // list of effects means anything.
  const Call lastQuery{"-n", "get", "-inet6", "default"};  // the IPv6 default route is read last
  waitFor([&] {
    auto c = fakes_.calls("route");
    return std::find(c.begin(), c.end(), lastQuery) != c.end();
  });
  EXPECT_EQ(followed(), Calls{});

  // No default route at all: the status tells, nothing is touched.
  fakes_.output("route", "");
  ctl_.networkChanged();
  // With an empty answer there is no gateway to move the routes to, so the flag is the only
  // visible result to wait for.
  waitFor([&] { return m.UplinkLost(); });
  EXPECT_TRUE(m.UplinkLost());
  EXPECT_EQ(followed(), Calls{});

  // A disconnect removes the routes that are ours, on the service the DNS was set on, and
  // leaves the new network's 10/8 alone; the watcher goes with it, its pending look never taken
  // (no route query below). Stop does not wait for the watcher's quiet spell; a watcher that
  // missed its wake-up would hold Stop for good, which the bound catches.
  fakes_.clearCalls();
  // Leaves an event pending so that Stop meets a watcher which has just been told of a change.
  ctl_.networkChanged();
  auto t0 = std::chrono::steady_clock::now();
  m.Stop(true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5 * kFollowRetry);
  EXPECT_FALSE(m.UplinkLost());
  EXPECT_EQ(followed(), (Calls{{"route", "delete", "-net", "0.0.0.0/1"},
                               {"route", "delete", "-net", "128.0.0.0/1"},
                               {"route", "delete", "-host", "203.0.113.7"},
                               {"route", "delete", "-net", "172.16.0.0/12"},
                               {"route", "delete", "-net", "192.168.0.0/16"},
                               {"ifconfig", "utun198", "down"},
                               {"networksetup", "-setdnsservers", "USB LAN", "Empty"},
                               {"stack-close"},
                               {"stack-wait"},
                               {"device-close", "utun198"}}));
  // Longer than the quiet period, so a watcher still alive would have taken its look by the time
  // the calls are counted.
  std::this_thread::sleep_for(kFollowQuiet + std::chrono::milliseconds(100));
  // Exactly the five route deletions of the stop. One query from a surviving watcher would raise
  // the number.
  EXPECT_TRUE(fakes_.calls("route").size() == 5u) << "the watcher outlived Stop";
}

TEST_F(DarwinManager, SettingsPickDeviceAndDNS) {
  Manager m(fakeBackend(ctl_));
  ASSERT_EQ(describe(m.Start(settings(false, "my tun", "9.9.9.9"), "127.0.0.1:1080", node())), "ok");
  Calls c = changes();
  // Three backend calls, four route and interface commands without bypass, and one for DNS.
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[1], (Call{"open-device", "my tun", "1500"}));
  // The fake device reports no name here, so the name from the settings is used.
  EXPECT_EQ(c[3], (Call{"ifconfig", "my tun", "inet", "198.18.0.1", "198.18.0.1", "up"}));
  EXPECT_EQ(c[7], (Call{"networksetup", "-setdnsservers", "USB LAN", "9.9.9.9"}));
  fakes_.clearCalls();
  m.Stop(true);  // started without bypass: no LAN routes to remove
  // Three route removals and the interface going down, DNS restored, then stack close, stack wait
  // and device close.
  EXPECT_EQ(changes().size(), 4u + 1 + 3);
}

TEST_F(DarwinManager, StartWhileRunningChangesNothing) {
  Manager m(fakeBackend(ctl_));
  ASSERT_EQ(describe(m.Start(settings(), "127.0.0.1:1080", node())), "ok");
  fakes_.clearCalls();
  EXPECT_EQ(describe(m.Start(settings(), "127.0.0.1:1080", node())), "tun already running");
  // Looks at the full record and not at changes(), so the refusal must come before even the
  // reading commands run.
  EXPECT_TRUE(fakes_.calls().empty());
  EXPECT_TRUE(m.Running());
}

TEST_F(DarwinManager, FailuresBeforeAnyChangeOpenNothing) {
  // Each case sets up one failure and lists what was still done. Reading the cases in order shows
  // how far a start gets: route and address lookups fail without a trace, a bad proxy leaves one
  // call, a refused device two. A refused stack closes the device again, but has no stack to
  // close.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string server, want;
    Calls changes;
  } cases[] = {
      {"no default route", [&] { fakes_.output("route", "route: not in table\n"); }, "203.0.113.7",
       "default gateway not found", {}},
      {"no interface line", [&] { fakes_.output("route", "gateway: 192.168.1.1\n"); }, "203.0.113.7",
       "default interface not found", {}},
      {"unknown interface", [&] { fakes_.output("route", "gateway: 192.168.1.1\ninterface: velarin-none0\n"); },
       "203.0.113.7", "lookup interface velarin-none0: No such device", {}},
      // Refused even where the system itself has IPv6.
      {"IPv6 node", [&] { fakes_.write("route-inet6.out", kRoute6); }, "2001:db8::1",
       "resolve server: IPv6 server address is not supported in TUN mode yet", {}},
      {"bad proxy", [&] { ctl_.proxyError = "invalid port in socks5://127.0.0.1:x"; }, "203.0.113.7",
       "invalid port in socks5://127.0.0.1:x", {{"parse-proxy", "socks5://127.0.0.1:1080"}}},
      {"device refused", [&] { ctl_.openError = "open /dev/net/tun: Permission denied"; }, "203.0.113.7",
       "open tun utun198: open /dev/net/tun: Permission denied (TUN 模式通常需要管理员权限)",
       {{"parse-proxy", "socks5://127.0.0.1:1080"}, kOpenDefault}},
      {"stack refused", [&] { ctl_.createError = "bad mtu"; }, "203.0.113.7", "create netstack: bad mtu",
       {{"parse-proxy", "socks5://127.0.0.1:1080"}, kOpenDefault,
        {"create-stack", "127.0.0.1:1080", lo_, "moderate", "60"}, {"device-close", "utun198"}}},
  };
  for (auto& c : cases) {
    // Restores the answers for route and networksetup that an earlier case replaced; the fixture
    // runs this only once for the whole test.
    SetUp();
    std::filesystem::remove(fakes_.dir() / "route-inet6.out");
    ctl_.proxyError = ctl_.openError = ctl_.createError = "";
    fakes_.clearCalls();
    // Runs after the resets above, which would otherwise wipe out the failure it arranges.
    c.arrange();
    Manager m(fakeBackend(ctl_));
    EXPECT_EQ(describe(m.Start(settings(), "127.0.0.1:1080", node(c.server))), c.want) << c.name;
    // A failed start must leave the manager idle, whichever step refused.
    EXPECT_FALSE(m.Running()) << c.name;
    EXPECT_EQ(changes(), c.changes) << c.name;
  }
}

TEST_F(DarwinManager, FailingRouteCommandClosesStackThenDevice) {
  // Matches on the arguments, so the ifconfig and the host route before it succeed and the line
  // breaks off in the middle.
  fakes_.failOn("route", "add -net 0.0.0.0/1");
  Manager m(fakeBackend(ctl_));
  auto r = m.Start(settings(), "127.0.0.1:1080", node());
  ASSERT_FALSE(r);
  // The error begins with the whole command line that was run, not just the part that failed.
  EXPECT_TRUE(r.error().message.starts_with("ifconfig utun198 inet 198.18.0.1 198.18.0.1 up && route add")) << r.error().message;
  EXPECT_FALSE(m.Running());
  Calls c = changes();
  // Three backend calls, three commands up to and including the failing one, and three to close.
  // The && chain is why no later route command appears.
  ASSERT_EQ(c.size(), 9u);
  // The host route added before the failing command stays: the runner undoes nothing.
  EXPECT_EQ(c[4], (Call{"route", "add", "-host", "203.0.113.7", "192.168.1.1"}));
  EXPECT_EQ(c[5], (Call{"route", "add", "-net", "0.0.0.0/1", "-interface", "utun198"}));
  EXPECT_EQ((Calls{c.begin() + 6, c.end()}), (Calls{{"stack-close"}, {"stack-wait"}, {"device-close", "utun198"}}));
}

TEST_F(DarwinManager, FailingDNSClearsRoutesBeforeClosingStackAndDevice) {
  // Fails the last step of the start, when all routes are already in place and have to be taken
  // back.
  fakes_.failOn("networksetup", "-setdnsservers");
  Manager m(fakeBackend(ctl_));
  auto r = m.Start(settings(true), "127.0.0.1:1080", node());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("networksetup -setdnsservers 'USB LAN' 1.1.1.1: exit status 1"))
      << r.error().message;
  EXPECT_FALSE(m.Running());
  Calls c = changes();
  // Three backend calls, seven commands to set up, the failing DNS call at index 10, seven to undo
  // from index 11 to 17, and three to close.
  ASSERT_EQ(c.size(), 3u + 7 + 1 + 7 + 3);
  EXPECT_EQ(c[10], (Call{"networksetup", "-setdnsservers", "USB LAN", "1.1.1.1"}));
  EXPECT_EQ(c[11], (Call{"route", "delete", "-net", "0.0.0.0/1"}));
  EXPECT_EQ(c[17], (Call{"ifconfig", "utun198", "down"}));
  EXPECT_EQ((Calls{c.begin() + 18, c.end()}), (Calls{{"stack-close"}, {"stack-wait"}, {"device-close", "utun198"}}));
  // A failed start leaves the manager idle and ready for the next one.
  fakes_.failOn("networksetup", "no-such-argument");
  EXPECT_EQ(describe(m.Start(settings(), "127.0.0.1:1080", node())), "ok");
}

TEST_F(DarwinManager, StopIsNotHeldUpByAStackThatHangs) {
  // Makes Wait block regardless of the limit it is given, so a Stop that waited on it directly
  // would never return.
  ctl_.hang = true;
  {
    Manager m(fakeBackend(ctl_));
    ASSERT_EQ(describe(m.Start(settings(false), "127.0.0.1:1080", node())), "ok");
    fakes_.clearCalls();
    auto t0 = std::chrono::steady_clock::now();
    m.Stop(false);
    auto took = std::chrono::steady_clock::now() - t0;
    // Stop does give the stack a while to finish before moving on. The bound sits slightly under
    // two seconds to allow for timer differences; the upper one is wide so that a slow machine
    // does not fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(m.Running());
    Calls c = changes();
    ASSERT_FALSE(c.empty());
    // The device is closed although the stack never finished, and it is still the last step.
    EXPECT_EQ(c.back(), (Call{"device-close", "utun198"}));
    // Idle again: a new start works while the old stack is still hanging.
    ctl_.hang = false;
    // Clearing the flag affects only the new stack; the first one is still blocked in its Wait.
    EXPECT_EQ(describe(m.Start(settings(false), "127.0.0.1:1080", node())), "ok");
    m.Stop(false);
    // Wakes the Wait left over from the first stop, before the manager goes out of scope and long
    // before the control it sleeps on is destroyed.
    ctl_.release();
  }
}

}  // namespace
}  // namespace velarin::tun
