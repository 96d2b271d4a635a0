/*
 * Keeps the profiles, subscriptions and settings in memory and mirrors them to a JSON file.
 * NewManager picks the path, clears left-over temporary files and loads the store. Changes are
 * made under the exclusive lock on mu_ and raise revision_; the lock is then released and Save
 * writes the whole store to a temporary file that replaces the old one. Save takes the
 * process-wide save mutex first and mu_ second, so it must not be called with mu_ held. Readers
 * get copies made under a shared lock.
 */
#include "config/config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/platform.hpp"
#include "uri/uri.hpp"

namespace velarin::config {
namespace fs = std::filesystem;
using jsonio::Json;

// UpsertProfile relies on this to fill an empty Protocol: a profile with Method "anytls" becomes
// AnyTLS, one with a cipher name becomes Shadowsocks.
std::string Profile::ResolvedProtocol() const {
  if (!Protocol.empty()) return Protocol;
  if (Method == kProtocolAnyTLS) return kProtocolAnyTLS;
  return kProtocolShadowsocks;
}

std::string Profile::ServerAddr() const {
  return uri::JoinHostPort(Server, std::to_string(Port));
}

// Load treats the zeros and empty strings set here as "not given" and puts its own defaults in
// their place.
Settings Settings::Zero() {
  Settings s;
  s.LocalPort = 0;
  s.HttpPort = 0;
  s.Mode.clear();
  s.TUNDevice.clear();
  s.DNS.clear();
  s.BypassLAN = false;
  return s;
}

Store DefaultStore() { return Store{}; }

// ---- JSON forms ----

void WriteJson(jsonio::TextWriter& w, const Profile& p) {
  w.BeginObject()
      .Str("id", p.ID)
      .Str("name", p.Name)
      .Str("server", p.Server)
      .I64("port", p.Port)
      .Str("password", p.Password)
      .Str("method", p.Method)
      .Str("plugin", p.Plugin, true)
      .Str("protocol", p.Protocol, true)
      .Str("sni", p.SNI, true)
      .Flag("insecure", p.Insecure, true)
      .Str("subscriptionId", p.SubscriptionID, true)
      .EndObject();
}

void WriteJson(jsonio::TextWriter& w, const Subscription& s) {
  w.BeginObject()
      .Str("id", s.ID)
      .Str("name", s.Name)
      .Str("url", s.URL)
      .Str("lastSyncAt", s.LastSyncAt, true)
      .I64("nodeCount", s.NodeCount)
      .Str("lastError", s.LastError, true)
      .Flag("autoUpdate", s.AutoUpdate)
      .EndObject();
}

void WriteJson(jsonio::TextWriter& w, const Settings& s) {
  w.BeginObject()
      .Str("activeProfileId", s.ActiveProfileID)
      .I64("localPort", s.LocalPort)
      .I64("httpPort", s.HttpPort)
      .Str("mode", s.Mode)
      .Str("tunDevice", s.TUNDevice)
      .Str("dns", s.DNS)
      .Flag("bypassLAN", s.BypassLAN)
      .EndObject();
}

namespace {
template <class T>
void writeList(jsonio::TextWriter& w, const OptList<T>& l) {
  // Profiles() and Subscriptions() return an absent list for an empty one, which is written as
  // null, while Snapshot always has lists and gives [].
  if (!l) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& x : *l) WriteJson(w, x);
  w.EndArray();
}
}  // namespace

void WriteJson(jsonio::TextWriter& w, const OptList<Profile>& l) { writeList(w, l); }
void WriteJson(jsonio::TextWriter& w, const OptList<Subscription>& l) { writeList(w, l); }

// Written piece by piece to w, so Save can stream a large store to the file without building the
// full text first.
void WriteJson(jsonio::TextWriter& w, const Store& s) {
  w.BeginObject().Key("profiles");
  writeList(w, s.Profiles);
  w.Key("subscriptions");
  writeList(w, s.Subscriptions);
  w.Key("settings");
  WriteJson(w, s.Settings);
  w.EndObject();
}

