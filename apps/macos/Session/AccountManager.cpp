#include "Session/AccountManager.hpp"

#include <QCoroSignal>
#include <QCoroTask>

namespace mirevo {

namespace {

const QString kTokenAccount = QString::fromLatin1(KeychainStore::kTokenAccount);

Error signInRequired() { return AppRule::make(AppRule::Kind::signInRequired); }

}  // namespace

AccountManager::AccountManager(QObject* parent)
    : AccountManager(resolveCloudBaseURL(), CloudAPI::kLimits, parent) {}

AccountManager::AccountManager(QUrl baseURL, Timeouts limits, QObject* parent, std::chrono::milliseconds tokenReadLimit)
    : QObject(parent), apiBaseURL_(baseURL), api_(std::move(baseURL), limits), tokenReadLimit_(tokenReadLimit) {
  restoreTimer_.setSingleShot(true);
  connect(&restoreTimer_, &QTimer::timeout, this, &AccountManager::retryRestore);
  bootstrap();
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
  // The stored token is read from the secret store without blocking the interface: the sign-in
  // form stays usable, and a sign-in made meanwhile wins over a token read later.
  const KeychainStore::Lookup stored = co_await KeychainStore::lookup(kTokenAccount, tokenReadLimit_);
  if (stored.value && !stored.value->isEmpty() && !token_) setToken(*stored.value);
  co_await refreshUpdateInfo();
  if (!token_) {
    // A store that never answered may well hold a sign-in: its nodes stay.
    restore_ = stored.timedOut ? Restore::unreached : Restore::noToken;
    co_return;
  }
  co_await refreshMe();
  if (me_) {
    restore_ = Restore::restored;
  } else if (token_) {
    restore_ = Restore::unreached;
    scheduleRestore();
  } else {
    restore_ = Restore::refused;
  }
}

void AccountManager::scheduleRestore() {
  restoreTimer_.start(restoreDelay_);
  restoreDelay_ = std::min(restoreDelay_ * 2, kRestoreMaxDelay);
}

void AccountManager::retryRestore() {
  if (!bootstrapDone_ || restoreRunning_ || !isRestoring()) return;
  restoreTimer_.stop();
  restoreAttempt(QPointer<AccountManager>(this));
}

QCoro::Task<> AccountManager::restoreAttempt(QPointer<AccountManager> self) {
  self->restoreRunning_ = true;
  const QString token = *self->token_;
  const CloudAPI api = self->api_;
  auto me = co_await api.fetchMe(token);
  if (!self) co_return;
  self->restoreRunning_ = false;
  if (self->token_ != token) co_return;  // signed out or in anew meanwhile
  if (self->takeMe(token, me)) self->storeToken(std::nullopt);
  if (self->isRestoring()) self->scheduleRestore();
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
  if (takeMe(token, me)) co_await storeToken(std::nullopt);
}

bool AccountManager::takeMe(const QString& token, const Result<CloudMe>& me) {
  // After the start-up, the end of a restore is announced, however it came.
  const bool restoring = bootstrapDone_ && restore_ == Restore::unreached && isRestoring();
  auto ended = [this, restoring](Restore how) {
    if (!restoring) return;
    restoreTimer_.stop();
    restoreDelay_ = kRestoreFirstDelay;
    restore_ = how;
    emit restoreEnded();
  };
  if (me) {
    setMe(*me);
    setLastError(std::nullopt);
    ended(Restore::restored);
    return false;
  }
  setLastError(me.error().description);
  if (CloudAPIError::is(me.error(), CloudAPIError::Kind::http) && me.error().httpStatus == 401 && token_ == token) {
    // An expired sign-in ends quietly.
    restoreTimer_.stop();
    setToken(std::nullopt);
    setMe(std::nullopt);
    setLastError(std::nullopt);
    ended(Restore::refused);
    return true;
  }
  return false;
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
    // The record first: a token without it would read as a sign-in being restored.
    restoreTimer_.stop();
    setMe(r->me);
    setToken(r->token);
    restore_ = Restore::restored;
    // Sign-in ends on the service's answer; a secret store that prompts must not hold it up.
    storeToken(r->token);
    setLastError(std::nullopt);
  } else {
    setLastError(r.error().description);
  }
  setBusy(false);
}

QCoro::Task<> AccountManager::saveProxyPorts(qint64 socksPort, qint64 httpPort,
                                             std::function<QCoro::Task<void>()> applied) {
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
  if (applied) co_await applied();
  setBusy(false);
}

QCoro::Task<Result<QString>> AccountManager::fetchSubscriptionURL() const {
  if (!token_) co_return fail(signInRequired());
  auto access = co_await api_.fetchSubscriptionAccess(*token_);
  if (!access) co_return fail(access.error());
  co_return access->url;
}

QCoro::Task<Result<QString>> AccountManager::subscriptionURLOf(QPointer<AccountManager> account) {
  if (!account) co_return fail(signInRequired());
  co_return co_await account->fetchSubscriptionURL();
}

QCoro::Task<> AccountManager::signOut() {
  restoreTimer_.stop();
  setToken(std::nullopt);
  setMe(std::nullopt);
  restore_ = Restore::noToken;
  setLastError(std::nullopt);
  co_await storeToken(std::nullopt);
}

QCoro::Task<> AccountManager::storeToken(std::optional<QString> value) {
  tokenToStore_ = std::move(value);
  const int ticket = ++storeRequests_;
  if (!storing_) writeTokens(QPointer<AccountManager>(this));
  return waitStored(QPointer<AccountManager>(this), ticket);
}

QCoro::Task<> AccountManager::tokenStoreSettled() { return waitStored(QPointer<AccountManager>(this), storeRequests_); }

QCoro::Task<> AccountManager::writeTokens(QPointer<AccountManager> self) {
  self->storing_ = true;
  while (self->storedThrough_ < self->storeRequests_) {
    const int ticket = self->storeRequests_;
    const std::optional<QString> value = self->tokenToStore_;
    // A write that fails or takes too long is given up silently: the sign-in itself holds.
    if (value) (void)co_await KeychainStore::setWithin(*value, kTokenAccount, kTokenWriteLimit);
    else (void)co_await KeychainStore::removeWithin(kTokenAccount, kTokenWriteLimit);
    if (!self) co_return;
    self->storedThrough_ = ticket;
    emit self->tokenStored();
  }
  self->storing_ = false;
}

QCoro::Task<> AccountManager::waitStored(QPointer<AccountManager> self, int ticket) {
  while (self && self->storedThrough_ < ticket) co_await qCoro(self.data(), &AccountManager::tokenStored);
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

}  // namespace mirevo
