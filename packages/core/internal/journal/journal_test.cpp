/*
 * Checks that a journal survives encoding and decoding, that recovery at start either undoes a
 * journal it finds or leaves it alone, and that the live writer keeps the file in step with its
 * record. The recovery tests set up fake system tools before calling Recover, then compare the
 * logged commands with an exact, ordered list. Files live in a new temporary folder per case,
 * which matters because Recover keeps its lock on the folder until the process ends.
 */
#include "journal/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "fakes/fakes.hpp"

namespace velarin::journal {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::FakeTools;

// The space and the apostrophe test quoting: the name must come back from JSON unchanged and reach
// networksetup as one argument.
const std::string ODD = "Bob's USB LAN";
const SystemProxy kProxy{ODD, "127.0.0.1", 1080};

// An IPv4-only record with LAN routes and changed DNS servers; undoing it takes the eight commands
// listed in tunUndo below.
tun::Changes tunChanges() {
  return {.device = "utun198", .gateway = "192.168.1.1", .serverIP = "198.51.100.1",
          .lanRoutes = tun::lanRanges(), .dnsService = "Wi-Fi", .dns = {"1.1.1.1"}, .resolvectlLink = "", .keptRoutes = {}};
}

// Fills what tunChanges leaves empty, a resolvectl link, and puts a space in the device name, so
// that the round trip covers those too.
tun::Changes odd() {
  tun::Changes c;
  c.device = c.resolvectlLink = "d e";
  c.serverIP = "1.2.3.4";
  c.ipv6 = true;
  return c;
}

// Differs from tunChanges in one flag, so the extra commands expected for it are exactly the IPv6
// undo: four route deletions and one address removal.
tun::Changes dualStack() {
  tun::Changes c = tunChanges();
  c.ipv6 = true;
  return c;
}

// Started beside a LAN route and a ULA route of the user's own.
tun::Changes besideOwnRoutes() {
  tun::Changes c = dualStack();
  c.keptRoutes = {"192.168.0.0/16", "fc00::/7"};
  return c;
}

// Owns a uniquely named folder and deletes it with its contents at the end of the scope.
class Dir {
 public:
  Dir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velarin-journal-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(dir_); }
  std::string path() const { return (dir_ / "journal.json").string(); }
  void write(const std::string& text, mode_t mode = 0600) const {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode is set. The separate chmod gives the exact mode whatever the umask is, and also when
    // the file existed before.
    std::ofstream(path()) << text;
    ::chmod(path().c_str(), mode);
  }
  // symlink_status does not follow links, so a symlink at the path counts as present itself,
  // whatever it points to.
  bool exists() const { return fs::exists(fs::symlink_status(path())); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Keeps, in call order, the commands that alter settings. The two queries and the entries logged
// for osascript are dropped, so that the expected lists hold only the undo itself.
std::vector<Call> changes(const FakeTools& f) {
  std::vector<Call> out;
  for (auto& c : f.calls())
    if (c[0] != "osascript" && c[0] != "osascript-body" && c != Call{"networksetup", "-listallhardwareports"} &&
        c != Call{"route", "-n", "get", "default"})
      out.push_back(c);
  return out;
}

TEST(Journal, EncodeDecodeRoundTrip) {
  // Covers each half alone, both together, and saved KDE values, where a value that was not set
  // must come back as nullopt and quotes and commas must survive.
  for (Journal j : {Journal{"system_proxy", kProxy, std::nullopt}, Journal{"tun", std::nullopt, tunChanges()},
                    Journal{"tun", SystemProxy{"", "127.0.0.1", 1}, odd()}, Journal{"tun", std::nullopt, dualStack()},
                    Journal{"tun", std::nullopt, besideOwnRoutes()},
                    Journal{"system_proxy",
                            SystemProxy{"", "127.0.0.1", 1080, sysproxy::KdeValues{{"ProxyType", "0"},
                                                                                  {"socksProxy", std::nullopt},
                                                                                  {"NoProxyFor", "-a, \"b\""}}},
                            std::nullopt}}) {
    auto back = Decode(Encode(j));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, j) << Encode(j);
  }
  // Each of these must be refused as a whole, since a journal that decodes gets its commands run:
  // text that is no object, an unknown mode, no recorded change, a missing server address, port 0
  // and values of the wrong type.
  for (std::string_view bad : {"", "[]", "{}", R"({"mode":"vpn","systemProxy":{"host":"h","port":1}})",
                               R"({"mode":"tun"})", R"({"mode":"tun","tun":{"device":"utun198"}})",
                               R"({"mode":"system_proxy","systemProxy":{"host":"h","port":0}})",
                               R"({"mode":"tun","tun":{"device":"d","serverIP":"1.2.3.4","dns":[1]}})",
                               R"({"mode":"tun","tun":{"device":"d","serverIP":"1.2.3.4","ipv6":"yes"}})",
                               // Only the keys a connect changes are ever written back.
                               R"({"mode":"system_proxy","systemProxy":{"host":"h","port":1,"kdeBefore":{"Other":"1"}}})",
                               R"({"mode":"system_proxy","systemProxy":{"host":"h","port":1,"kdeBefore":{"ProxyType":1}}})",
                               R"({"mode":"system_proxy","systemProxy":{"host":"h","port":1,"kdeBefore":["x"]}})"})
    EXPECT_FALSE(Decode(bad)) << bad;
  // Written before there was an IPv6 half: none to undo.
  auto old = Decode(R"({"mode":"tun","tun":{"device":"d","serverIP":"1.2.3.4"}})");
  ASSERT_TRUE(old) << old.error().message;
  // The absent key leaves the flag false, so undoing such a record runs no IPv6 commands.
  EXPECT_FALSE(old->tun->ipv6);
}

// What a start does with the file it finds: whether it runs anything, what it says, whether
// the file stays.
TEST(Journal, RecoveryEdgeCases) {
  struct Case {
    std::string name;
    std::function<void(const Dir&, const FakeTools&)> setUp;
    // A %s in it stands for the journal's path, which is known only once the case has its folder.
    std::string line;  // the start of the printed line; empty: nothing printed
    bool kept;
    // Compared in full and in order; an empty list demands that nothing was changed.
    std::vector<Call> changes;
    bool needsRoot = false;  // to give the file another owner
  };
  const std::string proxyJournal = Encode({"system_proxy", kProxy, std::nullopt});
  const std::string tunJournal = Encode({"tun", std::nullopt, tunChanges()});
  const std::string dualStackJournal = Encode({"tun", std::nullopt, dualStack()});
  // The order is part of the expectation. The two /1 routes together cover all IPv4 addresses and
  // so outrank the default route; deleting them gives traffic back to it. "Empty" is the word
  // networksetup takes to clear a DNS server list.
  const std::vector<Call> tunUndo = {
      {"route", "delete", "-net", "0.0.0.0/1"},      {"route", "delete", "-net", "128.0.0.0/1"},
      {"route", "delete", "-host", "198.51.100.1"},  {"route", "delete", "-net", "10.0.0.0/8"},
      {"route", "delete", "-net", "172.16.0.0/12"},  {"route", "delete", "-net", "192.168.0.0/16"},
      {"ifconfig", "utun198", "down"},               {"networksetup", "-setdnsservers", "Wi-Fi", "Empty"}};
  // A refused file must stay and cause no commands. Where a reason ends in a parser or system
  // message, the expected text stops before it.
  Case cases[] = {
      {"absent", [](auto&, auto&) {}, "", false, {}},
      {"corrupt", [](const Dir& d, auto&) { d.write("{\"mode\": \"system_pro"); },
       "recovery: %s left in place, nothing undone: does not parse: ", true, {}},
      {"nothing recorded", [](const Dir& d, auto&) { d.write(R"({"mode":"tun"})"); },
       "recovery: %s left in place, nothing undone: does not parse: no change recorded", true, {}},
      {"world-writable", [&](const Dir& d, auto&) { d.write(proxyJournal, 0606); },
       "recovery: %s left in place, nothing undone: writable by group or others", true, {}},
      {"group-writable", [&](const Dir& d, auto&) { d.write(proxyJournal, 0620); },
       "recovery: %s left in place, nothing undone: writable by group or others", true, {}},
      {"symlink", [&](const Dir& d, auto&) {
         // The target is a valid journal with the right mode, so the link alone can be the cause
         // of the refusal.
         std::ofstream(d.dir() / "elsewhere") << proxyJournal;
         ::chmod((d.dir() / "elsewhere").c_str(), 0600);
         fs::create_symlink(d.dir() / "elsewhere", d.path());
       }, "recovery: %s left in place, nothing undone: ", true, {}},
      {"service with a space and an apostrophe", [&](const Dir& d, auto&) { d.write(proxyJournal); },
       "recovery: undid what a daemon that did not stop cleanly left set: the SOCKS proxy 127.0.0.1:1080 of "
       "Bob's USB LAN",
       false, {{"networksetup", "-setsocksfirewallproxystate", "Bob's USB LAN", "off"}}},
      {"foreign owner", [&](const Dir& d, auto&) {
         d.write(proxyJournal);
         // Giving a file away takes root, and the expected line names user 0 as the daemon's,
         // hence needsRoot.
         ASSERT_EQ(::chown(d.path().c_str(), testing::kNobody, testing::kNobody), 0);
       }, "recovery: %s left in place, nothing undone: owned by user 65534, not by this daemon's user 0", true,
       {}, true},
      {"proxy that cannot be switched off", [&](const Dir& d, const FakeTools& f) {
         d.write(proxyJournal);
         // Makes the fake tool fail on this argument. The failed call is still logged, and since
         // the proxy is still on, the journal has to stay.
         f.write("networksetup.fail", "-setsocksfirewallproxystate\n");
       }, "recovery: undid what a daemon that did not stop cleanly left set: the SOCKS proxy 127.0.0.1:1080 of "
          "Bob's USB LAN (failed: ",
       true, {{"networksetup", "-setsocksfirewallproxystate", "Bob's USB LAN", "off"}}},
      {"changes already undone by hand", [&](const Dir& d, const FakeTools& f) {
         d.write(tunJournal);
         // Deleting a route or downing a device that is already gone fails; recovery must carry on
         // through the remaining steps and still remove the file.
         f.write("route.fail", "delete\n");
         f.write("ifconfig.fail", "down\n");
       }, "recovery: undid what a daemon that did not stop cleanly left set: the routes of utun198 (node "
          "198.51.100.1, 3 LAN routes), the DNS servers of Wi-Fi",
       false, tunUndo},
      {"tun with the IPv6 half", [&](const Dir& d, auto&) { d.write(dualStackJournal); },
       "recovery: undid what a daemon that did not stop cleanly left set: the routes of utun198 (node "
       "198.51.100.1, 3 LAN routes, IPv6), the DNS servers of Wi-Fi",
       false,
       {{"route", "delete", "-net", "0.0.0.0/1"},
        {"route", "delete", "-net", "128.0.0.0/1"},
        {"route", "delete", "-host", "198.51.100.1"},
        {"route", "delete", "-net", "10.0.0.0/8"},
        {"route", "delete", "-net", "172.16.0.0/12"},
        {"route", "delete", "-net", "192.168.0.0/16"},
        {"route", "-n", "delete", "-inet6", "::/1"},
        {"route", "-n", "delete", "-inet6", "8000::/1"},
        {"route", "-n", "delete", "-inet6", "fc00::/7"},
        {"route", "-n", "delete", "-inet6", "fe80::/10"},
        {"ifconfig", "utun198", "inet6", "fdfe:dcba:9876::1", "delete"},
        {"ifconfig", "utun198", "down"},
        {"networksetup", "-setdnsservers", "Wi-Fi", "Empty"}}},
      {"the system's own routes are left as they are",
       [&](const Dir& d, auto&) { d.write(Encode({"tun", std::nullopt, besideOwnRoutes()})); },
       "recovery: undid what a daemon that did not stop cleanly left set: the routes of utun198", false,
       {{"route", "delete", "-net", "0.0.0.0/1"},
        {"route", "delete", "-net", "128.0.0.0/1"},
        {"route", "delete", "-host", "198.51.100.1"},
        {"route", "delete", "-net", "10.0.0.0/8"},
        {"route", "delete", "-net", "172.16.0.0/12"},
        {"route", "-n", "delete", "-inet6", "::/1"},
        {"route", "-n", "delete", "-inet6", "8000::/1"},
        {"route", "-n", "delete", "-inet6", "fe80::/10"},
        {"ifconfig", "utun198", "inet6", "fdfe:dcba:9876::1", "delete"},
        {"ifconfig", "utun198", "down"},
        {"networksetup", "-setdnsservers", "Wi-Fi", "Empty"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves on to the next case; GTEST_SKIP would end the whole test.
    if (c.needsRoot && ::geteuid() != 0) continue;
    // Made anew for each case, before setUp, which may write failure files into it; the call log
    // thus starts empty.
    FakeTools fakes("darwin");
    Dir d;
    c.setUp(d, fakes);
    std::string want = c.line;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, d.path());
    std::string line = Recover(d.path());
    // An empty prefix would match any line, so the silent case needs an exact comparison.
    if (want.empty()) EXPECT_EQ(line, "");
    else EXPECT_TRUE(line.starts_with(want)) << line;
    // The caller adds the newline, so even a line that quotes a tool's error must hold none.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(d.exists(), c.kept);
    EXPECT_EQ(changes(fakes), c.changes);
  }
}

TEST(Journal, ProxyLeftOnIsTriedAgainAtTheNextStart) {
  FakeTools fakes("darwin");
  Dir d;
  d.write(Encode({"tun", kProxy, tunChanges()}));
  fakes.failOn("networksetup", "-setsocksfirewallproxystate");
  // Only the proxy step fails here; the tun half is undone and must not be recorded again.
  EXPECT_TRUE(Recover(d.path()).ends_with("; kept in " + d.path() + " for the next start"));
  Found f = Read(d.path());
  ASSERT_EQ(f.kind, Found::Valid) << f.reason;
  // The mode changes from "tun" to "system_proxy", to fit the one change that is left.
  EXPECT_EQ(f.journal, (Journal{"system_proxy", kProxy, std::nullopt}));
  std::filesystem::remove(fakes.dir() / "networksetup.fail");
  // Forgets the first run, so that the last check sees only what the second one did.
  fakes.clearCalls();
  // Stands for the next start, though in the same process: the lock kept by the first call must
  // not block this one.
  EXPECT_EQ(Recover(d.path()), "recovery: undid what a daemon that did not stop cleanly left set: the SOCKS proxy "
                               "127.0.0.1:1080 of Bob's USB LAN");
  EXPECT_FALSE(d.exists());
  EXPECT_EQ(changes(fakes), (std::vector<Call>{{"networksetup", "-setsocksfirewallproxystate", ODD, "off"}}));
}

TEST(Journal, JournalOfALiveDaemonIsLeftAlone) {
  FakeTools fakes("darwin");
  Dir d;
  d.write(Encode({"system_proxy", kProxy, std::nullopt}));
  // A flock belongs to the open file description and not to the process, so this descriptor can
  // play the other daemon from within the test.
  int live = ::open(d.dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Recover(d.path()), "recovery: another velarin-core uses " + d.dir().string() + ", nothing undone");
  EXPECT_TRUE(d.exists());
  ::close(live);  // that daemon is gone
  EXPECT_TRUE(Recover(d.path()).starts_with("recovery: undid "));
  EXPECT_FALSE(d.exists());
  // A single call in the log also proves that the first, refused attempt ran nothing.
  EXPECT_EQ(changes(fakes), (std::vector<Call>{{"networksetup", "-setsocksfirewallproxystate", ODD, "off"}}));
}

TEST(Journal, WriterKeepsThePrivateFileInStepWithTheChanges) {
  Dir d;
  // Neither the unparsable content nor the wider mode of an earlier file may affect what the
  // writer leaves.
  d.write("old", 0644);
  Writer w(d.path());
  ASSERT_TRUE(w.SetProxy(kProxy));
  struct stat st{};
  ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  Found f = Read(d.path());
  ASSERT_EQ(f.kind, Found::Valid) << f.reason;
  EXPECT_EQ(f.journal, (Journal{"system_proxy", kProxy, std::nullopt}));

  // Mid-switch both halves are recorded, the mode naming the newer.
  ASSERT_TRUE(w.SetTun(tunChanges()));
  EXPECT_EQ(Read(d.path()).journal, (Journal{"tun", kProxy, tunChanges()}));
  ASSERT_TRUE(w.SetProxy(std::nullopt));
  // Clearing the proxy does not touch the mode, which still names the tun change that remains.
  EXPECT_EQ(Read(d.path()).journal, (Journal{"tun", std::nullopt, tunChanges()}));
  ASSERT_TRUE(w.SetTun(std::nullopt));
  EXPECT_FALSE(d.exists());
  EXPECT_TRUE(w.SetTun(std::nullopt));  // already gone
  // Only the folder of the argument counts; its file name is replaced.
  EXPECT_EQ(PathFor(d.path()), (d.dir() / "journal.json").string());
}

TEST(Journal, WriterFailsWhenTheFolderIsGone) {
  Writer w("/nonexistent-velarin/journal.json");
  auto r = w.SetProxy(kProxy);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("journal: ")) << r.error().message;
  // With an empty path there is nothing to write, which counts as success and not as a failed
  // record.
  EXPECT_TRUE(Writer("").SetProxy(kProxy));
}

}  // namespace
}  // namespace velarin::journal
