#include "sysproxy/sysproxy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "fakes/fakes.hpp"

namespace velarin::sysproxy {
namespace {

using testing::Call;
using testing::FakeTools;
using testing::ScopedEnv;

std::string describe(const Result<void>& r) { return r ? "ok" : r.error().message; }
template <class T>
std::string describe(const Result<T>& r) {
  return r ? "ok:" + std::string(*r) : r.error().message;
}

TEST(ShellQuote, QuotesOnlyWhatTheShellWouldChange) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"Wi-Fi", "Wi-Fi"},
      {"127.0.0.1", "127.0.0.1"},
      {"USB 10/100/1000 LAN", "'USB 10/100/1000 LAN'"},
      {"Bob's iPhone", "'Bob'\"'\"'s iPhone'"},
      {"tab\there", "'tab\there'"},
      {"new\nline", "'new\nline'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"back\\slash", "'back\\slash'"},
      {"$HOME", "'$HOME'"},
      {"`id`", "'`id`'"},
      {"''", "''\"'\"''\"'\"''"},
      {"1.1.1.1;reboot", "'1.1.1.1;reboot'"},
      {"a|b&c", "'a|b&c'"},
      {"utun*", "'utun*'"},
      {"=ls", "'=ls'"},
      {"~root", "'~root'"},
      {"#x", "'#x'"},
      {"en{0,1}", "'en{0,1}'"},
      {"(x)<y>", "'(x)<y>'"},
      {"以太网", "以太网"},
      {"user@host:/a_b-c.d,e%f+g", "user@host:/a_b-c.d,e%f+g"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.out) << c.in;
}

TEST(ShellQuote, ShellReadsTheQuotedValueBackUnchanged) {
  for (std::string v : {"", "Wi-Fi", "USB 10/100/1000 LAN", "Bob's iPhone", "a\"b\\c", "$(id) `id` $HOME",
                        "it's \"x\" \\ $y", "line\nbreak\tand tab", "'"}) {
    auto r = privilege::Exec({"/bin/sh", "-c", "printf %s " + shellQuote(v)}, true);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.output, v);
  }
}

TEST(ShellQuote, RandomValuesSurviveOneRealShell) {
  const std::string alphabet = "a-Z9 '\"\\$`\t\n;&|*?~#=%()<>{}[]!\xe4";
  std::mt19937 rng(7);
  std::vector<std::string> values;
  std::string line = "printf '%s\\0'";
  for (int i = 0; i < 2000; ++i) {
    std::string v;
    for (size_t n = rng() % 10; n > 0; --n) v += alphabet[rng() % alphabet.size()];
    values.push_back(v);
    line += " " + shellQuote(v);
  }
  auto r = privilege::Exec({"/bin/sh", "-c", line}, true);
  ASSERT_TRUE(r.ok()) << r.error << r.output;
  std::vector<std::string> back;
  for (size_t at = 0, nul; (nul = r.output.find('\0', at)) != std::string::npos; at = nul + 1)
    back.push_back(r.output.substr(at, nul - at));
  EXPECT_EQ(back, values);
}

const char* kDarwinRoute = R"(   route to: default
destination: default
       mask: default
    gateway: 192.168.1.1
  interface: en0
      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>
)";

TEST(DefaultRoute, ParsesBothPlatformsOutputs) {
  struct Case {
    Platform p;
    std::string output, field;
    std::optional<std::string> want;
  } cases[] = {
      {Platform::Darwin, kDarwinRoute, "gateway", "192.168.1.1"},
      {Platform::Darwin, kDarwinRoute, "interface", "en0"},
      {Platform::Darwin, "route: writing to routing socket: not in table\n", "interface", std::nullopt},
      {Platform::Darwin, "gateway:   10.0.0.1  \ngateway: 10.0.0.2\n", "gateway", "10.0.0.1"},
      {Platform::Darwin, "  interface:\n", "interface", ""},
      {Platform::Darwin, "xinterface: en9\n", "interface", std::nullopt},
      {Platform::Linux, "default via 10.0.0.1 dev eth0 proto dhcp metric 100\n"
                        "default via 10.0.0.2 dev wlan0\n", "gateway", "10.0.0.1"},
      {Platform::Linux, "default via 10.0.0.1 dev eth0 proto dhcp metric 100\n", "interface", "eth0"},
      {Platform::Linux, "\ndefault dev wg0 scope link\ndefault via 10.0.0.2 dev eth1\n", "gateway",
       std::nullopt},
      {Platform::Linux, "default dev wg0 scope link\n", "interface", "wg0"},
      {Platform::Linux, "", "interface", std::nullopt},
      {Platform::Linux, "default via 10.0.0.1\n", "interface", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routeField(c.p, c.output, c.field), c.want) << c.output << " / " << c.field;
  }
  EXPECT_EQ(defaultRouteArgv(Platform::Darwin), (Call{"route", "-n", "get", "default"}));
  EXPECT_EQ(defaultRouteArgv(Platform::Linux), (Call{"ip", "-4", "route", "show", "default"}));
}

