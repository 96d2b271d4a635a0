#include "tun/watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

namespace velarin::tun {

namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::Start(int sock, std::chrono::milliseconds quiet,
                                                std::chrono::milliseconds retry,
                                                std::function<bool()> onChange) {
  std::unique_ptr<Watcher> w(new Watcher);
  w->sock_ = sock;
  if (::pipe(w->wake_) != 0) return fail("watch routes: pipe: " + errnoText(errno));
  for (int fd : w->wake_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  Watcher* self = w.get();
  w->thread_ = std::thread([self, quiet, retry, fn = std::move(onChange)] { self->loop(quiet, retry, fn); });
  return w;
}

Watcher::~Watcher() {
  if (thread_.joinable()) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
  }
  closeFd(sock_);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

bool Watcher::drain() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR || errno == ENOBUFS) continue;  // ENOBUFS: messages were lost, a change all the same
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Waits for a burst of messages to end, then looks once: a change seen during the look is
// looked at again after the next quiet spell. A stream of messages that never falls quiet
// (routes cloned for traffic on macOS) is looked at no later than three quiet spells after it
// began.
void Watcher::loop(std::chrono::milliseconds quiet, std::chrono::milliseconds retry,
                   const std::function<bool()>& onChange) {
  std::optional<Clock::time_point> due, burst;
  for (;;) {
    int timeout = -1;
    if (due) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents) {
      if (!drain()) {
        std::fprintf(stderr, "tun: watching routes stopped: %s\n", errnoText(errno).c_str());
        return;
      }
      auto now = Clock::now();
      if (!burst) burst = now;
      due = std::min(now + quiet, *burst + 3 * quiet);
      continue;
    }
    if (due && Clock::now() >= *due) {
      due.reset();
      burst.reset();
      if (onChange()) due = Clock::now() + retry;
    }
  }
}

}  // namespace velarin::tun
