/*
 * Keeps the routing record, works out the rules in force from it and installs them as one table
 * through routing::Install. Construction, Apply, a subscription change, Follow and the refresh
 * thread all lead to rebuildLocked, which chooses the rules and wakes the thread to look at its
 * providers again. The mutex mu_ guards the record, the providers and the chosen rules, and
 * methods ending in Locked expect it held. The store is asked through readActive before mu_ is
 * taken, and downloads run with mu_ released, so a slow server does not block a request.
 */
#include "control/routing_service.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "atomicfile/atomicfile.hpp"

namespace velarin::control {

namespace {

using jsonio::Json;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A provider that has never been fetched, or whose fetch failed without an interval, is tried
// again after this long.
constexpr auto kRetry = std::chrono::seconds(60);

// A value that is not an object, a missing key and a value of another type all give the empty
// string, so an edited preferences file cannot make this throw.
std::string str(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Elements that are not strings are dropped: ["a", 1, "b"] gives "a" and "b". Apply is stricter
// and refuses such a list.
std::vector<std::string> strings(const Json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Always UTC with whole seconds; the epoch gives "1970-01-01T00:00:00Z". These 20 characters and
// the terminator fit the buffer.
std::string timeText(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The keys must match those providerOf reads, since this is the stored form.
Json providerJson(const subscription::RuleProvider& p) {
  return jsonio::Writer()
      .Str("name", p.name)
      .Str("url", p.url)
      .Str("behavior", p.behavior)
      .Str("format", p.format)
      .I64("interval", p.interval)
      .Done();
}

// Does not fail: what is missing or of the wrong type keeps the default of RuleProvider. Entries
// left without a name or url are dropped by activeProvidersLocked.
subscription::RuleProvider providerOf(const Json& v) {
  subscription::RuleProvider p;
  p.name = str(v, "name");
  p.url = str(v, "url");
  p.behavior = str(v, "behavior");
  if (std::string f = str(v, "format"); !f.empty()) p.format = f;
  if (v.is_object())
    if (auto it = v.find("interval"); it != v.end() && it->is_number_integer()) p.interval = it->get<int64_t>();
  return p;
}

}  // namespace

RoutingService::RoutingService(std::shared_ptr<config::Manager> cfg) : cfg_(std::move(cfg)) {
  const std::string& path = cfg_->Path();
  // With an empty path dir_ stays empty, which turns off the provider cache files and the default
  // geoip path.
  if (!path.empty()) {
    fs::path p(path);
    dir_ = p.has_parent_path() ? p.parent_path().string() : ".";
  }
  prefs_ = preferences::Store::Open(preferences::PathFor(path));
  record_ = prefs_->Get("routing");
  if (!record_.is_object()) {
    // A null record means that nothing has been stored yet, which is normal and needs no message.
    if (!record_.is_null())
      std::fprintf(stderr, "routing: the routing member of %s is not an object, global routing used\n",
                   prefs_->Path().c_str());
    record_ = Json::object();
  }
  geoPath_ = str(record_, "geoip");
  if (geoPath_.empty() && !dir_.empty()) geoPath_ = (fs::path(dir_) / "Country.mmdb").string();
  Active a = readActive();
  std::lock_guard lk(mu_);
  rebuildLocked(a);
  // Started last, when the record and rules are ready. The thread waits for mu_ until the
  // constructor lets it go.
  thread_ = std::thread([this] { refreshLoop(); });
}

RoutingService::~RoutingService() {
  {
    // stop_ changes under mu_ so that the thread cannot miss it between its check and its sleep.
    // The lock is released before the join, because the thread needs it to leave its loop.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Comes after the join, when the thread can no longer install a table.
  routing::Install(nullptr);
}

std::shared_ptr<RoutingService::Provider> RoutingService::providerLocked(const std::string& subID,
                                                                         const subscription::RuleProvider& spec) {
  // A changed url makes a new entry with its own cache file. The id comes first and ends in a line
  // break, so that all entries of one subscription can be found by prefix.
  std::string key = subID + "\n" + spec.name + "\n" + spec.url;
  auto& slot = providers_[key];
  if (slot) return slot;
  slot = std::make_shared<Provider>();
  slot->spec = spec;
  auto behavior = routing::BehaviorOf(spec.behavior);
  // A provider of unknown behavior is kept, with its error, so that Record can show it; it is not
  // read from the cache and refreshLoop skips it.
  if (behavior) slot->data.behavior = *behavior;
  else slot->lastError = behavior.error().message;
  // Named by a digest of subscription and url: neither can steer the path.
  if (!dir_.empty())
    slot->cachePath = (fs::path(dir_) / "rulesets" / (subscription::MakeID(key).substr(4) + ".cache")).string();
  if (!slot->cachePath.empty() && behavior) {
    struct stat st{};
    if (::stat(slot->cachePath.c_str(), &st) == 0) {
      auto body = atomicfile::Read(slot->cachePath);
      // If the cache cannot be read or parsed, fetchedAt stays zero and dueLocked makes the
      // provider due at once.
      auto entries = body ? routing::ParsePayload(*body, spec.format) : Result<std::vector<std::string>>(fail(body.error()));
      if (entries) {
        slot->data.entries = std::move(*entries);
        slot->loaded = true;
        // The file time stands for the last fetch, so a restart does not download again: a file
        // from 10:00 with an interval of 3600 is due at 11:00.
        auto mtime = Clock::from_time_t(st.st_mtime);
        slot->updatedAt = timeText(mtime);
        slot->fetchedAt = mtime;
      }
    }
  }
  return slot;
}

std::vector<std::shared_ptr<RoutingService::Provider>> RoutingService::activeProvidersLocked() {
  std::vector<std::shared_ptr<Provider>> out;
  if (activeSub_.empty()) return out;
  auto subs = record_.find("subscriptions");
  if (subs == record_.end() || !subs->is_object() || !subs->contains(activeSub_)) return out;
  const Json& entry = (*subs)[activeSub_];
  // Each level is checked before it is indexed, since the record comes from a file and [] on a
  // const object needs the key to exist.
  if (!entry.is_object() || !entry.contains("providers") || !entry["providers"].is_array()) return out;
  for (const auto& v : entry["providers"]) {
    auto spec = providerOf(v);
    if (spec.name.empty() || spec.url.empty()) continue;
    out.push_back(providerLocked(activeSub_, spec));
  }
  return out;
}

RoutingService::Active RoutingService::readActive() const {
  Active a;
  // The revision is read before the profile. If the store changes in between, the older revision
  // is remembered and the next Follow rebuilds; the other order could miss the change.
  a.revision = cfg_->Revision();
  if (auto p = cfg_->ActiveProfile()) a.subscription = p->SubscriptionID;
  return a;
}

void RoutingService::rebuildLocked(const Active& a) {
  seenRevision_ = a.revision;
  activeSub_ = a.subscription;
  // The database is opened once and then kept. While it is missing, each rebuild looks again, so a
  // file added later is picked up.
  if (!geo_ && !geoPath_.empty()) {
    struct stat st{};
    if (::stat(geoPath_.c_str(), &st) == 0) {
      if (auto g = routing::GeoDB::Open(geoPath_)) geo_ = std::move(*g);
      else std::fprintf(stderr, "routing: geoip: %s\n", g.error().message.c_str());
    }
  }

  routing::RuleSets sets;
  for (const auto& p : activeProvidersLocked())
    if (p->loaded) sets.emplace(p->spec.name, p->data);

  std::vector<routing::Rule> rules;
  skipped_ = 0;
  source_.clear();
  // source_ stays empty until one of the sources yields rules, and that carries the fallback:
  // custom rules that do not parse give way to the subscription's, and those to the default list.
  if (auto custom = strings(record_, "rules"); !custom.empty()) {
    if (auto parsed = routing::ParseCustom(custom)) {
      source_ = "custom";
      rules = std::move(*parsed);
      lines_ = std::move(custom);
    } else {
      std::fprintf(stderr, "routing: custom rules in %s ignored: %s\n", prefs_->Path().c_str(),
                   parsed.error().message.c_str());
    }
  }
  if (source_.empty() && !activeSub_.empty() && record_.contains("subscriptions")) {
    const Json& subs = record_["subscriptions"];
    if (subs.is_object() && subs.contains(activeSub_)) {
      auto parsed = routing::ParseSubscription(strings(subs[activeSub_], "rules"));
      if (!parsed.rules.empty()) {
        source_ = "subscription";
        rules = std::move(parsed.rules);
        lines_ = std::move(parsed.lines);
        skipped_ = parsed.skipped;
      }
    }
  }
  if (source_.empty()) {
    source_ = "default";
    lines_ = routing::DefaultRules(geo_ != nullptr);
    // Used without a check, so the default lines must be ones that ParseCustom accepts.
    rules = *routing::ParseCustom(lines_);
  }
  // The rules are worked out in global mode too, for Record to show, but then no table is
  // installed.
  bool rulesMode = str(record_, "mode") == "rules";
  routing::Install(rulesMode ? routing::Table::Compile(rules, sets, geo_) : nullptr);
  kicked_ = true;  // the providers in force may have changed
  cv_.notify_all();
}

// Called without mu_, which it takes itself once the download and the disk write are over. Until
// then it reads spec and cachePath, which do not change after providerLocked has filled them.
void RoutingService::fetch(const std::shared_ptr<Provider>& p) {
  auto body = subscription::FetchText(p->spec.url);
  Result<std::vector<std::string>> entries = body ? routing::ParsePayload(*body, p->spec.format)
                                                  : Result<std::vector<std::string>>(fail(body.error()));
  Result<void> saved;
  // The cache is written after the body has parsed, so a broken download does not replace a good
  // copy.
  if (entries && !p->cachePath.empty()) {
    saved = atomicfile::MakeDirs(fs::path(p->cachePath).parent_path());
    if (saved) saved = atomicfile::Write(p->cachePath, *body);
  }
  std::lock_guard lk(mu_);
  // A failed attempt counts too; otherwise the provider would be due again at once.
  p->fetchedAt = Clock::now();
  // On failure the earlier entries and the loaded flag stay, so the last good list remains in
  // force.
  if (!entries) {
    p->lastError = entries.error().message;
    return;
  }
  p->data.entries = std::move(*entries);
  p->loaded = true;
  p->updatedAt = timeText(p->fetchedAt);
  // The new entries are used even if the cache could not be written; the error is just reported.
  p->lastError = saved ? std::string() : "cache: " + saved.error().message;
}

Clock::time_point RoutingService::dueLocked(const Provider& p) const {
  // A provider that was never tried is due at the epoch, which means now.
  if (p.fetchedAt == Clock::time_point{}) return p.fetchedAt;
  auto every = std::chrono::seconds(p.spec.interval);
  // A loaded provider without an interval is not fetched again. With one it waits the full
  // interval, even after a failed refresh.
  if (p.loaded) return p.spec.interval > 0 ? p.fetchedAt + every : Clock::time_point::max();
  // Without any entries the wait is the shorter of interval and kRetry: 30 stays 30 seconds, 3600
  // becomes 60.
  return p.fetchedAt + (p.spec.interval > 0 ? std::min<Clock::duration>(every, kRetry) : kRetry);
}

void RoutingService::refreshLoop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<std::shared_ptr<Provider>> due;
    for (const auto& p : activeProvidersLocked()) {
      // fetch would not cure an unknown behavior, so such a provider is left out of the schedule.
      if (!routing::BehaviorOf(p->spec.behavior)) continue;
      auto at = dueLocked(*p);
      if (at <= now) due.push_back(p);
      else next = std::min(next, at);
    }
    if (!due.empty()) {
      // fetch locks mu_ itself, and a std::mutex cannot be locked twice by one thread. The shared
      // pointers in due keep the providers alive if the map drops them meanwhile.
      lk.unlock();
      for (const auto& p : due) fetch(p);
      Active a = readActive();  // the store's lock is never taken under this one
      lk.lock();
      // A stop during the downloads ends the loop before another table is installed.
      if (stop_) break;
      rebuildLocked(a);
      continue;
    }
    // Nothing polls: the thread sleeps until a provider is due or the rules change.
    kicked_ = false;
    auto woken = [this] { return stop_ || kicked_; };
    // The largest time point is not passed to wait_until, where converting it to another clock
    // could overflow.
    if (next == Clock::time_point::max()) cv_.wait(lk, woken);
    else cv_.wait_until(lk, next, woken);
  }
}

void RoutingService::Follow() {
  Active a = readActive();
  std::lock_guard lk(mu_);
  if (a.revision != seenRevision_) rebuildLocked(a);
}

Json RoutingService::Record() {
  std::lock_guard lk(mu_);
  Json providers = Json::array();
  for (const auto& p : activeProvidersLocked())
    providers.push_back(jsonio::Writer()
                            .Str("name", p->spec.name)
                            .Str("url", p->spec.url)
                            .Str("behavior", p->spec.behavior)
                            .I64("count", p->loaded ? static_cast<int64_t>(p->data.entries.size()) : 0)
                            .Str("updatedAt", p->updatedAt)
                            .Str("lastError", p->lastError)
                            .Done());
  Json lines = Json::array();
  for (const auto& l : lines_) lines.push_back(l);
  auto c = routing::Counts();
  // Anything but "rules" reads as global, the same test that rebuildLocked uses.
  std::string mode = str(record_, "mode") == "rules" ? "rules" : "global";
  return jsonio::Writer()
      .Str("mode", mode)
      .Str("source", source_)
      .Val("rules", std::move(lines))
      .I64("skipped", skipped_)
      .Val("providers", std::move(providers))
      .Val("geoip", jsonio::Writer().Str("path", geoPath_).Bool("loaded", geo_ != nullptr).Done())
      .Val("stats", jsonio::Writer()
                        .I64("direct", static_cast<int64_t>(c.direct))
                        .I64("proxy", static_cast<int64_t>(c.proxy))
                        .I64("reject", static_cast<int64_t>(c.reject))
                        .Done())
      .Done();
}

Result<void> RoutingService::saveLocked(Json routing) {
  // The file is written first; if that fails, record_ still matches what is stored.
  if (auto r = prefs_->Set("routing", routing); !r) return r;
  record_ = std::move(routing);
  return {};
}

Result<void> RoutingService::Apply(const Json& body, int* status) {
  *status = 400;
  if (!body.is_object()) return fail("request: want object, got " + jsonio::typeName(body));
  auto r = jsonio::Reader::Of(body, "request");
  if (!r) return fail(r.error());
  std::string mode;
  if (auto e = r->Str("mode", mode); !e) return fail(e.error());
  if (mode != "global" && mode != "rules") return fail("mode must be \"global\" or \"rules\"");
  std::vector<std::string> custom;
  // Missing and null rules leave custom empty, which removes the stored custom rules further down.
  if (const Json* v = r->Find("rules"); v && !v->is_null()) {
    if (!v->is_array()) return fail(jsonio::typeError(*v, "rules", "array"));
    for (size_t i = 0; i < v->size(); ++i) {
      // Rules are counted from 1 in messages, so index 0 is "rule 1".
      if (!(*v)[i].is_string()) return fail("rule " + std::to_string(i + 1) + ": not a string");
      custom.push_back((*v)[i].get<std::string>());
    }
  }
  // Parsed here just to refuse bad lines before anything is stored; rebuildLocked parses the
  // stored lines again.
  if (auto parsed = routing::ParseCustom(custom); !parsed) return fail(parsed.error());
  Active a = readActive();
  std::lock_guard lk(mu_);
  // A copy keeps the other members, such as geoip and the subscriptions, and leaves record_
  // untouched if the save fails.
  Json next = record_;
  next["mode"] = mode;
  if (custom.empty()) {
    next.erase("rules");
  } else {
    // This array hides the Active of the same name inside the block; rebuildLocked below gets the
    // outer one.
    Json a = Json::array();
    for (const auto& l : custom) a.push_back(l);
    next["rules"] = std::move(a);
  }
  if (auto e = saveLocked(std::move(next)); !e) {
    *status = 500;
    return e;
  }
  rebuildLocked(a);
  return {};
}

void RoutingService::SubscriptionImported(const std::string& id, const subscription::ClashRouting& r) {
  Active a = readActive();
  std::lock_guard lk(mu_);
  Json next = record_;
  // [] adds a null member when there is none, and the next line turns it into an object.
  Json& subs = next["subscriptions"];
  if (!subs.is_object()) subs = Json::object();
  if (r.present) {
    Json rules = Json::array();
    for (const auto& l : r.rules) rules.push_back(l);
    Json providers = Json::array();
    for (const auto& p : r.providers) providers.push_back(providerJson(p));
    subs[id] = jsonio::Writer().Val("rules", std::move(rules)).Val("providers", std::move(providers)).Done();
  } else if (subs.contains(id)) {
    subs.erase(id);
  } else {
    // Nothing was stored for this id and nothing came, so neither a save nor a rebuild is needed.
    return;
  }
  if (subs.empty()) next.erase("subscriptions");
  if (auto e = saveLocked(std::move(next)); !e) {
    std::fprintf(stderr, "routing: rules of subscription %s not kept: %s\n", id.c_str(), e.error().message.c_str());
    return;
  }
  // The key does not hold behavior, format or interval, so a kept entry would go on with the old
  // ones. The line break keeps id "ab" from matching "abc".
  std::erase_if(providers_, [&](const auto& kv) { return kv.first.starts_with(id + "\n"); });
  rebuildLocked(a);
}

// An empty ClashRouting counts as not present, which takes the path that erases the id.
void RoutingService::SubscriptionDeleted(const std::string& id) { SubscriptionImported(id, {}); }

}  // namespace velarin::control
