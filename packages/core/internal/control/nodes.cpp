// The latency test, the automatic choice of node and the refresh of subscriptions.

#include "control/nodes.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <unordered_map>

#include "anytlsclient/anytlsclient.hpp"
#include "preferences/preferences.hpp"
#include "sslocal/sslocal.hpp"
#include "uri/uri.hpp"

namespace velarin::control {
using jsonio::Json;

namespace {

// Always UTC, in the same layout that parseTime reads back.
std::string timeText(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Unix seconds of a "YYYY-MM-DDTHH:MM:SSZ" text; nullopt when it is not one.
std::optional<int64_t> parseTime(const std::string& s) {
  std::tm tm{};
  // strptime returns the place where it stopped, so a nonzero character there means trailing text,
  // and the whole value is refused.
  const char* end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (!end || *end) return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift them by the machine's time zone.
  return static_cast<int64_t>(::timegm(&tm));
}

// Rounds up to whole milliseconds and never gives 0: 1000 us is 1 ms, 1001 us is 2 ms, and 0 us is
// shown as 1 ms.
int64_t latencyMs(std::chrono::microseconds us) { return std::max<int64_t>(1, (us.count() + 999) / 1000); }

// A count the provider did not report becomes null, which keeps it apart from a real 0.
Json optCount(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// ---- rules ----

Result<engine::ProbeRequest> testRequest(std::string_view url, std::chrono::milliseconds timeout) {
  // Only builds the request and sends nothing, which is why SelectionFrom can also use it to check
  // a URL.
  auto u = uri::Parse(uri::TrimSpace(url));
  if (!u) return fail(wrap("invalid url", u.error()));
  if (u->scheme != "http") return fail("url must be http://...");
  if (u->host.empty()) return fail("invalid url: missing host");
  engine::ProbeRequest req;
  req.host = u->host;
  req.port = 80;
  if (!u->port.empty()) {
    auto port = uri::ParseDecimal(u->port);
    // Ports 0 and 65536 are refused here, so the narrowing cast below cannot change the number.
    if (!port || *port < 1 || *port > 65535) return fail("invalid url: invalid port");
    req.port = static_cast<uint16_t>(*port);
  }
  // Parse has escaped every byte a request line cannot hold, so the path is sent as it is.
  std::string target = u->path.empty() ? "/" : u->path;
  if (u->hasQuery) target += "?" + u->rawQuery;
  // The Host header takes hostport, not host, so that a port given in the URL reaches the server.
  // Connection: close asks it to end the connection after one reply.
  req.payload = "GET " + target + " HTTP/1.1\r\nHost: " + u->hostport +
                "\r\nUser-Agent: Mirevo/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  req.timeout = timeout;
  return req;
}

// Three kinds have fixed wording; an engine failure leaves the switch and shows its own message.
std::string testErrorText(const engine::ProbeError& e) {
  switch (e.kind) {
    case engine::ProbeFailure::Timeout:
      return "超时";
    case engine::ProbeFailure::NodeRefused:
      return "节点拒绝连接";
    case engine::ProbeFailure::TargetUnreachable:
      return "目标不可达";
    case engine::ProbeFailure::Engine:
      break;
  }
  return e.message;
}

Json ToJson(const TestResult& r, bool withTime) {
  Json o = Json::object();
  o["id"] = r.id;
  // A result carries either a latency or an error, never both; an absent latency is what marks the
  // failure.
  if (r.latencyMs) o["latencyMs"] = *r.latencyMs;
  else o["error"] = r.error;
  if (withTime) o["testedAt"] = r.testedAt;
  return o;
}

Json ToJson(const Selection& s) {
  return jsonio::Writer()
      .Bool("auto", s.Auto)
      .I64("intervalSec", s.IntervalSec)
      .I64("toleranceMs", s.ToleranceMs)
      .Str("testUrl", s.TestURL)
      .Done();
}

// base is a copy that is changed member by member, so an error halfway leaves the caller's
// selection as it was. SelectionPost passes the current settings as base, which makes a request
// with a single member a partial update.
Result<Selection> SelectionFrom(const Json& v, Selection base) {
  auto rd = jsonio::Reader::Of(v, "selection");
  if (!rd) return fail(rd.error());
  if (auto e = rd->Bool("auto", base.Auto); !e) return fail(e.error());
  if (auto e = rd->I64("intervalSec", base.IntervalSec); !e) return fail(e.error());
  if (auto e = rd->I64("toleranceMs", base.ToleranceMs); !e) return fail(e.error());
  if (auto e = rd->Str("testUrl", base.TestURL); !e) return fail(e.error());
  if (base.IntervalSec < 1 || base.IntervalSec > 7 * 24 * 3600) return fail("intervalSec must be 1..604800");
  if (base.ToleranceMs < 0 || base.ToleranceMs > 60000) return fail("toleranceMs must be 0..60000");
  if (base.TestURL.empty()) base.TestURL = kDefaultTestURL;
  // The timeout is a placeholder: the request is built to see whether the URL is accepted and is
  // then thrown away.
  if (auto r = testRequest(base.TestURL, std::chrono::milliseconds(1)); !r) return fail(r.error());
  return base;
}

// One pass finds the fastest working candidate and the active node's own result. With a tolerance
// of 50 and the active node at 120 ms, a node at 70 ms is not enough (the gap is exactly 50), but
// one at 69 ms is taken.
std::optional<std::string> chooseNode(const std::string& activeID, const std::vector<TestResult>& results,
                                      int64_t toleranceMs, bool activeFailed) {
  const TestResult* best = nullptr;
  const TestResult* active = nullptr;
  for (const auto& r : results) {
    if (r.id == activeID) active = &r;
    // A node that failed to carry connections is left out even if its test succeeded; otherwise it
    // could win and the failover would stay where it is.
    if (!r.latencyMs || (activeFailed && r.id == activeID)) continue;
    // The strict comparison keeps the earlier candidate on a tie.
    if (!best || *r.latencyMs < *best->latencyMs) best = &r;
  }
  if (!best || best->id == activeID) return std::nullopt;
  // Without a usable latency for the active node there is nothing to compare, so the tolerance
  // does not apply.
  if (activeFailed || !active || !active->latencyMs) return best->id;
  if (*active->latencyMs - *best->latencyMs > toleranceMs) return best->id;
  return std::nullopt;
}

// Expects times in rising order, as only the front is dropped. Failures at 0, 4 and 10 s return
// true, since an age of exactly 10 s still counts; at 0, 4 and 11 s the first has gone and the
// result is false.
bool FailureWindow::Add(Clock::time_point t) {
  times_.push_back(t);
  while (!times_.empty() && t - times_.front() > kWindow) times_.pop_front();
  if (static_cast<int>(times_.size()) < kFailures) return false;
  // Emptied on success, so the next report needs three new failures and one burst does not raise a
  // failover for every further dial.
  times_.clear();
  return true;
}

std::chrono::seconds refreshInterval(std::optional<int64_t> providerHours) {
  using std::chrono::hours;
  if (!providerHours) return hours(12);
  // Provider hours of 0 become 1 hour and 200 become 168; 24 stays as it is.
  return std::clamp<std::chrono::seconds>(hours(*providerHours), hours(1), hours(7 * 24));
}

int64_t nextRefresh(const SubscriptionState& s) {
  auto every = refreshInterval(s.intervalHours);
  // refreshInterval never goes below an hour, so a failed attempt is retried exactly one hour
  // later, whatever the provider asked for.
  if (s.lastFailed) every = std::min<std::chrono::seconds>(every, std::chrono::hours(1));
  return s.refreshedAt + every.count();
}

Json ToJson(const SubscriptionState& s) {
  Json o = Json::object();
  // Usage is left out when nothing was reported; when it is present, single unknown counts are
  // null. SubscriptionStateFrom reads both back as absent.
  if (s.usage) {
    o["usage"] = Json{{"upload", optCount(s.usage->upload)},
                      {"download", optCount(s.usage->download)},
                      {"total", optCount(s.usage->total)},
                      {"expire", optCount(s.usage->expire)}};
  }
  if (s.intervalHours) o["intervalHours"] = *s.intervalHours;
  o["refreshedAt"] = s.refreshedAt;
  o["updatedAt"] = s.updatedAt;
  o["lastFailed"] = s.lastFailed;
  return o;
}

SubscriptionState SubscriptionStateFrom(const Json& v) {
  SubscriptionState s;
  if (!v.is_object()) return s;
  auto count = [](const Json& o, const char* k) -> std::optional<std::uint64_t> {
    auto it = o.find(k);
    // Null, negative and fractional values all fail this test and read as unknown.
    if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  auto i64 = [&v](const char* k) -> int64_t {
    auto it = v.find(k);
    return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  if (auto u = v.find("usage"); u != v.end() && u->is_object())
    s.usage = subscription::Usage{count(*u, "upload"), count(*u, "download"), count(*u, "total"), count(*u, "expire")};
  // i64 gives 0 for a missing or mistyped member, so only a positive value counts as an interval
  // the provider set.
  if (int64_t h = i64("intervalHours"); h > 0) s.intervalHours = h;
  s.refreshedAt = i64("refreshedAt");
  s.updatedAt = i64("updatedAt");
  if (auto f = v.find("lastFailed"); f != v.end() && f->is_boolean()) s.lastFailed = f->get<bool>();
  return s;
}

bool clockIsTest() {
  // The variable is looked up once and the answer kept for the life of the process; the file it
  // names is read anew by clockNow.
  static const bool test = std::getenv("VELARIN_TEST_CLOCK_FILE") != nullptr;
  return test;
}

int64_t clockNow() {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (!clockIsTest()) return now;
  std::ifstream in(std::getenv("VELARIN_TEST_CLOCK_FILE"));
  int64_t offset = 0;
  // A missing or unreadable file leaves the real time unchanged.
  if (in >> offset) now += offset;
  return now;
}

// ---- the keeper ----

NodeKeeper::NodeKeeper(std::shared_ptr<config::Manager> store, std::shared_ptr<preferences::Store> prefs, Host host)
    : store_(std::move(store)), prefs_(std::move(prefs)), host_(std::move(host)) {
  // Read before the threads start, so no lock is needed. Stored settings that are absent or out of
  // range leave the defaults in place.
  if (auto s = SelectionFrom(prefs_->Get("selection"), Selection{})) sel_ = *s;
  // The threads start last because both loops use the members set above from their first step.
  chooser_ = std::thread([this] { chooseLoop(); });
  refresher_ = std::thread([this] { refreshLoop(); });
}

NodeKeeper::~NodeKeeper() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_ so that a loop cannot check the flag, miss the notification and then go to
    // sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // Joining waits for a test or refresh in progress, so the members outlive the threads that use
  // them.
  chooser_.join();
  refresher_.join();
}

Selection NodeKeeper::selection() const {
  // mu_ is not recursive: a caller must not hold it already.
  std::lock_guard lk(mu_);
  return sel_;
}

// Tests the nodes in parallel and returns one result per id, in the order given. It blocks until
// the last test ends and then takes mu_ through remember, so it must be called without that lock.
std::vector<TestResult> NodeKeeper::runTests(const std::vector<std::string>& ids, const engine::ProbeRequest& req) {
  std::vector<config::Profile> all = store_->Profiles().value_or(std::vector<config::Profile>{});
  std::unordered_map<std::string, std::size_t> byID;
  for (std::size_t i = 0; i < all.size(); ++i) byID.emplace(all[i].ID, i);

  // Sized up front so that each worker writes only its own element; this needs no lock and no
  // reallocation moves the results.
  std::vector<TestResult> out(ids.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one worker; a worker ends when it draws an index past
    // the list.
    for (std::size_t i; (i = next.fetch_add(1)) < ids.size();) {
      TestResult& r = out[i];
      r.id = ids[i];
      auto it = byID.find(ids[i]);
      if (it == byID.end()) {
        r.error = "节点不存在";
      } else {
        const config::Profile& p = all[it->second];
        // Taken only around the probe itself, so an unknown id uses no slot. Two requests at once
        // may start more than 16 workers, but the surplus waits here.
        slots_.acquire();
        auto res = p.ResolvedProtocol() == config::kProtocolAnyTLS ? anytlsclient::Probe(p, req)
                                                                    : sslocal::Probe(p, req);
        slots_.release();
        if (res) r.latencyMs = latencyMs(*res);
        else r.error = testErrorText(res.error());
      }
      r.testedAt = timeText(clockNow());
    }
  };
  // Each worker runs one test after another; the slots bound them across requests as well.
  std::vector<std::thread> workers;
  // The calling thread is one of the workers: 40 ids start 15 threads besides it, one id starts
  // none, and an empty list skips the work altogether.
  std::size_t n = std::min(kMaxTestsAtOnce, ids.size());
  for (std::size_t i = 1; i < n; ++i) workers.emplace_back(work);
  if (n > 0) work();
  for (auto& t : workers) t.join();
  remember(out);
  return out;
}

void NodeKeeper::remember(const std::vector<TestResult>& results) {
  std::lock_guard lk(mu_);
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < last_.size(); ++i) at.emplace(last_[i].id, i);
  for (const auto& r : results) {
    // Matches the text that runTests writes for an unknown id; the two must change together, or
    // made-up ids would pile up in last_.
    if (r.error == "节点不存在") continue;
    if (auto it = at.find(r.id); it != at.end()) last_[it->second] = r;
    else at.emplace(r.id, last_.size()), last_.push_back(r);
  }
}

Reply NodeKeeper::TestRoute(const Request& r) {
  // An empty body is read as an empty object, so a plain POST tests all nodes with the stored URL
  // and the default timeout.
  Json body = Json::object();
  if (!uri::TrimSpace(r.body).empty()) {
    auto v = decodeBody(r);
    if (!v) return errorReply(400, v.error().message);
    body = std::move(*v);
  }
  auto rd = jsonio::Reader::Of(body, "request");
  if (!rd) return errorReply(400, rd.error().message);
  std::string url = selection().TestURL;
  int64_t timeoutMs = kDefaultTestTimeoutMs;
  if (auto e = rd->Str("url", url); !e) return errorReply(400, e.error().message);
  if (auto e = rd->I64("timeoutMs", timeoutMs); !e) return errorReply(400, e.error().message);
  if (timeoutMs < 1 || timeoutMs > kMaxTestTimeoutMs) return errorReply(400, "timeoutMs must be 1..30000");
  // An explicitly empty url means the built-in default, while a missing one keeps the URL of the
  // selection.
  auto req = testRequest(url.empty() ? std::string(kDefaultTestURL) : url, std::chrono::milliseconds(timeoutMs));
  if (!req) return errorReply(400, req.error().message);

  std::vector<std::string> ids;
  const Json* given = rd->Find("ids");
  // Missing or null ids mean every stored node; an empty array means none and gives an empty
  // reply.
  if (given && !given->is_null()) {
    if (!given->is_array()) return errorReply(400, "ids must be an array of strings");
    for (const auto& id : *given) {
      if (!id.is_string()) return errorReply(400, "ids must be an array of strings");
      ids.push_back(id.get<std::string>());
    }
  } else {
    for (const auto& p : store_->Profiles().value_or(std::vector<config::Profile>{})) ids.push_back(p.ID);
  }
  Json out = Json::array();
  for (const auto& res : runTests(ids, *req)) out.push_back(ToJson(res, false));
  return jsonReply(out);
}

Reply NodeKeeper::SelectionGet() {
  Json o;
  Json results = Json::array();
  {
    // Settings and results are copied under one lock, so the reply does not mix two states.
    std::lock_guard lk(mu_);
    o = ToJson(sel_);
    for (const auto& r : last_) results.push_back(ToJson(r, true));
  }
  o["results"] = std::move(results);
  return jsonReply(o);
}

Reply NodeKeeper::SelectionPost(const Request& r) {
  auto v = decodeBody(r);
  if (!v) return errorReply(400, v.error().message);
  auto next = SelectionFrom(*v, selection());
  if (!next) return errorReply(400, next.error().message);
  // Saved before it takes effect: if the write fails, the keeper goes on with the old settings and
  // the caller gets the error.
  if (auto e = prefs_->Set("selection", ToJson(*next)); !e) return errorReply(500, e.error().message);
  {
    std::lock_guard lk(mu_);
    sel_ = *next;
    // Makes chooseLoop run a test at once with the new settings instead of waiting out the old
    // interval.
    restart_ = true;
  }
  wake_.notify_all();
  // With the automatic choice off, chooseOnce no longer runs to clear an earlier error, so it is
  // cleared here.
  if (!next->Auto) host_.setError("");
  return SelectionGet();
}

void NodeKeeper::OnDial(const std::string& id, bool ok) {
  // A successful dial does not reset the window; only time, another node, a connect or a completed
  // count does.
  if (ok) return;
  bool failed = false;
  {
    std::lock_guard lk(mu_);
    // Failures are counted for one node at a time, so a dial through another node starts the count
    // afresh.
    if (id != failuresOf_) {
      failuresOf_ = id;
      failures_.Reset();
    }
    // Add comes first in the condition, so failures are counted, and a full window emptied, even
    // while the automatic choice is off.
    if (failures_.Add(FailureWindow::Clock::now()) && sel_.Auto) {
      failed = failoverDue_ = true;
      failoverOf_ = id;
    }
  }
  if (failed) wake_.notify_all();
}

void NodeKeeper::OnConnected() {
  {
    std::lock_guard lk(mu_);
    restart_ = true;
    failures_.Reset();
  }
  wake_.notify_all();
}

void NodeKeeper::chooseLoop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  // The first regular test comes one interval after start, unless OnConnected or SelectionPost
  // asks for one earlier.
  auto next = Clock::now() + std::chrono::seconds(sel_.IntervalSec);
  while (!stopping_) {
    wake_.wait_until(lk, next, [&] { return stopping_ || failoverDue_ || restart_; });
    if (stopping_) break;
    // The flags are taken and cleared under the lock, so a request raised during the coming test
    // stays set and is handled in the next round.
    bool failover = std::exchange(failoverDue_, false);
    if (std::exchange(restart_, false)) next = Clock::now();
    if (!failover && Clock::now() < next) continue;
    if (!sel_.Auto) {
      // Without a new deadline the expired one would end every wait at once and the loop would
      // spin.
      next = Clock::now() + std::chrono::seconds(sel_.IntervalSec);
      continue;
    }
    // Copied while the lock is held, because OnDial may name another node once it is released.
    std::string failedNode = failoverOf_;
    // Testing takes seconds and chooseOnce locks mu_ itself; holding it here would deadlock and
    // would stall OnDial.
    lk.unlock();
    // Failures of a node already left behind change nothing.
    bool stale = failover && failedNode != host_.activeID();
    if (host_.connected() && !stale) chooseOnce(failover);
    lk.lock();
    // A failover does not move the next regular test: the interval still bounds other moves.
    if (!failover) next = Clock::now() + std::chrono::seconds(sel_.IntervalSec);
  }
}

// Runs on the chooser thread without mu_. It gathers the candidates, tests them, lets chooseNode
// decide and asks the host to switch; the error shown to the user is set or cleared to match the
// outcome.
void NodeKeeper::chooseOnce(bool failover) {
  Selection sel = selection();
  std::string active = host_.activeID();
  std::string protocol = host_.runningProtocol();
  auto all = store_->Profiles().value_or(std::vector<config::Profile>{});
  std::string group;
  for (const auto& p : all)
    if (p.ID == active) group = p.SubscriptionID;
  // Candidates: the active node's subscription (every node when it has none) that the running
  // engine can switch to without closing its listener.
  std::vector<std::string> ids;
  for (const auto& p : all)
    if ((group.empty() || p.SubscriptionID == group) && p.ResolvedProtocol() == protocol) ids.push_back(p.ID);
  // A failover must land within seconds, so its test waits less.
  auto timeout = std::chrono::milliseconds(failover ? 2000 : kDefaultTestTimeoutMs);
  auto req = testRequest(sel.TestURL, timeout);
  if (!req) return;
  auto results = runTests(ids, *req);
  // On a failover the dial failures outweigh the test: the active node counts as failed even when
  // it answers.
  bool activeFailed = failover;
  for (const auto& r : results)
    if (r.id == active && !r.latencyMs) activeFailed = true;
  auto choice = chooseNode(active, results, sel.ToleranceMs, activeFailed);
  if (choice) {
    for (const auto& p : all) {
      if (p.ID != *choice) continue;
      // The reason given to the host is "failover" when the active node failed and "faster" when
      // it merely lost. If the switch is refused, the counters stay as they are.
      if (auto e = host_.switchTo(p, activeFailed ? "failover" : "faster"); !e) {
        std::fprintf(stderr, "selection: cannot move to %s: %s\n", p.ID.c_str(), e.error().message.c_str());
        return;
      }
      host_.setError("");
      // Held until the return, so OnDial cannot record a failure between the reset and the new
      // value of failuresOf_.
      std::lock_guard lk(mu_);
      failures_.Reset();
      failuresOf_ = p.ID;
      // Connections still on their way to the node left behind fail too: they are not the new
      // node's failures.
      if (failoverOf_ != p.ID) failoverDue_ = false;
      return;
    }
  }
  // No choice with a failed active node means that no other candidate answered. Otherwise the
  // active node stays in use and an older error is cleared.
  host_.setError(activeFailed ? "所有节点均不可用" : "");
}

// ---- subscriptions ----

std::map<std::string, SubscriptionState> NodeKeeper::states() const {
  std::map<std::string, SubscriptionState> out;
  Json all = prefs_->Get("subscriptions");
  if (!all.is_object()) return out;
  for (auto it = all.begin(); it != all.end(); ++it) out.emplace(it.key(), SubscriptionStateFrom(it.value()));
  return out;
}

void NodeKeeper::saveState(const std::string& id, const SubscriptionState& s) {
  // The states are stored as one object, so the reading and writing back must be one step: OnFeed
  // and refreshDue could otherwise overwrite each other's entries.
  std::lock_guard lk(stateMu_);
  Json all = prefs_->Get("subscriptions");
  if (!all.is_object()) all = Json::object();
  // Subscriptions deleted since are let go.
  std::vector<std::string> gone;
  auto subs = store_->Subscriptions().value_or(std::vector<config::Subscription>{});
  for (auto it = all.begin(); it != all.end(); ++it)
    if (std::none_of(subs.begin(), subs.end(), [&](const auto& x) { return x.ID == it.key(); })) gone.push_back(it.key());
  // Erased after the walk, since erasing during it would invalidate the iterator.
  for (const auto& g : gone) all.erase(g);
  // Added after the pruning, so the state just given is kept in any case.
  all[id] = ToJson(s);
  if (auto e = prefs_->Set("subscriptions", std::move(all)); !e)
    std::fprintf(stderr, "subscription: cannot save the state of %s: %s\n", id.c_str(), e.error().message.c_str());
}

// Builds a new state instead of changing the old one: usage or an interval missing from this feed
// is forgotten, and an earlier failure is cleared.
void NodeKeeper::OnFeed(const std::string& subscriptionID, const subscription::Fetched& feed) {
  SubscriptionState s;
  s.usage = feed.usage;
  s.intervalHours = feed.updateIntervalHours;
  s.refreshedAt = s.updatedAt = clockNow();
  saveState(subscriptionID, s);
}

Reply NodeKeeper::UsageRoute() {
  auto st = states();
  Json out = Json::array();
  for (const auto& sub : store_->Subscriptions().value_or(std::vector<config::Subscription>{})) {
    SubscriptionState s;
    // A subscription without a stored state still gets an entry, with nulls for what is unknown.
    if (auto it = st.find(sub.ID); it != st.end()) s = it->second;
    Json o = Json::object();
    o["id"] = sub.ID;
    subscription::Usage u = s.usage.value_or(subscription::Usage{});
    o["upload"] = optCount(u.upload);
    o["download"] = optCount(u.download);
    o["total"] = optCount(u.total);
    o["expire"] = optCount(u.expire);
    o["updatedAt"] = s.updatedAt ? Json(timeText(s.updatedAt)) : Json(nullptr);
    // Null when automatic updating is off or when no attempt has been recorded yet.
    o["nextRefresh"] = sub.AutoUpdate && s.refreshedAt ? Json(timeText(nextRefresh(s))) : Json(nullptr);
    out.push_back(std::move(o));
  }
  return jsonReply(out);
}

void NodeKeeper::refreshLoop() {
  // The test clock may jump by hours at any moment: it is looked at often.
  auto every = clockIsTest() ? std::chrono::milliseconds(200) : std::chrono::milliseconds(60000);
  std::unique_lock lk(mu_);
  while (!stopping_) {
    // refreshDue fetches over the network and takes mu_ itself. It also runs before the first
    // wait, so overdue subscriptions are refreshed right at start.
    lk.unlock();
    refreshDue();
    lk.lock();
    // wake_ is shared with the chooser, so the predicate looks only at stopping_; wake-ups meant
    // for the chooser do not bring the next round forward.
    wake_.wait_for(lk, every, [&] { return stopping_; });
  }
}

void NodeKeeper::refreshDue() {
  auto st = states();
  for (config::Subscription sub : store_->Subscriptions().value_or(std::vector<config::Subscription>{})) {
    {
      std::lock_guard lk(mu_);
      // Checked before each subscription, so a shutdown waits for at most the refresh in progress.
      if (stopping_) return;
    }
    if (!sub.AutoUpdate) continue;
    SubscriptionState s;
    if (auto it = st.find(sub.ID); it != st.end()) s = it->second;
    int64_t now = clockNow();
    // A subscription the daemon has not refreshed itself yet is as old as its last sync.
    int64_t due = s.refreshedAt ? nextRefresh(s)
                                : parseTime(sub.LastSyncAt).value_or(0) + refreshInterval(std::nullopt).count();
    // With no recorded attempt and a last sync at 06:00, the refresh is due at 18:00. A sync time
    // that cannot be read counts as 0, which makes it due at once.
    if (now < due) continue;

    // Noted before the refresh, as the store may move to another node during it.
    std::string before = host_.activeID();
    // Starts from the old state, so a failed attempt keeps the last known usage, interval and time
    // of success.
    SubscriptionState fresh = s;
    auto res = host_.refresh(sub, [&](const std::string&, const subscription::Fetched& feed) {
      fresh.usage = feed.usage;
      fresh.intervalHours = feed.updateIntervalHours;
    });
    // The time from before the fetch is used, so a slow download does not push the next one back.
    fresh.refreshedAt = now;
    if (res) {
      fresh.updatedAt = now;
      fresh.lastFailed = false;
      std::fprintf(stderr, "subscription: refreshed %s\n", sub.ID.c_str());
    } else {
      // The nodes stay as they were; the subscription says why.
      fresh.lastFailed = true;
      sub.LastError = res.error().message;
      (void)store_->UpsertSubscriptionMeta(sub);
      std::fprintf(stderr, "subscription: refresh of %s failed: %s\n", sub.ID.c_str(), sub.LastError.c_str());
    }
    saveState(sub.ID, fresh);

    // A refresh that dropped the node in use leaves the store on its first node: the running
    // engine follows.
    if (!res || !host_.connected()) continue;
    auto active = store_->ActiveProfile();
    // The engine follows only to a node of the protocol it already runs; with another protocol the
    // running node is left in place.
    if (active && active->ID != before && active->ResolvedProtocol() == host_.runningProtocol())
      (void)host_.switchTo(*active, "refresh");
  }
}

}  // namespace velarin::control
