#include "ViewModels/ViewModels.hpp"

#include "Models/RegionFlag.hpp"
#include "Session/AccountManager.hpp"
#include "Net/LatencyProbe.hpp"
#include "Session/VPNManager.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QJSEngine>
#include <QUrl>

#include <algorithm>

namespace mirevo {
namespace {

QPointer<VpnViewModel> gVpn;
QPointer<AccountViewModel> gAccount;
QPointer<NavigationModel> gNavigation;

template <class T>
T* handOut(T* instance, QJSEngine* engine, const char* name) {
  if (!instance) {
    qWarning("%s is used before installViewModels", name);
    return nullptr;
  }
  if (engine) engine->setObjectOwnership(instance, QJSEngine::CppOwnership);
  return instance;
}

// The screens name the modes as VPNMode does ("systemProxy", "tun"), not as the daemon's API does.
QString viewModeText(VPNMode mode) { return mode == VPNMode::tun ? QStringLiteral("tun") : QStringLiteral("systemProxy"); }

std::optional<VPNMode> viewModeFromText(const QString& text) {
  if (text == QLatin1String("systemProxy")) return VPNMode::systemProxy;
  if (text == QLatin1String("tun")) return VPNMode::tun;
  return std::nullopt;
}

template <class T>
bool assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace

void installViewModels(VPNManager* vpn, AccountManager* account) {
  auto* vm = new VpnViewModel(vpn, account, vpn);
  auto* am = new AccountViewModel(account, vpn, account);
  gVpn = vm;
  gAccount = am;
  gNavigation = new NavigationModel(vm, am, vm);
}

VpnViewModel* vpnViewModel() { return gVpn; }
AccountViewModel* accountViewModel() { return gAccount; }
NavigationModel* navigationModel() { return gNavigation; }

// ---- NodeListModel

NodeListModel::NodeListModel(VPNManager* vpn, QObject* parent) : QAbstractListModel(parent), vpn_(vpn) {
  QObject::connect(vpn, &VPNManager::profilesChanged, this, &NodeListModel::reload);
  QObject::connect(vpn, &VPNManager::settingsChanged, this, &NodeListModel::reload);
  reload();
}

int NodeListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QHash<int, QByteArray> NodeListModel::roleNames() const {
  return {{NodeIdRole, "nodeId"},         {NameRole, "name"},
          {FlagRole, "flag"},             {ServerRole, "server"},
          {PortRole, "port"},             {IsCurrentRole, "isCurrent"},
          {MeasuringRole, "measuring"},   {LatencyMsRole, "latencyMs"},
          {LatencyTextRole, "latencyText"}, {LatencyLevelRole, "latencyLevel"}};
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const Profile& p = rows_[index.row()];
  const auto it = latency_.find(p.id);
  const Latency l = it == latency_.end() ? Latency{} : it->second;
  switch (role) {
    case NodeIdRole: return p.id;
    case Qt::DisplayRole:
    case NameRole: return p.name;
    case FlagRole: return RegionFlag::emoji(p.name);
    case ServerRole: return p.server;
    case PortRole: return int(p.port);
    case IsCurrentRole: return p.id == activeId_;
    case MeasuringRole: return l.measuring;
    case LatencyMsRole: return l.ms.value_or(-1);
    case LatencyTextRole: return view::latencyText(l.ms);
    case LatencyLevelRole: return view::latencyLevelText(view::latencyLevel(l.ms));
    default: return {};
  }
}

void NodeListModel::reload() {
  if (!vpn_) return;
  const QList<Profile>& next = vpn_->profiles();
  const QString active = vpn_->settings().activeProfileId;
  auto sameIds = [](const QList<Profile>& x, const QList<Profile>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](const Profile& l, const Profile& r) { return l.id == r.id; });
  };
  if (!sameIds(next, rows_)) {
    const int before = count();
    beginResetModel();
    rows_ = next;
    activeId_ = active;
    reindex();
    endResetModel();
    for (auto it = latency_.begin(); it != latency_.end();)
      it = rowOf_.contains(it->first) ? std::next(it) : latency_.erase(it);
    if (measureNewRows_) measureRows(true);
    if (before != count()) emit countChanged();
    return;
  }
  for (qsizetype i = 0; i < rows_.size(); ++i) {
    const bool wasCurrent = rows_[i].id == activeId_;
    const bool isCurrent = next[i].id == active;
    if (rows_[i] != next[i] || wasCurrent != isCurrent) {
      const bool moved = rows_[i].server != next[i].server || rows_[i].port != next[i].port;
      rows_[i] = next[i];
      emit dataChanged(index(int(i)), index(int(i)));
      if (moved && measureNewRows_) enqueue(rows_[i]);
    }
  }
  activeId_ = active;
  startProbes();
}