namespace {


// Collects the first error of a sequence of reads, as a JSON reader reports one per document.
struct FirstError {
  std::optional<Error> err;
  // Takes the finished result of a read, so a chain of calls runs to its end whatever fails on the
  // way. With errors in "port" and "method", the one for "port" is kept.
  void operator()(Result<void> r) {
    if (!r && !err) err = r.error();
  }
  Result<void> done() const {
    if (err) return fail(*err);
    return {};
  }
};

Result<void> readProfile(const Json& v, Profile& p) {
  auto r = jsonio::Reader::Of(v, "Profile");
  if (!r) return fail(r.error());
  FirstError e;
  e(r->Str("id", p.ID));
  e(r->Str("name", p.Name));
  e(r->Str("server", p.Server));
  e(r->I64("port", p.Port));
  e(r->Str("password", p.Password));
  e(r->Str("method", p.Method));
  e(r->Str("plugin", p.Plugin));
  e(r->Str("protocol", p.Protocol));
  e(r->Str("sni", p.SNI));
  e(r->Bool("insecure", p.Insecure));
  e(r->Str("subscriptionId", p.SubscriptionID));
  return e.done();
}

// As with profiles, s may be partly filled on failure; StoreFromJson then gives up the whole
// store.
Result<void> readSubscription(const Json& v, Subscription& s) {
  auto r = jsonio::Reader::Of(v, "Subscription");
  if (!r) return fail(r.error());
  FirstError e;
  e(r->Str("id", s.ID));
  e(r->Str("name", s.Name));
  e(r->Str("url", s.URL));
  e(r->Str("lastSyncAt", s.LastSyncAt));
  e(r->I64("nodeCount", s.NodeCount));
  e(r->Str("lastError", s.LastError));
  e(r->Bool("autoUpdate", s.AutoUpdate));
  return e.done();
}

Result<void> readSettings(const Json& v, Settings& s) {
  auto r = jsonio::Reader::Of(v, "Settings");
  if (!r) return fail(r.error());
  FirstError e;
  e(r->Str("activeProfileId", s.ActiveProfileID));
  e(r->I64("localPort", s.LocalPort));
  e(r->I64("httpPort", s.HttpPort));
  e(r->Str("mode", s.Mode));
  e(r->Str("tunDevice", s.TUNDevice));
  e(r->Str("dns", s.DNS));
  e(r->Bool("bypassLAN", s.BypassLAN));
  return e.done();
}

template <class T, class F>
Result<void> readList(const jsonio::Reader& r, std::string_view key, OptList<T>& out, F readOne) {
  const Json* v = r.Find(key);
  // No key means no change, so the caller must set out to the wanted starting value first.
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_array()) return fail(jsonio::typeError(*v, key, "array"));
  std::vector<T> list;
  list.reserve(v->size());
  FirstError e;
  for (const auto& item : *v) {
    T x{};
    e(readOne(item, x));
    list.push_back(std::move(x));
  }
  // Stored even when an element failed, so the returned error, not the state of out, decides
  // whether the list may be used.
  out = std::move(list);
  return e.done();
}
}  // namespace

Result<Profile> ProfileFromJson(const Json& v) {
  Profile p;
  if (auto r = readProfile(v, p); !r) return fail(r.error());
  return p;
}

Result<Settings> SettingsFromJson(const Json& v) {
  Settings s = Settings::Zero();
  if (auto r = readSettings(v, s); !r) return fail(r.error());
  return s;
}

Result<Store> StoreFromJson(const Json& v) {
  Store st;
  st.Profiles.reset();
  st.Subscriptions.reset();
  // Zeroed so that Load can tell settings that were not given from those that were.
  st.Settings = Settings::Zero();
  auto r = jsonio::Reader::Of(v, "Store");
  if (!r) return fail(r.error());
  FirstError e;
  e(readList(*r, "profiles", st.Profiles, readProfile));
  e(readList(*r, "subscriptions", st.Subscriptions, readSubscription));
  if (const Json* sv = r->Find("settings"); sv != nullptr) e(readSettings(*sv, st.Settings));
  if (auto d = e.done(); !d) return fail(d.error());
  return st;
}

