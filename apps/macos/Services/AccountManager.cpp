#include "Services/AccountManager.hpp"

#include "Services/VPNManager.hpp"

#include <QCoroSignal>
#include <QCoroTask>

namespace mirevo {

namespace {

const QString kTokenAccount = QString::fromLatin1(KeychainStore::kTokenAccount);

Error signInRequired() { return CloudAPIError::make(CloudAPIError::Kind::http, 401, QStringLiteral("请先登录")); }

}  // namespace

AccountManager::AccountManager(QObject* parent)
    : AccountManager(resolveCloudBaseURL(), CloudAPI::kLimits, parent) {}

AccountManager::AccountManager(QUrl baseURL, Timeouts limits, QObject* parent)
    : QObject(parent), apiBaseURL_(baseURL), api_(std::move(baseURL), limits) {
  bootstrap();
}

bool AccountManager::usablePorts(qint64 socksPort, qint64 httpPort) {
  auto inRange = [](qint64 p) { return p >= 1024 && p <= 65535; };
  return inRange(socksPort) && inRange(httpPort) && socksPort != httpPort;
}

QCoro::Task<> AccountManager::bootstrap() {
  if (!didBootstrap_) {
    didBootstrap_ = true;
    co_await runBootstrap();
    bootstrapDone_ = true;
    emit bootstrapFinished();
    co_return;
  }
  // A caller that comes while the first run is under way waits for that same run.
  if (!bootstrapDone_) co_await qCoro(this, &AccountManager::bootstrapFinished);
}

QCoro::Task<> AccountManager::runBootstrap() {
  // The stored token is read from the secret store without blocking the interface.
  auto stored = co_await KeychainStore::get(kTokenAccount);
  if (stored && !stored->isEmpty() && !token_) setToken(*stored);
  co_await refreshUpdateInfo();
  if (!token_) {
    restore_ = Restore::noToken;
    co_return;
  }
  co_await refreshMe();
  if (me_) restore_ = Restore::restored;
  else restore_ = token_ ? Restore::unreached : Restore::refused;
}

QCoro::Task<> AccountManager::refreshUpdateInfo() {
  auto info = co_await api_.fetchUpdateInfo();
  if (info) setUpdateInfo(*info);
}

QCoro::Task<> AccountManager::refreshMe() {
  if (!token_) {
    setMe(std::nullopt);
    co_return;
  }
  const QString token = *token_;
  auto me = co_await api_.fetchMe(token);
  if (me) {
    setMe(*me);
    setLastError(std::nullopt);
    co_return;
  }
  setLastError(me.error().description);
  if (CloudAPIError::is(me.error(), CloudAPIError::Kind::http) && me.error().httpStatus == 401 && token_ == token) {
    // An expired sign-in ends quietly.
    setToken(std::nullopt);
    setMe(std::nullopt);
    co_await KeychainStore::remove(kTokenAccount);
    setLastError(std::nullopt);
  }
}

QCoro::Task<> AccountManager::login(QString email, QString password) {
  co_await authenticate(false, std::move(email), std::move(password));
}

QCoro::Task<> AccountManager::registerAccount(QString email, QString password) {
  co_await authenticate(true, std::move(email), std::move(password));
}

QCoro::Task<> AccountManager::authenticate(bool registering, QString email, QString password) {
  setBusy(true);
  // Not a conditional expression: GCC 12 destroys a co_await result inside ?: twice.
  Result<CloudAuthResponse> r;
  if (registering) r = co_await api_.registerAccount(email, password);
  else r = co_await api_.login(email, password);
  if (r) {
    setToken(r->token);
    setMe(r->me);
    restore_ = Restore::restored;
    co_await KeychainStore::set(r->token, kTokenAccount);
    setLastError(std::nullopt);
  } else {
    setLastError(r.error().description);
  }
  setBusy(false);
}

QCoro::Task<> AccountManager::saveProxyPorts(qint64 socksPort, qint64 httpPort, VPNManager* vpnRaw) {
  QPointer<VPNManager> vpn(vpnRaw);
  setBusy(true);
  if (!token_) {
    setLastError(signInRequired().description);
    setBusy(false);
    co_return;
  }
  auto me = co_await api_.updateProxy(*token_, socksPort, httpPort);
  if (!me) {
    setLastError(me.error().description);
    setBusy(false);
    co_return;
  }
  setMe(*me);
  // The saved record's ports go the one way every account port goes.
  if (vpn) co_await applyProxySettings(vpn);
  setBusy(false);
}

QCoro::Task<> AccountManager::applyProxySettings(VPNManager* vpnRaw) {
  QPointer<VPNManager> vpn(vpnRaw);
  if (!me_ || !vpn) co_return;
  const CloudProxySettings proxy = me_->proxy;
  // Ports the port sheet itself would refuse are not applied; the local ones stay.
  if (!usablePorts(proxy.socksPort, proxy.httpPort)) co_return;
  const Settings& local = vpn->settings();
  if (local.localPort == proxy.socksPort && local.httpPort == proxy.httpPort) co_return;
  co_await vpn->updatePorts(proxy.socksPort, proxy.httpPort);
}

QCoro::Task<Result<QString>> AccountManager::fetchSubscriptionURL() const {
  if (!token_) co_return fail(signInRequired());
  auto access = co_await api_.fetchSubscriptionAccess(*token_);
  if (!access) co_return fail(access.error());
  co_return access->url;
}

QCoro::Task<> AccountManager::signOut(VPNManager* vpnRaw) {
  QPointer<VPNManager> vpn(vpnRaw);
  setToken(std::nullopt);
  setMe(std::nullopt);
  restore_ = Restore::noToken;
  setLastError(std::nullopt);
  co_await KeychainStore::remove(kTokenAccount);
  if (vpn) co_await vpn->clearCloudNodes();
}

void AccountManager::setMe(std::optional<CloudMe> v) {
  if (me_ == v) return;
  const bool was = isLoggedIn();
  me_ = std::move(v);
  emit meChanged();
  if (was != isLoggedIn()) emit loggedInChanged();
}

void AccountManager::setToken(std::optional<QString> v) {
  if (token_ == v) return;
  const bool was = isLoggedIn();
  token_ = std::move(v);
  emit tokenChanged();
  if (was != isLoggedIn()) emit loggedInChanged();
}

void AccountManager::setBusy(bool v) {
  if (isBusy_ == v) return;
  isBusy_ = v;
  emit isBusyChanged();
}

void AccountManager::setLastError(std::optional<QString> v) {
  if (lastError_ == v) return;
  lastError_ = std::move(v);
  emit lastErrorChanged();
}

void AccountManager::setUpdateInfo(std::optional<CloudUpdateInfo> v) {
  if (updateInfo_ == v) return;
  updateInfo_ = std::move(v);
  emit updateInfoChanged();
}

QCoro::Task<> runStartup(QPointer<VPNManager> vpn, QPointer<AccountManager> account) {
  if (!vpn || !account) co_return;
  vpn->setAccount(account);
  co_await account->bootstrap();
  if (!vpn || !account) co_return;
  co_await account->applyProxySettings(vpn);
  if (!vpn || !account) co_return;
  if (account->isLoggedIn()) {
    co_await vpn->syncCloudSubscription(account);
  } else if (account->restore() == AccountManager::Restore::noToken ||
             account->restore() == AccountManager::Restore::refused) {
    co_await vpn->clearCloudNodes();
  }
  // Otherwise a stored sign-in could not be checked (offline): the nodes stay.
}

}  // namespace mirevo
