// The connection controller: brings the local proxies and the traffic path up and down.

#include <unistd.h>

#include "config/config.hpp"
#include "control/server.hpp"

namespace velarin::control {

class Engines {};

Server::Impl::Impl(std::shared_ptr<config::Manager> store)
    : cfg(std::move(store)), engines(std::make_unique<Engines>()) {
  status.Mode = cfg->Settings().Mode;
}

Server::Impl::~Impl() {
  (void)closeHTTP();
  for (int& p : wakePipe)
    if (p >= 0) ::close(p), p = -1;
}

Result<void> Server::Impl::Connect() {
  {
    std::lock_guard lock(mu);
    if (status.Connected) return fail("already connected");
  }
  auto prof = cfg->ActiveProfile();
  if (!prof) return std::unexpected(prof.error());
  return fail("not implemented");
}

Result<void> Server::Impl::Disconnect() { return {}; }

Result<void> Server::Impl::SwitchMode(const std::string& mode) {
  if (mode != config::kModeSystemProxy && mode != config::kModeTUN) return fail("invalid mode");
  return fail("not implemented");
}

void Server::Impl::liveHTTPPortChange(const config::Settings&, const config::Settings&) {}

}  // namespace velarin::control
