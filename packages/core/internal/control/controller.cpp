// The connection controller: brings the local proxies and the traffic path up and down, and is
// the only writer of the status after start. One operation lock serialises Connect, Disconnect
// and SwitchMode as whole operations; the server lock is only ever held to copy or write the
// status, so /api/status never waits on a connect in progress.

#include <unistd.h>

#include "anytlsclient/anytlsclient.hpp"
#include "config/config.hpp"
#include "control/server.hpp"
#include "httpproxy/httpproxy.hpp"
#include "journal/journal.hpp"
#include "sslocal/sslocal.hpp"
#include "sysproxy/sysproxy.hpp"
#include "tun/tun.hpp"
#include "uri/uri.hpp"

namespace velarin::control {

class Engines {
 public:
  explicit Engines(const std::string& configPath) : journal(journal::PathFor(configPath)) {
    tun.SetRecorder([this](const std::optional<tun::Changes>& c) { return journal.SetTun(c); });
  }

  std::mutex op;  // held for the whole of Connect, Disconnect and SwitchMode
  journal::Writer journal;
  sslocal::Client ss;
  anytlsclient::Client anytls;
  httpproxy::Server httpProxy;
  tun::Manager tun;

  void stopAll() {
    httpProxy.Stop();
    ss.Stop();
    anytls.Stop();
  }
};

Server::Impl::Impl(std::shared_ptr<config::Manager> store)
    : cfg(std::move(store)), engines(std::make_unique<Engines>(cfg->Path())),
      routing(std::make_unique<RoutingService>(cfg)) {
  status.Mode = cfg->Settings().Mode;
}

Server::Impl::~Impl() {
  (void)closeHTTP();
  for (int& p : wakePipe)
    if (p >= 0) ::close(p), p = -1;
}

static Result<void> enableTrafficPath(Engines& e, const std::string& mode, const config::Settings& s,
                                      const std::string& socksAddr, const config::Profile& prof) {
  if (mode == config::kModeTUN) return e.tun.Start(s, socksAddr, prof);
  auto hp = uri::SplitHostPort(socksAddr);
  if (!hp) return fail(hp.error());
  auto port = uri::ParseDecimal(hp->port);
  if (!port || *port <= 0) return fail("invalid local port: " + hp->port);
  auto service = sysproxy::ProxyService();
  if (!service) return fail(service.error());
  if (auto r = e.journal.SetProxy(journal::SystemProxy{*service, hp->host, *port}); !r) return r;
  if (auto r = sysproxy::EnableSOCKSOn(*service, hp->host, *port); !r) {
    (void)e.journal.SetProxy(std::nullopt);
    return r;
  }
  return {};
}

static void disableTrafficPath(Engines& e, const std::string& mode, const config::Settings& s) {
  if (mode == config::kModeTUN) {
    e.tun.Stop(s.BypassLAN);
    return;
  }
  (void)sysproxy::DisableSOCKS();
  (void)e.journal.SetProxy(std::nullopt);
}

Result<void> Server::Impl::Connect() {
  std::lock_guard op(engines->op);
  {
    std::lock_guard lock(mu);
    if (status.Connected) return fail("already connected");
  }
  auto prof = cfg->ActiveProfile();
  if (!prof) return fail(prof.error());
  config::Settings s = cfg->Settings();

  std::string socksAddr;
  if (prof->ResolvedProtocol() == config::kProtocolAnyTLS) {
    if (auto r = engines->anytls.Start(s.LocalPort, *prof); !r) return r;
    socksAddr = engines->anytls.Addr();
  } else {
    if (auto r = engines->ss.Start(s.LocalPort, *prof); !r) return r;
    socksAddr = engines->ss.Addr();
  }

  std::string httpAddr;
  if (s.HttpPort > 0) {
    if (s.HttpPort == s.LocalPort) {
      engines->stopAll();
      return fail("HTTP 端口不能与 SOCKS 端口相同");
    }
    if (auto r = engines->httpProxy.Start(s.HttpPort, socksAddr); !r) {
      engines->stopAll();
      return fail(wrap("启动 HTTP 代理失败", r.error()));
    }
    httpAddr = engines->httpProxy.Addr();
  }

  if (auto r = enableTrafficPath(*engines, s.Mode, s, socksAddr, *prof); !r) {
    engines->stopAll();
    return r;
  }

  std::string now = config::NowString();
  std::lock_guard lock(mu);
  status = Status{};
  status.Connected = true;
  status.Mode = s.Mode;
  status.LocalAddr = socksAddr;
  status.HttpAddr = httpAddr;
  status.ProfileID = prof->ID;
  status.ProfileName = prof->Name;
  status.StartedAt = now;
  status.Elevated = isElevated();
  return {};
}

Result<void> Server::Impl::Disconnect() {
  std::lock_guard op(engines->op);
  std::string mode;
  {
    std::lock_guard lock(mu);
    if (!status.Connected) return {};
    mode = status.Mode;
  }
  config::Settings s = cfg->Settings();
  disableTrafficPath(*engines, mode, s);
  engines->stopAll();
  std::lock_guard lock(mu);
  status = Status{};
  status.Mode = s.Mode;
  status.Elevated = isElevated();
  return {};
}

Result<void> Server::Impl::SwitchMode(const std::string& mode) {
  if (mode != config::kModeSystemProxy && mode != config::kModeTUN) return fail("invalid mode");
  std::lock_guard op(engines->op);
  config::Settings s = cfg->Settings();
  Status old;
  {
    std::lock_guard lock(mu);
    old = status;
  }

  if (!old.Connected) {
    if (mode == s.Mode) return {};
    config::Settings next = s;
    next.Mode = mode;
    if (auto r = cfg->UpdateSettings(next); !r) return r;
    std::lock_guard lock(mu);
    status.Mode = mode;
    status.Elevated = isElevated();
    return {};
  }

  if (mode == old.Mode) {
    if (mode != s.Mode) {
      config::Settings next = s;
      next.Mode = mode;
      (void)cfg->UpdateSettings(next);
    }
    return {};
  }

  if (mode == config::kModeTUN && !isElevated()) return fail("TUN 模式需要管理员权限的核心进程");
  auto prof = cfg->ActiveProfile();
  if (!prof) return fail(prof.error());
  std::string socksAddr = old.LocalAddr;
  if (socksAddr.empty()) socksAddr = engines->anytls.Running() ? engines->anytls.Addr() : engines->ss.Addr();
  if (socksAddr.empty()) return fail("本地代理地址不可用");

  disableTrafficPath(*engines, old.Mode, s);
  if (auto r = enableTrafficPath(*engines, mode, s, socksAddr, *prof); !r) {
    (void)enableTrafficPath(*engines, old.Mode, s, socksAddr, *prof);
    return r;
  }

  config::Settings next = s;
  next.Mode = mode;
  auto saved = cfg->UpdateSettings(next);
  // The new path is up whether or not the mode could be stored: the status names it, so the
  // next Disconnect tears down what really runs.
  std::lock_guard lock(mu);
  status.Connected = true;
  status.Mode = mode;
  status.LocalAddr = socksAddr;
  status.HttpAddr = old.HttpAddr;
  status.ProfileID = old.ProfileID;
  status.ProfileName = old.ProfileName;
  status.StartedAt = old.StartedAt;
  status.Elevated = isElevated();
  status.Error.clear();
  return saved;
}

Status Server::Impl::statusNow() const {
  Status s;
  {
    std::lock_guard lock(mu);
    s = status;
  }
  if (s.Connected && s.Mode == config::kModeTUN && s.Error.empty() && engines->tun.UplinkLost())
    s.Error = "网络已断开，正在等待恢复";
  return s;
}

void Server::Impl::liveHTTPPortChange(const config::Settings& oldS, const config::Settings& newS) {
  std::string socksAddr;
  {
    std::lock_guard lock(mu);
    if (!status.Connected) return;
    socksAddr = status.LocalAddr;
  }
  if (newS.LocalPort != oldS.LocalPort || newS.HttpPort == oldS.HttpPort) return;
  engines->httpProxy.Stop();
  std::string httpAddr;
  if (newS.HttpPort > 0 && newS.HttpPort != newS.LocalPort && !socksAddr.empty()) {
    if (engines->httpProxy.Start(newS.HttpPort, socksAddr)) httpAddr = engines->httpProxy.Addr();
  }
  std::lock_guard lock(mu);
  status.HttpAddr = httpAddr;
}

}  // namespace velarin::control
