#include "tun/tun.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <condition_variable>

#include "fakes/fakes.hpp"

namespace velarin::tun {
namespace {

using privilege::Platform;
using testing::Call;
using testing::FakeTools;
using Calls = std::vector<Call>;

std::string describe(const Result<void>& r) { return r ? "ok" : r.error().message; }
std::string describe(const Result<std::string>& r) { return r ? "ok:" + *r : r.error().message; }

size_t commandCount(const std::string& line, std::string_view sep) {
  size_t n = 1;
  for (size_t at = line.find(sep); at != std::string::npos; at = line.find(sep, at + sep.size())) ++n;
  return n;
}

TEST(CommandLines, DarwinSet) {
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Darwin, "utun198", "192.168.1.1", "1.2.3.4", true),
            "ifconfig utun198 inet 198.18.0.1 198.18.0.1 up && route add -host 1.2.3.4 192.168.1.1 && "
            "route add -net 0.0.0.0/1 -interface utun198 && route add -net 128.0.0.0/1 -interface utun198 && "
            "route add -net 10.0.0.0/8 192.168.1.1 && route add -net 172.16.0.0/12 192.168.1.1 && "
            "route add -net 192.168.0.0/16 192.168.1.1");
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Darwin, "my tun", "10.0.0.1", "1.2.3.4", false),
            "ifconfig 'my tun' inet 198.18.0.1 198.18.0.1 up && route add -host 1.2.3.4 10.0.0.1 && "
            "route add -net 0.0.0.0/1 -interface 'my tun' && route add -net 128.0.0.0/1 -interface 'my tun'");
  EXPECT_EQ(clearRoutesLine(Platform::Darwin, "utun198", "1.2.3.4", true),
            "route delete -net 0.0.0.0/1 || true; route delete -net 128.0.0.0/1 || true; "
            "route delete -host 1.2.3.4 || true; route delete -net 10.0.0.0/8 || true; "
            "route delete -net 172.16.0.0/12 || true; route delete -net 192.168.0.0/16 || true; "
            "ifconfig utun198 down || true");
  EXPECT_EQ(clearRoutesLine(Platform::Darwin, "tun'1", "1.2.3.4", false),
            "route delete -net 0.0.0.0/1 || true; route delete -net 128.0.0.0/1 || true; "
            "route delete -host 1.2.3.4 || true; ifconfig 'tun'\"'\"'1' down || true");
}

TEST(CommandLines, LinuxSet) {
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Linux, "utun198", "203.0.113.1", "198.51.100.1", true),
            "ip addr add 198.18.0.1 peer 198.18.0.1 dev utun198 && ip link set dev utun198 up && "
            "ip route replace 198.51.100.1/32 via 203.0.113.1 && ip route replace 0.0.0.0/1 dev utun198 && "
            "ip route replace 128.0.0.0/1 dev utun198 && ip route replace 10.0.0.0/8 via 203.0.113.1 && "
            "ip route replace 172.16.0.0/12 via 203.0.113.1 && ip route replace 192.168.0.0/16 via 203.0.113.1");
  EXPECT_EQ(configureInterfaceAndRoutesLine(Platform::Linux, "tun'1", "10.0.0.1", "1.2.3.4", false),
            "ip addr add 198.18.0.1 peer 198.18.0.1 dev 'tun'\"'\"'1' && ip link set dev 'tun'\"'\"'1' up && "
            "ip route replace 1.2.3.4/32 via 10.0.0.1 && ip route replace 0.0.0.0/1 dev 'tun'\"'\"'1' && "
            "ip route replace 128.0.0.0/1 dev 'tun'\"'\"'1'");
  EXPECT_EQ(clearRoutesLine(Platform::Linux, "utun198", "1.2.3.4", true),
            "ip route del 0.0.0.0/1 dev utun198 || true; ip route del 128.0.0.0/1 dev utun198 || true; "
            "ip route del 1.2.3.4/32 || true; ip route del 10.0.0.0/8 || true; "
            "ip route del 172.16.0.0/12 || true; ip route del 192.168.0.0/16 || true; "
            "ip link set dev utun198 down || true");
  EXPECT_EQ(clearRoutesLine(Platform::Linux, "my tun", "1.2.3.4", false),
            "ip route del 0.0.0.0/1 dev 'my tun' || true; ip route del 128.0.0.0/1 dev 'my tun' || true; "
            "ip route del 1.2.3.4/32 || true; ip link set dev 'my tun' down || true");
}

