// The connection controller: brings the local proxies and the traffic path up and down, and is
// the only writer of the status after start. One operation lock serialises Connect, Disconnect
// and SwitchMode as whole operations; the server lock is only ever held to copy or write the
// status, so /api/status never waits on a connect in progress.

#include <unistd.h>

#include "anytlsclient/anytlsclient.hpp"
#include "config/config.hpp"
#include "control/nodes.hpp"
#include "control/server.hpp"
#include "preferences/preferences.hpp"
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
  std::optional<journal::SystemProxy> proxyOn;  // the desktop proxy change in effect
  sslocal::Client ss;
  anytlsclient::Client anytls;
  httpproxy::Server httpProxy;
  tun::Manager tun;

  void stopAll() {
    httpProxy.Stop();
    ss.Stop();
    anytls.Stop();
  }
  // The running engine, for callers in this process that hand it connections (null if none runs).
  std::shared_ptr<netutil::Upstream> inProcess() const {
    auto up = anytls.InProcess();
    return up ? up : ss.InProcess();
  }
};

Server::Impl::Impl(std::shared_ptr<config::Manager> store)
    : cfg(std::move(store)), engines(std::make_unique<Engines>(cfg->Path())),
      routing(std::make_unique<RoutingService>(cfg)) {
  status.Mode = cfg->Settings().Mode;
  NodeKeeper::Host host;
  host.connected = [this] { return statusNow().Connected; };
  host.activeID = [this] {
    Status s = statusNow();
    if (s.Connected) return s.ProfileID;
    auto p = cfg->ActiveProfile();
    return p ? p->ID : std::string();
  };
  host.runningProtocol = [this] {
    if (engines->anytls.Running()) return std::string(config::kProtocolAnyTLS);
    if (engines->ss.Running()) return std::string(config::kProtocolShadowsocks);
    return std::string();
  };
  host.switchTo = [this](const config::Profile& p, const std::string& why) { return SwitchNode(p, why); };
  host.setError = [this](const std::string& e) {
    std::lock_guard lock(mu);
    choiceError = e;
  };
  host.refresh = [this](const config::Subscription& sub, const FeedSink& sink) {
    return importSubscription(*cfg, *routing, sub.URL, sub.Name, sink);
  };
  keeper = std::make_unique<NodeKeeper>(cfg, routing->Preferences(), std::move(host));
  auto observe = [k = keeper.get()](const std::string& id, bool ok) { k->OnDial(id, ok); };
  engines->ss.SetDialObserver(observe);
  engines->anytls.SetDialObserver(observe);
}

FeedSink Server::Impl::feedSink() {
  return [this](const std::string& id, const subscription::Fetched& f) { keeper->OnFeed(id, f); };
}

Result<void> Server::Impl::SwitchNode(const config::Profile& p, const std::string& why) {
  std::lock_guard op(engines->op);
  bool connected;
  {
    std::lock_guard lock(mu);
    connected = status.Connected;
  }
  Result<void> saved;
  if (connected) {
    // In TUN mode the node's host route and the stack's guard move first.
    if (engines->tun.Running())
      if (auto r = engines->tun.MoveNode(p); !r) return r;
    // The engine and the status change under one lock: a client whose connection went through
    // the new node reads the new node in the status too. The choice is saved before the status
    // shows it, so that a client reading the new node there finds it in config.json as well.
    std::lock_guard lock(mu);
    auto r = p.ResolvedProtocol() == config::kProtocolAnyTLS ? engines->anytls.SetNode(p) : engines->ss.SetNode(p);
    if (!r) return r;
    saved = cfg->SetActiveProfile(p.ID);
    status.ProfileID = p.ID;
    status.ProfileName = p.Name;
  } else {
    saved = cfg->SetActiveProfile(p.ID);
  }
  std::fprintf(stderr, "selection: node %s (%s), %s\n", p.ID.c_str(), p.Name.c_str(), why.c_str());
  return saved;
}

Server::Impl::~Impl() {
  (void)closeHTTP();
  for (int& p : wakePipe)
    if (p >= 0) ::close(p), p = -1;
}

