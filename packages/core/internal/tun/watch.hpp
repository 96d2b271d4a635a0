#pragma once
// Private to tun: a watcher of the system's links and routes.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "errors/errors.hpp"
#include "tun/tun.hpp"

namespace velarin::tun {

// Calls onChange on a thread of its own once the socket (tun::OpenRouteSocket, taken over)
// has been readable and then stayed quiet for `quiet` (at most 3 × quiet after the first
// message); onChange returns true to be called again after `retry` even without a
// change (a step that failed). Destruction wakes and joins the thread at once; onChange must
// not destroy its own watcher.
class Watcher {
 public:
  static Result<std::unique_ptr<Watcher>> Start(int sock, std::chrono::milliseconds quiet,
                                                std::chrono::milliseconds retry,
                                                std::function<bool()> onChange);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  Watcher() = default;
  void loop(std::chrono::milliseconds quiet, std::chrono::milliseconds retry,
            const std::function<bool()>& onChange);
  bool drain();  // reads every queued message; false when the socket failed

  int sock_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace velarin::tun