TEST(CommandLines, CountsFollowTheBypassFlag) {
  struct Case {
    Platform p;
    bool bypass;
    size_t configure, clear;
  } cases[] = {
      {Platform::Darwin, false, 4, 4},
      {Platform::Darwin, true, 7, 7},
      {Platform::Linux, false, 5, 4},
      {Platform::Linux, true, 8, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandCount(configureInterfaceAndRoutesLine(c.p, "t", "g", "s", c.bypass), " && "), c.configure);
    EXPECT_EQ(commandCount(clearRoutesLine(c.p, "t", "s", c.bypass), "; "), c.clear);
  }
}

TEST(ResolveIPv4, LiteralsAndNames) {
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
  auto r = resolveIPv4("no-such-host.invalid");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("lookup no-such-host.invalid: ")) << r.error().message;
}

// A stack backend that records what it is asked into the fakes' ordered record.
struct FakeStackControl {
  const FakeTools* log = nullptr;
  std::string actualName;    // what the device reports
  std::string openError;     // non-empty: OpenDevice fails
  std::string createError;   // non-empty: CreateStack fails
  std::string proxyError;    // non-empty: ParseProxy fails
  bool hang = false;         // Wait never finishes until released
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

class FakeDevice : public netstack::Device {
 public:
  explicit FakeDevice(FakeStackControl& c, std::string name) : c_(c), name_(std::move(name)) {}
  std::string Name() const override { return c_.actualName; }
  int Mtu() const override { return kMTU; }
  int Fd() const override { return -1; }
  void Close() override { c_.log->note({"device-close", name_}); }

 private:
  FakeStackControl& c_;
  std::string name_;
};

class FakeStack : public netstack::Stack {
 public:
  explicit FakeStack(FakeStackControl& c) : c_(c) {}
  void Close() override { c_.log->note({"stack-close"}); }
  bool Wait(std::chrono::milliseconds limit) override {
    if (!c_.hang) {
      c_.log->note({"stack-wait"});
      return true;
    }
    std::unique_lock l(c_.mu);
    c_.cv.wait(l, [&] { return c_.released; });  // ignores the limit: a stack that hangs
    (void)limit;
    return true;
  }
  netstack::Stats Counters() const override { return {}; }

 private:
  FakeStackControl& c_;
};

Backend fakeBackend(FakeStackControl& c) {
  Backend b;
  b.parseProxy = [&c](std::string_view url) -> Result<netstack::Proxy> {
    c.log->note({"parse-proxy", std::string(url)});
    if (!c.proxyError.empty()) return fail(c.proxyError);
    return netstack::Proxy{"127.0.0.1", 1080};
  };
  b.openDevice = [&c](std::string_view name, int mtu) -> Result<std::unique_ptr<netstack::Device>> {
    c.log->note({"open-device", std::string(name), std::to_string(mtu)});
    if (!c.openError.empty()) return fail(c.openError);
    return std::make_unique<FakeDevice>(c, std::string(name));
  };
  b.createStack = [&c](netstack::Device&, const netstack::Options& o) -> Result<std::unique_ptr<netstack::Stack>> {
    c.log->note({"create-stack", o.proxy.Address(), std::to_string(o.interfaceIndex),
                 o.moderateReceiveBuffer ? "moderate" : "fixed", std::to_string(o.udpTimeout.count())});
    if (!c.createError.empty()) return fail(c.createError);
    return std::make_unique<FakeStack>(c);
  };
  return b;
}

// The macOS set on the fake tools, with the default route on the loopback device so that the
// interface lookup succeeds on any host.
class DarwinManager : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.output("route", "    gateway: 192.168.1.1\n  interface: lo\n");
    fakes_.output("networksetup", "Hardware Port: USB LAN\nDevice: lo\n");
    ctl_.log = &fakes_;
  }
  // Calls that change something, in order: the reading commands are left out.
  Calls changes() const {
    Calls out;
    for (auto& c : fakes_.calls()) {
      if (c == Call{"route", "-n", "get", "default"} || c == Call{"networksetup", "-listallhardwareports"}) continue;
      if (c[0] == "osascript" || c[0] == "osascript-body") continue;
      out.push_back(c);
    }
    return out;
  }
  config::Settings settings(bool bypass = true, std::string device = "", std::string dns = "") {
    config::Settings s;
    s.TUNDevice = std::move(device);
    s.DNS = std::move(dns);
    s.BypassLAN = bypass;
    return s;
  }
  config::Profile node(std::string server = "203.0.113.7") {
    config::Profile p;
    p.Server = std::move(server);
    return p;
  }

  FakeTools fakes_{"darwin"};
  FakeStackControl ctl_;
  std::string lo_ = std::to_string(::if_nametoindex("lo"));
};

