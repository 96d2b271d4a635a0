// The cloud account: sign-in state, the account record, the update notice, the account's proxy
// ports and its subscription link.
#pragma once

#include "Models/CloudModels.hpp"
#include "Cloud/CloudAPI.hpp"
#include "Models/Error.hpp"
#include "Cloud/KeychainStore.hpp"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace mirevo {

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
    unreached,  // the service could not be asked or failed otherwise: the token is kept (and the
                // record asked for again); or the secret store did not answer in time
  };

  // The start-up waits this long for the stored token: time for a person to answer an unlock
  // prompt of the secret store. A token write is given up after kTokenWriteLimit.
  static constexpr std::chrono::milliseconds kTokenReadLimit{20000};
  static constexpr std::chrono::milliseconds kTokenWriteLimit{10000};
  // A stored sign-in whose record did not come is asked for again after 2 s, doubling up to 60 s.
  static constexpr std::chrono::milliseconds kRestoreFirstDelay{2000};
  static constexpr std::chrono::milliseconds kRestoreMaxDelay{60000};

  // Resolves the base URL, builds the client and starts the start-up restore.
  explicit AccountManager(QObject* parent = nullptr);
  AccountManager(QUrl baseURL, Timeouts limits, QObject* parent = nullptr,
                 std::chrono::milliseconds tokenReadLimit = kTokenReadLimit);

  const std::optional<CloudMe>& me() const { return me_; }
  const std::optional<QString>& token() const { return token_; }
  bool isBusy() const { return isBusy_; }
  const std::optional<QString>& lastError() const { return lastError_; }
  QString lastErrorText() const { return lastError_.value_or(QString()); }
  const std::optional<CloudUpdateInfo>& updateInfo() const { return updateInfo_; }
  const QUrl& apiBaseURL() const { return apiBaseURL_; }
  bool isLoggedIn() const { return token_.has_value() && me_.has_value(); }
  Restore restore() const { return restore_; }
  // A token is stored but its account record has not come (yet): the sign-in is being restored.
  bool isRestoring() const { return token_.has_value() && !me_.has_value(); }

  // Runs once per application run; every caller, also one that comes while it runs, returns when
  // it has finished.
  QCoro::Task<void> bootstrap();
  QCoro::Task<void> refreshUpdateInfo();
  QCoro::Task<void> refreshMe();
  QCoro::Task<void> login(QString email, QString password);
  QCoro::Task<void> registerAccount(QString email, QString password);
  // Stores the ports on the account; once the record came back, `applied` runs before the
  // account stops being busy.
  QCoro::Task<void> saveProxyPorts(qint64 socksPort, qint64 httpPort, std::function<QCoro::Task<void>()> applied);
  QCoro::Task<Result<QString>> fetchSubscriptionURL() const;
  // The link of `account`'s subscription; "请先登录" without an account or token.
  static QCoro::Task<Result<QString>> subscriptionURLOf(QPointer<AccountManager> account);
  // Signs out: forgets the token and the record at once; the task ends when the stored token's
  // removal has ended or been given up.
  QCoro::Task<void> signOut();
  // The sign-in form's mode switch empties the error line.
  void clearLastError() { setLastError(std::nullopt); }
  // Asks for the record of a sign-in being restored at once (the window was shown, the retry
  // button); nothing while the start-up or another attempt runs.
  void retryRestore();
  // Returns once every token write or removal asked for so far has ended or been given up.
  QCoro::Task<void> tokenStoreSettled();

 signals:
  void meChanged();
  void tokenChanged();
  void loggedInChanged();
  void isBusyChanged();
  void lastErrorChanged();
  void updateInfoChanged();
  void bootstrapFinished();
  // A restore retried after the start-up ended: the record came, or the token was refused.
  void restoreEnded();
  void tokenStored();

 private:
  QCoro::Task<void> runBootstrap();
  QCoro::Task<void> authenticate(bool registering, QString email, QString password);
  // Takes the answer of /api/me for `token`; a 401 signs out quietly (true: the stored token is
  // to be removed).
  bool takeMe(const QString& token, const Result<CloudMe>& me);
  void scheduleRestore();
  static QCoro::Task<void> restoreAttempt(QPointer<AccountManager> self);
  // The secret store is written in the background, one operation at a time, the latest value
  // winning; the task returns when this request has been carried out or given up.
  QCoro::Task<void> storeToken(std::optional<QString> value);
  static QCoro::Task<void> writeTokens(QPointer<AccountManager> self);
  static QCoro::Task<void> waitStored(QPointer<AccountManager> self, int ticket);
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
  std::chrono::milliseconds tokenReadLimit_;
  QTimer restoreTimer_;
  std::chrono::milliseconds restoreDelay_ = kRestoreFirstDelay;
  bool restoreRunning_ = false;
  std::optional<QString> tokenToStore_;
  int storeRequests_ = 0;
  int storedThrough_ = 0;
  bool storing_ = false;
};

}  // namespace mirevo
