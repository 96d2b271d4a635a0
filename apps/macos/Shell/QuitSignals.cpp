/*
 * Carries SIGTERM and SIGINT out of the signal handler as single bytes over a socket pair; a
 * notifier on the other end reads them in the event loop and emits quitRequested.
 */
#include "Shell/QuitSignals.hpp"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mirevo {

namespace {

int pipeFds[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed: no Qt, no
// allocation.
void onSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(pipeFds[0], &b, 1);
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
  // Non-blocking ends keep the handler from stalling on a full buffer and let the read loop stop
  // once it is drained.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeFds) != 0) {
    qWarning("quit signals: no socket pair");
    return;
  }
  notifier_ = new QSocketNotifier(pipeFds[1], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    unsigned char b = 0;
    while (::read(pipeFds[1], &b, 1) == 1) emit quitRequested(b);
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

// Default handling returns first, so later signals do not reach closed descriptors; the notifier
// goes before the descriptor it watches.
QuitSignals::~QuitSignals() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  delete notifier_;
  for (int& fd : pipeFds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace mirevo