void NodeListModel::reindex() {
  rowOf_.clear();
  rowOf_.reserve(rows_.size());
  for (qsizetype i = 0; i < rows_.size(); ++i)
    if (!rowOf_.contains(rows_[i].id)) rowOf_.insert(rows_[i].id, i);
}

void NodeListModel::measureMissing() {
  measureNewRows_ = true;
  measureRows(true);
}

void NodeListModel::refreshLatencies() {
  measureNewRows_ = true;
  measureRows(false);
}

void NodeListModel::measureRows(bool onlyMissing) {
  auto wanted = [&](const Profile& p) {
    if (!onlyMissing) return true;
    const auto it = latency_.find(p.id);
    return it == latency_.end() || (!it->second.measured && !it->second.measuring);
  };
  if (!onlyMissing) waiting_.clear();  // every row is queued again below
  const auto active = rowOf_.constFind(activeId_);
  if (active != rowOf_.cend() && wanted(rows_[*active])) enqueue(rows_[*active]);
  for (const Profile& p : rows_)
    if (p.id != activeId_ && wanted(p)) enqueue(p);
  startProbes();
}

void NodeListModel::enqueue(const Profile& p) {
  Latency& l = latency_[p.id];
  l.measuring = true;
  l.running = false;  // a probe still running for it is superseded
  l.ms.reset();
  l.generation = ++generation_;
  waiting_.push_back({p.id, l.generation});
  rowChanged(p.id);
}

void NodeListModel::startProbes() {
  // A probe that ends at once (a bad address) comes back here from inside the loop below.
  if (starting_) return;
  starting_ = true;
  // The active node goes first, also when it became active while waiting.
  if (const auto row = rowOf_.constFind(activeId_); row != rowOf_.cend() && running_ < kMaxProbes) {
    auto it = latency_.find(activeId_);
    if (it != latency_.end() && it->second.measuring && !it->second.running) startProbe(rows_[*row], it->second);
  }
  while (running_ < kMaxProbes && !waiting_.empty()) {
    const Waiting next = waiting_.front();
    waiting_.pop_front();
    const auto row = rowOf_.constFind(next.id);
    auto it = latency_.find(next.id);
    if (row == rowOf_.cend() || it == latency_.end()) continue;  // the row went away
    Latency& l = it->second;
    if (l.generation != next.generation || l.running || !l.measuring) continue;  // superseded or started
    startProbe(rows_[*row], l);
  }
  starting_ = false;
}

void NodeListModel::startProbe(const Profile& p, Latency& l) {
  l.running = true;
  ++running_;
  measureTask(QPointer<NodeListModel>(this), p, l.generation);
}

QCoro::Task<void> NodeListModel::measureTask(QPointer<NodeListModel> self, Profile p, int generation) {
  const std::optional<int> ms = co_await LatencyProbe::measure(p.server, p.port);
  if (!self) co_return;
  --self->running_;
  auto it = self->latency_.find(p.id);
  if (it != self->latency_.end() && it->second.generation == generation) {
    it->second.measuring = false;
    it->second.running = false;
    it->second.measured = true;
    it->second.ms = ms;
    self->rowChanged(p.id);
  }
  self->startProbes();
}

void NodeListModel::rowChanged(const QString& id) {
  if (const auto row = rowOf_.constFind(id); row != rowOf_.cend()) emit dataChanged(index(int(*row)), index(int(*row)));
}

// ---- VpnViewModel

VpnViewModel::VpnViewModel(VPNManager* vpn, AccountManager* account, QObject* parent)
    : QObject(parent), vpn_(vpn), account_(account), nodes_(new NodeListModel(vpn, this)) {
  for (auto signal : {&VPNManager::profilesChanged, &VPNManager::settingsChanged, &VPNManager::statusChanged,
                      &VPNManager::isBusyChanged, &VPNManager::lastErrorChanged})
    QObject::connect(vpn, signal, this, &VpnViewModel::recompute);
  if (account) {
    QObject::connect(account, &AccountManager::meChanged, this, &VpnViewModel::recompute);
    QObject::connect(account, &AccountManager::loggedInChanged, this, &VpnViewModel::recompute);
  }
  recompute();
}

