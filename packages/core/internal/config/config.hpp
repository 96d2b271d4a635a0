#pragma once
// The persisted configuration: nodes (profiles), subscriptions and settings, kept in one Store
// and saved as config.json. One Manager per daemon is its only reader and writer; every read
// hands out copies.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "jsonio/jsonio.hpp"

namespace velarin::config {

using Protocol = std::string;  // "shadowsocks" or "anytls"
using Mode = std::string;      // "system_proxy" or "tun"

inline constexpr const char* kProtocolShadowsocks = "shadowsocks";
inline constexpr const char* kProtocolAnyTLS = "anytls";
inline constexpr const char* kModeSystemProxy = "system_proxy";
inline constexpr const char* kModeTUN = "tun";

struct Profile {
  std::string ID;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::string Method;
  std::string Plugin;          // omitted when empty
  std::string Protocol;        // omitted when empty
  std::string SNI;             // omitted when empty
  bool Insecure = false;       // omitted when false
  std::string SubscriptionID;  // omitted when empty

  // Protocol if set; else "anytls" when Method is exactly "anytls"; else "shadowsocks".
  std::string ResolvedProtocol() const;
  // Server:Port, the server in brackets when it is an IPv6 literal.
  std::string ServerAddr() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Subscription {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string LastSyncAt;  // omitted when empty
  int64_t NodeCount = 0;
  std::string LastError;  // omitted when empty
  bool AutoUpdate = false;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct Settings {
  std::string ActiveProfileID;
  int64_t LocalPort = 1080;
  int64_t HttpPort = 1087;
  std::string Mode = kModeSystemProxy;
  std::string TUNDevice = "utun198";
  std::string DNS = "1.1.1.1";
  bool BypassLAN = true;

  // The all-zero record: what a decoded body holds before any key is read.
  static Settings Zero();

  friend bool operator==(const Settings&, const Settings&) = default;
};

// A list that may be absent (written as null) or present (written as [] when empty).
template <class T>
using OptList = std::optional<std::vector<T>>;

struct Store {
  OptList<Profile> Profiles = std::vector<Profile>{};
  OptList<Subscription> Subscriptions = std::vector<Subscription>{};
  config::Settings Settings;

  friend bool operator==(const Store&, const Store&) = default;
};

Store DefaultStore();

// JSON forms, shared with the control API: keys in field order, empty keys left out where the
// record says so, written straight as text (a store may hold tens of thousands of nodes).
void WriteJson(jsonio::TextWriter& w, const Profile& p);
void WriteJson(jsonio::TextWriter& w, const Subscription& s);
void WriteJson(jsonio::TextWriter& w, const Settings& s);
void WriteJson(jsonio::TextWriter& w, const Store& s);
void WriteJson(jsonio::TextWriter& w, const OptList<Profile>& l);  // null when absent
void WriteJson(jsonio::TextWriter& w, const OptList<Subscription>& l);

// One compact line of JSON text, without the newline.
template <class T>
std::string CompactJson(const T& v) {
  jsonio::TextWriter w;
  WriteJson(w, v);
  return std::move(w.Text());
}

Result<Profile> ProfileFromJson(const jsonio::Json& v);
Result<Settings> SettingsFromJson(const jsonio::Json& v);  // starts from Settings::Zero()
Result<Store> StoreFromJson(const jsonio::Json& v);        // all-zero start, no defaults

// config.json in the folder Mirevo under ~/Library/Application Support on macOS, under
// $XDG_CONFIG_HOME (else ~/.config) on Linux; copied once from the sibling folder Velarin
// when only that earlier file exists.
Result<std::string> DefaultPath();

// Current UTC time as 2006-01-02T15:04:05Z.
std::string NowString();

class Manager {
 public:
  // An empty path means DefaultPath(). A missing file is not an error.
  static Result<std::unique_ptr<Manager>> NewManager(const std::string& path);

  const std::string& Path() const { return path_; }
  Result<void> Load();
  Result<void> Save() const;

  Store Snapshot() const;
  config::Settings Settings() const;
  Result<void> UpdateSettings(const config::Settings& s);
  OptList<Profile> Profiles() const;
  OptList<Subscription> Subscriptions() const;
  Result<void> UpsertProfile(Profile p);
  Result<void> DeleteProfile(const std::string& id);
  Result<void> ApplySubscription(const Subscription& sub, std::vector<Profile> profiles);
  Result<void> UpsertSubscriptionMeta(const Subscription& sub);
  Result<void> DeleteSubscription(const std::string& id);
  Result<Subscription> GetSubscription(const std::string& id) const;
  Result<Profile> ActiveProfile() const;
  Result<void> SetActiveProfile(const std::string& id);
  // Bumped by every change of the store, loading included. It starts at the time the manager was
  // made, in microseconds, so that a restarted daemon never repeats a number an earlier one gave.
  int64_t Revision() const;

  explicit Manager(std::string path);

 private:
  void ensureActiveLocked();
  // Replaces the subscription of the same ID or appends it; with mu_ held.
  void putSubscriptionLocked(const Subscription& sub);

  mutable std::shared_mutex mu_;
  std::string path_;
  Store store_;
  int64_t revision_;  // guarded by mu_
};

}  // namespace velarin::config
