// The account's workflows over the two managers, which do not know each other: the start-up,
// sign-in and registration, sign-out, the sync of the account's nodes, the account's proxy ports
// (they follow into the daemon's settings whenever the record brings others) and quitting.
#pragma once

#include "Models/CloudModels.hpp"
#include "Session/StartAtLogin.hpp"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <optional>

namespace mirevo {

class AccountManager;
class VPNManager;

class Session : public QObject {
  Q_OBJECT

 public:
  // Both managers outlive the session.
  Session(VPNManager& vpn, AccountManager& account, QObject* parent = nullptr);

  VPNManager& vpn() const { return *vpn_; }
  AccountManager& account() const { return *account_; }

  // Run each time the main window is shown: restore the account, apply its ports, then bring its
  // nodes into the daemon (signed in) or clear them (signed out for sure: no token, or the token
  // refused). A restore still under way is retried at once on a later run, and its end, whenever
  // it comes, settles the nodes the same way.
  QCoro::Task<void> startup();
  // Signs in (or registers), then imports the account's nodes; true when signed in. The account's
  // ports went to the daemon when its record arrived, before the import.
  QCoro::Task<bool> signIn(QString email, QString password);
  QCoro::Task<bool> registerAccount(QString email, QString password);
  // Forgets the sign-in, removes the account's nodes and then waits for the stored token's removal.
  QCoro::Task<void> signOut();
  // The one way the account's subscription comes into the daemon.
  QCoro::Task<void> sync();
  // Copies the account's ports into the local settings when they are usable and differ.
  QCoro::Task<void> applyAccountPorts();
  // Stores the ports on the account, then applies them.
  QCoro::Task<void> saveAccountPorts(qint64 socksPort, qint64 httpPort);
  // The port sheet's save: on the account when signed in, else straight into the settings.
  QCoro::Task<void> savePorts(QString socksText, QString httpText);
  // The daemon's shutdown awaited (bounded), then the application ends.
  QCoro::Task<void> quit();
  // Quit's first part: remembers whether to reconnect at the next start at login (connected now:
  // yes; disconnected: no), then the daemon's shutdown, awaited (bounded).
  QCoro::Task<void> shutDown();

  // The autostart entry; tests point it at another platform's set.
  const StartAtLogin& startAtLogin() const { return startAtLogin_; }
  void setStartAtLogin(StartAtLogin s) { startAtLogin_ = s; }

 private:
  QCoro::Task<bool> authenticate(bool registering, QString email, QString password);
  QCoro::Task<void> settleNodes();
  // The first start-up's end: the nodes settled, then the reconnect a start at login asked for.
  QCoro::Task<void> settleThenReconnect();
  QCoro::Task<void> reconnectIfAsked();
  static QCoro::Task<void> applyPortsOf(QPointer<Session> self);
  void followAccountPorts();

  QPointer<VPNManager> vpn_;
  QPointer<AccountManager> account_;
  bool startupClaimed_ = false;
  // Whether this run still owes the reconnect a start at login asked for (decided once).
  bool reconnectPending_ = false;
  StartAtLogin startAtLogin_;
  std::optional<CloudProxySettings> proxy_;
};

}  // namespace mirevo
