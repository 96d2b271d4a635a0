// The store: where config.json lives and the Manager that loads, changes and saves it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "atomicfile/atomicfile.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"

namespace velarin::config {
namespace fs = std::filesystem;

namespace {

// Config saves go one at a time.
std::mutex& saveMutex() {
  // One mutex serves every Manager in the process, and the language makes its first-use
  // construction thread-safe.
  static std::mutex m;
  return m;
}

// Best effort: an unreadable source leaves the target untouched and a failed write is dropped, so
// DefaultPath returns its path either way.
void copyFile(const std::string& from, const std::string& to) {
  auto data = atomicfile::Read(from);
  if (!data) return;
  (void)atomicfile::Write(to, *data);
}

// The folder that holds the Mirevo folder and the earlier Velarin one.
Result<fs::path> configBase() {
  const char* home = std::getenv("HOME");
  bool haveHome = home != nullptr && *home != '\0';
  if (platform::Current() == platform::Platform::Darwin) {
    if (!haveHome) return fail("$HOME is not defined");
    return fs::path(home) / "Library" / "Application Support";
  }
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only the leading slash is tested, so "/x/cfg" is taken as it is, while "cfg" or an empty value
  // falls through to $HOME.
  if (xdg != nullptr && *xdg == '/') return fs::path(xdg);
  if (!haveHome) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return fs::path(home) / ".config";
}

}  // namespace

// The Mirevo path is returned whether or not the file exists. An earlier Velarin file is copied,
// not moved, and only while no Mirevo file is there, so later calls never overwrite newer settings
// with it.
Result<std::string> DefaultPath() {
  auto base = configBase();
  if (!base) return fail(base.error());
  fs::path result = *base / "Mirevo" / "config.json";
  fs::path legacy = *base / "Velarin" / "config.json";
  struct stat st{};
  // Only ENOENT counts as absent; a path that can't be examined for another reason is not copied
  // over. errno has to be read before the second stat can change it.
  if (::stat(result.c_str(), &st) != 0 && errno == ENOENT && ::stat(legacy.c_str(), &st) == 0) {
    if (atomicfile::MakeDirs(result.parent_path())) copyFile(legacy.string(), result.string());
  }
  return result.string();
}

// UTC with second precision: time 0 gives "1970-01-01T00:00:00Z", 20 characters plus the
// terminator, which fits buf.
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

// The count starts at the clock's microseconds when the Manager is built and goes up by one per
// change, so a client can compare two values to see that something changed. It is not written to
// the file.
int64_t Manager::Revision() const {
  std::shared_lock lock(mu_);
  return revision_;
}

// A missing file is a normal first start and yields the default store. A file that exists but
// can't be read or parsed is an error, so no Manager exists that could later save defaults over
// it.
Result<std::unique_ptr<Manager>> Manager::NewManager(const std::string& path) {
  std::string p = path;
  if (p.empty()) {
    auto d = DefaultPath();
    if (!d) return fail(d.error());
    p = *d;
  }
  atomicfile::RemoveStaleTemps(p);
  auto m = std::make_unique<Manager>(p);
  if (auto r = m->Load(); !r) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) return m;
    return fail(r.error());
  }
  return m;
}

// Everything is parsed into a local store and moved into store_ only at the end, so a failure
// leaves the former contents in place. The revision goes up even then.
Result<void> Manager::Load() {
  std::unique_lock lock(mu_);
  ++revision_;
  auto data = atomicfile::Read(path_);
  if (!data) return fail(data.error());
  auto v = jsonio::Parse(*data);
  if (!v) return fail(v.error());
  auto st = StoreFromJson(*v);
  if (!st) return fail(st.error());
  config::Settings& s = st->Settings;
  // Zero and empty count as unset: a LocalPort of 0 becomes 1080, while 1090 stays. The filled-in
  // values reach the disk only with the next Save.
  if (s.LocalPort == 0) s.LocalPort = 1080;
  if (s.HttpPort == 0) s.HttpPort = 1087;
  if (s.Mode.empty()) s.Mode = kModeSystemProxy;
  if (s.TUNDevice.empty()) s.TUNDevice = "utun198";
  if (s.DNS.empty()) s.DNS = "1.1.1.1";
  if (!st->Subscriptions) st->Subscriptions = std::vector<Subscription>{};
  store_ = std::move(*st);
  return {};
}