TEST(ServiceName, MatchesTheDeviceToItsHardwarePort) {
  const std::string listing =
      "\nHardware Port: USB 10/100/1000 LAN\nDevice: en7\nEthernet Address: 1\n\n"
      "Hardware Port: Wi-Fi\n  Device: en0  \n\nHardware Port:\nDevice: en5\n\n"
      "VLAN Configurations\n===================\n";
  struct Case {
    std::string device;
    std::optional<std::string> want;
  } cases[] = {
      {"en0", "Wi-Fi"},
      {"en7", "USB 10/100/1000 LAN"},
      {"en5", std::nullopt},  // a port without a name does not count
      {"utun3", std::nullopt},
      {"en", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceForDevice(listing, c.device), c.want) << c.device;
  EXPECT_EQ(serviceForDevice("Device: en0\nHardware Port: Wi-Fi\n", "en0"), std::nullopt);
}

TEST(CommandLines, DarwinSet) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {enableSOCKSLine(Platform::Darwin, "Wi-Fi", "127.0.0.1", 1080),
       "networksetup -setsocksfirewallproxy Wi-Fi 127.0.0.1 1080 && "
       "networksetup -setsocksfirewallproxystate Wi-Fi on"},
      {enableSOCKSLine(Platform::Darwin, "USB 10/100/1000 LAN", "127.0.0.1", 40123),
       "networksetup -setsocksfirewallproxy 'USB 10/100/1000 LAN' 127.0.0.1 40123 && "
       "networksetup -setsocksfirewallproxystate 'USB 10/100/1000 LAN' on"},
      {disableSOCKSLine(Platform::Darwin, "Bob's Hub"),
       "networksetup -setsocksfirewallproxystate 'Bob'\"'\"'s Hub' off"},
      {setDNSLine("Wi-Fi", {"1.1.1.1"}), "networksetup -setdnsservers Wi-Fi 1.1.1.1"},
      {setDNSLine("My LAN", {"1.1.1.1", "8.8.8.8"}), "networksetup -setdnsservers 'My LAN' 1.1.1.1 8.8.8.8"},
      {clearDNSLine("Wi-Fi"), "networksetup -setdnsservers Wi-Fi Empty"},
      {clearDNSLine("My LAN"), "networksetup -setdnsservers 'My LAN' Empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CommandLines, LinuxSet) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {enableSOCKSLine(Platform::Linux, "", "127.0.0.1", 1080),
       "gsettings set org.gnome.system.proxy mode 'manual' && "
       "gsettings set org.gnome.system.proxy.socks host 127.0.0.1 && "
       "gsettings set org.gnome.system.proxy.socks port 1080"},
      {disableSOCKSLine(Platform::Linux, ""), "gsettings set org.gnome.system.proxy mode 'none'"},
      {linkDNSLine("utun198", {"1.1.1.1"}), "resolvectl dns utun198 1.1.1.1 && resolvectl domain utun198 '~.'"},
      {linkDNSLine("tun'x", {"9.9.9.9", "1.1.1.1"}),
       "resolvectl dns 'tun'\"'\"'x' 9.9.9.9 1.1.1.1 && resolvectl domain 'tun'\"'\"'x' '~.'"},
      {revertLinkDNSLine("utun198"), "resolvectl revert utun198"},
      {asDesktopUserLine("gsettings set org.gnome.system.proxy mode 'none'", "alice", 1000),
       "runuser -u alice -- env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus /bin/sh -c "
       "'gsettings set org.gnome.system.proxy mode '\"'\"'none'\"'\"''"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The macOS set driven through the fake tools.
class DarwinTools : public ::testing::Test {
 protected:
  FakeTools fakes_{"darwin"};
  std::vector<Call> changes() const {
    std::vector<Call> out;
    for (auto& c : fakes_.calls("networksetup"))
      if (c != Call{"-listallhardwareports"}) out.push_back(c);
    return out;
  }
};

TEST_F(DarwinTools, ReadsGatewayInterfaceAndService) {
  EXPECT_EQ(describe(DefaultGateway()), "ok:192.168.1.1");
  EXPECT_EQ(describe(DefaultInterface()), "ok:en0");
  EXPECT_EQ(describe(ServiceName()), "ok:Wi-Fi");
  EXPECT_EQ(fakes_.calls("route"), (std::vector<Call>(3, Call{"-n", "get", "default"})));
  EXPECT_EQ(fakes_.calls("networksetup"), (std::vector<Call>{{"-listallhardwareports"}}));
}

TEST_F(DarwinTools, EveryOperationActsOnTheServiceOfTheDefaultRoute) {
  fakes_.output("networksetup", "Hardware Port: Bob's USB LAN\nDevice: en0\n");
  const std::string svc = "Bob's USB LAN";
  EXPECT_EQ(describe(EnableSOCKS("127.0.0.1", 1080)), "ok");
  EXPECT_EQ(describe(DisableSOCKS()), "ok");
  EXPECT_EQ(describe(SetDNS({"1.1.1.1"})), "ok");
  EXPECT_EQ(describe(ClearDNS()), "ok");
  EXPECT_EQ(changes(), (std::vector<Call>{
                           {"-setsocksfirewallproxy", svc, "127.0.0.1", "1080"},
                           {"-setsocksfirewallproxystate", svc, "on"},
                           {"-setsocksfirewallproxystate", svc, "off"},
                           {"-setdnsservers", svc, "1.1.1.1"},
                           {"-setdnsservers", svc, "Empty"},
                       }));
}

TEST_F(DarwinTools, NoInterfaceLineFailsEveryServiceOperation) {
  fakes_.output("route", "route: writing to routing socket: not in table\n");
  EXPECT_EQ(describe(DefaultGateway()), "default gateway not found");
  const std::string want = "default interface not found";
  EXPECT_EQ(describe(DefaultInterface()), want);
  EXPECT_EQ(describe(ServiceName()), want);
  EXPECT_EQ(describe(EnableSOCKS("127.0.0.1", 1080)), want);
  EXPECT_EQ(describe(DisableSOCKS()), want);
  EXPECT_EQ(describe(SetDNS({"1.1.1.1"})), want);
  EXPECT_EQ(describe(ClearDNS()), want);
  EXPECT_TRUE(fakes_.calls("networksetup").empty());
}

TEST_F(DarwinTools, VPNInterfaceHasNoService) {
  fakes_.output("route", "  gateway: 10.8.0.1\n  interface: utun4\n");
  EXPECT_EQ(describe(ServiceName()), "network service for utun4 not found");
  EXPECT_EQ(describe(EnableSOCKS("127.0.0.1", 1080)), "network service for utun4 not found");
  EXPECT_TRUE(changes().empty());
}

TEST_F(DarwinTools, CommandFailuresArePassedOn) {
  fakes_.failOn("networksetup", "-setdnsservers");
  auto r = SetDNS({"1.1.1.1"});
  ASSERT_FALSE(r);
  const std::string line = "networksetup -setdnsservers Wi-Fi 1.1.1.1";
  if (::geteuid() == 0) {
    EXPECT_EQ(r.error().message,
              line + ": exit status 1 (networksetup: fake failure: -setdnsservers Wi-Fi 1.1.1.1)");
  } else {
    EXPECT_TRUE(r.error().message.starts_with("privileged run failed: exit status 1 (")) << r.error().message;
  }
  fakes_.failOn("route", "get");
  EXPECT_EQ(describe(DefaultInterface()), "exit status 1");
  fakes_.failOn("route", "nothing");
  fakes_.failOn("networksetup", "-listallhardwareports");
  EXPECT_EQ(describe(ServiceName()), "exit status 1");
}

TEST(DarwinToolsMissing, ReadingCommandErrorIsThePlatformsOwn) {
  FakeTools fakes("darwin", false);
  ScopedEnv path("PATH", fakes.dir().string());  // nothing on PATH, not even the host's tools
  EXPECT_EQ(describe(DefaultGateway()), "exec: \"route\": executable file not found in $PATH");
}

// The GNOME proxy belongs to the desktop user: never elevated, handed to that user by root.
TEST(LinuxProxy, NeedsGsettingsAndADesktopUser) {
  {
    FakeTools fakes("linux", false);
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(describe(EnableSOCKS("127.0.0.1", 1080)),
              "gsettings not found: the system proxy needs a GNOME-compatible desktop");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the rest needs root";
  FakeTools fakes("linux");
  ScopedEnv a("PKEXEC_UID", std::nullopt), b("SUDO_UID", std::nullopt), c("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_EQ(describe(DisableSOCKS()),
            "no desktop user for the system proxy: neither PKEXEC_UID nor SUDO_UID is set");
  {
    ScopedEnv s("SUDO_UID", "4000000000");
    EXPECT_EQ(describe(DisableSOCKS()), "no desktop user for the system proxy: unknown user id 4000000000");
  }
  {
    ScopedEnv s("PKEXEC_UID", "12x");
    EXPECT_EQ(describe(DisableSOCKS()), "no desktop user for the system proxy: bad user id 12x");
  }
  {
    // Not nobody: the TUN process tests give nobody a session bus while they run.
    ScopedEnv s("SUDO_UID", "1");
    EXPECT_EQ(describe(DisableSOCKS()), "no desktop session bus for the system proxy at /run/user/1/bus");
  }
  EXPECT_TRUE(fakes.calls().empty());
}

TEST(LinuxProxy, DesktopUserRunsGsettingsDirectly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged uid";
  FakeTools fakes("linux");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/velarin-test-bus");
  std::string got = testing::asNobody([] {
    std::string enabled = describe(EnableSOCKS("127.0.0.1", 1080));
    return enabled + "," + describe(DisableSOCKS());
  });
  EXPECT_EQ(got, "ok,ok");
  const std::string p = "org.gnome.system.proxy";
  EXPECT_EQ(fakes.calls("gsettings"), (std::vector<Call>{{"set", p, "mode", "manual"},
                                                        {"set", p + ".socks", "host", "127.0.0.1"},
                                                        {"set", p + ".socks", "port", "1080"},
                                                        {"set", p, "mode", "none"}}));
  for (const auto& env : fakes.calls("gsettings-env")) {
    EXPECT_EQ(env, (Call{"65534", "unix:path=/tmp/velarin-test-bus"}));
  }
}

TEST(LinuxProxy, RootHandsTheLineToTheDesktopUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (privilege::lookPath("runuser").empty()) GTEST_SKIP() << "runuser is not installed";
  FakeTools fakes("linux");
  const std::string line = enableSOCKSLine(Platform::Linux, "", "127.0.0.1", 1080);
  auto r = privilege::RunDirect(asDesktopUserLine(line, "nobody", 65534));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(fakes.calls("gsettings").size(), 3u);
  EXPECT_EQ(fakes.calls("gsettings-env"),
            (std::vector<Call>(3, Call{"65534", "unix:path=/run/user/65534/bus"})));
}

// Root with a session bus of its own and nobody behind it (root's own desktop): root's settings.
TEST(LinuxProxy, RootWithItsOwnSessionSetsItsOwnProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  FakeTools fakes("linux");
  ScopedEnv a("PKEXEC_UID", std::nullopt), b("SUDO_UID", std::nullopt);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/velarin-root-bus");
  EXPECT_EQ(describe(EnableSOCKS("127.0.0.1", 1080)), "ok");
  EXPECT_EQ(fakes.calls("gsettings-env"),
            (std::vector<Call>(3, Call{"0", "unix:path=/tmp/velarin-root-bus"})));
  // Someone who elevated it still owns the setting, whatever bus root has.
  ScopedEnv s("SUDO_UID", "4000000000");
  EXPECT_EQ(describe(DisableSOCKS()), "no desktop user for the system proxy: unknown user id 4000000000");
}

TEST(LinuxDNS, ResolvectlOnlyWhereItExists) {
  FakeTools fakes("linux");
  {
    ScopedEnv path("PATH", fakes.dir().string());  // nothing on PATH
    auto set = SetLinkDNS("utun198", {"1.1.1.1"});
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_FALSE(*set);
    EXPECT_EQ(describe(ClearLinkDNS("utun198")), "ok");
  }
  EXPECT_TRUE(fakes.calls().empty());

  auto set = SetLinkDNS("tun'x", {"1.1.1.1"});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_TRUE(*set);
  EXPECT_EQ(describe(ClearLinkDNS("tun'x")), "ok");
  EXPECT_EQ(fakes.calls("resolvectl"),
            (std::vector<Call>{{"dns", "tun'x", "1.1.1.1"}, {"domain", "tun'x", "~."}, {"revert", "tun'x"}}));

  fakes.failOn("resolvectl", "domain");
  EXPECT_FALSE(SetLinkDNS("utun198", {"1.1.1.1"}));
}

}  // namespace
}  // namespace velarin::sysproxy