// Turns the traffic path on. The text returned is the status's note: where no desktop proxy
// setting exists, the local proxies run on their own and the status says so.
static Result<std::string> enableTrafficPath(Engines& e, const std::string& mode, const config::Settings& s,
                                             const std::string& socksAddr, const std::string& httpAddr,
                                             const config::Profile& prof) {
  if (mode == config::kModeTUN) {
    // The running engine takes the stack's TCP connections in-process.
    if (auto r = e.tun.Start(s, socksAddr, prof, e.inProcess()); !r) return fail(r.error());
    return std::string();
  }
  auto hp = uri::SplitHostPort(socksAddr);
  if (!hp) return fail(hp.error());
  auto port = uri::ParseDecimal(hp->port);
  if (!port || *port <= 0) return fail("invalid local port: " + hp->port);
  journal::SystemProxy change{"", hp->host, *port, std::nullopt};
  if (privilege::CurrentPlatform() == privilege::Platform::Darwin) {
    auto service = sysproxy::ProxyService();
    if (!service) return fail(service.error());
    change.service = *service;
  } else {
    sysproxy::Desktop desktop = sysproxy::CurrentDesktop();
    if (desktop == sysproxy::Desktop::None) return std::string(sysproxy::kNoDesktopProxy);
    if (desktop == sysproxy::Desktop::Kde) {
      auto before = sysproxy::ReadKdeProxy();
      if (!before) return fail(before.error());
      change.kdeBefore = std::move(*before);
    }
  }
  if (auto r = e.journal.SetProxy(change); !r) return fail(r.error());
  Result<void> on;
  if (change.kdeBefore) {
    std::string httpHost;
    int64_t httpPort = 0;
    if (auto h = uri::SplitHostPort(httpAddr); h && !httpAddr.empty()) {
      httpHost = h->host;
      httpPort = uri::ParseDecimal(h->port).value_or(0);
    }
    on = sysproxy::WriteKdeProxy(sysproxy::kdeProxyValues(hp->host, *port, httpHost, httpPort));
    if (!on) (void)sysproxy::WriteKdeProxy(*change.kdeBefore);  // a key written before the failure
  } else {
    on = sysproxy::EnableSOCKSOn(change.service, hp->host, *port);
  }
  if (!on) {
    (void)e.journal.SetProxy(std::nullopt);
    return fail(on.error());
  }
  e.proxyOn = std::move(change);
  return std::string();
}

static void disableTrafficPath(Engines& e, const std::string& mode, const config::Settings& s) {
  if (mode == config::kModeTUN) {
    e.tun.Stop(s.BypassLAN);
    return;
  }
  std::optional<journal::SystemProxy> on = std::exchange(e.proxyOn, std::nullopt);
  if (!on) return;  // no desktop setting was changed
  if (on->kdeBefore) (void)sysproxy::WriteKdeProxy(*on->kdeBefore);
  else (void)sysproxy::DisableSOCKS();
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
    // The bridge hands its proxied requests to the running engine in-process.
    if (auto r = engines->httpProxy.Start(s.HttpPort, socksAddr, engines->inProcess()); !r) {
      engines->stopAll();
      return fail(wrap("启动 HTTP 代理失败", r.error()));
    }
    httpAddr = engines->httpProxy.Addr();
  }

  auto note = enableTrafficPath(*engines, s.Mode, s, socksAddr, httpAddr, *prof);
  if (!note) {
    engines->stopAll();
    return fail(note.error());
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
  status.Error = *note;
  status.Elevated = isElevated();
  choiceError.clear();
  keeper->OnConnected();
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
  auto note = enableTrafficPath(*engines, mode, s, socksAddr, old.HttpAddr, *prof);
  if (!note) {
    if (auto back = enableTrafficPath(*engines, old.Mode, s, socksAddr, old.HttpAddr, *prof)) {
      std::lock_guard lock(mu);
      status.Error = *back;
    }
    return fail(note.error());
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
  status.Error = *note;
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
  if (s.Connected && s.Error.empty()) {
    std::lock_guard lock(mu);
    s.Error = choiceError;
  }
  return s;
}

void Server::Impl::liveHTTPPortChange(const config::Settings& oldS, const config::Settings& newS) {
  std::lock_guard op(engines->op);  // the proxy change in effect is read below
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
    if (engines->httpProxy.Start(newS.HttpPort, socksAddr, engines->inProcess())) httpAddr = engines->httpProxy.Addr();
  }
  // KDE's setting names the bridge too: it follows the bridge's new port (or its absence).
  if (engines->proxyOn && engines->proxyOn->kdeBefore) {
    auto socks = uri::SplitHostPort(socksAddr);
    auto http = uri::SplitHostPort(httpAddr);
    if (socks) {
      (void)sysproxy::WriteKdeProxy(sysproxy::kdeProxyValues(
          socks->host, uri::ParseDecimal(socks->port).value_or(0), http && !httpAddr.empty() ? http->host : "",
          http && !httpAddr.empty() ? uri::ParseDecimal(http->port).value_or(0) : 0));
    }
  }
  std::lock_guard lock(mu);
  status.HttpAddr = httpAddr;
}

}  // namespace velarin::control
