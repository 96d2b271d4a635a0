#pragma once
// What every proxy engine reports between its Start and Stop: whether it runs and the address it
// listens on. Start and Stop hold the status's mutex throughout, so that a Stop never overtakes
// a Start, and no other lock is taken under it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velarin::engine {

class Status {
 public:
  // Held by Start and Stop for their whole run.
  std::mutex& Mutex() const { return mu_; }
  // With Mutex() held.
  bool IsRunning() const { return running_; }
  void SetRunning(std::string addr);
  void SetStopped();

  // An engine's Stop: with the mutex held and when running, runs stop (which ends the engine's
  // work and returns when it is gone), then marks the engine stopped. A no-op when stopped.
  void Stop(const std::function<void()>& stop);

  // Take the mutex themselves.
  std::string Addr() const;  // "127.0.0.1:port" while running, else ""
  bool Running() const;

 private:
  mutable std::mutex mu_;
  bool running_ = false;
  std::string addr_;
};

// The face every engine shares: never copied, and asked for its address and state at any time.
// Each engine adds its own Start and Stop, which run under status_'s mutex.
class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  std::string Addr() const { return status_.Addr(); }  // "127.0.0.1:port" while running, else ""
  bool Running() const { return status_.Running(); }

  // Told of every dial to the node a local connection makes: whether it reached the node, and
  // the ID of the node it was made to. Called on an engine thread; must not block.
  using DialObserver = std::function<void(const std::string& nodeID, bool ok)>;
  void SetDialObserver(DialObserver fn);

 protected:
  Engine() = default;
  ~Engine() = default;
  void reportDial(const std::string& nodeID, bool ok) const;
  Status status_;

 private:
  mutable std::mutex observerMu_;
  std::shared_ptr<DialObserver> observer_;
};

// A latency test through one node, made by an engine's own dial path apart from any running
// engine: one connection to the node carrying one stream to host:port, on which payload is sent
// at once. The time measured runs from opening the connection to the node until the first byte
// of the answer; the whole test ends after timeout.
struct ProbeRequest {
  std::string host;
  std::uint16_t port = 0;
  std::string payload;
  std::chrono::milliseconds timeout{5000};
};
enum class ProbeFailure {
  Timeout,            // nothing came back within the time limit
  NodeRefused,        // the node's port refused the connection
  TargetUnreachable,  // the node took the stream and closed it without an answer
  Engine,             // the engine's own reason, in message
};
struct ProbeError {
  ProbeFailure kind = ProbeFailure::Engine;
  std::string message;
};
using ProbeResult = std::expected<std::chrono::microseconds, ProbeError>;

// A failed dial to the node as a test's failure: its time limit, a refusal, or the text itself.
ProbeError DialFailure(std::string message);

}  // namespace velarin::engine