// ---- files ----

namespace {

// The error number comes in as a value because later calls, such as close, may overwrite errno.
Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + errnoText(err));
}

// A daemon started elevated writes as root; what it creates must stay usable by the plain
// daemon that runs next, so it takes the owner and group of what it replaces or sits in.
bool savingAsRoot() { return ::geteuid() == 0; }

// Makes the folders from the top down: for "a/b" it tries "a", then "a/b". cur is the path so far
// and parent the folder that holds it. An empty path is accepted and does nothing.
Result<void> mkdirAll(const fs::path& dir) {
  if (dir.empty()) return {};
  std::string cur;
  std::string parent = dir.is_absolute() ? "/" : ".";
  for (const auto& part : dir) {
    // The root is never created; it only starts cur, and the check for a final slash below then
    // avoids "//".
    if (cur.empty() && part == "/") {
      cur = "/";
      continue;
    }
    if (!cur.empty() && cur.back() != '/') cur += '/';
    cur += part.string();
    if (::mkdir(cur.c_str(), 0755) == 0) {
      struct stat up{};
      // Reached only for a folder made just now, so folders that already existed keep their owner.
      if (savingAsRoot() && ::stat(parent.c_str(), &up) == 0 && ::lchown(cur.c_str(), up.st_uid, up.st_gid) != 0)
        return fail(sysError("chown", cur, errno));
    } else if (errno != EEXIST) {
      return fail(sysError("mkdir", cur, errno));
    }
    parent = cur;
  }
  // mkdir reports EEXIST for a plain file as well, so the end of the path is checked to be a
  // folder.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(sysError("stat", dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return fail("mkdir " + dir.string() + ": not a directory");
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before data arrives; the same read is tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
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

// write may take fewer bytes than offered, so the rest is offered again: of 10 bytes with 4 taken,
// 6 go into the next round.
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

// A best-effort copy: a failure to read or write is not reported. The atomic write means the
// target gets the full content or none.
void copyFile(const std::string& from, const std::string& to) {
  auto data = readFile(from);
  if (!data) return;
  (void)writeFileAtomic(to, *data);
}

// One mutex for the whole process, made on first use, so saves by different Manager objects also
// wait for each other.
std::mutex& saveMutex() {
  static std::mutex m;
  return m;
}

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempRandom = 6;  // the XXXXXX of the mkstemp template

// "config.json" gives ".config.json.tmp-", 17 characters, to which mkstemp adds six. The cleaning
// step looks for this same form, so both must change together.
std::string tempPrefix(const fs::path& file) { return "." + file.filename().string() + std::string(kTempInfix); }

// True for the names writeFileAtomic gives the temporary files of the file that prefix names:
// the prefix, then six characters of mkstemp's alphabet.
bool isOwnTempName(std::string_view name, const std::string& prefix) {
  // The exact length keeps other files out: ".config.json.tmp-a1B2c3" has 23 characters and
  // passes, while a longer name with the same start does not.
  if (name.size() != prefix.size() + kTempRandom || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Only regular files of exactly the temporary name form go; one a live save still holds locked
// stays.
void removeStaleTemps(const std::string& path) {
  fs::path file(path);
  std::string prefix = tempPrefix(file);
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  // On success the directory stream owns dfd, and closedir closes it at the end; only a failed
  // fdopendir leaves it to be closed here.
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  // Names are gathered before the first removal, so that deleting does not disturb the directory
  // scan.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (isOwnTempName(e->d_name, prefix)) names.emplace_back(e->d_name);
  for (const auto& n : names) {
    struct stat st{};
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The name may point to something else by now: O_NOFOLLOW refuses a link, and O_NONBLOCK keeps
    // the open from waiting on a pipe.
    int fd = ::openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      // Another user's file (a save run as root): it cannot be checked for a lock.
      if (errno == EACCES || errno == EPERM) ::unlinkat(dfd, n.c_str(), 0);
      continue;
    }
    struct stat now{};
    // The opened file must be the one examined above, by inode and device. A writer at work holds
    // the exclusive lock, so the attempt fails at once and the file stays; getting the lock means
    // no writer has it.
    if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dfd, n.c_str(), 0);
    ::close(fd);
  }
  ::closedir(d);
}

namespace {

// Writes to a locked temporary file, syncs it and renames it over path. Until the rename succeeds,
// the old file is untouched, and the failures before it remove the temporary file.
Result<void> writeAtomic(const std::string& path, const Producer& produce, bool privateFile) {
  fs::path p(path);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  mode_t mode = 0600;
  struct stat st{};
  bool replaces = ::stat(path.c_str(), &st) == 0;
  // A replaced file passes on its permission bits, for example 0644; a new or private file keeps
  // 0600.
  if (replaces && !privateFile) mode = st.st_mode & 07777;
  struct stat owner = st;
  // The order matters: if path exists, owner already holds its data and the folder is not looked
  // up; otherwise stat fills owner from the folder.
  bool adoptOwner = !privateFile && savingAsRoot() && (replaces || ::stat(dir.c_str(), &owner) == 0);

  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string tmpl = (dir / (tempPrefix(p) + std::string(kTempRandom, 'X'))).string();
  // mkstemp replaces the X characters inside tmpl, so from here on tmpl is the real name that the
  // clean-up and the rename need.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(sysError("create", tmpl, errno));
  // Marks the file as in use for removeStaleTemps of another process.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  // Callers build the error before the call, so errno is read before close and unlink can change
  // it.
  auto cleanup = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(std::move(e));
  };
  // Owner first: a change of owner may clear mode bits.
  if (adoptOwner && ::fchown(fd, owner.st_uid, owner.st_gid) != 0) return cleanup(sysError("chown", tmpl, errno));
  if (::fchmod(fd, mode) != 0) return cleanup(sysError("chmod", tmpl, errno));
  std::optional<Error> writeErr;
  // The producer cannot be told to stop, so pieces after a failed write are dropped and the first
  // error is kept for the check below.
  produce([&](std::string_view piece) {
    if (writeErr) return;
    if (auto w = writeAll(fd, piece, tmpl); !w) writeErr = w.error();
  });
  if (writeErr) return cleanup(*writeErr);
  // The content must be on disk before the rename; otherwise a crash could leave the final name
  // pointing to incomplete data.
  if (::fsync(fd) != 0) return cleanup(sysError("sync", tmpl, errno));
  // cleanup is not used after this point because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail(sysError("close", tmpl, e));
  }
  // Other processes that open path see either the whole old file or the whole new one.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail(sysError("rename", path, e));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place, so a folder that cannot be opened or synced is not
  // treated as a failed write.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes) {
  return writeFileAtomic(path, [&](const std::function<void(std::string_view)>& put) { put(bytes); });
}