// Lock order is saveMutex, then mu_. Callers must have released mu_ first, since it is not
// recursive; that is why the changing methods close their inner block before calling this. The
// shared lock lets readers go on during the write. A failed save doesn't undo the change in
// memory.
Result<void> Manager::Save() const {
  // One writer at a time; each writes a complete store to a temporary file and renames it.
  std::lock_guard writer(saveMutex());
  std::shared_lock lock(mu_);
  fs::path p(path_);
  if (p.has_parent_path())
    if (auto r = atomicfile::MakeDirs(p.parent_path()); !r) return r;
  return atomicfile::Write(path_, [&](const std::function<void(std::string_view)>& put) {
    jsonio::TextWriter w(2, put);
    WriteJson(w, store_);
    w.Flush();
  });
}

// Both lists are present in the copy, empty if need be, unlike Profiles and Subscriptions, which
// return nullopt for an empty list.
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

// Replaces the whole struct, ActiveProfileID included, so a caller changing one field starts from
// a copy of Settings(), as SwitchMode does.
Result<void> Manager::UpdateSettings(const config::Settings& s) {
  {
    std::unique_lock lock(mu_);
    ++revision_;
    store_.Settings = s;
  }
  return Save();
}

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

// The protocol is settled first because the check below demands a Method for Shadowsocks only.
// Nothing is locked or changed for an incomplete profile.
Result<void> Manager::UpsertProfile(Profile p) {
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
    // A known ID is overwritten in place, keeping its position; order matters because
    // ensureActiveLocked falls back to the front entry.
    for (auto& x : list) {
      if (x.ID == p.ID) {
        x = p;
        replaced = true;
        break;
      }
    }
    if (!replaced) list.push_back(p);
    if (store_.Settings.ActiveProfileID.empty()) store_.Settings.ActiveProfileID = p.ID;
  }
  return Save();
}

// The caller holds mu_ exclusively and raises the revision itself; taking the lock again here
// would deadlock.
void Manager::putSubscriptionLocked(const Subscription& sub) {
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

// Restores the rule that the active ID names a stored profile or is empty. With a, b, c stored and
// b active, deleting b selects a; deleting the last one clears the ID. The caller holds mu_
// exclusively.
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

Result<void> Manager::DeleteProfile(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    ++revision_;
    if (store_.Profiles) std::erase_if(*store_.Profiles, [&](const Profile& p) { return p.ID == id; });
    ensureActiveLocked();
  }
  return Save();
}

// Swaps the subscription's old nodes for the new list and keeps all others in front: 3 others and
// 5 old nodes, given 4 new ones, end as 7.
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
      list.reserve(list.size() + profiles.size());
      list.insert(list.end(), std::make_move_iterator(profiles.begin()), std::make_move_iterator(profiles.end()));
      profiles = {};
    }
    putSubscriptionLocked(sub);
    // Must follow the insertion: an active node whose ID comes back in the new list stays
    // selected, whereas a check right after the erase would have moved the choice.
    ensureActiveLocked();
  }
  return Save();
}

Result<void> Manager::UpsertSubscriptionMeta(const Subscription& sub) {
  {
    std::unique_lock lock(mu_);
    ++revision_;
    putSubscriptionLocked(sub);
  }
  return Save();
}

// The subscription and its nodes go under one lock, so no reader sees nodes whose subscription is
// gone. An unknown ID still saves and succeeds.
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

Result<Subscription> Manager::GetSubscription(const std::string& id) const {
  std::shared_lock lock(mu_);
  if (store_.Subscriptions)
    for (const auto& s : *store_.Subscriptions)
      if (s.ID == id) return s;
  return fail("subscription not found");
}

// Tells an empty choice from an ID that matches no stored profile. The profile is returned as a
// copy, usable after the lock is released.
Result<Profile> Manager::ActiveProfile() const {
  std::shared_lock lock(mu_);
  const auto& id = store_.Settings.ActiveProfileID;
  if (id.empty()) return fail("no active profile");
  if (store_.Profiles)
    for (const auto& p : *store_.Profiles)
      if (p.ID == id) return p;
  return fail("active profile not found");
}

Result<void> Manager::SetActiveProfile(const std::string& id) {
  {
    // Lookup and assignment share one exclusive lock, so the profile can't be deleted in between.
    // An unknown ID leaves the revision and the file alone.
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