const Call kOpenDefault{"open-device", "utun198", "1500"};

TEST_F(DarwinManager, StartRunsEveryStepInOrderAndStopUndoesThem) {
  ctl_.actualName = "utun7";
  Manager m(fakeBackend(ctl_));
  ASSERT_EQ(describe(m.Start(settings(true), "127.0.0.1:1080", node())), "ok");
  EXPECT_TRUE(m.Running());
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

TEST_F(DarwinManager, SettingsPickDeviceAndDNS) {
  Manager m(fakeBackend(ctl_));
  ASSERT_EQ(describe(m.Start(settings(false, "my tun", "9.9.9.9"), "127.0.0.1:1080", node())), "ok");
  Calls c = changes();
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[1], (Call{"open-device", "my tun", "1500"}));
  EXPECT_EQ(c[3], (Call{"ifconfig", "my tun", "inet", "198.18.0.1", "198.18.0.1", "up"}));
  EXPECT_EQ(c[7], (Call{"networksetup", "-setdnsservers", "USB LAN", "9.9.9.9"}));
  fakes_.clearCalls();
  m.Stop(true);  // started without bypass: no LAN routes to remove
  EXPECT_EQ(changes().size(), 4u + 1 + 3);
}

TEST_F(DarwinManager, StartWhileRunningChangesNothing) {
  Manager m(fakeBackend(ctl_));
  ASSERT_EQ(describe(m.Start(settings(), "127.0.0.1:1080", node())), "ok");
  fakes_.clearCalls();
  EXPECT_EQ(describe(m.Start(settings(), "127.0.0.1:1080", node())), "tun already running");
  EXPECT_TRUE(fakes_.calls().empty());
  EXPECT_TRUE(m.Running());
}

TEST_F(DarwinManager, FailuresBeforeAnyChangeOpenNothing) {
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
      {"IPv6 node", [] {}, "2001:db8::1", "resolve server: IPv6 server address is not supported in TUN mode yet", {}},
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
    SetUp();
    ctl_.proxyError = ctl_.openError = ctl_.createError = "";
    fakes_.clearCalls();
    c.arrange();
    Manager m(fakeBackend(ctl_));
    EXPECT_EQ(describe(m.Start(settings(), "127.0.0.1:1080", node(c.server))), c.want) << c.name;
    EXPECT_FALSE(m.Running()) << c.name;
    EXPECT_EQ(changes(), c.changes) << c.name;
  }
}

TEST_F(DarwinManager, FailingRouteCommandClosesStackThenDevice) {
  fakes_.failOn("route", "add -net 0.0.0.0/1");
  Manager m(fakeBackend(ctl_));
  auto r = m.Start(settings(), "127.0.0.1:1080", node());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("ifconfig utun198 inet 198.18.0.1 198.18.0.1 up && route add")) << r.error().message;
  EXPECT_FALSE(m.Running());
  Calls c = changes();
  ASSERT_EQ(c.size(), 9u);
  // The host route added before the failing command stays: the runner undoes nothing.
  EXPECT_EQ(c[4], (Call{"route", "add", "-host", "203.0.113.7", "192.168.1.1"}));
  EXPECT_EQ(c[5], (Call{"route", "add", "-net", "0.0.0.0/1", "-interface", "utun198"}));
  EXPECT_EQ((Calls{c.begin() + 6, c.end()}), (Calls{{"stack-close"}, {"stack-wait"}, {"device-close", "utun198"}}));
}

TEST_F(DarwinManager, FailingDNSClearsRoutesBeforeClosingStackAndDevice) {
  fakes_.failOn("networksetup", "-setdnsservers");
  Manager m(fakeBackend(ctl_));
  auto r = m.Start(settings(true), "127.0.0.1:1080", node());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("networksetup -setdnsservers 'USB LAN' 1.1.1.1: exit status 1"))
      << r.error().message;
  EXPECT_FALSE(m.Running());
  Calls c = changes();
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
  ctl_.hang = true;
  {
    Manager m(fakeBackend(ctl_));
    ASSERT_EQ(describe(m.Start(settings(false), "127.0.0.1:1080", node())), "ok");
    fakes_.clearCalls();
    auto t0 = std::chrono::steady_clock::now();
    m.Stop(false);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(m.Running());
    Calls c = changes();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), (Call{"device-close", "utun198"}));
    // Idle again: a new start works while the old stack is still hanging.
    ctl_.hang = false;
    EXPECT_EQ(describe(m.Start(settings(false), "127.0.0.1:1080", node())), "ok");
    m.Stop(false);
    ctl_.release();
  }
}

}  // namespace
}  // namespace velarin::tun