Result<void> writeFileAtomic(const std::string& path, const Producer& produce) {
  return writeAtomic(path, produce, false);
}

// The tag argument selects this overload; the file then ignores the mode and owner of the one it
// replaces.
Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, PrivateFile) {
  return writeAtomic(path, [&](const std::function<void(std::string_view)>& put) { put(bytes); }, true);
}

namespace {

// The folder that holds the Mirevo folder and the earlier Velarin one.
Result<fs::path> configBase() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, since joining to it would give a relative path.
  bool haveHome = home != nullptr && *home != '\0';
  if (platform::Current() == platform::Platform::Darwin) {
    if (!haveHome) return fail("$HOME is not defined");
    return fs::path(home) / "Library" / "Application Support";
  }
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') return fs::path(xdg);
  if (!haveHome) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return fs::path(home) / ".config";
}

}  // namespace

// Returns the path whether or not a file is there. Only a missing base folder setting makes it
// fail.
Result<std::string> DefaultPath() {
  auto base = configBase();
  if (!base) return fail(base.error());
  fs::path result = *base / "Mirevo" / "config.json";
  fs::path legacy = *base / "Velarin" / "config.json";
  struct stat st{};
  // errno is tested right after the first stat, before the second can change it. Only a file that
  // is really absent leads to a copy; an existing one is never overwritten, and another error,
  // such as a denied access, leaves things alone. The earlier file stays where it is.
  if (::stat(result.c_str(), &st) != 0 && errno == ENOENT && ::stat(legacy.c_str(), &st) == 0) {
    // If the folder cannot be made the copy is skipped, and the caller still gets the new path.
    if (mkdirAll(result.parent_path())) copyFile(legacy.string(), result.string());
  }
  return result.string();
}

