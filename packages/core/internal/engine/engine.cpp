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

}  // namespace velarin::engine
