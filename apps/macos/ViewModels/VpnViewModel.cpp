#include "VpnViewModel.hpp"

#include "Singleton.hpp"

#include "Models/RegionFlag.hpp"
#include "Net/LatencyProbe.hpp"
#include "Session/AccountManager.hpp"
#include "Session/NodeChoice.hpp"
#include "Session/Session.hpp"
#include "Session/VPNManager.hpp"
#include "ViewLogic.hpp"

#include <algorithm>

namespace mirevo {

namespace {
QPointer<VpnViewModel> gInstance;  // the one the singleton hands out
}  // namespace

VpnViewModel* VpnViewModel::instance() { return gInstance; }
namespace {

// The screens name the modes as VPNMode does ("systemProxy", "tun"), not as the daemon's API does.
QString viewModeText(VPNMode mode) { return mode == VPNMode::tun ? QStringLiteral("tun") : QStringLiteral("systemProxy"); }

std::optional<VPNMode> viewModeFromText(const QString& text) {
  if (text == QLatin1String("systemProxy")) return VPNMode::systemProxy;
  if (text == QLatin1String("tun")) return VPNMode::tun;
  return std::nullopt;
}

}  // namespace

VpnViewModel::VpnViewModel(Session* session, VPNManager* vpn, QObject* parent)
    : QObject(parent),
      session_(session),
      vpn_(vpn),
      account_(session ? &session->account() : nullptr),
      choice_(new NodeChoice(vpn, this)),
      nodes_(new NodeListModel(vpn, this)),
      usage_(new SubscriptionUsageModel(choice_, this)),
      nodeMenu_(new NodeMenuModel(nodes_, this)) {
  gInstance = this;
  nodes_->setNodeChoice(choice_);
  QObject::connect(choice_, &NodeChoice::selectionChanged, this, &VpnViewModel::recompute);
  for (auto signal : {&VPNManager::profilesChanged, &VPNManager::settingsChanged, &VPNManager::statusChanged,
                      &VPNManager::routingChanged, &VPNManager::isBusyChanged, &VPNManager::lastErrorChanged})
    QObject::connect(vpn, signal, this, &VpnViewModel::recompute);
  if (account_) {
    QObject::connect(account_, &AccountManager::meChanged, this, &VpnViewModel::recompute);
    QObject::connect(account_, &AccountManager::loggedInChanged, this, &VpnViewModel::recompute);
  }
  recompute();
}

VpnViewModel* VpnViewModel::create(QQmlEngine*, QJSEngine* engine) {
  return handOutSingleton(instance(), engine, "Vpn");
}

void VpnViewModel::recompute() {
  if (!vpn_) return;
  const QList<Profile>& profiles = vpn_->profiles();
  const Settings& settings = vpn_->settings();
  const VPNStatus& status = vpn_->status();
  const Profile* active = view::activeProfile(profiles, settings);
  const bool loggedIn = account_ && account_->isLoggedIn();
  const std::optional<CloudMe> me = account_ ? account_->me() : std::nullopt;

  if (assign(connected_, status.connected)) emit connectedChanged();
  if (assign(isBusy_, vpn_->isBusy())) emit isBusyChanged();
  const QString vpnError = vpn_->lastErrorText();
  if (assign(lastError_, vpnError.isEmpty() ? choiceError_ : vpnError)) emit lastErrorChanged();
  if (assign(mode_, viewModeText(settings.mode))) emit modeChanged();
  if (assign(hasActiveNode_, active != nullptr)) emit hasActiveNodeChanged();
  if (assign(activeFlag_, active ? RegionFlag::emoji(active->name) : QString())) emit activeFlagChanged();
  const bool available = choice_->selection().has_value();
  const bool autoOn = choice_->autoSelect();
  const bool availableMoved = assign(autoSelectAvailable_, available);
  const bool autoMoved = assign(autoSelect_, autoOn);
  if (availableMoved || autoMoved) emit autoSelectChanged();
  if (assign(nodeLabel_, autoOn ? view::autoNodeLabel(profiles, settings, status)
                                : view::nodeLabel(profiles, settings, status)))
    emit nodeLabelChanged();
  if (assign(canConnect_, view::canConnect(profiles, settings, status))) emit canConnectChanged();
  if (assign(panelCanConnect_, view::panelConnectEnabled(profiles, settings, status, vpn_->isBusy())))
    emit panelCanConnectChanged();
  if (assign(panelSubtitle_, view::panelSubtitle(profiles, settings, status, loggedIn, me)))
    emit panelSubtitleChanged();
  if (assign(hasNodes_, !profiles.isEmpty())) emit hasNodesChanged();
  const auto& routing = vpn_->routing();
  const bool routingShown = assign(routingAvailable_, routing.has_value());
  if (assign(rulesRouting_, routing && routing->rulesMode()) || routingShown) emit routingChanged();

  const QString key = active ? active->id : QString();
  if (latencyWanted_ && key != latencyKey_) measureActiveLatency();
}

QString VpnViewModel::connectTitle() const {
  return connected_ ? QStringLiteral("断开连接") : QStringLiteral("立即连接");
}
QString VpnViewModel::heroAccessibleName() const {
  return connected_ ? QStringLiteral("断开连接") : QStringLiteral("连接");
}
QString VpnViewModel::stateText() const { return connected_ ? QStringLiteral("已连接") : QStringLiteral("未连接"); }
QString VpnViewModel::activeLatencyText() const { return view::latencyText(activeLatency_); }
QString VpnViewModel::activeLatencyLevel() const { return view::latencyLevelText(view::latencyLevel(activeLatency_)); }

std::optional<Profile> VpnViewModel::profileById(const QString& id) const {
  if (!vpn_) return std::nullopt;
  for (const Profile& p : vpn_->profiles())
    if (p.id == id) return p;
  return std::nullopt;
}

void VpnViewModel::connectVpn() {
  if (vpn_) vpn_->connect();
}
void VpnViewModel::disconnectVpn() {
  if (vpn_) vpn_->disconnect();
}
void VpnViewModel::toggle() {
  if (!vpn_) return;
  if (vpn_->status().connected)
    vpn_->disconnect();
  else
    vpn_->connect();
}

void VpnViewModel::switchMode(const QString& text) {
  if (!vpn_) return;
  const auto mode = viewModeFromText(text);
  if (!mode || *mode == vpn_->settings().mode) return;
  vpn_->switchMode(*mode);
}

void VpnViewModel::setRulesRouting(bool on) {
  if (!vpn_ || !vpn_->routing() || vpn_->routing()->rulesMode() == on) return;
  vpn_->setRulesRouting(on);
}

void VpnViewModel::selectProfile(const QString& id) { selectProfileById(id); }

QCoro::Task<void> VpnViewModel::selectProfileById(QString id) {
  const auto p = profileById(id);
  if (!p) co_return;
  QPointer<VpnViewModel> self(this);
  QPointer<VPNManager> vpn = vpn_;
  if (choice_->autoSelect()) {
    // A node chosen by hand ends the automatic choice; it stays on when that cannot be told.
    QPointer<NodeChoice> choice = choice_;
    const Result<> off = co_await choice->setAutoSelect(false);
    if (!self) co_return;
    self->tellChoice(off);
    if (!off && choice && choice->autoSelect()) co_return;
  }
  if (vpn) co_await vpn->selectProfile(*p);
}

void VpnViewModel::chooseAutoSelect() { chooseAutoSelectTask(); }

QCoro::Task<void> VpnViewModel::chooseAutoSelectTask() {
  QPointer<VpnViewModel> self(this);
  QPointer<NodeChoice> choice = choice_;
  const Result<> on = co_await choice->setAutoSelect(true);
  if (self) self->tellChoice(on);
}

void VpnViewModel::tellChoice(const Result<>& r) {
  choiceError_ = r ? QString() : r.error().description;
  recompute();
}

QString VpnViewModel::autoSelectTitle() const { return view::autoSelectTitle(); }

void VpnViewModel::deleteProfile(const QString& id) {
  if (const auto p = profileById(id)) vpn_->deleteProfile(*p);
}

void VpnViewModel::syncCloudSubscription() {
  if (session_) session_->sync();
}

void VpnViewModel::measureActiveLatency() {
  if (!vpn_) return;
  latencyWanted_ = true;
  const Profile* active = view::activeProfile(vpn_->profiles(), vpn_->settings());
  latencyKey_ = active ? active->id : QString();
  const int generation = ++latencyGeneration_;
  const bool changed = activeLatency_.has_value() || measuringLatency_ != (active != nullptr);
  activeLatency_.reset();
  measuringLatency_ = active != nullptr;
  if (changed) emit activeLatencyChanged();
  if (active) latencyTask(QPointer<VpnViewModel>(this), active->server, active->port, generation);
}

QCoro::Task<void> VpnViewModel::latencyTask(QPointer<VpnViewModel> self, QString host, qint64 port, int generation) {
  const std::optional<int> ms = co_await LatencyProbe::measure(host, port);
  if (!self || self->latencyGeneration_ != generation) co_return;  // the active node changed meanwhile
  self->activeLatency_ = ms;
  self->measuringLatency_ = false;
  emit self->activeLatencyChanged();
}

void VpnViewModel::quit() {
  if (session_) session_->quit();
}

}  // namespace mirevo