// UTC with whole seconds, 20 characters long, so strings of this form sort in time order. gmtime_r
// fills the local tm, so threads share no buffer.
std::string NowString() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// ---- Manager ----

Manager::Manager(std::string path)
    : path_(std::move(path)),
      store_(DefaultStore()),
      revision_(std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count()) {}

// The count starts from the clock in microseconds when the Manager is made, so after a restart it
// normally continues above earlier values. It rises in memory before the save, and stays raised if
// that save fails.
int64_t Manager::Revision() const {
  std::shared_lock lock(mu_);
  return revision_;
}

Result<std::unique_ptr<Manager>> Manager::NewManager(const std::string& path) {
  std::string p = path;
  if (p.empty()) {
    auto d = DefaultPath();
    if (!d) return fail(d.error());
    p = *d;
  }
  // Done before loading, so files left by interrupted saves go even when the load then fails.
  removeStaleTemps(p);
  auto m = std::make_unique<Manager>(p);
  if (auto r = m->Load(); !r) {
    struct stat st{};
    // A missing file is a normal first start: the Manager keeps the default store from its
    // constructor, and nothing is written until the first save. An unreadable or malformed file is
    // reported instead, so that it is not replaced by defaults.
    if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) return m;
    return fail(r.error());
  }
  return m;
}

Result<void> Manager::Load() {
  std::unique_lock lock(mu_);
  // Raised before reading, so a failed load also counts as a step.
  ++revision_;
  auto data = readFile(path_);
  if (!data) return fail(data.error());
  auto v = jsonio::Parse(*data);
  if (!v) return fail(v.error());
  auto st = StoreFromJson(*v);
  if (!st) return fail(st.error());
  // The namespace is spelled out because inside Manager the plain name Settings means the method.
  config::Settings& s = st->Settings;
  // Zero and empty mean "not given": a stored localPort of 0 becomes 1080. These defaults reach
  // the file only with the next save.
  if (s.LocalPort == 0) s.LocalPort = 1080;
  if (s.HttpPort == 0) s.HttpPort = 1087;
  if (s.Mode.empty()) s.Mode = kModeSystemProxy;
  if (s.TUNDevice.empty()) s.TUNDevice = "utun198";
  if (s.DNS.empty()) s.DNS = "1.1.1.1";
  if (!st->Subscriptions) st->Subscriptions = std::vector<Subscription>{};
  // Replaced only once everything has been read, so after a failed load the previous store remains
  // in use.
  store_ = std::move(*st);
  return {};
}

Result<void> Manager::Save() const {
  // One writer at a time; each writes a complete store to a temporary file and renames it.
  std::lock_guard writer(saveMutex());
  // Held until the write is done: readers can go on, but a change waits, so the file shows one
  // consistent state. A caller still holding mu_ exclusively would block itself here.
  std::shared_lock lock(mu_);
  fs::path p(path_);
  if (p.has_parent_path())
    if (auto r = mkdirAll(p.parent_path()); !r) return r;
  return writeFileAtomic(path_, [&](const std::function<void(std::string_view)>& put) {
    jsonio::TextWriter w(2, put);
    WriteJson(w, store_);
    // Hands over what the writer still holds before the producer returns, because writeAtomic
    // syncs the file right after it.
    w.Flush();
  });
}