VpnViewModel* VpnViewModel::create(QQmlEngine*, QJSEngine* engine) { return handOut(gVpn.data(), engine, "Vpn"); }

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
  if (assign(lastError_, vpn_->lastErrorText())) emit lastErrorChanged();
  if (assign(mode_, viewModeText(settings.mode))) emit modeChanged();
  if (assign(localPort_, int(settings.localPort))) emit localPortChanged();
  if (assign(httpPort_, int(settings.httpPort))) emit httpPortChanged();
  if (assign(activeProfileId_, settings.activeProfileId)) emit activeProfileIdChanged();
  if (assign(hasActiveNode_, active != nullptr)) emit hasActiveNodeChanged();
  if (assign(activeFlag_, active ? RegionFlag::emoji(active->name) : QString())) emit activeFlagChanged();
  if (assign(nodeLabel_, view::nodeLabel(profiles, settings, status))) emit nodeLabelChanged();
  if (assign(canConnect_, view::canConnect(profiles, settings, status))) emit canConnectChanged();
  if (assign(panelCanConnect_, view::panelConnectEnabled(profiles, settings, status, vpn_->isBusy())))
    emit panelCanConnectChanged();
  if (assign(panelSubtitle_, view::panelSubtitle(profiles, settings, status, loggedIn, me)))
    emit panelSubtitleChanged();
  if (assign(nodeCount_, int(profiles.size()))) emit nodeCountChanged();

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

void VpnViewModel::selectProfile(const QString& id) { selectProfileById(id); }

QCoro::Task<void> VpnViewModel::selectProfileById(QString id) {
  const auto p = profileById(id);
  if (!p) co_return;
  QPointer<VPNManager> vpn = vpn_;
  co_await vpn->selectProfile(*p);
}

void VpnViewModel::deleteProfile(const QString& id) {
  if (const auto p = profileById(id)) vpn_->deleteProfile(*p);
}

void VpnViewModel::syncCloudSubscription() {
  if (vpn_) vpn_->syncCloudSubscription(account_);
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

QVariantList VpnViewModel::nodeMenu() const {
  QVariantList out;
  if (!vpn_) return out;
  const QList<Profile>& profiles = vpn_->profiles();
  const QString active = vpn_->settings().activeProfileId;
  const auto at = std::find_if(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.id == active; });
  const qsizetype activeRow = at == profiles.end() ? -1 : at - profiles.begin();
  const auto [first, last] = view::nodeMenuRange(profiles.size(), activeRow);
  auto entry = [](const QString& id, const QString& title, bool checked, bool more) {
    return QVariantMap{{QStringLiteral("nodeId"), id},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("checked"), checked},
                       {QStringLiteral("more"), more}};
  };
  for (qsizetype i = first; i < last; ++i)
    out.append(entry(profiles[i].id, RegionFlag::menuTitle(profiles[i].name), i == activeRow, false));
  if (last - first < profiles.size()) out.append(entry(QString(), QStringLiteral("更多节点…"), false, true));
  return out;
}

void VpnViewModel::quit() { quitTask(vpn_); }

QCoro::Task<void> VpnViewModel::quitTask(QPointer<VPNManager> vpn) {
  if (vpn) co_await vpn->shutdownAndWait();
  QCoreApplication::quit();
}

// ---- AccountViewModel

AccountViewModel::AccountViewModel(AccountManager* account, VPNManager* vpn, QObject* parent)
    : QObject(parent), account_(account), vpn_(vpn) {
  for (auto signal : {&AccountManager::meChanged, &AccountManager::tokenChanged, &AccountManager::loggedInChanged,
                      &AccountManager::isBusyChanged, &AccountManager::lastErrorChanged,
                      &AccountManager::updateInfoChanged})
    QObject::connect(account, signal, this, &AccountViewModel::recompute);
  if (vpn) {
    QObject::connect(vpn, &VPNManager::profilesChanged, this, &AccountViewModel::recompute);
    QObject::connect(vpn, &VPNManager::settingsChanged, this, &AccountViewModel::recompute);
  }
  recompute();
}

AccountViewModel* AccountViewModel::create(QQmlEngine*, QJSEngine* engine) {
  return handOut(gAccount.data(), engine, "Account");
}

QString AccountViewModel::appVersion() {
  const QString v = QCoreApplication::applicationVersion();
  return v.isEmpty() ? QStringLiteral("1.0.0") : v;
}

