#pragma once
// Private to the control module: the latency test of nodes, the automatic choice of node with
// its failover, and the daemon's own refresh of subscriptions with their usage. The rules are
// pure functions (tested in control_test); NodeKeeper runs them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "control/routes.hpp"
#include "engine/engine.hpp"
#include "subscription/subscription.hpp"

namespace velarin::preferences {
class Store;
}

namespace velarin::control {

inline constexpr const char* kDefaultTestURL = "http://www.gstatic.com/generate_204";
inline constexpr std::size_t kMaxTestsAtOnce = 16;
inline constexpr int64_t kDefaultTestTimeoutMs = 5000;
inline constexpr int64_t kMaxTestTimeoutMs = 30000;

// Where a latency test goes and what it sends: an HTTP/1.1 GET of an http:// URL.
// Errors: "url must be http://...", "invalid url: ...".
Result<engine::ProbeRequest> testRequest(std::string_view url, std::chrono::milliseconds timeout);
// The user's words for a failed test.
std::string testErrorText(const engine::ProbeError& e);

// One node's latest test, as GET /api/selection and the test route show it.
struct TestResult {
  std::string id;
  std::optional<int64_t> latencyMs;  // absent on failure
  std::string error;
  std::string testedAt;
};
jsonio::Json ToJson(const TestResult& r, bool withTime);

// The automatic choice as POST /api/selection sets it, kept as preferences' "selection".
struct Selection {
  bool Auto = false;
  int64_t IntervalSec = 300;
  int64_t ToleranceMs = 50;
  std::string TestURL = kDefaultTestURL;
  friend bool operator==(const Selection&, const Selection&) = default;
};
jsonio::Json ToJson(const Selection& s);
// Reads the members present in v over base. Errors for a wrong type or a value out of range
// (intervalSec 1..604800, toleranceMs 0..60000, a testUrl testRequest refuses).
Result<Selection> SelectionFrom(const jsonio::Json& v, Selection base);

// The node to move to after a test of the candidates, or nullopt to stay. A working node is
// taken when the active one failed (activeFailed: it failed to carry connections as well), or
// when it beats the active one by more than the tolerance. Ties go to the earlier candidate.
std::optional<std::string> chooseNode(const std::string& activeID, const std::vector<TestResult>& results,
                                      int64_t toleranceMs, bool activeFailed);

// Failed connections through the active node: three within ten seconds mean it has failed.
class FailureWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFailures = 3;
  static constexpr std::chrono::seconds kWindow{10};
  // True when this failure makes the node count as failed.
  bool Add(Clock::time_point t);
  void Reset() { times_.clear(); }

 private:
  std::deque<Clock::time_point> times_;
};

// How long a subscription stays fresh: the provider's hours between 1 h and 7 days, else 12 h.
std::chrono::seconds refreshInterval(std::optional<int64_t> providerHours);

// What the daemon keeps of a subscription in preferences' "subscriptions", by its ID.
struct SubscriptionState {
  std::optional<subscription::Usage> usage;
  std::optional<int64_t> intervalHours;  // from the provider
  int64_t refreshedAt = 0;                // Unix seconds of the last attempt, 0: never
  int64_t updatedAt = 0;                  // Unix seconds of the last success
  bool lastFailed = false;
  friend bool operator==(const SubscriptionState&, const SubscriptionState&) = default;
};
// Due at: after a success the interval; after a failure at most an hour.
int64_t nextRefresh(const SubscriptionState& s);
jsonio::Json ToJson(const SubscriptionState& s);
SubscriptionState SubscriptionStateFrom(const jsonio::Json& v);  // lenient: bad members are absent

// The daemon's wall clock, in Unix seconds. VELARIN_TEST_CLOCK_FILE names a file holding a
// number of seconds added to it (read on every call): the tests' way to let hours pass.
int64_t clockNow();
bool clockIsTest();

class NodeKeeper {
 public:
  // What the keeper asks of the server.
  struct Host {
    std::function<bool()> connected;
    std::function<std::string()> activeID;          // the node in use, or the configured one
    std::function<std::string()> runningProtocol;   // of the engine that runs; empty when none
    std::function<Result<void>(const config::Profile&, const std::string& why)> switchTo;
    std::function<void(const std::string& error)> setError;  // empty clears it
    // Fetches a stored subscription again and puts it in the store, as the refresh route does.
    std::function<Result<std::string>(const config::Subscription&, const FeedSink&)> refresh;
  };
  NodeKeeper(std::shared_ptr<config::Manager> store, std::shared_ptr<preferences::Store> prefs, Host host);
  ~NodeKeeper();
  NodeKeeper(const NodeKeeper&) = delete;
  NodeKeeper& operator=(const NodeKeeper&) = delete;

  Reply TestRoute(const Request& r);
  Reply SelectionGet();
  Reply SelectionPost(const Request& r);
  Reply UsageRoute();

  // From the engines: a dial to node id that did or did not reach it.
  void OnDial(const std::string& id, bool ok);
  // After a connect: the choice starts over.
  void OnConnected();
  // Headers of a subscription fetch the import routes made.
  void OnFeed(const std::string& subscriptionID, const subscription::Fetched& feed);

 private:
  std::vector<TestResult> runTests(const std::vector<std::string>& ids, const engine::ProbeRequest& req);
  void remember(const std::vector<TestResult>& results);
  void chooseLoop();
  void chooseOnce(bool failover);
  void refreshLoop();
  void refreshDue();
  Selection selection() const;
  std::map<std::string, SubscriptionState> states() const;
  void saveState(const std::string& id, const SubscriptionState& s);

  std::shared_ptr<config::Manager> store_;
  std::shared_ptr<preferences::Store> prefs_;
  Host host_;

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable wake_;
  bool stopping_ = false;
  bool failoverDue_ = false;
  bool restart_ = false;
  Selection sel_;
  std::vector<TestResult> last_;  // latest per node, in the order first tested
  FailureWindow failures_;
  std::string failuresOf_;  // the node failures_ counts
  std::string failoverOf_;  // the node failoverDue_ was raised for
  // Every test holds a slot while it runs: at most kMaxTestsAtOnce at once, whoever asks.
  std::counting_semaphore<kMaxTestsAtOnce> slots_{kMaxTestsAtOnce};
  std::mutex stateMu_;     // serialises the writes of "subscriptions"
  std::thread chooser_, refresher_;
};

}  // namespace velarin::control
