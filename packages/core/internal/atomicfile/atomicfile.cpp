// Atomic writes, private files and the owner rules of files a daemon run as root creates.

#include "atomicfile/atomicfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <vector>

namespace velarin::atomicfile {
namespace fs = std::filesystem;

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + errnoText(err));
}

// A daemon started elevated writes as root; what it creates must stay usable by the plain
// daemon that runs next, so it takes the owner and group of what it replaces or sits in.
bool savingAsRoot() { return ::geteuid() == 0; }

}  // namespace

Result<void> MakeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::string cur;
  std::string parent = dir.is_absolute() ? "/" : ".";
  for (const auto& part : dir) {
    if (cur.empty() && part == "/") {
      cur = "/";
      continue;
    }
    if (!cur.empty() && cur.back() != '/') cur += '/';
    cur += part.string();
    if (::mkdir(cur.c_str(), 0755) == 0) {
      struct stat up{};
      if (savingAsRoot() && ::stat(parent.c_str(), &up) == 0 && ::lchown(cur.c_str(), up.st_uid, up.st_gid) != 0)
        return fail(sysError("chown", cur, errno));
    } else if (errno != EEXIST) {
      return fail(sysError("mkdir", cur, errno));
    }
    parent = cur;
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(sysError("stat", dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return fail("mkdir " + dir.string() + ": not a directory");
  return {};
}

Result<std::string> Read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempRandom = 6;  // the XXXXXX of the mkstemp template

std::string tempPrefix(const fs::path& file) { return "." + file.filename().string() + std::string(kTempInfix); }

// True for the names Write gives the temporary files of the file that prefix names:
// the prefix, then six characters of mkstemp's alphabet.
bool isOwnTempName(std::string_view name, const std::string& prefix) {
  if (name.size() != prefix.size() + kTempRandom || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Only regular files of exactly the temporary name form go; one a live save still holds locked
// stays.
void RemoveStaleTemps(const std::string& path) {
  fs::path file(path);
  std::string prefix = tempPrefix(file);
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (isOwnTempName(e->d_name, prefix)) names.emplace_back(e->d_name);
  for (const auto& n : names) {
    struct stat st{};
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    int fd = ::openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      // Another user's file (a save run as root): it cannot be checked for a lock.
      if (errno == EACCES || errno == EPERM) ::unlinkat(dfd, n.c_str(), 0);
      continue;
    }
    struct stat now{};
    if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dfd, n.c_str(), 0);
    ::close(fd);
  }
  ::closedir(d);
}

namespace {

Result<void> writeAtomic(const std::string& path, const Producer& produce, bool privateFile) {
  fs::path p(path);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  mode_t mode = 0600;
  struct stat st{};
  bool replaces = ::stat(path.c_str(), &st) == 0;
  if (replaces && !privateFile) mode = st.st_mode & 07777;
  struct stat owner = st;
  bool adoptOwner = !privateFile && savingAsRoot() && (replaces || ::stat(dir.c_str(), &owner) == 0);

  std::string tmpl = (dir / (tempPrefix(p) + std::string(kTempRandom, 'X'))).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(sysError("create", tmpl, errno));
  // Marks the file as in use for RemoveStaleTemps of another process.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  auto cleanup = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(std::move(e));
  };
  // Owner first: a change of owner may clear mode bits.
  if (adoptOwner && ::fchown(fd, owner.st_uid, owner.st_gid) != 0) return cleanup(sysError("chown", tmpl, errno));
  if (::fchmod(fd, mode) != 0) return cleanup(sysError("chmod", tmpl, errno));
  std::optional<Error> writeErr;
  produce([&](std::string_view piece) {
    if (writeErr) return;
    if (auto w = writeAll(fd, piece, tmpl); !w) writeErr = w.error();
  });
  if (writeErr) return cleanup(*writeErr);
  if (::fsync(fd) != 0) return cleanup(sysError("sync", tmpl, errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail(sysError("close", tmpl, e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail(sysError("rename", path, e));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Result<void> Write(const std::string& path, std::string_view bytes) {
  return Write(path, [&](const std::function<void(std::string_view)>& put) { put(bytes); });
}

Result<void> Write(const std::string& path, const Producer& produce) {
  return writeAtomic(path, produce, false);
}

Result<void> WritePrivate(const std::string& path, std::string_view bytes) {
  return writeAtomic(path, [&](const std::function<void(std::string_view)>& put) { put(bytes); }, true);
}

}  // namespace velarin::atomicfile
