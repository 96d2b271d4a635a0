#include "Session/VPNManager.hpp"


#include <QCoroSignal>
#include <QCoroTask>
#include <QCoroTimer>

using namespace std::chrono_literals;

namespace mirevo {

Settings SettingsPatch::appliedTo(Settings base) const {
  if (activeProfileId) base.activeProfileId = *activeProfileId;
  if (localPort) base.localPort = *localPort;
  if (httpPort) base.httpPort = *httpPort;
  if (mode) base.mode = *mode;
  if (tunDevice) base.tunDevice = *tunDevice;
  if (dns) base.dns = *dns;
  if (bypassLAN) base.bypassLAN = *bypassLAN;
  return base;
}

namespace {

Error signInRequired() { return AppRule::make(AppRule::Kind::signInRequired); }

bool blank(const std::optional<QString>& s) { return !s || s->trimmed().isEmpty(); }

// The name the account's subscription is imported under.
const QString kCloudSubscription = QStringLiteral("Mirevo");

// The id in `list` of the same node as `node` (every field alike but the ids, which name the
// subscription too).
std::optional<QString> sameNodeIn(const Profile& node, const QList<Profile>& list) {
  for (Profile p : list) {
    const QString id = p.id;
    p.id = node.id;
    p.subscriptionId = node.subscriptionId;
    if (p == node) return id;
  }
  return std::nullopt;
}


}  // namespace

VPNManager::VPNManager(QObject* parent) : VPNManager(CoreProcess::Options{}, parent) {}

VPNManager::VPNManager(CoreProcess::Options launcher, QObject* parent)
    : QObject(parent), process_(launcher, this) {
  bootstrap();
}

VPNManager::~VPNManager() { stopPolling(); }

QCoro::Task<> VPNManager::bootstrap() {
  co_await reachDaemon();
  // The poll runs whatever the start found: it keeps trying to reach the daemon, and it notices
  // one that dies later.
  if (quitStarted_) co_return;
  polling_ = true;
  pollLoop(QPointer<VPNManager>(this), ++pollGeneration_);
}

namespace {

// The same failure met twice: by its source and code, never by its text.
bool sameFailure(const Error& a, const Error& b) {
  return a.domain == b.domain && a.code == b.code && a.httpStatus == b.httpStatus;
}

}  // namespace

void VPNManager::setNotice(std::optional<QString> text, std::optional<Error> cause) {
  notice_ = std::move(text);
  noticeCause_ = notice_ ? std::move(cause) : std::nullopt;
}

QCoro::Task<bool> VPNManager::reachDaemon() {
  Result<> r = co_await process_.ensureRunning();
  if (r) {
    // What kept the daemon out (an operation may have met it too) is over.
    if (noticeCause_ && unreachable_ && sameFailure(*noticeCause_, *unreachable_)) setNotice(std::nullopt);
    r = co_await refresh();
  }
  if (r) co_return true;
  unreachable_ = r.error();
  // A message of the user's last operation stays.
  if (!notice_) setLastError(unreachable_->description);
  co_return false;
}

// A free function holding only a guarded pointer: the loop sleeps most of its life and must not
// wake into a manager that is gone.
QCoro::Task<> VPNManager::pollLoop(QPointer<VPNManager> self, int generation) {
  while (true) {
    co_await QCoro::sleepFor(kPollInterval);
    if (!self || !self->polling_ || generation != self->pollGeneration_) co_return;
    if (self->isBusy_) continue;
    if (!self->reached_) {
      co_await self->reachDaemon();
      continue;
    }
    const bool answered = bool(co_await self->pollState());
    if (!self || generation != self->pollGeneration_) co_return;
    if (answered) {
      self->missedPolls_ = 0;
      continue;
    }
    if (self->isBusy_ || ++self->missedPolls_ < 2) continue;
    // Two polls missed: a daemon that still listens hangs and is left alone (asking it more would
    // only pile up requests); one that is gone is replaced when it was connected, since it may
    // have left the system pointing at its dead port and a fresh one undoes that at start.
    const portholder::Holder holder = self->process_.listener().holder;
    if (holder == portholder::Holder::core) {
      self->setUnresponsive(true);
      continue;
    }
    self->setUnresponsive(false);
    // Another program took the port: the poll goes back to trying to reach the daemon, which
    // tells so until the port is free.
    if (holder == portholder::Holder::foreign) self->reached_ = false;
    else if (self->status_.connected) co_await restartDead(self);
  }
}

QCoro::Task<> VPNManager::restartDead(QPointer<VPNManager> self) {
  self->missedPolls_ = 0;
  (void)co_await self->takeTurn();
  if (!self) co_return;
  // A daemon that ran elevated made its changes as root, and only root may undo them.
  Result<> started;
  if (self->status_.elevated.value_or(false)) started = co_await self->process_.ensureElevated();
  else started = co_await self->process_.ensureRunning();
  if (!self) co_return;
  if (self->quitStarted_) {
    // Quitting began meanwhile and must not leave this daemon behind.
    co_await self->process_.shutdownCoreQuietly();
    co_return;
  }
  if (!started) {
    self->setLastError(started.error().description);
    self->releaseTurn();
    co_return;
  }
  self->setNotice(QStringLiteral("核心进程已重启"));
  // A refresh shows the notice itself; without one it is shown here.
  const bool refreshed = bool(co_await self->refresh());
  if (!self) co_return;
  if (!refreshed) self->setLastError(self->notice_);
  self->releaseTurn();
}

void VPNManager::stopPolling() {
  polling_ = false;
  ++pollGeneration_;
}

QCoro::Task<Result<>> VPNManager::refresh() { return readState(true); }

QCoro::Task<Result<>> VPNManager::pollState() {
  if (!unresponsive_) co_return co_await readState(false);
  auto status = co_await process_.api().status();
  if (!status) co_return fail(status.error());
  setUnresponsive(false);
  co_return co_await readState(true);
}

namespace {

bool routeMissing(const Error& e) { return CoreAPIError::is(e, CoreAPIError::Kind::http) && e.httpStatus == 404; }

}  // namespace

QCoro::Task<Result<>> VPNManager::readState(bool always) {
  const CoreAPI api = process_.api();
  // The revision is read before the configuration: a change in between is fetched again by the
  // next poll rather than missed.
  auto revisionTask = api.revision();
  auto statusTask = api.status();
  auto revision = co_await revisionTask;
  auto status = co_await statusTask;
  if (!status) co_return fail(status.error());
  if (!revision && !routeMissing(revision.error())) co_return fail(revision.error());
  const std::optional<qint64> now = revision ? std::optional<qint64>(revision->revision) : std::nullopt;
  // Nothing changes before every read is in.
  std::optional<ConfigStore> config;
  // The routing record is not covered by the revision: it is read with the configuration, so a
  // change by another client shows at the next store change or operation.
  std::optional<RoutingRecord> routing;
  if (always || !now || now != revision_) {
    auto configTask = api.config();
    auto routingTask = api.routing();
    auto read = co_await configTask;
    auto routed = co_await routingTask;
    if (!read) co_return fail(read.error());
    if (!routed && !routeMissing(routed.error())) co_return fail(routed.error());
    config = std::move(*read);
    if (routed) routing = std::move(*routed);
  }
  if (config) {
    setProfiles(std::move(config->profiles));
    setSettings(config->settings);
    setRouting(std::move(routing));
    revision_ = now;
  }
  reached_ = true;
  const std::optional<QString> daemonError = status->error;
  // A new error of the daemon's own replaces the application's message.
  if (daemonError && daemonError != daemonError_) setNotice(std::nullopt);
  daemonError_ = daemonError;
  setStatus(std::move(*status));
  if (!unresponsive_) setLastError(notice_ ? notice_ : daemonError);
  emit refreshed();
  co_return Result<>{};
}

Result<> VPNManager::requireSignedIn() const {
  // A stored sign-in whose record has not come back yet still allows the nodes already in the daemon.
  if (!signedIn_) return fail(signInRequired());
  return {};
}

QCoro::Task<Result<>> VPNManager::takeTurn() {
  const quint64 ticket = nextTicket_++;
  setBusy(true);
  while (servingTicket_ != ticket) co_await qCoro(this, &VPNManager::turnChanged);
  setNotice(std::nullopt);
  if (unresponsive_) co_return fail(CoreProcess::unresponsiveError());
  co_return Result<>{};
}

void VPNManager::endTurn(const Result<>& result) {
  if (!result) {
    // A hanging daemon is told by the state itself, for as long as it lasts.
    const Error& e = result.error();
    if (CoreProcess::isUnresponsive(e)) setUnresponsive(true);
    else setNotice(e.description, e);
  }
  if (!unresponsive_) setLastError(notice_);
  releaseTurn();
}

void VPNManager::releaseTurn() {
  ++servingTicket_;
  setBusy(servingTicket_ != nextTicket_);
  emit turnChanged();
}

void VPNManager::setUnresponsive(bool v) {
  if (unresponsive_ == v) return;
  unresponsive_ = v;
  missedPolls_ = 0;
  setLastError(v ? std::optional<QString>(CoreProcess::unresponsiveError().description)
                 : (notice_ ? notice_ : daemonError_));
}

QCoro::Task<> VPNManager::connect() {
  Result<> r = co_await takeTurn();
  if (r) r = co_await connectBody();
  endTurn(r);
}

QCoro::Task<Result<>> VPNManager::connectBody() {
  if (auto r = requireSignedIn(); !r) co_return r;
  if (auto r = co_await process_.ensureModernCore(); !r) co_return r;
  if (auto r = co_await process_.ensureElevated(); !r) {
    // System-proxy mode works with the plain daemon the launcher restored.
    if (settings_.mode == VPNMode::tun) co_return r;
  }
  if (auto r = co_await process_.api().connect(); !r) co_return fail(r.error());
  if (auto r = co_await refresh(); !r) co_return r;
  if (settings_.httpPort >= 1 && blank(status_.httpAddr)) co_return fail(AppRule::make(AppRule::Kind::httpProxyMissing));
  co_return Result<>{};
}

QCoro::Task<> VPNManager::disconnect() {
  Result<> r = co_await takeTurn();
  if (r) r = co_await disconnectBody();
  endTurn(r);
}

QCoro::Task<Result<>> VPNManager::disconnectBody() {
  auto down = co_await process_.api().disconnect();
  if (!down) {
    // The daemon is gone or broken: bring up a fresh one, and still tell the user, because the
    // system setting it made may be in place.
    if (auto r = co_await process_.ensureModernCore(); !r) co_return r;
    (void)co_await refresh();
    co_return fail(down.error());
  }
  co_return co_await refresh();
}

QCoro::Task<> VPNManager::switchMode(VPNMode mode) {
  if (mode == settings_.mode) co_return;
  Result<> r = co_await takeTurn();
  if (r) r = co_await switchModeBody(mode);
  endTurn(r);
}

QCoro::Task<Result<>> VPNManager::switchModeBody(VPNMode mode) {
  if (auto r = requireSignedIn(); !r) co_return r;
  if (auto r = co_await process_.ensureRunning(); !r) co_return r;
  const bool wasConnected = status_.connected;
  bool restart = !co_await process_.api().supportsModeSwitch();
  if (!restart) {
    auto switched = co_await process_.api().switchMode(mode);
    Result<> r = switched ? Result<>{} : Result<>(fail(switched.error()));
    if (switched) {
      setStatus(*switched);
      r = co_await refresh();
    }
    if (r) co_return r;
    // A refusal for want of privilege the restart path may still mend.
    if (mode != VPNMode::tun || !CoreAPIError::is(r.error(), CoreAPIError::Kind::privilege)) co_return r;
    restart = true;
  }
  if (auto r = co_await process_.ensureModernCore(); !r) co_return r;
  SettingsPatch patch;
  patch.mode = mode;
  auto fresh = co_await process_.api().config();
  if (!fresh) co_return fail(fresh.error());
  const Settings next = patch.appliedTo(fresh->settings);
  if (auto r = co_await process_.api().updateSettings(next); !r) co_return fail(r.error());
  setSettings(next);
  if (mode == VPNMode::tun || wasConnected) {
    if (mode == VPNMode::tun) {
      if (auto r = co_await process_.ensureElevated(); !r) co_return r;
    }
    if (auto r = co_await process_.api().connect(); !r) co_return fail(r.error());
  }
  co_return co_await refresh();
}

QCoro::Task<> VPNManager::setRulesRouting(bool on) {
  Result<> r = co_await takeTurn();
  if (r) r = co_await setRulesRoutingBody(on);
  endTurn(r);
}

QCoro::Task<Result<>> VPNManager::setRulesRoutingBody(bool on) {
  if (auto r = co_await process_.ensureRunning(); !r) co_return r;
  const CoreAPI api = process_.api();
  // The route takes the whole choice: read what the daemon holds now, not a copy that may be old.
  auto fresh = co_await api.routing();
  if (!fresh) {
    if (routeMissing(fresh.error())) setRouting(std::nullopt);
    co_return fail(fresh.error());
  }
  const QString mode = on ? QStringLiteral("rules") : QStringLiteral("global");
  if (fresh->mode == mode) {
    setRouting(std::move(*fresh));
    co_return Result<>{};
  }
  // Rules left out mean "no custom list": a custom one goes back with the new mode.
  const QStringList rules = fresh->source == QLatin1String("custom") ? fresh->rules : QStringList{};
  auto stored = co_await api.setRouting(mode, rules);
  if (!stored) co_return fail(stored.error());
  setRouting(std::move(*stored));
  co_return Result<>{};
}

QCoro::Task<> VPNManager::selectProfile(Profile profile) {
  Result<> r = co_await takeTurn();
  if (r) r = requireSignedIn();
  if (r) {
    auto set = co_await process_.api().setActiveProfile(profile.id);
    if (set) r = co_await refresh();
    else r = fail(set.error());
  }
  endTurn(r);
}

QCoro::Task<> VPNManager::deleteProfile(Profile profile) {
  Result<> r = co_await takeTurn();
  if (r) {
    auto del = co_await process_.api().deleteProfile(profile.id);
    r = del;
    if (del) r = co_await refresh();
  }
  endTurn(r);
}

QCoro::Task<> VPNManager::updateSettings(SettingsPatch patch) {
  Result<> r = co_await takeTurn();
  if (r) r = co_await updateSettingsBody(std::move(patch));
  endTurn(r);
}

QCoro::Task<> VPNManager::updatePorts(qint64 localPort, qint64 httpPort) {
  SettingsPatch patch;
  patch.localPort = localPort;
  patch.httpPort = httpPort;
  co_await updateSettings(std::move(patch));
}

QCoro::Task<Result<>> VPNManager::updateSettingsBody(SettingsPatch patch) {
  // The route replaces the whole record: start from what the daemon holds now, not from a copy
  // that may be two seconds old (or the defaults, before the first refresh).
  if (auto r = co_await process_.ensureRunning(); !r) co_return r;
  const CoreAPI api = process_.api();
  auto fresh = co_await api.config();
  if (!fresh) co_return fail(fresh.error());
  const Settings next = patch.appliedTo(fresh->settings);
  // What the daemon already holds is not written again (two callers asking for the same ports
  // write once).
  if (next != fresh->settings) {
    if (auto r = co_await api.updateSettings(next); !r) co_return fail(r.error());
  }
  co_return co_await refresh();
}

QCoro::Task<> VPNManager::syncCloudSubscription(LinkSource link) {
  Result<> r = co_await takeTurn();
  if (r) r = co_await syncBody(std::move(link));
  endTurn(r);
}

QCoro::Task<Result<>> VPNManager::syncBody(LinkSource fetchLink) {
  if (auto r = co_await process_.ensureRunning(); !r) co_return r;
  if (!fetchLink) co_return fail(signInRequired());
  auto link = co_await fetchLink();
  if (!link) co_return fail(link.error());
  const CoreAPI api = process_.api();
  auto imported = co_await api.importSubscription(*link, kCloudSubscription);
  if (!imported) co_return fail(imported.error());
  auto fresh = co_await api.config();
  if (!fresh) co_return fail(fresh.error());
  // A new link (the service rotated it) came in as a subscription of its own: the account's
  // earlier one goes, with its nodes, only now that the new one is in. The node in use stays
  // chosen when the new list has it too.
  const QString active = fresh->settings.activeProfileId;
  std::optional<QString> choose;
  QStringList earlier;
  for (const Subscription& sub : fresh->subscriptions.value_or(QList<Subscription>{}))
    if (sub.name == kCloudSubscription && sub.id != imported->subscription.id) earlier << sub.id;
  for (const Profile& p : fresh->profiles)
    if (p.id == active && p.subscriptionId && earlier.contains(*p.subscriptionId)) choose = sameNodeIn(p, imported->profiles);
  for (const QString& id : earlier) {
    if (auto r = co_await api.deleteSubscription(id); !r) co_return fail(r.error());
  }
  if (active.isEmpty() && !imported->profiles.isEmpty()) choose = imported->profiles.first().id;
  if (choose) {
    if (auto r = co_await api.setActiveProfile(*choose); !r) co_return fail(r.error());
  }
  co_return co_await refresh();
}

QCoro::Task<> VPNManager::clearCloudNodes() {
  Result<> r = co_await takeTurn();
  if (r) r = co_await clearCloudNodesUnlocked();
  endTurn(r);
}

QCoro::Task<Result<>> VPNManager::clearCloudNodesUnlocked() {
  if (auto r = co_await process_.ensureRunning(); !r) co_return r;
  const CoreAPI api = process_.api();
  auto now = co_await api.status();
  if (status_.connected || (now && now->connected)) (void)co_await api.disconnect();
  auto subs = co_await api.subscriptions();
  if (!subs) co_return fail(subs.error());
  // Deleting a subscription takes its nodes with it.
  for (const Subscription& s : *subs) {
    if (s.name != kCloudSubscription) continue;
    if (auto r = co_await api.deleteSubscription(s.id); !r) co_return fail(r.error());
  }
  co_return co_await refresh();
}

QString VPNManager::cloudSubscriptionName() { return kCloudSubscription; }

QCoro::Task<LinkImportOutcome> VPNManager::importLinks(QStringList links) {
  LinkImportOutcome out;
  Result<> r = co_await takeTurn();
  if (r) r = co_await process_.ensureRunning();
  if (!r) {
    out.firstError = r.error();
    endTurn(r);
    co_return out;
  }
  const CoreAPI api = process_.api();
  for (const QString& link : links) {
    auto one = co_await api.importLink(link);
    if (one) out.nodes += one->nodes;
    else if (!out.firstError) out.firstError = one.error();
  }
  // The refusals are the import's own answer; the state read after it is the operation's result.
  endTurn(co_await refresh());
  co_return out;
}

void VPNManager::shutdown() {
  stopPolling();
  if (quitStarted_) return;
  quitStarted_ = true;
  quitSequence(QPointer<VPNManager>(this));
}

QCoro::Task<> VPNManager::shutdownAndWait(std::chrono::milliseconds bound) {
  shutdown();
  if (!quitDone_) co_await qCoro(this, &VPNManager::shutdownFinished, bound);
}

// Runs on after shutdown() returned, possibly after the manager is gone: only a guarded pointer.
QCoro::Task<> VPNManager::quitSequence(QPointer<VPNManager> self) {
  // Disconnecting undoes the system proxy or the TUN routes; then the daemon goes.
  const CoreAPI api = self->process_.api();
  (void)co_await api.disconnect();
  if (!self) co_return;
  co_await self->process_.shutdownCoreQuietly();
  if (!self) co_return;
  self->quitDone_ = true;
  emit self->shutdownFinished();
}

void VPNManager::setProfiles(QList<Profile> v) {
  if (profiles_ == v) return;
  profiles_ = std::move(v);
  emit profilesChanged();
}

void VPNManager::setSettings(Settings v) {
  if (settings_ == v) return;
  settings_ = std::move(v);
  emit settingsChanged();
}

void VPNManager::setStatus(VPNStatus v) {
  if (status_ == v) return;
  status_ = std::move(v);
  emit statusChanged();
}

void VPNManager::setRouting(std::optional<RoutingRecord> v) {
  if (routing_ == v) return;
  routing_ = std::move(v);
  emit routingChanged();
}

void VPNManager::setBusy(bool v) {
  if (isBusy_ == v) return;
  isBusy_ = v;
  emit isBusyChanged();
}

void VPNManager::setLastError(std::optional<QString> v) {
  if (lastError_ == v) return;
  lastError_ = std::move(v);
  emit lastErrorChanged();
}

}  // namespace mirevo
