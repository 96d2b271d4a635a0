/*
 * Exercises the configuration store through its public interface, giving each test that touches
 * files its own temporary folder so that no test sees another's data. The Manager tests open a
 * manager on a path in that folder, make changes, and compare the returned result with the copy in
 * memory and the bytes on disk, since a failed save may leave those two different. The DefaultPath
 * tests instead set environment variables for the length of a scope, because the path is derived
 * from them. Tests about permissions and ownership check the effective user first: root ignores
 * the former and is needed to set up the latter.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace velarin::config {
namespace {
namespace fs = std::filesystem;

// Owns one unique folder and deletes it with its contents on destruction, also when an ASSERT
// returns early. It must not be copied, because each copy would delete the same folder. Declare it
// before the managers that use it, so that they are destroyed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, not a literal.
    std::string t = (fs::temp_directory_path() / "velarin-cfg-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // The argument must be relative: joining an absolute path would discard the temporary folder and
  // point outside it.
  std::string operator/(const std::string& s) const { return (path_ / s).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& p, const std::string& s) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << s;
}

// The zeroed struct makes a missing file report mode 0, which matches none of the expected modes.
// The mask drops the file type bits.
int modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The smallest profile that UpsertProfile accepts. Name and Protocol stay empty so that tests can
// see them being filled in.
Profile ss(std::string id, std::string sub = "") {
  Profile p;
  p.ID = std::move(id);
  p.Server = "1.2.3.4";
  p.Port = 8388;
  p.Password = "pw";
  p.Method = "aes-256-gcm";
  p.SubscriptionID = std::move(sub);
  return p;
}

TEST(Profile, DerivedValues) {
  Profile p;
  EXPECT_EQ(p.ResolvedProtocol(), "shadowsocks");
  p.Method = "anytls";
  EXPECT_EQ(p.ResolvedProtocol(), "anytls");
  // The method is matched case-sensitively, so this spelling falls back to shadowsocks. Setting
  // Protocol below then wins although Method is unchanged.
  p.Method = "AnyTLS";
  EXPECT_EQ(p.ResolvedProtocol(), "shadowsocks");
  p.Protocol = "anytls";
  EXPECT_EQ(p.ResolvedProtocol(), "anytls");
  p.Server = "example.com";
  p.Port = 443;
  EXPECT_EQ(p.ServerAddr(), "example.com:443");
  p.Server = "2001:db8::1";
  EXPECT_EQ(p.ServerAddr(), "[2001:db8::1]:443");
}

TEST(Manager, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir d;
  auto m = Manager::NewManager(d / "sub/config.json");
  ASSERT_TRUE(m) << m.error().message;
  Settings s = (*m)->Settings();
  EXPECT_EQ(s.LocalPort, 1080);
  EXPECT_EQ(s.HttpPort, 1087);
  EXPECT_EQ(s.Mode, "system_proxy");
  EXPECT_EQ(s.TUNDevice, "utun198");
  EXPECT_EQ(s.DNS, "1.1.1.1");
  EXPECT_TRUE(s.BypassLAN);
  // The list accessors report an empty list as absent, while the snapshot below keeps it present
  // and writes []. The 32 characters compared end just after the bracket that opens the
  // subscriptions.
  EXPECT_FALSE((*m)->Profiles().has_value());
  EXPECT_FALSE((*m)->Subscriptions().has_value());
  EXPECT_EQ(CompactJson((*m)->Snapshot()).substr(0, 32), "{\"profiles\":[],\"subscriptions\":[");
  EXPECT_FALSE(fs::exists(d / "sub/config.json"));
}

TEST(Manager, LoadAppliesDefaultsToZeroValues) {
  // Zero and missing values count as unset, so a localPort of 0 becomes 1080. A value of the wrong
  // type is an error and is not converted: the string "1080", an object in place of a list and the
  // port 1.5 all fail to load.
  struct Case {
    std::string file;
    bool ok;
  } cases[] = {
      {R"({"settings":{}})", true},
      {R"({"profiles":null,"subscriptions":null,"settings":{"localPort":0}})", true},
      {"not json", false},
      {R"({"settings":{"localPort":"1080"}})", false},
      {R"({"profiles":{}})", false},
      {R"({"profiles":[{"port":1.5}]})", false},
  };
  for (const auto& c : cases) {
    TempDir d;
    spit(d / "config.json", c.file);
    auto m = Manager::NewManager(d / "config.json");
    ASSERT_EQ(m.has_value(), c.ok) << c.file;
    if (!c.ok) continue;
    Settings s = (*m)->Settings();
    EXPECT_EQ(s.LocalPort, 1080);
    EXPECT_EQ(s.HttpPort, 1087);
    EXPECT_EQ(s.Mode, "system_proxy");
    EXPECT_EQ(s.TUNDevice, "utun198");
    EXPECT_EQ(s.DNS, "1.1.1.1");
    // A missing file gives true here, but a file without the key gives false: false cannot be told
    // from unset, so no default is applied.
    EXPECT_FALSE(s.BypassLAN);  // taken as read
    EXPECT_TRUE((*m)->Snapshot().Subscriptions.has_value());
  }
}

TEST(Manager, NullProfilesStayNullOnSave) {
  TempDir d;
  // Keys are matched without regard to case and unknown ones are skipped. The two nulls are
  // treated differently: the profiles stay null, while the subscriptions become an empty list, as
  // the saved text shows.
  spit(d / "config.json", R"({"Profiles":null,"SUBSCRIPTIONS":null,"settings":{"MODE":"tun","unknown":1}})");
  auto m = Manager::NewManager(d / "config.json");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Settings().Mode, "tun");
  ASSERT_TRUE((*m)->Save());
  EXPECT_EQ(slurp(d / "config.json"),
            "{\n  \"profiles\": null,\n  \"subscriptions\": [],\n  \"settings\": {\n"
            "    \"activeProfileId\": \"\",\n    \"localPort\": 1080,\n    \"httpPort\": 1087,\n"
            "    \"mode\": \"tun\",\n    \"tunDevice\": \"utun198\",\n    \"dns\": \"1.1.1.1\",\n"
            "    \"bypassLAN\": false\n  }\n}");
}

TEST(Manager, SaveModeAndAtomicity) {
  TempDir d;
  auto m = Manager::NewManager(d / "a/b/config.json");
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->UpsertProfile(ss("x")));
  EXPECT_EQ(modeOf(d / "a/b/config.json"), 0600);
  EXPECT_EQ(modeOf(d / "a/b"), 0755);
  ::chmod((d / "a/b/config.json").c_str(), 0640);
  // The mode was changed to 0640 after the first save. Saving again must carry it over to the new
  // contents and not reset it to the 0600 of a new file.
  ASSERT_TRUE((*m)->UpsertProfile(ss("y")));
  EXPECT_EQ(modeOf(d / "a/b/config.json"), 0640);
  // No temporary files are left beside it.
  int n = 0;
  for (auto& e : fs::directory_iterator(d.path() / "a/b")) (void)e, ++n;
  EXPECT_EQ(n, 1);
  // What was saved loads back equal.
  auto again = Manager::NewManager(d / "a/b/config.json");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Snapshot(), (*m)->Snapshot());
}

// A leftover is removed only if its name is a dot, the config file's own name, ".tmp-" and exactly
// six letters or digits, and if it is a regular file that nobody has locked. Each case that must
// survive breaks one of these conditions.
TEST(Manager, OpeningRemovesOnlyItsOwnStaleTempFiles) {
  enum Kind { File, Dir, Link, Fifo, Held };
  struct Case {
    std::string name;
    Kind kind;
    bool removed;
  } cases[] = {
      {".my.json.tmp-AbC019", File, true},
      {".my.json.tmp-zzzzzz", File, true},
      {".my.json.tmp-AbC01", File, false},    // five characters
      {".my.json.tmp-AbC0199", File, false},  // seven
      {".my.json.tmp-AbC_19", File, false},   // outside mkstemp's alphabet
      {".my.json.tmp-AbC.19", File, false},
      {"my.json.tmp-AbC019", File, false},
      {".config.json.tmp-AbC019", File, false},  // another file's
      {".my.jsonx.tmp-AbC019", File, false},
      {".my.json.tmp-Dir019", Dir, false},
      {".my.json.tmp-Lnk019", Link, false},
      {".my.json.tmp-Fif019", Fifo, false},
      {".my.json.tmp-Hld019", Held, false},  // a save in progress
  };
  // The cleanup has to run whether or not the config file exists, since a first save that was
  // interrupted leaves only a temporary file.
  for (bool fileExists : {true, false}) {
    TempDir d;
    fs::create_directories(d.path() / "cfg");
    if (fileExists) spit(d / "cfg/my.json", R"({"settings":{"dns":"8.8.8.8"}})");
    spit(d / "target", "not mine");
    int held = -1;
    for (const auto& c : cases) {
      std::string p = d / ("cfg/" + c.name);
      switch (c.kind) {
        case File: spit(p, "partial"); break;
        case Dir: fs::create_directory(p); break;
        case Link: fs::create_symlink(d / "target", p); break;
        // Opening a FIFO for reading blocks until a writer appears, so a cleanup that opened
        // entries without checking their type would hang here.
        case Fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
        case Held:
          spit(p, "partial");
          // An flock lock belongs to the open file description, so this one also conflicts with a
          // separate open in the same process. That lets the test play the part of another process
          // that is saving.
          held = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
          ASSERT_EQ(::flock(held, LOCK_EX), 0);
          break;
      }
    }
    // The lock must still be held during this call. Closing the descriptor earlier would release
    // it and make the file look stale.
    auto m = Manager::NewManager(d / "cfg/my.json");
    ASSERT_TRUE(m) << m.error().message;
    ::close(held);
    // symlink_status looks at the link itself, so the link case does not depend on its target. The
    // target's contents are checked separately below.
    for (const auto& c : cases)
      EXPECT_EQ(fs::exists(fs::symlink_status(d.path() / "cfg" / c.name)), !c.removed) << c.name;
    EXPECT_EQ(slurp(d / "target"), "not mine");
    EXPECT_EQ(fs::exists(d / "cfg/my.json"), fileExists);
    EXPECT_EQ((*m)->Settings().DNS, fileExists ? "8.8.8.8" : "1.1.1.1");
  }
}

TEST(Manager, FailedSaveKeepsOldFileAndMemoryChange) {
  TempDir d;
  auto m = Manager::NewManager(d / "dir/config.json");
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->UpsertProfile(ss("x")));
  std::string before = slurp(d / "dir/config.json");
  // The skip comes before the chmod, so the folder is never left read-only on this path.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  ::chmod((d / "dir").c_str(), 0500);
  // Without write permission on the folder, no file can be created in it or renamed into it. The
  // call reports the failure, yet the new profile stays in memory. The mode is restored right
  // afterwards so that the temporary folder can be deleted.
  EXPECT_FALSE((*m)->UpsertProfile(ss("y")));
  ::chmod((d / "dir").c_str(), 0755);
  EXPECT_EQ(slurp(d / "dir/config.json"), before);
  EXPECT_EQ((*m)->Profiles()->size(), 2u);
}

// A parent path that became a plain file stops every save, root's included.
TEST(Manager, SaveUnderAFileFailsAndKeepsTheMemoryChange) {
  TempDir d;
  auto m = Manager::NewManager(d / "dir/config.json");
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->UpsertProfile(ss("x")));
  std::string before = slurp(d / "dir/config.json");
  // Renaming the folder keeps the saved file readable under "moved" and frees its old name for a
  // plain file.
  ASSERT_EQ(::rename((d / "dir").c_str(), (d / "moved").c_str()), 0);
  {
    std::ofstream(d / "dir") << "not a folder";
  }
  auto r = (*m)->UpsertProfile(ss("y"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("not a directory"), std::string::npos) << r.error().message;
  EXPECT_EQ((*m)->Profiles()->size(), 2u);
  // The settings passed are the current ones, so this failure shows that the call writes the file
  // even when nothing changes.
  EXPECT_FALSE((*m)->UpdateSettings((*m)->Settings()));
  EXPECT_EQ(slurp(d / "dir"), "not a folder");
  EXPECT_EQ(slurp(d / "moved/config.json"), before);
}

TEST(Manager, RootSavesGiveFilesAndFoldersTheirParentsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to save as root";
  auto ownerOf = [](const std::string& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return std::pair<uid_t, gid_t>(st.st_uid, st.st_gid);
  };
  // Both pairs share the user ID and differ only in the group, so a save that kept the user but
  // lost the group would be caught.
  const std::pair<uid_t, gid_t> user{12345, 12346}, other{12345, 12347};
  TempDir d;
  ASSERT_EQ(::chown(d.path().c_str(), user.first, user.second), 0);

  // A new file, in folders the save creates.
  auto m = *Manager::NewManager(d / "a/b/config.json");
  // Ownership passes down one level at a time: "a" takes it from the temporary folder, "b" from
  // "a", and the file from "b".
  ASSERT_TRUE(m->UpsertProfile(ss("x")));
  for (const char* p : {"a", "a/b", "a/b/config.json"}) EXPECT_EQ(ownerOf(d / p), user) << p;
  EXPECT_EQ(modeOf(d / "a/b/config.json"), 0600);

  // A replaced file keeps its own owner, not the folder's, and its mode.
  ASSERT_EQ(::chown((d / "a/b/config.json").c_str(), other.first, other.second), 0);
  ::chmod((d / "a/b/config.json").c_str(), 0640);
  ASSERT_TRUE(m->UpsertProfile(ss("y")));
  EXPECT_EQ(ownerOf(d / "a/b/config.json"), other);
  EXPECT_EQ(modeOf(d / "a/b/config.json"), 0640);
}

TEST(Manager, UpsertValidatesAndFills) {
  TempDir d;
  auto m = *Manager::NewManager(d / "config.json");
  Profile p = ss("a");
  p.Method.clear();
  // With neither Method nor Protocol set, the profile resolves to shadowsocks, which needs a
  // method. The check comes before any write, so no file appears.
  EXPECT_EQ(m->UpsertProfile(p).error().message, "incomplete profile");
  EXPECT_FALSE(fs::exists(d / "config.json"));
  // The unary plus turns each lambda into a plain function pointer. Without it the four would have
  // different types and could not share one list.
  for (auto mut : {+[](Profile& x) { x.ID.clear(); }, +[](Profile& x) { x.Server.clear(); },
                   +[](Profile& x) { x.Password.clear(); }, +[](Profile& x) { x.Port = 0; }}) {
    Profile q = ss("a");
    mut(q);
    EXPECT_EQ(m->UpsertProfile(q).error().message, "incomplete profile");
  }
  p.Method = "anytls";
  ASSERT_TRUE(m->UpsertProfile(p));
  auto got = m->Profiles()->at(0);
  EXPECT_EQ(got.Protocol, "anytls");
  EXPECT_EQ(got.Name, "1.2.3.4:8388");
  EXPECT_EQ(m->Settings().ActiveProfileID, "a");
  // An anytls profile needs no method.
  Profile t = ss("t");
  t.Method.clear();
  t.Protocol = "anytls";
  EXPECT_TRUE(m->UpsertProfile(t));
  // Replacement keeps the position and the active profile.
  Profile a2 = ss("a");
  a2.Name = "renamed";
  ASSERT_TRUE(m->UpsertProfile(a2));
  EXPECT_EQ(m->Profiles()->at(0).Name, "renamed");
  EXPECT_EQ(m->Profiles()->size(), 2u);
  EXPECT_EQ(m->Settings().ActiveProfileID, "a");
}

TEST(Manager, ActiveProfileRepairs) {
  TempDir d;
  auto m = *Manager::NewManager(d / "config.json");
  EXPECT_EQ(m->ActiveProfile().error().message, "no active profile");
  ASSERT_TRUE(m->UpsertProfile(ss("a")));
  ASSERT_TRUE(m->UpsertProfile(ss("b")));
  ASSERT_TRUE(m->UpsertProfile(ss("c")));
  EXPECT_EQ(m->SetActiveProfile("zz").error().message, "profile not found");
  EXPECT_EQ(m->SetActiveProfile("").error().message, "profile not found");
  ASSERT_TRUE(m->SetActiveProfile("b"));
  // Deleting the active profile makes the first remaining one active, here "a". Deleting an
  // unknown ID succeeds, and removing the last profile clears the active ID.
  ASSERT_TRUE(m->DeleteProfile("b"));
  EXPECT_EQ(m->ActiveProfile()->ID, "a");
  ASSERT_TRUE(m->DeleteProfile("nothing"));
  ASSERT_TRUE(m->DeleteProfile("a"));
  ASSERT_TRUE(m->DeleteProfile("c"));
  EXPECT_EQ(m->Settings().ActiveProfileID, "");
  Settings s = m->Settings();
  s.ActiveProfileID = "gone";
  // UpdateSettings stores an active ID that matches no profile without repairing it, so
  // ActiveProfile must tell this case from an empty ID.
  ASSERT_TRUE(m->UpdateSettings(s));
  EXPECT_EQ(m->ActiveProfile().error().message, "active profile not found");
}

TEST(Manager, SubscriptionsReplaceTheirNodesOnly) {
  TempDir d;
  auto m = *Manager::NewManager(d / "config.json");
  ASSERT_TRUE(m->UpsertProfile(ss("single")));
  Subscription s1{"sub-1", "one", "https://a/?x=1&y=2", "", 2, "old", false};
  ASSERT_TRUE(m->ApplySubscription(s1, {ss("n1", "sub-1"), ss("n2", "sub-1")}));
  Subscription s2{"sub-2", "two", "https://b/", "", 1, "", true};
  ASSERT_TRUE(m->ApplySubscription(s2, {ss("m1", "sub-2")}));
  ASSERT_TRUE(m->SetActiveProfile("n2"));
  s1.LastError.clear();
  s1.NodeCount = 1;
  // The stored order was single, n1, n2, m1. Applying sub-1 again drops n1 and n2 and appends n3,
  // giving single, m1, n3. The active n2 is gone, so the first profile takes over.
  ASSERT_TRUE(m->ApplySubscription(s1, {ss("n3", "sub-1")}));
  auto idsOf = [&] {
    std::vector<std::string> ids;
    // value_or yields a vector that lives for the whole loop. Iterating over the dereferenced
    // temporary could leave the loop with a dangling reference.
    for (auto& p : m->Profiles().value_or(std::vector<Profile>{})) ids.push_back(p.ID);
    return ids;
  };
  auto ids = idsOf();
  EXPECT_EQ(ids, (std::vector<std::string>{"single", "m1", "n3"}));
  EXPECT_EQ(m->Settings().ActiveProfileID, "single");
  EXPECT_EQ(m->Subscriptions()->at(0), s1);
  EXPECT_NE(slurp(d / "config.json").find("https://a/?x=1\\u0026y=2"), std::string::npos);

  Subscription meta = s2;
  meta.LastError = "boom";
  ASSERT_TRUE(m->UpsertSubscriptionMeta(meta));
  EXPECT_EQ(m->GetSubscription("sub-2")->LastError, "boom");
  EXPECT_EQ(m->Profiles()->size(), 3u);
  EXPECT_EQ(m->GetSubscription("nope").error().message, "subscription not found");

  ASSERT_TRUE(m->DeleteSubscription("sub-2"));
  ids = idsOf();
  EXPECT_EQ(ids, (std::vector<std::string>{"single", "n3"}));
  EXPECT_EQ(m->Subscriptions()->size(), 1u);
}

// Sets or (with nullptr) unsets one variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because a later setenv may invalidate the pointer from getenv. An
    // empty saved_ means that the variable was unset and must be unset again.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(DefaultPath, PerPlatformWithOneTimeLegacyCopy) {
  TempDir d;
  const std::string home = d / "home", xdg = d / "xdg", xdgSlash = xdg + "/";
  const std::string mac = home + "/Library/Application Support", dotConfig = home + "/.config";
  // On darwin XDG_CONFIG_HOME is ignored. Elsewhere it counts only when it is an absolute path, so
  // an empty or relative value falls back to ~/.config. The pointers refer to the strings above,
  // which must outlive the table.
  struct Case {
    const char* platform;
    const char* xdg;
    std::string base;  // folder holding Mirevo/ and the legacy Velarin/
  } cases[] = {
      {"darwin", nullptr, mac},
      {"darwin", xdg.c_str(), mac},
#ifndef __APPLE__
      {"linux", nullptr, dotConfig},
      {nullptr, nullptr, dotConfig},
      {"", "", dotConfig},
      {"linux", "relative/dir", dotConfig},
      {"linux", xdg.c_str(), xdg},
      {nullptr, xdgSlash.c_str(), xdg},
#endif
  };
  ScopedEnv h("HOME", home.c_str());
  for (const auto& c : cases) {
    std::string label = std::string(c.platform ? c.platform : "(unset)") + " XDG_CONFIG_HOME=" + (c.xdg ? c.xdg : "(unset)");
    // Several cases share a base folder, so both trees are wiped each round. Otherwise a copy made
    // by an earlier case would hide the legacy file.
    fs::remove_all(home);
    fs::remove_all(xdg);
    ScopedEnv p("VELARIN_PLATFORM", c.platform);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    const std::string want = fs::path(c.base + "/Mirevo/config.json").lexically_normal().string();
    const std::string legacy = c.base + "/Velarin/config.json";

    auto got = DefaultPath();
    ASSERT_TRUE(got) << label << ": " << got.error().message;
    // Both sides are normalized because a trailing slash in XDG_CONFIG_HOME may leave a double
    // slash in the result.
    EXPECT_EQ(fs::path(*got).lexically_normal().string(), want) << label;
    EXPECT_FALSE(fs::exists(want)) << label;

    spit(legacy, R"({"settings":{"dns":"9.9.9.9"}})");
    got = DefaultPath();
    ASSERT_TRUE(got) << label;
    EXPECT_EQ(slurp(*got), R"({"settings":{"dns":"9.9.9.9"}})") << label;
    EXPECT_EQ(modeOf(*got), 0600) << label;
    EXPECT_TRUE(fs::exists(legacy)) << label;
    // Once the new file exists the legacy one is no longer consulted, so this change must not show
    // up in it.
    spit(legacy, "changed");
    EXPECT_EQ(slurp(*DefaultPath()), R"({"settings":{"dns":"9.9.9.9"}})") << label;
  }
}

TEST(DefaultPath, NeedsAHomeOnlyWhereItUsesOne) {
  TempDir d;
  ScopedEnv h("HOME", nullptr);
  {
    ScopedEnv p("VELARIN_PLATFORM", "darwin");
    ScopedEnv x("XDG_CONFIG_HOME", d.path().c_str());
    EXPECT_EQ(DefaultPath().error().message, "$HOME is not defined");
  }
#ifndef __APPLE__
  ScopedEnv p("VELARIN_PLATFORM", "linux");
  {
    ScopedEnv x("XDG_CONFIG_HOME", d.path().c_str());
    // An absolute XDG_CONFIG_HOME is enough without HOME. value_or turns an error into a plain
    // mismatch.
    EXPECT_EQ(DefaultPath().value_or(""), d / "Mirevo/config.json");
  }
  ScopedEnv x("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(DefaultPath().error().message, "neither $XDG_CONFIG_HOME nor $HOME are defined");
#endif
}

TEST(NowString, Form) {
  std::string s = NowString();
  // The form 2006-01-02T15:04:05Z has 20 characters, which puts the first dash at index 4, the T
  // at 10 and the Z at 19.
  ASSERT_EQ(s.size(), 20u);
  EXPECT_EQ(s[4], '-');
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s[19], 'Z');
}

}  // namespace
}  // namespace velarin::config