void AccountViewModel::recompute() {
  if (!account_) return;
  const std::optional<CloudMe>& me = account_->me();
  const Settings settings = vpn_ ? vpn_->settings() : Settings{};
  const qsizetype nodes = vpn_ ? vpn_->profiles().size() : 0;

  if (assign(isLoggedIn_, account_->isLoggedIn())) emit isLoggedInChanged();
  if (assign(isBusy_, account_->isBusy())) emit isBusyChanged();
  const bool tokenArrived = assign(hasToken_, account_->token().has_value());
  if (tokenArrived) emit hasTokenChanged();
  if (assign(hasRecord_, me.has_value())) emit hasRecordChanged();
  if (assign(isRestoring_, account_->isRestoring())) emit isRestoringChanged();
  if (assign(lastError_, account_->lastErrorText())) emit lastErrorChanged();
  if (assign(email_, me ? me->user.email : QString())) emit emailChanged();
  if (assign(trafficText_, view::trafficSummaryText(me, nodes))) emit trafficTextChanged();
  const bool socks = assign(socksPort_, view::displaySocksPort(me, settings));
  if (assign(httpPort_, view::displayHttpPort(me, settings)) || socks) emit portsChanged();

  const auto& info = account_->updateInfo();
  const bool available = info && view::isNewer(info->version, appVersion());
  const QString title = available ? QStringLiteral("有新版本 ") + info->version : QString();
  const QString notes = !available ? QString()
                        : info->notes && !info->notes->isEmpty() ? *info->notes
                                                                 : QStringLiteral("点击下载更新");
  bool update = assign(updateAvailable_, available);
  update = assign(updateTitle_, title) || update;
  update = assign(updateNotes_, notes) || update;
  if (update) emit updateChanged();

  std::optional<CloudProxySettings> proxy;
  if (me) proxy = me->proxy;
  if (assign(proxy_, proxy) && vpn_) applyTask(account_, vpn_);  // ports changed elsewhere follow

  if (tokenArrived && hasToken_) emit signedIn();
}

void AccountViewModel::setCopyHint(const QString& v) {
  if (assign(copyHint_, v)) emit copyHintChanged();
}

void AccountViewModel::login(const QString& email, const QString& password) {
  authTask(QPointer<AccountViewModel>(this), false, email, password);
}

void AccountViewModel::registerAccount(const QString& email, const QString& password) {
  authTask(QPointer<AccountViewModel>(this), true, email, password);
}

QCoro::Task<void> AccountViewModel::authenticate(bool registering, QString email, QString password) {
  co_await authTask(QPointer<AccountViewModel>(this), registering, email, password);
}

QCoro::Task<void> AccountViewModel::authTask(QPointer<AccountViewModel> self, bool registering, QString email,
                                             QString password) {
  if (!self || !self->account_) co_return;
  QPointer<AccountManager> account = self->account_;
  QPointer<VPNManager> vpn = self->vpn_;
  if (registering)
    co_await account->registerAccount(email, password);
  else
    co_await account->login(email, password);
  const bool ok = account && account->isLoggedIn();
  // The account's ports went to the daemon when its record arrived (recompute), queued before this.
  if (ok && vpn) co_await vpn->syncCloudSubscription(account);
  if (self) emit self->authFinished(ok);
}

void AccountViewModel::clearError() {
  if (account_) account_->clearLastError();
}

void AccountViewModel::signOut() {
  if (account_) account_->signOut(vpn_);
}

void AccountViewModel::retryRestore() {
  if (account_) account_->retryRestore();
}

void AccountViewModel::syncCloudSubscription() {
  if (vpn_) vpn_->syncCloudSubscription(account_);
}

void AccountViewModel::copySubscriptionURL() { copyTask(QPointer<AccountViewModel>(this)); }

QCoro::Task<void> AccountViewModel::copySubscriptionURLTask() {
  co_await copyTask(QPointer<AccountViewModel>(this));
}

QCoro::Task<void> AccountViewModel::copyTask(QPointer<AccountViewModel> self) {
  if (!self || !self->account_) co_return;
  self->setCopyHint(QString());
  QPointer<AccountManager> account = self->account_;
  Result<QString> link = co_await account->fetchSubscriptionURL();
  if (!self) co_return;
  if (!link) {
    self->setCopyHint(link.error().description);
    co_return;
  }
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(*link);
  }
  self->setCopyHint(QStringLiteral("已复制，可粘贴到其他 VPN 客户端"));
}

bool AccountViewModel::openDownload() {
  if (!account_ || !account_->updateInfo()) return false;
  const QString link = account_->updateInfo()->downloadUrl;
  if (!view::isOpenableDownloadURL(link)) return false;
  return QDesktopServices::openUrl(QUrl(link));
}