// Absent lists become empty ones in the copy only, so callers can use both lists without a check
// and the store stays as it was.
Store Manager::Snapshot() const {
  std::shared_lock lock(mu_);
  Store s = store_;
  if (!s.Profiles) s.Profiles = std::vector<Profile>{};
  if (!s.Subscriptions) s.Subscriptions = std::vector<Subscription>{};
  return s;
}

Settings Manager::Settings() const {
  std::shared_lock lock(mu_);
  return store_.Settings;
}

// The inner block ends the exclusive lock before Save takes its shared one. If the save fails, the
// new settings still apply in memory; the other changing methods work the same way.
Result<void> Manager::UpdateSettings(const config::Settings& s) {
  {
    std::unique_lock lock(mu_);
    ++revision_;
    store_.Settings = s;
  }
  return Save();
}

// An empty list is returned as absent, unlike in Snapshot, so callers must test the result before
// using it.
OptList<Profile> Manager::Profiles() const {
  std::shared_lock lock(mu_);
  if (!store_.Profiles || store_.Profiles->empty()) return std::nullopt;
  return store_.Profiles;
}

OptList<Subscription> Manager::Subscriptions() const {
  std::shared_lock lock(mu_);
  if (!store_.Subscriptions || store_.Subscriptions->empty()) return std::nullopt;
  return store_.Subscriptions;
}

// Adds p or replaces the profile with the same ID. Incomplete input is refused before the lock is
// taken, so it changes neither the store nor the revision.
Result<void> Manager::UpsertProfile(Profile p) {
  // Filled before the check, which depends on it: Method may be empty only when the protocol is
  // something other than Shadowsocks.
  if (p.Protocol.empty()) p.Protocol = p.ResolvedProtocol();
  if (p.ID.empty() || p.Server.empty() || p.Password.empty() || p.Port <= 0 ||
      (p.Protocol == kProtocolShadowsocks && p.Method.empty()))
    return fail("incomplete profile");
  if (p.Name.empty()) p.Name = p.Server + ":" + std::to_string(p.Port);
  {
    std::unique_lock lock(mu_);
    ++revision_;
    if (!store_.Profiles) store_.Profiles = std::vector<Profile>{};
    auto& list = *store_.Profiles;
    bool replaced = false;
    for (auto& x : list) {
      // Replaced in place, so an edited profile keeps its position in the list.
      if (x.ID == p.ID) {
        x = p;
        replaced = true;
        break;
      }
    }
    if (!replaced) list.push_back(p);
    // The first profile stored becomes the active one; later ones do not take over.
    if (store_.Settings.ActiveProfileID.empty()) store_.Settings.ActiveProfileID = p.ID;
  }
  return Save();
}

// Restores the rule that the active ID names a stored profile or is empty. The caller must hold
// mu_ exclusively. With A, B and C stored and B active, removing B makes A active; removing C
// leaves B.
void Manager::ensureActiveLocked() {
  auto& active = store_.Settings.ActiveProfileID;
  if (store_.Profiles) {
    if (!active.empty())
      for (const auto& p : *store_.Profiles)
        if (p.ID == active) return;
    if (!store_.Profiles->empty()) {
      active = store_.Profiles->front().ID;
      return;
    }
  }
  active.clear();
}

// An unknown ID removes nothing and is no error, though the revision still rises and the store is
// saved.
Result<void> Manager::DeleteProfile(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    ++revision_;
    if (store_.Profiles) std::erase_if(*store_.Profiles, [&](const Profile& p) { return p.ID == id; });
    ensureActiveLocked();
  }
  return Save();
}

