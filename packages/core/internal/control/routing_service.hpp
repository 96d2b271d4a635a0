#pragma once
// Private to the control module: rule routing as the daemon runs it. It keeps the "routing"
// member of preferences.json (mode, custom rules, the rules each Clash subscription brought),
// picks the effective rules (custom, else the active node's subscription, else the built-in
// list), keeps the rule providers' cached copies fresh, and installs the result for Decide.
// Its thread wakes only when a provider is due or the rules changed.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "jsonio/jsonio.hpp"
#include "preferences/preferences.hpp"
#include "routing/routing.hpp"
#include "subscription/subscription.hpp"

namespace velarin::control {

class RoutingService {
 public:
  // Reads preferences.json beside the store's config.json, installs the rules and starts the
  // thread that refreshes rule providers and follows the active node.
  explicit RoutingService(std::shared_ptr<config::Manager> cfg);
  ~RoutingService();

  // The GET /api/routing record.
  jsonio::Json Record();
  // POST /api/routing: {mode, rules?}. A bad body or rule line is a 400 error (nothing
  // stored); a failed save another error (status in *status).
  Result<void> Apply(const jsonio::Json& body, int* status);
  // An imported subscription's routing part: kept by subscription id (removed when absent).
  void SubscriptionImported(const std::string& id, const subscription::ClashRouting& r);
  void SubscriptionDeleted(const std::string& id);
  // The daemon's one preferences.json store, shared with the other features that keep a member.
  std::shared_ptr<preferences::Store> Preferences() const { return prefs_; }
  // Follows a change of the store (another active node, a subscription gone): called after
  // every control request, it rebuilds the rules only when the store's revision moved.
  void Follow();

 private:
  struct Provider {
    subscription::RuleProvider spec;
    std::string cachePath;
    routing::RuleSetData data;
    bool loaded = false;
    std::string updatedAt, lastError;
    std::chrono::system_clock::time_point fetchedAt{};  // last attempt
  };

  // What the store says now: its revision and the active node's subscription. Read without mu_.
  struct Active {
    int64_t revision = 0;
    std::string subscription;
  };
  Active readActive() const;
  void refreshLoop();
  // When a provider is next to be fetched (max: never).
  std::chrono::system_clock::time_point dueLocked(const Provider& p) const;
  // Recomputes and installs the effective rules; with mu_ held.
  void rebuildLocked(const Active& a);
  std::vector<std::shared_ptr<Provider>> activeProvidersLocked();
  std::shared_ptr<Provider> providerLocked(const std::string& subID, const subscription::RuleProvider& spec);
  void fetch(const std::shared_ptr<Provider>& p);
  Result<void> saveLocked(jsonio::Json routing);

  std::shared_ptr<config::Manager> cfg_;
  std::shared_ptr<preferences::Store> prefs_;
  std::string dir_;  // the folder of config.json

  std::mutex mu_;
  jsonio::Json record_;  // the "routing" member as stored
  std::string geoPath_;
  std::shared_ptr<const routing::GeoDB> geo_;
  std::string activeSub_;
  std::string source_ = "default";
  std::vector<std::string> lines_;
  std::int64_t skipped_ = 0;
  std::map<std::string, std::shared_ptr<Provider>> providers_;  // by subscription, name and url
  int64_t seenRevision_ = -1;

  std::condition_variable cv_;
  bool stop_ = false;
  bool kicked_ = false;
  std::thread thread_;
};

}  // namespace velarin::control
