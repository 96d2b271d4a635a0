#include "preferences/preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "atomicfile/atomicfile.hpp"

namespace velarin::preferences {

namespace {

constexpr size_t kMaxFile = 64 << 20;

// The owner of the folder path is in (-1 when it cannot be told).
uid_t folderOwner(const std::string& path) {
  std::filesystem::path p(path);
  struct stat st{};
  if (::stat((p.has_parent_path() ? p.parent_path() : std::filesystem::path(".")).c_str(), &st) != 0)
    return static_cast<uid_t>(-1);
  return st.st_uid;
}

// The same trust rules as the journal's: ours, not writable by others, a regular file, an
// object. A daemon run as root also trusts the owner of the folder: its own saves give the file
// to that user (atomicfile), so that the plain daemon that runs next can use it too.
Result<jsonio::Json> readTrusted(const std::string& path, bool& absent) {
  absent = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      absent = true;
      return jsonio::Json::object();
    }
    return fail(errnoText(errno));
  }
  struct stat st{};
  std::string text;
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = errnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != ::geteuid() && !(::geteuid() == 0 && st.st_uid == folderOwner(path))) {
    why = "owned by user " + std::to_string(st.st_uid) + ", not by this daemon's user " +
          std::to_string(::geteuid());
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = "writable by group or others";
  } else {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < kMaxFile) text.append(buf, static_cast<size_t>(n));
    if (n < 0) why = errnoText(errno);
  }
  ::close(fd);
  if (!why.empty()) return fail(why);
  auto v = jsonio::Parse(text);
  if (!v) return fail("does not parse: " + v.error().message);
  if (!v->is_object()) return fail("does not parse: not a JSON object");
  return std::move(*v);
}

}  // namespace

std::string PathFor(const std::string& configPath) {
  if (configPath.empty()) return {};
  std::filesystem::path p(configPath);
  return (p.has_parent_path() ? p.parent_path() / "preferences.json" : std::filesystem::path("preferences.json"))
      .string();
}

std::shared_ptr<Store> Store::Open(std::string path) {
  auto s = std::make_shared<Store>(std::move(path));
  s->load();
  return s;
}

void Store::load() {
  if (path_.empty()) return;
  atomicfile::RemoveStaleTemps(path_);
  bool absent = false;
  auto doc = readTrusted(path_, absent);
  if (!doc) {
    refused_ = doc.error().message;
    std::fprintf(stderr, "preferences: %s left in place, defaults used: %s\n", path_.c_str(), refused_.c_str());
    return;
  }
  doc_ = std::move(*doc);
}

jsonio::Json Store::Get(std::string_view member) const {
  std::lock_guard lk(mu_);
  auto it = doc_.find(member);
  return it == doc_.end() ? jsonio::Json() : *it;
}

Result<void> Store::Set(std::string_view member, jsonio::Json value) {
  std::lock_guard lk(mu_);
  if (!refused_.empty()) return fail("preferences: " + path_ + " is left in place (" + refused_ + "), not saved over");
  jsonio::Json next = doc_;
  if (value.is_null()) next.erase(std::string(member));
  else next[std::string(member)] = std::move(value);
  if (!path_.empty()) {
    if (auto r = atomicfile::Write(path_, jsonio::Indented(next) + "\n"); !r) return fail(wrap("preferences", r.error()));
  }
  doc_ = std::move(next);
  return {};
}

}  // namespace velarin::preferences
