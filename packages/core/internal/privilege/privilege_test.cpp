#include "privilege/privilege.hpp"

#include "fakes/fakes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace velarin::privilege {
namespace {

namespace fs = std::filesystem;

using velarin::testing::asNobody;
using velarin::testing::FakeTools;
using velarin::testing::ScopedEnv;

std::string describe(const Result<std::string>& r) { return r ? "ok:" + *r : "err:" + r.error().message; }

TEST(AppleScript, EscapesBackslashesBeforeQuotes) {
  struct Case {
    std::string in, escaped;
  } cases[] = {
      {"networksetup -setdnsservers Wi-Fi Empty", "networksetup -setdnsservers Wi-Fi Empty"},
      {R"(echo "hi")", R"(echo \"hi\")"},
      {R"(a\b)", R"(a\\b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(\\)", R"(\\\\)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(appleScriptEscape(c.in), c.escaped) << c.in;
  EXPECT_EQ(appleScript(R"(echo "a\b")"),
            R"(do shell script "echo \"a\\b\"" with administrator privileges)");
}

TEST(Runner, ArgvForEachPlatformAndPrivilege) {
  const std::string line = "route add -host 1.2.3.4 10.0.0.1 && echo \"x\"";
  using V = std::vector<std::string>;
  EXPECT_EQ(runnerArgv(Platform::Linux, true, line), (V{"/bin/sh", "-c", line}));
  EXPECT_EQ(runnerArgv(Platform::Linux, false, line), (V{"pkexec", "/bin/sh", "-c", line}));
  EXPECT_EQ(runnerArgv(Platform::Darwin, false, line), (V{"osascript", "-e", appleScript(line)}));
  if (fs::exists("/bin/zsh")) {
    EXPECT_EQ(runnerArgv(Platform::Darwin, true, line), (V{"/bin/zsh", "-lc", line}));
  }
}

TEST(Runner, PlatformIsForcedByEnvironment) {
  {
    ScopedEnv e("VELARIN_PLATFORM", "darwin");
    EXPECT_EQ(CurrentPlatform(), Platform::Darwin);
  }
#ifndef __APPLE__
  for (const char* v : {"linux", "", "Darwin"}) {
    ScopedEnv e("VELARIN_PLATFORM", v);
    EXPECT_EQ(CurrentPlatform(), Platform::Linux) << v;
  }
#endif
}

TEST(Exec, ReportsStatusOutputAndStartFailures) {
  struct Case {
    std::vector<std::string> argv;
    bool withStderr;
    std::string output, error;
  } cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, false, "out\n", ""},
      {{"sh", "-c", "echo out; echo err >&2"}, true, "out\nerr\n", ""},
      {{"sh", "-c", "echo partial; exit 3"}, true, "partial\n", "exit status 3"},
      {{"sh", "-c", "kill -9 $$"}, true, "", "signal: killed"},
      {{"velarin-no-such-tool"}, true, "", "exec: \"velarin-no-such-tool\": executable file not found in $PATH"},
      {{"/nonexistent/tool"}, true, "", "fork/exec /nonexistent/tool: No such file or directory"},
      {{"sh", "-c", "cat"}, true, "", ""},  // stdin is the null device: no hang
      {{"sh", "-c", std::string("echo a\0; touch /nonexistent/x", 28)}, true, "", "exec: argument contains a NUL byte"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Exec(c.argv, c.withStderr);
    EXPECT_EQ(r.output, c.output) << c.argv.back();
    EXPECT_EQ(r.error, c.error) << c.argv.back();
  }
}

TEST(Exec, TrimSpace) {
  EXPECT_EQ(trimSpace("  a b \n\t"), "a b");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace("x"), "x");
}

class RootRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(RootRunner, LinuxSetRunsWithShAndNamesTheLineOnFailure) {
  ScopedEnv e("VELARIN_PLATFORM", "linux");
  EXPECT_EQ(describe(privilege::Run(R"x(printf '%s|' "a\"b" 'c\d' "$(id -u)")x")), R"(ok:a"b|c\d|0|)");
  const std::string bad = "echo first && echo 'went wrong' >&2 && exit 4; echo never";
  EXPECT_EQ(describe(privilege::Run(bad)), "err:" + bad + ": exit status 4 (first\nwent wrong)");
}

TEST_F(RootRunner, DarwinSetRunsALoginZsh) {
  if (!fs::exists("/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  ScopedEnv e("VELARIN_PLATFORM", "darwin");
  EXPECT_EQ(describe(privilege::Run("echo ${ZSH_NAME} $options[login]")), "ok:zsh on\n");
  EXPECT_EQ(describe(privilege::Run("exit 2")), "err:exit 2: exit status 2 ()");
}

class UserRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged uid";
  }
  // Runs line through Run as nobody with the fakes first on PATH (or left off it).
  std::string runAsNobody(const std::string& platform, const std::string& line, bool withFakes = true) {
    ScopedEnv p("VELARIN_PLATFORM", platform);
    std::optional<ScopedEnv> path;
    if (!withFakes) path.emplace("PATH", "/usr/bin:/bin");
    return asNobody([&] { return describe(privilege::Run(line)); });
  }
  FakeTools fakes_{"darwin"};
};

TEST_F(UserRunner, OsascriptHandsQuotesAndBackslashesToTheShellUnchanged) {
  const std::string line = R"x(printf '%s|' "a\"b" 'c\d' "\\" "$(id -u)")x";
  EXPECT_EQ(runAsNobody("darwin", line), R"(ok:a"b|c\d|\|65534|)" "\n");
  auto calls = fakes_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"osascript", "-e", appleScript(line)}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"osascript-body", line}));
}

TEST_F(UserRunner, FailuresBeginWithPrivilegedRunFailed) {
  EXPECT_EQ(runAsNobody("darwin", "echo no >&2; exit 5"),
            "err:privileged run failed: exit status 1 (0:67: execution error: no (5))");
  fakes_.write("osascript.cancel", "");
  EXPECT_EQ(runAsNobody("darwin", "true"),
            "err:privileged run failed: exit status 1 (0:95: execution error: User canceled. (-128))");
}

TEST_F(UserRunner, LinuxSetGoesThroughPkexec) {
  EXPECT_EQ(runAsNobody("linux", R"x(printf '%s' "x\"y" "$(id -u)")x"), R"(ok:x"y65534)");
  EXPECT_EQ(runAsNobody("linux", "exit 7"), "err:privileged run failed: exit status 7 ()");
  fakes_.write("pkexec.cancel", "");
  EXPECT_EQ(runAsNobody("linux", "true"),
            "err:privileged run failed: exit status 126 (Error executing command as another user: "
            "Request dismissed)");
  EXPECT_EQ(runAsNobody("linux", "true", false),
            "err:privileged run failed: exec: \"pkexec\": executable file not found in $PATH ()");
}

TEST(RunDirect, RunsAsTheDaemonsUser) {
  EXPECT_EQ(describe(RunDirect("echo $(id -u)")), "ok:" + std::to_string(::geteuid()) + "\n");
  EXPECT_EQ(describe(RunDirect("echo x; exit 9")), "err:echo x; exit 9: exit status 9 (x)");
}

}  // namespace
}  // namespace velarin::privilege
