/*
 * Mirrors the account, session and VPN state into cached properties for QML and forwards the
 * user's actions to them. Changes flow one way: an action calls the session or account, their
 * change signals run recompute(), and that emits a notification only for values that differ.
 * Longer actions are static coroutines holding a QPointer to the view model, since it may be
 * destroyed while they wait. The plain invokables start such a task and drop it; the awaitable
 * forms run the same one to its end.
 */
#include "AccountViewModel.hpp"

#include "Singleton.hpp"

#include "Session/AccountManager.hpp"
#include "Session/Session.hpp"
#include "Session/VPNManager.hpp"
#include "ViewLogic.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

namespace mirevo {

namespace {
// A QPointer goes null when the view model is destroyed, so instance() does not return a dangling
// pointer.
QPointer<AccountViewModel> gInstance;  // the one the singleton hands out
}  // namespace

AccountViewModel* AccountViewModel::instance() { return gInstance; }

// Session may be null, which leaves vpn_ null as well; recompute() then works with default
// settings and no nodes.
AccountViewModel::AccountViewModel(Session* session, AccountManager* account, QObject* parent)
    : QObject(parent), session_(session), account_(account), vpn_(session ? &session->vpn() : nullptr) {
  gInstance = this;
  // The six signals share one type, so a single loop can connect them. The restoring state has no
  // entry of its own here and is re-read whenever one of these fires.
  for (auto signal : {&AccountManager::meChanged, &AccountManager::tokenChanged, &AccountManager::loggedInChanged,
                      &AccountManager::isBusyChanged, &AccountManager::lastErrorChanged,
                      &AccountManager::updateInfoChanged})
    QObject::connect(account, signal, this, &AccountViewModel::recompute);
  if (vpn_) {
    QObject::connect(vpn_, &VPNManager::profilesChanged, this, &AccountViewModel::recompute);
    QObject::connect(vpn_, &VPNManager::settingsChanged, this, &AccountViewModel::recompute);
  }
  // Fills the cache at once, so the first reads from QML see current values; nobody can be
  // connected to this object's signals yet.
  recompute();
}

AccountViewModel* AccountViewModel::create(QQmlEngine*, QJSEngine* engine) {
  return handOutSingleton(instance(), engine, "Account");
}

QString AccountViewModel::portsLine() const { return view::portsLine(socksPort_, httpPort_); }

QString AccountViewModel::appVersion() {
  const QString v = QCoreApplication::applicationVersion();
  return v.isEmpty() ? QStringLiteral("1.0.0") : v;
}

// Re-reads everything on each trigger. assign() stores the value and reports whether it changed,
// which keeps repeated calls from emitting needless notifications.
void AccountViewModel::recompute() {
  if (!account_) return;
  const std::optional<CloudMe>& me = account_->me();
  const Settings settings = vpn_ ? vpn_->settings() : Settings{};
  const qsizetype nodes = vpn_ ? vpn_->profiles().size() : 0;

  if (assign(isLoggedIn_, account_->isLoggedIn())) emit isLoggedInChanged();
  if (assign(isBusy_, account_->isBusy())) emit isBusyChanged();
  // Remembered here and announced last, so a signedIn handler finds the other properties already
  // up to date.
  const bool tokenArrived = assign(hasToken_, account_->token().has_value());
  if (assign(hasRecord_, me.has_value())) emit hasRecordChanged();
  if (assign(isRestoring_, account_->isRestoring())) emit isRestoringChanged();
  if (assign(lastError_, account_->lastErrorText())) emit lastErrorChanged();
  if (assign(email_, me ? me->user.email : QString())) emit emailChanged();
  if (assign(trafficText_, view::trafficSummaryText(me, nodes))) emit trafficTextChanged();
  // Stored in its own statement because || would skip the second assign once the first returned
  // true. Both ports share portsChanged, since portsLine shows them together.
  const bool socks = assign(socksPort_, view::displaySocksPort(me, settings));
  if (assign(httpPort_, view::displayHttpPort(me, settings)) || socks) emit portsChanged();

  const auto& info = account_->updateInfo();
  const bool available = info && view::isNewer(info->version, appVersion());
  const QString title = available ? QStringLiteral("有新版本 ") + info->version : QString();
  // Empty without a newer version; otherwise the release notes, or the default text when they are
  // absent or empty.
  const QString notes = !available ? QString()
                        : info->notes && !info->notes->isEmpty() ? *info->notes
                                                                 : QStringLiteral("点击下载更新");
  // Each assign stands to the left of ||, so it runs even if an earlier value changed; the three
  // fields then yield one updateChanged.
  bool update = assign(updateAvailable_, available);
  update = assign(updateTitle_, title) || update;
  update = assign(updateNotes_, notes) || update;
  if (update) emit updateChanged();

  // tokenArrived is also true when the token disappears, as on signing out; hasToken_ filters that
  // case out.
  if (tokenArrived && hasToken_) emit signedIn();
}

void AccountViewModel::setCopyHint(const QString& v) {
  if (assign(copyHint_, v)) emit copyHintChanged();
}

// The task starts running at once and its result is dropped; the outcome arrives through
// authFinished.
void AccountViewModel::login(const QString& email, const QString& password) {
  authTask(QPointer<AccountViewModel>(this), false, email, password);
}

void AccountViewModel::registerAccount(const QString& email, const QString& password) {
  authTask(QPointer<AccountViewModel>(this), true, email, password);
}

QCoro::Task<void> AccountViewModel::authenticate(bool registering, QString email, QString password) {
  co_await authTask(QPointer<AccountViewModel>(this), registering, email, password);
}

// Static, with strings taken by value: the coroutine frame owns its arguments and does not touch
// `this` after a suspension. Without a session it ends with no authFinished.
QCoro::Task<void> AccountViewModel::authTask(QPointer<AccountViewModel> self, bool registering, QString email,
                                             QString password) {
  if (!self || !self->session_) co_return;
  QPointer<Session> session = self->session_;
  // Not a conditional expression: GCC 12 destroys a co_await result inside ?: twice.
  bool ok = false;
  if (registering) ok = co_await session->registerAccount(email, password);
  else ok = co_await session->signIn(email, password);
  // The view model may have gone during the wait, so it is checked again before emitting.
  if (self) emit self->authFinished(ok);
}

void AccountViewModel::clearError() {
  if (account_) account_->clearLastError();
}

void AccountViewModel::signOut() {
  if (session_) session_->signOut();
}

void AccountViewModel::retryRestore() {
  if (account_) account_->retryRestore();
}

void AccountViewModel::copySubscriptionURL() { copyTask(QPointer<AccountViewModel>(this)); }

QCoro::Task<void> AccountViewModel::copySubscriptionURLTask() {
  co_await copyTask(QPointer<AccountViewModel>(this));
}

QCoro::Task<void> AccountViewModel::copyTask(QPointer<AccountViewModel> self) {
  if (!self || !self->account_) co_return;
  // Clears the previous hint first, so an old result does not stand while the new link is being
  // fetched.
  self->setCopyHint(QString());
  QPointer<AccountManager> account = self->account_;
  Result<QString> link = co_await account->fetchSubscriptionURL();
  // self is tested before link, because both outcomes write to the view model.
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

// Reads the link from the account at the moment of the click. False means no update information, a
// link the check refuses, or a desktop that could not open it.
bool AccountViewModel::openDownload() {
  if (!account_ || !account_->updateInfo()) return false;
  const QString link = account_->updateInfo()->downloadUrl;
  if (!view::isOpenableDownloadURL(link)) return false;
  return QDesktopServices::openUrl(QUrl(link));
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
QString AccountViewModel::cleanPort(const QString& text) const { return view::cleanPortText(text); }
// Starts from the displayed ports, the same numbers portsLine shows, not from the raw local
// settings.
QString AccountViewModel::sheetSocksText() const { return QString::number(socksPort_); }
QString AccountViewModel::sheetHttpText() const { return QString::number(httpPort_); }

void AccountViewModel::savePorts(const QString& socksText, const QString& httpText) {
  commitTask(QPointer<AccountViewModel>(this), socksText, httpText);
}

QCoro::Task<void> AccountViewModel::commitPorts(QString socksText, QString httpText) {
  co_await commitTask(QPointer<AccountViewModel>(this), socksText, httpText);
}

// What savePorts returns is not looked at here; portsSaveFinished only says that the attempt is
// over. With no session it is not emitted.
QCoro::Task<void> AccountViewModel::commitTask(QPointer<AccountViewModel> self, QString socksText, QString httpText) {
  if (!self || !self->session_) co_return;
  QPointer<Session> session = self->session_;
  co_await session->savePorts(socksText, httpText);
  if (self) emit self->portsSaveFinished();
}

}  // namespace mirevo
