/*
 * Moves account state into the daemon's settings and nodes, as coroutines over two guarded manager
 * pointers. Record changes arrive by signal and pass through followAccountPorts to
 * applyAccountPorts, while start-up and sign-in end in a sync of the nodes. A manager or the
 * session itself may disappear during a suspension, so the pointers are checked again before later
 * use. At start-up the order matters: ports, then nodes, then the pending reconnect.
 */
#include "Session/Session.hpp"

#include "Session/AccountManager.hpp"
#include "Session/PortRules.hpp"
#include "Session/VPNManager.hpp"

#include <QCoreApplication>

namespace mirevo {

Session::Session(VPNManager& vpn, AccountManager& account, QObject* parent)
    : QObject(parent), vpn_(&vpn), account_(&account) {
  // Operations that need an account are refused while no token is known.
  vpn.setSignedIn(account.token().has_value());
  connect(&account, &AccountManager::tokenChanged, this,
          [this] { vpn_->setSignedIn(account_->token().has_value()); });
  connect(&account, &AccountManager::meChanged, this, &Session::followAccountPorts);
  // The record may have arrived before the signal was connected; without one this call changes
  // nothing.
  followAccountPorts();
}

void Session::followAccountPorts() {
  const std::optional<CloudMe>& me = account_->me();
  std::optional<CloudProxySettings> proxy;
  if (me) proxy = me->proxy;
  // Compares with the account's last ports, not the local ones, so a record change elsewhere does
  // not undo a port set locally. Losing the record resets proxy_, and the next sign-in applies its
  // ports again.
  if (proxy == proxy_) return;
  proxy_ = std::move(proxy);
  // The task is not awaited: a QCoro task starts at once and runs on after its handle is dropped.
  applyAccountPorts();
}

QCoro::Task<> Session::applyAccountPorts() {
  QPointer<VPNManager> vpn = vpn_;
  if (!vpn || !account_ || !account_->me()) co_return;
  const CloudProxySettings proxy = account_->me()->proxy;
  // Ports the port sheet itself would refuse are not applied; the local ones stay.
  if (!usablePorts(proxy.socksPort, proxy.httpPort)) co_return;
  const Settings& local = vpn->settings();
  if (local.localPort == proxy.socksPort && local.httpPort == proxy.httpPort) co_return;
  co_await vpn->updatePorts(proxy.socksPort, proxy.httpPort);
}

QCoro::Task<> Session::saveAccountPorts(qint64 socksPort, qint64 httpPort) {
  QPointer<Session> self(this);
  if (!account_) co_return;
  // The saved record's ports go the one way every account port goes, while the account is busy.
  // A named function, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  std::function<QCoro::Task<void>()> applied = [self] { return applyPortsOf(self); };
  co_await account_->saveProxyPorts(socksPort, httpPort, std::move(applied));
}

QCoro::Task<> Session::applyPortsOf(QPointer<Session> self) {
  if (self) co_await self->applyAccountPorts();
}

QCoro::Task<> Session::savePorts(QString socksText, QString httpText) {
  QPointer<VPNManager> vpn = vpn_;
  QPointer<AccountManager> account = account_;
  if (!vpn || !account) co_return;
  const PortCommit plan = planPortCommit(socksText, httpText, account->isLoggedIn(), account->me(), vpn->settings());
  switch (plan.kind) {
    case PortCommit::Kind::none: break;
    case PortCommit::Kind::saveToAccount: co_await saveAccountPorts(plan.socksPort, plan.httpPort); break;
    case PortCommit::Kind::updateSettings: co_await vpn->updatePorts(plan.socksPort, plan.httpPort); break;
  }
}

QCoro::Task<> Session::sync() {
  QPointer<AccountManager> account = account_;
  QPointer<VPNManager> vpn = vpn_;
  if (!vpn) co_return;
  // A named function, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  VPNManager::LinkSource link = [account] { return AccountManager::subscriptionURLOf(account); };
  // The manager calls the link source inside its own turn, once the daemon runs, so the link is
  // fetched late and the account may be gone by then; hence the guarded pointer in the capture.
  co_await vpn->syncCloudSubscription(std::move(link));
}

QCoro::Task<bool> Session::signIn(QString email, QString password) {
  co_return co_await authenticate(false, std::move(email), std::move(password));
}

QCoro::Task<bool> Session::registerAccount(QString email, QString password) {
  co_return co_await authenticate(true, std::move(email), std::move(password));
}

QCoro::Task<bool> Session::authenticate(bool registering, QString email, QString password) {
  QPointer<Session> self(this);
  QPointer<AccountManager> account = account_;
  if (!account) co_return false;
  if (registering) co_await account->registerAccount(email, password);
  else co_await account->login(email, password);
  // Success is read from the account's state after the await, and a vanished account counts as
  // failure.
  const bool ok = account && account->isLoggedIn();
  if (ok && self) co_await self->sync();
  co_return ok;
}

QCoro::Task<> Session::signOut() {
  QPointer<VPNManager> vpn = vpn_;
  if (!account_) co_return;
  // Started but not yet awaited, so the removal of the nodes need not wait for that of the token.
  // The task is awaited at the end, even when there is no VPN manager.
  auto removed = account_->signOut();
  if (vpn) co_await vpn->clearCloudNodes();
  co_await std::move(removed);
}

QCoro::Task<> Session::settleNodes() {
  QPointer<Session> self(this);
  if (!vpn_ || !account_) co_return;
  co_await applyAccountPorts();
  if (!self || !vpn_ || !account_) co_return;
  if (account_->isLoggedIn()) {
    co_await sync();
  } else if (account_->restore() == AccountManager::Restore::noToken ||
             account_->restore() == AccountManager::Restore::refused) {
    co_await vpn_->clearCloudNodes();
  }
  // Otherwise a stored sign-in could not be checked (offline): the nodes stay.
}

QCoro::Task<> Session::startup() {
  QPointer<Session> self(this);
  if (!vpn_ || !account_) co_return;
  // Claimed before the first suspension: a second run that begins while bootstrap is still waiting
  // already sees first as false, and neither decides the reconnect again nor connects the handler
  // below.
  const bool first = !std::exchange(startupClaimed_, true);
  if (first) reconnectPending_ = startAtLogin_.isEnabled() && StartAtLogin::reconnectAtStart();
  co_await account_->bootstrap();
  if (!self || !vpn_ || !account_) co_return;
  if (!first) {
    account_->retryRestore();
  } else if (account_->isRestoring()) {
    // The reconnect waits for the restore's end, which brings the account's nodes.
    connect(account_, &AccountManager::restoreEnded, this, [this] { settleThenReconnect(); }, Qt::SingleShotConnection);
    // Ports and nodes are settled with what is known now, then the run returns without
    // reconnecting; the handler above settles again and uses up the reconnect.
    co_await settleNodes();
    co_return;
  }
  co_await settleThenReconnect();
}

QCoro::Task<> Session::settleThenReconnect() {
  QPointer<Session> self(this);
  co_await settleNodes();
  if (self) co_await reconnectIfAsked();
}

QCoro::Task<> Session::reconnectIfAsked() {
  QPointer<VPNManager> vpn = vpn_;
  // The exchange comes first in the condition, so the wish is spent even when another test fails.
  // Signing in by hand later and showing the window again does not cause a surprise connect.
  if (!std::exchange(reconnectPending_, false) || !vpn || !account_ || !account_->isLoggedIn()) co_return;
  if (vpn->connected() || vpn->settings().activeProfileId.isEmpty()) co_return;
  co_await vpn->connect();
}

QCoro::Task<> Session::shutDown() {
  QPointer<VPNManager> vpn = vpn_;
  if (!vpn) co_return;
  // Read before the shutdown, which disconnects.
  StartAtLogin::setReconnectAtStart(vpn->connected());
  co_await vpn->shutdownAndWait();
}

QCoro::Task<> Session::quit() {
  co_await shutDown();
  QCoreApplication::quit();
}

}  // namespace mirevo