// Replaces all profiles of one subscription and stores its record in the same locked step, so
// readers never see the new nodes with the old record. The caller must have set SubscriptionID to
// sub.ID in each profile, because the next run finds the old ones by it.
Result<void> Manager::ApplySubscription(const Subscription& sub, std::vector<Profile> profiles) {
  {
    std::unique_lock lock(mu_);
    ++revision_;
    if (!store_.Profiles) store_.Profiles = std::vector<Profile>{};
    auto& list = *store_.Profiles;
    std::erase_if(list, [&](const Profile& p) { return p.SubscriptionID == sub.ID; });
    // A subscription may bring tens of thousands of nodes: take its list whole when nothing
    // else is stored, and never hold two growing copies.
    if (list.empty()) {
      list = std::move(profiles);
    } else {
      // Reserved for the final size, for instance 3 kept plus 5 new, so the list grows at most
      // once; the strings are moved, not copied.
      list.reserve(list.size() + profiles.size());
      list.insert(list.end(), std::make_move_iterator(profiles.begin()), std::make_move_iterator(profiles.end()));
      profiles = {};
    }
    if (!store_.Subscriptions) store_.Subscriptions = std::vector<Subscription>{};
    bool found = false;
    for (auto& s : *store_.Subscriptions) {
      if (s.ID == sub.ID) {
        s = sub;
        found = true;
        break;
      }
    }
    if (!found) store_.Subscriptions->push_back(sub);
    // Runs after the new nodes are in, so an active profile that comes back under the same ID
    // stays active.
    ensureActiveLocked();
  }
  return Save();
}

// Changes only the subscription record; its profiles and the active choice are left alone.
Result<void> Manager::UpsertSubscriptionMeta(const Subscription& sub) {
  {
    std::unique_lock lock(mu_);
    ++revision_;
    if (!store_.Subscriptions) store_.Subscriptions = std::vector<Subscription>{};
    bool found = false;
    for (auto& s : *store_.Subscriptions) {
      if (s.ID == sub.ID) {
        s = sub;
        found = true;
        break;
      }
    }
    if (!found) store_.Subscriptions->push_back(sub);
  }
  return Save();
}

// The profiles that came from the subscription go with it, after which the active ID may need a
// new target.
Result<void> Manager::DeleteSubscription(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    ++revision_;
    if (store_.Subscriptions)
      std::erase_if(*store_.Subscriptions, [&](const Subscription& s) { return s.ID == id; });
    if (store_.Profiles)
      std::erase_if(*store_.Profiles, [&](const Profile& p) { return p.SubscriptionID == id; });
    ensureActiveLocked();
  }
  return Save();
}

// Returns a copy, which stays valid after the lock is released and the store changes.
Result<Subscription> Manager::GetSubscription(const std::string& id) const {
  std::shared_lock lock(mu_);
  if (store_.Subscriptions)
    for (const auto& s : *store_.Subscriptions)
      if (s.ID == id) return s;
  return fail("subscription not found");
}

Result<Profile> Manager::ActiveProfile() const {
  std::shared_lock lock(mu_);
  const auto& id = store_.Settings.ActiveProfileID;
  // Nothing chosen and a chosen ID that matches no profile are separate errors, so the caller can
  // tell them apart.
  if (id.empty()) return fail("no active profile");
  if (store_.Profiles)
    for (const auto& p : *store_.Profiles)
      if (p.ID == id) return p;
  return fail("active profile not found");
}

// The search and the assignment share one lock, so the profile cannot be deleted between them. An
// unknown ID returns before the revision rises and without a save.
Result<void> Manager::SetActiveProfile(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    bool found = false;
    if (store_.Profiles)
      for (const auto& p : *store_.Profiles)
        if (p.ID == id) found = true;
    if (!found) return fail("profile not found");
    ++revision_;
    store_.Settings.ActiveProfileID = id;
  }
  return Save();
}

}  // namespace velarin::config
