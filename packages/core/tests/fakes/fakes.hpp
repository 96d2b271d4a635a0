#pragma once
// Test helpers around the fake system tools in this folder: a scratch folder the fakes record
// into, PATH and platform switched for one test, and the recorded calls read back.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velarin::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using Call = std::vector<std::string>;

// The fake tools first on PATH, recording into a fresh folder that any uid may write.
class FakeTools {
 public:
  explicit FakeTools(const std::string& platform, bool fakesOnPath = true)
      : dir_(makeDir()),
        platform_("VELARIN_PLATFORM", platform),
        fakeDir_("VELARIN_FAKE_DIR", dir_.string()),
        path_("PATH", (fakesOnPath ? std::string(VELARIN_FAKES_DIR) + ":" : std::string()) +
                          "/usr/sbin:/usr/bin:/sbin:/bin") {
    // The host may have tools of the same names (net-tools' route and ifconfig): never let a
    // test reach them.
    if (fakesOnPath && ::access(VELARIN_FAKES_DIR "/route", X_OK) != 0) std::abort();
  }
  ~FakeTools() { std::filesystem::remove_all(dir_); }

  const std::filesystem::path& dir() const { return dir_; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name) << text;
    ::chmod((dir_ / name).c_str(), 0666);
  }
  void output(const std::string& tool, const std::string& text) const { write(tool + ".out", text); }
  void failOn(const std::string& tool, const std::string& pattern) const { write(tool + ".fail", pattern + "\n"); }

  // Recorded calls, optionally only those of one tool (the tool name is dropped then).
  std::vector<Call> calls(const std::string& tool = "") const {
    std::vector<Call> out;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) {
      Call c = nlohmann::json::parse(line).get<Call>();
      if (tool.empty()) out.push_back(c);
      else if (!c.empty() && c[0] == tool) out.emplace_back(c.begin() + 1, c.end());
    }
    return out;
  }
  // Adds an event of the test's own to the same ordered record.
  void note(const Call& c) const {
    std::ofstream(dir_ / "calls", std::ios::app) << nlohmann::json(c).dump() << "\n";
  }
  void clearCalls() const { std::filesystem::remove(dir_ / "calls"); }

 private:
  static std::filesystem::path makeDir() {
    char tmpl[] = "/tmp/velarin-fakes-XXXXXX";
    std::filesystem::path p = ::mkdtemp(tmpl);
    ::chmod(p.c_str(), 0777);
    return p;
  }
  std::filesystem::path dir_;
  ScopedEnv platform_, fakeDir_, path_;
};

constexpr uid_t kNobody = 65534;

// Runs fn in a forked child under the nobody uid; returns what fn returned, or a note on how
// the child failed.
inline std::string asNobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    std::string out = fn();
    ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) got += "<child status " + std::to_string(status) + ">";
  return got;
}

}  // namespace velarin::testing
