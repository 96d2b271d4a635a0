#pragma once
// What every proxy engine reports between its Start and Stop: whether it runs and the address it
// listens on. Start and Stop hold the status's mutex throughout, so that a Stop never overtakes
// a Start, and no other lock is taken under it.

#include <functional>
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

 protected:
  Engine() = default;
  ~Engine() = default;
  Status status_;
};

}  // namespace velarin::engine