void AccountViewModel::applyProxySettings() { applyTask(account_, vpn_); }

QCoro::Task<void> AccountViewModel::applyTask(QPointer<AccountManager> account, QPointer<VPNManager> vpn) {
  if (account && vpn) co_await account->applyProxySettings(vpn);
}

bool AccountViewModel::canLogin(const QString& email, const QString& password) const {
  return view::canLogin(email, password);
}
bool AccountViewModel::canRegister(const QString& email, const QString& password, const QString& confirm) const {
  return view::canRegister(email, password, confirm);
}
bool AccountViewModel::showConfirmMismatch(bool registering, const QString& password, const QString& confirm) const {
  return view::showConfirmMismatch(registering, password, confirm);
}
bool AccountViewModel::isNewer(const QString& candidate, const QString& current) const {
  return view::isNewer(candidate, current);
}
QString AccountViewModel::cleanPort(const QString& text) const { return view::cleanPortText(text); }
QString AccountViewModel::sheetSocksText() const { return QString::number(socksPort_); }
QString AccountViewModel::sheetHttpText() const { return QString::number(httpPort_); }

void AccountViewModel::savePorts(const QString& socksText, const QString& httpText) {
  commitTask(QPointer<AccountViewModel>(this), socksText, httpText);
}

QCoro::Task<void> AccountViewModel::commitPorts(QString socksText, QString httpText) {
  co_await commitTask(QPointer<AccountViewModel>(this), socksText, httpText);
}

QCoro::Task<void> AccountViewModel::commitTask(QPointer<AccountViewModel> self, QString socksText, QString httpText) {
  if (!self || !self->account_ || !self->vpn_) co_return;
  QPointer<AccountManager> account = self->account_;
  QPointer<VPNManager> vpn = self->vpn_;
  const view::PortCommit plan =
      view::planPortCommit(socksText, httpText, account->isLoggedIn(), account->me(), vpn->settings());
  switch (plan.kind) {
    case view::PortCommit::Kind::none: break;
    case view::PortCommit::Kind::saveToAccount:
      co_await account->saveProxyPorts(plan.socksPort, plan.httpPort, vpn);
      break;
    case view::PortCommit::Kind::updateSettings: {
      SettingsPatch patch;
      patch.localPort = plan.socksPort;
      patch.httpPort = plan.httpPort;
      co_await vpn->updateSettings(patch);
      break;
    }
  }
  if (self) emit self->portsSaveFinished();
}

// ---- NavigationModel

NavigationModel::NavigationModel(VpnViewModel* vpn, AccountViewModel* account, QObject* parent)
    : QObject(parent), vpn_(vpn) {
  if (account) QObject::connect(account, &AccountViewModel::signedIn, this, [this] { setTab(view::MainTab::home); });
}

NavigationModel* NavigationModel::create(QQmlEngine*, QJSEngine* engine) {
  return handOut(gNavigation.data(), engine, "Navigation");
}

void NavigationModel::setTab(view::MainTab tab) {
  if (tab == tab_) return;
  const view::MainTab from = tab_;
  tab_ = tab;
  emit tabChanged();
  setReturnHome(view::returnHomeAfterTabChange(from, tab, returnHome_));
}

void NavigationModel::setReturnHome(bool v) {
  if (assign(returnHome_, v)) emit returnHomeAfterNodeSelectChanged();
}

void NavigationModel::selectTab(const QString& tab) {
  if (const auto t = view::tabFromText(tab)) setTab(*t);
}

void NavigationModel::pickNode() {
  setReturnHome(true);
  setTab(view::MainTab::nodes);
}

void NavigationModel::chooseNode(const QString& id) { chooseTask(QPointer<NavigationModel>(this), id); }

QCoro::Task<void> NavigationModel::chooseTask(QPointer<NavigationModel> self, QString id) {
  if (!self || !self->vpn_) co_return;
  co_await self->vpn_->selectProfileById(id);
  if (!self || !self->returnHome_) co_return;
  self->setReturnHome(false);
  self->setTab(view::MainTab::home);
}

// ---- RegionFlagView

QString RegionFlagView::emoji(const QString& name) const { return RegionFlag::emoji(name); }
QString RegionFlagView::menuTitle(const QString& name) const { return RegionFlag::menuTitle(name); }
bool RegionFlagView::startsWithFlag(const QString& name) const { return RegionFlag::startsWithFlag(name); }

}  // namespace mirevo
