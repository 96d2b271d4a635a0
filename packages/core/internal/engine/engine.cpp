/*
 * Keeps an engine's running flag and address under one mutex and its dial observer under another,
 * and sorts the text of a failed dial into a probe failure kind.
 */
#include "engine/engine.hpp"

#include <utility>

namespace velarin::engine {

void Status::SetRunning(std::string addr) {
  running_ = true;
  addr_ = std::move(addr);
}

void Status::SetStopped() {
  running_ = false;
  addr_.clear();
}

// The callback runs with mu_ held, so one that calls Addr() or Running() on this status, or waits
// for a thread that does, deadlocks.
void Status::Stop(const std::function<void()>& stop) {
  std::lock_guard lk(mu_);
  if (!running_) return;
  stop();
  SetStopped();
}

std::string Status::Addr() const {
  std::lock_guard lk(mu_);
  return addr_;
}

bool Status::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

void Engine::SetDialObserver(DialObserver fn) {
  std::lock_guard lk(observerMu_);
  observer_ = fn ? std::make_shared<DialObserver>(std::move(fn)) : nullptr;
}

void Engine::reportDial(const std::string& nodeID, bool ok) const {
  // Calling through a copy, after the lock is released, lets the observer replace itself without
  // deadlock and stay alive until its call returns.
  std::shared_ptr<DialObserver> fn;
  {
    std::lock_guard lk(observerMu_);
    fn = observer_;
  }
  if (fn) (*fn)(nodeID, ok);
}

ProbeError DialFailure(std::string message) {
  ProbeFailure kind = message.find("i/o timeout") != std::string::npos          ? ProbeFailure::Timeout
                      : message.find("Connection refused") != std::string::npos ? ProbeFailure::NodeRefused
                                                                                 : ProbeFailure::Engine;
  return ProbeError{kind, std::move(message)};
}

}  // namespace velarin::engine
