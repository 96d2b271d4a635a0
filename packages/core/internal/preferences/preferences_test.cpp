#include "preferences/preferences.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velarin::preferences {
namespace {

namespace fs = std::filesystem;
using jsonio::Json;

class Dir {
 public:
  Dir() {
    char tmpl[] = "/tmp/velarin-prefs-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(dir_); }
  std::string path() const { return (dir_ / "preferences.json").string(); }
  const fs::path& dir() const { return dir_; }
  void write(const std::string& text, mode_t mode = 0600) const {
    std::ofstream(path()) << text;
    ::chmod(path().c_str(), mode);
  }
  std::string read() const {
    std::ifstream in(path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path dir_;
};

TEST(Preferences, PathSitsBesideConfig) {
  EXPECT_EQ(PathFor("/a/b/config.json"), "/a/b/preferences.json");
  EXPECT_EQ(PathFor("config.json"), "preferences.json");
  EXPECT_EQ(PathFor(""), "");
}

TEST(Preferences, MissingFileIsEmptyAndFirstSaveIsPrivate) {
  Dir d;
  auto s = Store::Open(d.path());
  EXPECT_TRUE(s->Refused().empty());
  EXPECT_TRUE(s->Get("routing").is_null());
  ASSERT_TRUE(s->Set("routing", Json{{"mode", "rules"}}));
  struct stat st{};
  ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(Store::Open(d.path())->Get("routing"), (Json{{"mode", "rules"}}));
}

TEST(Preferences, ReplacesOnlyItsOwnMemberAndKeepsForeignOnes) {
  Dir d;
  d.write(R"({"future":{"x":[1,2,{"y":null}]},"routing":{"mode":"global"},"z":"last"})");
  auto s = Store::Open(d.path());
  ASSERT_TRUE(s->Set("routing", Json{{"mode", "rules"}}));
  ASSERT_TRUE(s->Set("selection", Json{{"a", 1}}));
  auto back = jsonio::Parse(d.read());
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["future"], (Json{{"x", Json::array({1, 2, Json{{"y", nullptr}}})}}));
  EXPECT_EQ((*back)["z"], "last");
  EXPECT_EQ((*back)["routing"]["mode"], "rules");
  EXPECT_EQ((*back)["selection"]["a"], 1);
  ASSERT_TRUE(s->Set("selection", nullptr));
  EXPECT_FALSE(jsonio::Parse(d.read())->contains("selection"));
}

TEST(Preferences, UntrustedFilesAreLeftAloneAndNeverSavedOver) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    bool foreign;
    const char* reason;
  } cases[] = {
      {"corrupt", "{\"routing\": {", 0600, false, "does not parse"},
      {"not an object", "[1,2]", 0600, false, "not a JSON object"},
      {"world-writable", R"({"routing":{"mode":"rules"}})", 0666, false, "writable by group or others"},
      {"group-writable", R"({"routing":{"mode":"rules"}})", 0620, false, "writable by group or others"},
      {"foreign-owned", R"({"routing":{"mode":"rules"}})", 0600, true, "owned by user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && ::geteuid() != 0) continue;  // only root can give a file away
    Dir d;
    d.write(c.text, c.mode);
    if (c.foreign) {
      ASSERT_EQ(::chown(d.path().c_str(), 65534, 65534), 0);
    }
    testing::internal::CaptureStderr();
    auto s = Store::Open(d.path());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(s->Refused().find(c.reason), std::string::npos) << s->Refused();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(d.path()), std::string::npos) << err;
    EXPECT_TRUE(s->Get("routing").is_null());
    EXPECT_FALSE(s->Set("routing", Json{{"mode", "global"}}));
    EXPECT_EQ(d.read(), c.text);
  }
}

// An elevated daemon's save gives the file to the folder's owner; the next elevated start must
// still read it.
TEST(Preferences, RootTrustsTheFolderOwnersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Dir d;
  ASSERT_EQ(::chown(d.dir().c_str(), 65534, 65534), 0);
  ASSERT_TRUE(Store::Open(d.path())->Set("routing", Json{{"mode", "rules"}}));
  struct stat st{};
  ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  auto again = Store::Open(d.path());
  EXPECT_TRUE(again->Refused().empty()) << again->Refused();
  EXPECT_EQ(again->Get("routing"), (Json{{"mode", "rules"}}));
}

TEST(Preferences, StaleTempsOfKilledSavesAreRemovedAtOpen) {
  Dir d;
  std::ofstream(d.dir() / ".preferences.json.tmp-abc123") << "half";
  std::ofstream(d.dir() / "keep.tmp-abc123") << "other";
  Store::Open(d.path());
  EXPECT_FALSE(fs::exists(d.dir() / ".preferences.json.tmp-abc123"));
  EXPECT_TRUE(fs::exists(d.dir() / "keep.tmp-abc123"));
}

// A save killed at any moment leaves either the old file or the new one, whole.
TEST(Preferences, KillDuringSaveKeepsAWholeFile) {
  Dir d;
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(Store::Open(d.path())->Set("routing", Json{{"v", 0}, {"pad", big}}));
  for (int round = 0; round < 8; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::Open(d.path());
      for (int i = 1;; ++i) (void)s->Set("routing", Json{{"v", i}, {"pad", big}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto v = jsonio::Parse(d.read());
    ASSERT_TRUE(v) << "round " << round;
    EXPECT_EQ((*v)["routing"]["pad"], big);
  }
}

}  // namespace
}  // namespace velarin::preferences
