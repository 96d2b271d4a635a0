/*
 * Checks the pure pieces (quoting, parsing, command lines and argv) against tables of exact
 * strings, then runs the public operations with fake programs in place of the system's and
 * compares the calls those recorded. FakeTools supplies canned output, failures and the call log;
 * a recorded call holds the arguments without the program name. ScopedEnv sets PATH, the session
 * bus and the elevating user's id, which decide the branch the code takes, so it must be in place
 * before the operation runs. Tests that switch users or take the root branch skip themselves when
 * not run as root.
 */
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

// Folds a result into one string, so a single EXPECT_EQ checks success and the exact error text
// together and a mismatch prints the message.
std::string describe(const Result<void>& r) { return r ? "ok" : r.error().message; }
// The "ok:" prefix keeps a returned value apart from an error message with the same text. The
// value must convert to std::string.
template <class T>
std::string describe(const Result<T>& r) {
  return r ? "ok:" + std::string(*r) : r.error().message;
}

// The expected text is exact because these words end up inside longer command lines. A single
// quote cannot stand inside single quotes, so it closes the quoting, adds the quote within double
// quotes and opens again: the two-character value '' becomes an opening quote, that five-character
// piece twice, and a closing quote.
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
    // printf %s adds no newline, so the output must equal the value byte for byte. Standard error
    // is joined in, so a complaint from the shell would also break the comparison.
    auto r = privilege::Exec({"/bin/sh", "-c", "printf %s " + shellQuote(v)}, true);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.output, v);
  }
}

TEST(ShellQuote, RandomValuesSurviveOneRealShell) {
  const std::string alphabet = "a-Z9 '\"\\$`\t\n;&|*?~#=%()<>{}[]!\xe4";
  // A fixed seed gives the same 2000 values on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::string> values;
  // printf reuses its format for each further argument, so one shell process checks the whole
  // list. NUL can end each value because the alphabet does not contain it.
  std::string line = "printf '%s\\0'";
  for (int i = 0; i < 2000; ++i) {
    std::string v;
    // Lengths run from 0 to 9. An empty value counts too: without its '' the argument would vanish
    // and the list read back would be one entry short. The last byte of the alphabet, 0xe4, also
    // puts incomplete UTF-8 sequences through the quoting.
    for (size_t n = rng() % 10; n > 0; --n) v += alphabet[rng() % alphabet.size()];
    values.push_back(v);
    line += " " + shellQuote(v);
  }
  auto r = privilege::Exec({"/bin/sh", "-c", line}, true);
  ASSERT_TRUE(r.ok()) << r.error << r.output;
  std::vector<std::string> back;
  // Takes the text up to each NUL; two NULs in a row give back an empty value.
  for (size_t at = 0, nul; (nul = r.output.find('\0', at)) != std::string::npos; at = nul + 1)
    back.push_back(r.output.substr(at, nul - at));
  EXPECT_EQ(back, values);
}

// The labels are indented by different amounts, so a field is found only if the line is trimmed
// before its prefix is compared.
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

// The port name is remembered until the next "Hardware Port:" line. The nameless port overwrites
// Wi-Fi with an empty name, otherwise en5 would be reported as Wi-Fi. Devices are compared whole,
// so "en" does not match en0.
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
  // A device line ahead of its port line has no name to go with yet, so the order within the
  // listing matters.
  EXPECT_EQ(serviceForDevice("Device: en0\nHardware Port: Wi-Fi\n", "en0"), std::nullopt);
}

// The two networksetup commands are joined with && so that the proxy is switched on only after the
// address was accepted. The service name stands in both halves and must be quoted in both. The
// word Empty is what networksetup takes to clear the server list.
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

// The service is empty here because the GNOME lines do not use one. The '~.' domain is quoted
// against tilde expansion and makes the link the route for all DNS names. In the last case the
// whole line becomes one argument of sh -c, so the quotes around none are themselves quoted and
// the inner shell sees the original line again.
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
  // Leaves out the port listing, which only reads, so a test can state exactly which settings were
  // changed and in what order.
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
  // Three route queries for three operations: nothing is cached, and ServiceName asks for the
  // interface itself. Only ServiceName needs the port listing, hence the single networksetup call.
  EXPECT_EQ(fakes_.calls("route"), (std::vector<Call>(3, Call{"-n", "get", "default"})));
  EXPECT_EQ(fakes_.calls("networksetup"), (std::vector<Call>{{"-listallhardwareports"}}));
}

