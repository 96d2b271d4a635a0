#include "privilege/privilege.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velarin::privilege {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status unknown";
}

}  // namespace

std::string trimSpace(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

std::string appleScriptEscape(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 8);
  for (char c : line) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

std::string appleScript(std::string_view line) {
  return "do shell script \"" + appleScriptEscape(line) + "\" with administrator privileges";
}

std::vector<std::string> runnerArgv(Platform platform, bool root, const std::string& line) {
  if (platform == Platform::Darwin) {
    if (!root) return {"osascript", "-e", appleScript(line)};
#ifndef __APPLE__
    // A Linux host without zsh still runs the macOS set's lines with a POSIX shell.
    if (!isExecutableFile("/bin/zsh")) return {"/bin/sh", "-c", line};
#endif
    return {"/bin/zsh", "-lc", line};
  }
  if (!root) return {"pkexec", "/bin/sh", "-c", line};
  return {"/bin/sh", "-c", line};
}

std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : std::string();
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return {};
}

ProcessResult Exec(const std::vector<std::string>& argv, bool withStderr) {
  ProcessResult r;
  if (argv.empty()) {
    r.error = "exec: no command";
    return r;
  }
  for (const auto& a : argv) {
    // A NUL would silently cut the argument short: a cut command line is never run.
    if (a.find('\0') != std::string::npos) {
      r.error = "exec: argument contains a NUL byte";
      return r;
    }
  }
  std::string path = lookPath(argv[0]);
  if (path.empty()) {
    r.error = argv[0].find('/') == std::string::npos
                  ? "exec: \"" + argv[0] + "\": executable file not found in $PATH"
                  : "fork/exec " + argv[0] + ": " + errnoText(ENOENT);
    return r;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.error = "pipe: " + errnoText(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (withStderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    r.error = "fork/exec " + path + ": " + errnoText(err);
    return r;
  }

  char buf[8192];
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) r.output.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.error = "wait: " + errnoText(errno);
      return r;
    }
  }
  r.error = statusText(status);
  return r;
}

Result<std::string> Run(const std::string& line) {
  bool root = ::geteuid() == 0;
  ProcessResult r = Exec(runnerArgv(CurrentPlatform(), root, line), true);
  if (r.ok()) return r.output;
  if (!root) return fail("privileged run failed: " + r.error + " (" + trimSpace(r.output) + ")");
  return fail(line + ": " + r.error + " (" + trimSpace(r.output) + ")");
}

Result<std::string> RunDirect(const std::string& line) {
  ProcessResult r = Exec({"/bin/sh", "-c", line}, true);
  if (r.ok()) return r.output;
  return fail(line + ": " + r.error + " (" + trimSpace(r.output) + ")");
}

}  // namespace velarin::privilege
