// The cloud account: sign-in state, the account record, the update notice, the account's proxy
// ports and its subscription link.
#pragma once

#include "Models/CloudModels.hpp"
#include "Services/CloudAPI.hpp"
#include "Services/Error.hpp"
#include "Services/KeychainStore.hpp"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <optional>

namespace mirevo {

class VPNManager;

class AccountManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY loggedInChanged)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
  Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)

 public:
  // How the start-up restore of a stored sign-in ended.
  enum class Restore {
    pending,    // not finished yet
    noToken,    // nothing was stored
    refused,    // the service refused the stored token (401): signed out
    restored,   // the account record arrived
    unreached,  // the service could not be asked or failed otherwise: the token is kept
  };

  // Resolves the base URL, builds the client and starts the start-up restore.
  explicit AccountManager(QObject* parent = nullptr);
  AccountManager(QUrl baseURL, Timeouts limits, QObject* parent = nullptr);

  const std::optional<CloudMe>& me() const { return me_; }
  const std::optional<QString>& token() const { return token_; }
  bool isBusy() const { return isBusy_; }
  const std::optional<QString>& lastError() const { return lastError_; }
  QString lastErrorText() const { return lastError_.value_or(QString()); }
  const std::optional<CloudUpdateInfo>& updateInfo() const { return updateInfo_; }
  const QUrl& apiBaseURL() const { return apiBaseURL_; }
  bool isLoggedIn() const { return token_.has_value() && me_.has_value(); }
  Restore restore() const { return restore_; }

  // Runs once per application run; every caller, also one that comes while it runs, returns when
  // it has finished.
  QCoro::Task<void> bootstrap();
  QCoro::Task<void> refreshUpdateInfo();
  QCoro::Task<void> refreshMe();
  QCoro::Task<void> login(QString email, QString password);
  QCoro::Task<void> registerAccount(QString email, QString password);
  QCoro::Task<void> saveProxyPorts(qint64 socksPort, qint64 httpPort, VPNManager* vpn);
  // Copies the account's ports into the local settings when they are usable and differ.
  QCoro::Task<void> applyProxySettings(VPNManager* vpn);
  QCoro::Task<Result<QString>> fetchSubscriptionURL() const;
  // Signs out: forgets the token and the record, deletes the stored token and has the VPN manager
  // remove the account's nodes.
  QCoro::Task<void> signOut(VPNManager* vpn);
  // The sign-in form's mode switch empties the error line.
  void clearLastError() { setLastError(std::nullopt); }

  // The port rule of the port sheet: both in 1024–65535 and different.
  static bool usablePorts(qint64 socksPort, qint64 httpPort);

 signals:
  void meChanged();
  void tokenChanged();
  void loggedInChanged();
  void isBusyChanged();
  void lastErrorChanged();
  void updateInfoChanged();
  void bootstrapFinished();

 private:
  QCoro::Task<void> runBootstrap();
  QCoro::Task<void> authenticate(bool registering, QString email, QString password);
  void setMe(std::optional<CloudMe> v);
  void setToken(std::optional<QString> v);
  void setBusy(bool v);
  void setLastError(std::optional<QString> v);
  void setUpdateInfo(std::optional<CloudUpdateInfo> v);

  QUrl apiBaseURL_;
  CloudAPI api_;
  std::optional<CloudMe> me_;
  std::optional<QString> token_;
  bool isBusy_ = false;
  std::optional<QString> lastError_;
  std::optional<CloudUpdateInfo> updateInfo_;
  bool didBootstrap_ = false;
  bool bootstrapDone_ = false;
  Restore restore_ = Restore::pending;
};

// The main window's start-up task: restore the account, apply its ports, then bring its nodes into
// the daemon (signed in) or clear them (signed out for sure: no token, or the token refused).
QCoro::Task<void> runStartup(QPointer<VPNManager> vpn, QPointer<AccountManager> account);

}  // namespace mirevo