TEST_F(DarwinTools, EveryOperationActsOnTheServiceOfTheDefaultRoute) {
  // The apostrophe and the blanks make the name a test of the whole path: it is quoted into a
  // line, read by a real shell, and must reach networksetup as one argument. The device stays en0
  // to match the default route of the fake.
  fakes_.output("networksetup", "Hardware Port: Bob's USB LAN\nDevice: en0\n");
  const std::string svc = "Bob's USB LAN";
  EXPECT_EQ(describe(EnableSOCKS("127.0.0.1", 1080)), "ok");
  EXPECT_EQ(describe(DisableSOCKS()), "ok");
  EXPECT_EQ(describe(SetDNS({"1.1.1.1"})), "ok");
  EXPECT_EQ(describe(ClearDNS()), "ok");
  // Four operations give five calls, since enabling sets the address first and then the state.
  EXPECT_EQ(changes(), (std::vector<Call>{
                           {"-setsocksfirewallproxy", svc, "127.0.0.1", "1080"},
                           {"-setsocksfirewallproxystate", svc, "on"},
                           {"-setsocksfirewallproxystate", svc, "off"},
                           {"-setdnsservers", svc, "1.1.1.1"},
                           {"-setdnsservers", svc, "Empty"},
                       }));
}

TEST_F(DarwinTools, NoInterfaceLineFailsEveryServiceOperation) {
  // The command itself succeeds here; it is the parsing that finds no field, which is why the
  // messages say "not found" and carry no exit status.
  fakes_.output("route", "route: writing to routing socket: not in table\n");
  EXPECT_EQ(describe(DefaultGateway()), "default gateway not found");
  const std::string want = "default interface not found";
  EXPECT_EQ(describe(DefaultInterface()), want);
  EXPECT_EQ(describe(ServiceName()), want);
  EXPECT_EQ(describe(EnableSOCKS("127.0.0.1", 1080)), want);
  EXPECT_EQ(describe(DisableSOCKS()), want);
  EXPECT_EQ(describe(SetDNS({"1.1.1.1"})), want);
  EXPECT_EQ(describe(ClearDNS()), want);
  // The interface is looked up before the ports are listed, so networksetup is not started at all.
  EXPECT_TRUE(fakes_.calls("networksetup").empty());
}

TEST_F(DarwinTools, VPNInterfaceHasNoService) {
  fakes_.output("route", "  gateway: 10.8.0.1\n  interface: utun4\n");
  EXPECT_EQ(describe(ServiceName()), "network service for utun4 not found");
  EXPECT_EQ(describe(EnableSOCKS("127.0.0.1", 1080)), "network service for utun4 not found");
  // The port listing did run, so this checks changes() and not the full call log: a failed lookup
  // must leave the settings untouched.
  EXPECT_TRUE(changes().empty());
}

TEST_F(DarwinTools, CommandFailuresArePassedOn) {
  fakes_.failOn("networksetup", "-setdnsservers");
  auto r = SetDNS({"1.1.1.1"});
  ASSERT_FALSE(r);
  const std::string line = "networksetup -setdnsservers Wi-Fi 1.1.1.1";
  // The message depends on how the line was run. As root it names the line and the tool's own
  // output in full; otherwise the elevation step words the failure, and only its fixed beginning
  // is compared.
  if (::geteuid() == 0) {
    EXPECT_EQ(r.error().message,
              line + ": exit status 1 (networksetup: fake failure: -setdnsservers Wi-Fi 1.1.1.1)");
  } else {
    EXPECT_TRUE(r.error().message.starts_with("privileged run failed: exit status 1 (")) << r.error().message;
  }
  fakes_.failOn("route", "get");
  // Queries run without standard error and pass on just the exit status, unlike the change above,
  // whose message includes the tool's output.
  EXPECT_EQ(describe(DefaultInterface()), "exit status 1");
  // This word is in none of route's arguments. If route still failed, ServiceName would return the
  // same "exit status 1" without reaching the listing, and the check below would prove nothing.
  fakes_.failOn("route", "nothing");
  fakes_.failOn("networksetup", "-listallhardwareports");
  EXPECT_EQ(describe(ServiceName()), "exit status 1");
}

TEST(DarwinToolsMissing, ReadingCommandErrorIsThePlatformsOwn) {
  FakeTools fakes("darwin", false);
  ScopedEnv path("PATH", fakes.dir().string());  // nothing on PATH, not even the host's tools
  // The error from starting the program is passed on as it is, so the user reads which command is
  // absent and not that the gateway was not found.
  EXPECT_EQ(describe(DefaultGateway()), "exec: \"route\": executable file not found in $PATH");
}

// The GNOME proxy belongs to the desktop user: never elevated, handed to that user by root.
TEST(LinuxProxy, NeedsGsettingsAndADesktopUser) {
  {
    // This part needs no root because the search for gsettings comes before the desktop user is
    // worked out. The inner block puts PATH back before the rest runs.
    FakeTools fakes("linux", false);
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(describe(EnableSOCKS("127.0.0.1", 1080)),
              "gsettings not found: the system proxy needs a GNOME-compatible desktop");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the rest needs root";
  FakeTools fakes("linux");
  // All three are cleared because a test run started through sudo, or inside a desktop session,
  // would bring values of its own and take another branch.
  ScopedEnv a("PKEXEC_UID", std::nullopt), b("SUDO_UID", std::nullopt), c("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_EQ(describe(DisableSOCKS()),
            "no desktop user for the system proxy: neither PKEXEC_UID nor SUDO_UID is set");
  {
    // The number fits in 32 bits (the limit is 4294967295), so it parses and the failure comes
    // from the account lookup.
    ScopedEnv s("SUDO_UID", "4000000000");
    EXPECT_EQ(describe(DisableSOCKS()), "no desktop user for the system proxy: unknown user id 4000000000");
  }
  {
    // Parsing stops at the x with 12 already read. The leftover must be refused, or the proxy of
    // user 12 would be changed.
    ScopedEnv s("PKEXEC_UID", "12x");
    EXPECT_EQ(describe(DisableSOCKS()), "no desktop user for the system proxy: bad user id 12x");
  }
  {
    // Not nobody: the TUN process tests give nobody a session bus while they run.
    ScopedEnv s("SUDO_UID", "1");
    EXPECT_EQ(describe(DisableSOCKS()), "no desktop session bus for the system proxy at /run/user/1/bus");
  }
  // Each of these failures comes before a command line is run, so no setting was touched halfway.
  EXPECT_TRUE(fakes.calls().empty());
}

TEST(LinuxProxy, DesktopUserRunsGsettingsDirectly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged uid";
  FakeTools fakes("linux");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/velarin-test-bus");
  // Under an effective uid other than 0 the line is run as it stands, without runuser. Both
  // outcomes come back in one string and are checked by the caller.
  std::string got = testing::asNobody([] {
    std::string enabled = describe(EnableSOCKS("127.0.0.1", 1080));
    return enabled + "," + describe(DisableSOCKS());
  });
  EXPECT_EQ(got, "ok,ok");
  const std::string p = "org.gnome.system.proxy";
  // The recorded words carry no quotes: the shell took them off manual and none. Enabling makes
  // three calls in the order of the && chain, disabling a single one.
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
  // The line is built here and not through EnableSOCKS, which would first demand that the bus
  // socket of uid 65534 exists.
  auto r = privilege::RunDirect(asDesktopUserLine(line, "nobody", 65534));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(fakes.calls("gsettings").size(), 3u);
  // The bus address comes from the env part of the line, so it names the target user's bus
  // whatever the test's own environment holds.
  EXPECT_EQ(fakes.calls("gsettings-env"),
            (std::vector<Call>(3, Call{"65534", "unix:path=/run/user/65534/bus"})));
}

// Root with a session bus of its own and nobody behind it (root's own desktop): root's settings.
TEST(LinuxProxy, RootWithItsOwnSessionSetsItsOwnProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  FakeTools fakes("linux");
  // With both ids gone the lookup falls through to root's own bus address, which means nobody to
  // hand the line to, and it runs unchanged as uid 0.
  ScopedEnv a("PKEXEC_UID", std::nullopt), b("SUDO_UID", std::nullopt);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/velarin-root-bus");
  EXPECT_EQ(describe(EnableSOCKS("127.0.0.1", 1080)), "ok");
  EXPECT_EQ(fakes.calls("gsettings-env"),
            (std::vector<Call>(3, Call{"0", "unix:path=/tmp/velarin-root-bus"})));
  // Someone who elevated it still owns the setting, whatever bus root has.
  ScopedEnv s("SUDO_UID", "4000000000");
  EXPECT_EQ(describe(DisableSOCKS()), "no desktop user for the system proxy: unknown user id 4000000000");
}

// The list is split at colons, and each name is trimmed, lowercased and compared whole: " Unity :
// " gives "unity" and an empty name, while GNOMEISH matches nothing. KDE is decided first and does
// not fall back to gsettings when its own tool is absent.
TEST(Desktop, ChosenByTheDesktopNameAndTheToolsThere) {
  struct Case {
    std::string current;
    bool gsettings, kwrite;
    Desktop want;
  } cases[] = {
      {"KDE", true, true, Desktop::Kde},
      {"kde", false, true, Desktop::Kde},
      {"KDE", true, false, Desktop::None},  // Plasma without kwriteconfig: GNOME's setting is not Plasma's
      {"ubuntu:GNOME", true, true, Desktop::Gnome},
      {"X-Cinnamon", true, false, Desktop::Gnome},
      {" Unity : ", true, false, Desktop::Gnome},
      {"GNOME", false, true, Desktop::None},
      {"", true, false, Desktop::Gnome},  // unknown: gsettings where it exists
      {"", false, true, Desktop::None},
      {"XFCE", true, true, Desktop::None},
      {"Hyprland", true, true, Desktop::None},
      {"GNOMEISH", true, true, Desktop::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseDesktop(c.current, c.gsettings, c.kwrite), c.want) << c.current << c.gsettings << c.kwrite;
  }

  // The two env words are both needed: the first sets the bus address for the user, the second
  // adds the runtime directory through which systemctl finds the user manager.
  EXPECT_EQ(sessionEnvironmentArgv("alice", 1000),
            (Call{"runuser", "-u", "alice", "--", "env", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "env",
                  "XDG_RUNTIME_DIR=/run/user/1000", "systemctl", "--user", "show-environment"}));
  EXPECT_EQ(desktopInEnvironment("HOME=/home/alice\nXDG_CURRENT_DESKTOP=KDE\nXDG_SESSION_TYPE=wayland\n"), "KDE");
  // The name must begin the line, so the MY_ variable is passed over, and a last line without a
  // newline is still read.
  EXPECT_EQ(desktopInEnvironment("MY_XDG_CURRENT_DESKTOP=KDE\nXDG_CURRENT_DESKTOP=ubuntu:GNOME"), "ubuntu:GNOME");
  EXPECT_EQ(desktopInEnvironment("HOME=/root\n"), "");
}

TEST(CommandLines, KdeSet) {
  const Call head5 = {"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key"};
  // Takes the head by value, so each case extends a fresh copy.
  auto with = [](Call c, std::initializer_list<std::string> rest) {
    c.insert(c.end(), rest);
    return c;
  };
  EXPECT_EQ(kdeWriteArgv(5, "ProxyType", "1"), with(head5, {"ProxyType", "--", "1"}));
  // The value stays unquoted because argv is run without a shell; only the leading dash needs
  // care, and the -- before it sees to that.
  EXPECT_EQ(kdeWriteArgv(5, "NoProxyFor", "-x; $(id)"), with(head5, {"NoProxyFor", "--", "-x; $(id)"}));
  // Absent and empty are different states: nullopt deletes the key, while the empty string in the
  // next case is written as a value.
  EXPECT_EQ(kdeWriteArgv(5, "httpProxy", std::nullopt), with(head5, {"httpProxy", "--delete"}));
  EXPECT_EQ(kdeWriteArgv(6, "ProxyType", ""), (Call{"kwriteconfig6", "--file", "kioslaverc", "--group",
                                                    "Proxy Settings", "--key", "ProxyType", "--", ""}));
  // The marker given as the default is what lets a reader tell a missing key from one that is set
  // to nothing.
  EXPECT_EQ(kdeReadArgv(6, "socksProxy"), (Call{"kreadconfig6", "--file", "kioslaverc", "--group", "Proxy Settings",
                                                "--key", "socksProxy", "--default", std::string(kKdeAbsent)}));
  EXPECT_EQ(kioReparseArgv(), (Call{"dbus-send", "--session", "--type=signal", "/KIO/Scheduler",
                                    "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"}));
  EXPECT_EQ(asDesktopUserArgv({"kwriteconfig5", "--key", "a b"}, "alice", 1000),
            (Call{"runuser", "-u", "alice", "--", "env", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                  "kwriteconfig5", "--key", "a b"}));

  const std::string lan = "localhost,127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,"
                          "fc00::/7,fe80::/10";
  EXPECT_EQ(kdeProxyValues("127.0.0.1", 1080, "127.0.0.1", 1087),
            (KdeValues{{"ProxyType", "1"}, {"socksProxy", "socks://127.0.0.1 1080"},
                       {"httpProxy", "http://127.0.0.1 1087"}, {"httpsProxy", "http://127.0.0.1 1087"},
                       {"NoProxyFor", lan}, {"ReversedException", "false"}}));
  // Without the bridge no HTTP proxy is left over from before: everything goes through SOCKS.
  EXPECT_EQ(kdeProxyValues("127.0.0.1", 7890, "", 0)[2], (std::pair<std::string, std::optional<std::string>>{
                                                             "httpProxy", ""}));

  // Exactly one final newline is taken off, the one the tool prints itself. Inner newlines and
  // blanks belong to the value and must survive, since it is later written back as it was.
  struct Read {
    std::string output;
    std::optional<std::string> want;
  } reads[] = {
      {"0\n", "0"}, {"\n", ""}, {"", ""}, {"a\nb\n", "a\nb"}, {" spaced \n", " spaced "},
      {std::string(kKdeAbsent) + "\n", std::nullopt},
  };
  for (const auto& r : reads) EXPECT_EQ(kdeReadValue(r.output), r.want) << r.output;
}

// The KDE tools driven through fakes, as the desktop user (a user daemon: nobody here).
class KdeTools : public ::testing::Test {
 protected:
  FakeTools fakes_{"linux"};
  const std::string kde_ = std::string(VELARIN_FAKES_DIR) + "/kde";
  // The fakes are addressed by the full program name, for example kreadconfig5.
  static std::string kdeTool(const char* key, int v) { return std::string(key) + std::to_string(v); }

  // A folder on PATH with only the version-5 tools.
  std::string onlyVersion5() {
    // Version 6 is preferred whenever kwriteconfig6 is on PATH, so testing version 5 takes a
    // folder that lacks it. Call this once per test: create_symlink throws if the link is already
    // there.
    auto dir = fakes_.dir() / "kde5";
    std::filesystem::create_directory(dir);
    for (const char* t : {"kwriteconfig5", "kreadconfig5", "dbus-send"})
      std::filesystem::create_symlink(kde_ + "/kdetool", dir / t);
    // The tools are also run as nobody, who must be able to enter a folder made by the test's own
    // user.
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    return dir.string();
  }
};

TEST_F(KdeTools, ConnectWritesOurValuesAndDisconnectWritesBackWhatWasThere) {
  for (int v : {6, 5}) {
    SCOPED_TRACE(v);
    // Both rounds share one set of fakes, so the first round's calls have to go before the second
    // is counted.
    fakes_.clearCalls();
    ScopedEnv path("PATH", (v == 6 ? kde_ : onlyVersion5()) + ":/usr/bin:/bin");
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/velarin-test-bus");
    // Only three of the six keys get a stored value. The fake answers the others with the default
    // it was passed, so they must read back as nullopt.
    fakes_.write(kdeTool("kreadconfig", v) + ".ProxyType", "0");
    fakes_.write(kdeTool("kreadconfig", v) + ".NoProxyFor", "-corp, .lan");
    fakes_.write(kdeTool("kreadconfig", v) + ".httpProxy", "");
    // Keys stand in the order of kdeProxyValues, which the reader walks; the comparison below is
    // order-sensitive.
    const KdeValues before = {{"ProxyType", "0"},         {"socksProxy", std::nullopt},
                              {"httpProxy", ""},          {"httpsProxy", std::nullopt},
                              {"NoProxyFor", "-corp, .lan"}, {"ReversedException", std::nullopt}};
    const KdeValues ours = kdeProxyValues("127.0.0.1", 1080, "127.0.0.1", 1087);
    std::string got = testing::asNobody([&] {
      std::string out = CurrentDesktop() == Desktop::Kde ? "kde" : "not kde";
      // The settings are read before ours are written, and that same snapshot is written back at
      // the end, deletions included.
      auto read = ReadKdeProxy();
      if (!read) return out + "," + read.error().message;
      out += *read == before ? ",read" : ",read other values";
      out += "," + describe(WriteKdeProxy(ours));
      return out + "," + describe(WriteKdeProxy(*read));
    });
    ASSERT_EQ(got, "kde,read,ok,ok");

    std::vector<Call> reads, writes;
    for (const auto& [key, _] : before) reads.push_back(kdeReadArgv(v, key));
    // Twelve writes are expected: our six values, then the six from before, where the three absent
    // keys appear as --delete.
    for (const auto* values : {&ours, &before})
      for (const auto& [key, value] : *values) writes.push_back(kdeWriteArgv(v, key, value));
    // Drops the program name from an expected argv, because the log holds the arguments alone.
    auto tail = [](std::vector<Call> calls) {
      for (auto& c : calls) c.erase(c.begin());
      return calls;
    };
    EXPECT_EQ(fakes_.calls(kdeTool("kreadconfig", v)), tail(reads));
    EXPECT_EQ(fakes_.calls(kdeTool("kwriteconfig", v)), tail(writes));
    // One signal per WriteKdeProxy call, not one per key.
    EXPECT_EQ(fakes_.calls("dbus-send"), std::vector<Call>(2, tail({kioReparseArgv()})[0]));
    for (const auto& env : fakes_.calls("dbus-send-env"))
      EXPECT_EQ(env, (Call{"65534", "unix:path=/tmp/velarin-test-bus"}));
  }
}

TEST_F(KdeTools, AFailedWriteStopsAndNamesTheCommandAMissedSignalDoesNot) {
  ScopedEnv path("PATH", onlyVersion5() + ":/usr/bin:/bin");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/velarin-test-bus");
  const KdeValues ours = kdeProxyValues("127.0.0.1", 1080, "", 0);
  // The failed signal is ignored on purpose: the file already holds the values, so the write still
  // counts as done.
  fakes_.failOn("dbus-send", "KIO");
  EXPECT_EQ(describe(WriteKdeProxy(ours)), "ok");
  fakes_.clearCalls();
  fakes_.failOn("kwriteconfig5", "socksProxy");
  // The command is shown in shell-quoted form so that it can be read unambiguously, while the part
  // in brackets is the fake's own output, printed without quotes.
  EXPECT_EQ(describe(WriteKdeProxy(ours)),
            "kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key socksProxy -- 'socks://127.0.0.1 1080': "
            "exit status 1 (kwriteconfig5: fake failure: --file kioslaverc --group Proxy Settings --key socksProxy -- "
            "socks://127.0.0.1 1080)");
  // ProxyType was written and socksProxy failed; the other four keys are not tried, and ProxyType
  // is not rolled back.
  EXPECT_EQ(fakes_.calls("kwriteconfig5").size(), 2u);
  EXPECT_TRUE(fakes_.calls("dbus-send").empty());
}

TEST(LinuxProxy, RootHandsTheKdeCommandsToTheDesktopUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (privilege::lookPath("runuser").empty()) GTEST_SKIP() << "runuser is not installed";
  FakeTools fakes("linux");
  ScopedEnv path("PATH", std::string(VELARIN_FAKES_DIR) + "/kde:/usr/sbin:/usr/bin:/sbin:/bin");
  // Runs argv without a shell, unlike the gsettings line, so it shows that the user switch and the
  // bus address work in this form too.
  auto r = privilege::Exec(asDesktopUserArgv(kioReparseArgv(), "nobody", 65534), true);
  ASSERT_TRUE(r.ok()) << r.error << r.output;
  EXPECT_EQ(fakes.calls("dbus-send-env"), (std::vector<Call>{{"65534", "unix:path=/run/user/65534/bus"}}));
}

TEST(LinuxDNS, ResolvectlOnlyWhereItExists) {
  FakeTools fakes("linux");
  {
    ScopedEnv path("PATH", fakes.dir().string());  // nothing on PATH
    auto set = SetLinkDNS("utun198", {"1.1.1.1"});
    ASSERT_TRUE(set) << set.error().message;
    // A missing resolvectl is a successful result holding false, which callers can tell from a
    // failed command. Clearing then counts as done, as there was nothing to undo.
    EXPECT_FALSE(*set);
    EXPECT_EQ(describe(ClearLinkDNS("utun198")), "ok");
  }
  EXPECT_TRUE(fakes.calls().empty());

  auto set = SetLinkDNS("tun'x", {"1.1.1.1"});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_TRUE(*set);
  EXPECT_EQ(describe(ClearLinkDNS("tun'x")), "ok");
  // Setting is one line with two commands and reverting is a third. The apostrophe in the device
  // name must reach each of them intact.
  EXPECT_EQ(fakes.calls("resolvectl"),
            (std::vector<Call>{{"dns", "tun'x", "1.1.1.1"}, {"domain", "tun'x", "~."}, {"revert", "tun'x"}}));

  fakes.failOn("resolvectl", "domain");
  // The dns half has succeeded, but the line takes the exit status of the domain half. This checks
  // for an error, not for a held false: a result holding false would itself test as true.
  EXPECT_FALSE(SetLinkDNS("utun198", {"1.1.1.1"}));
}

}  // namespace
}  // namespace velarin::sysproxy
