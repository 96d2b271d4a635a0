// Account (singleton): the sign-in form, the restore screen, the account tab and the port sheet.
//   bool isLoggedIn, isBusy, hasRecord, updateAvailable,
//        isRestoring (a stored sign-in waits for its account record: show the restore screen)
//   string lastError, email, trafficText, portsLine ("127.0.0.1 · SOCKS 1080 · HTTP 1087"),
//          updateTitle ("有新版本 1.2"), updateNotes (notes or "点击下载更新"), copyHint
//   signal signedIn()            a token arrived: show the home tab
//   signal authFinished(bool ok) after login/registerAccount and, on success, applying the
//                                 account's ports and importing its nodes
//   signal portsSaveFinished()    after savePorts, whatever its outcome: close the sheet
//   login(email, password), registerAccount(email, password), clearError(), signOut(),
//   retryRestore() (the restore screen's button; also done each time the main window is shown),
//   copySubscriptionURL(), openDownload() (http/https links only),
//   canLogin(email, password), canRegister(email, password, confirm),
//   showConfirmMismatch(registering, password, confirm),
//   cleanPort(text) (the port fields' cleaning), sheetSocksText(), sheetHttpText() (the sheet's
//   initial texts), savePorts(socksText, httpText)
//   The account's proxy ports follow into the local settings on their own (the session does it).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class QQmlEngine;
class QJSEngine;

namespace mirevo {

class AccountManager;
class Session;
class VPNManager;

class AccountViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Account)
  QML_SINGLETON
  Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
  Q_PROPERTY(bool hasRecord READ hasRecord NOTIFY hasRecordChanged)
  Q_PROPERTY(bool isRestoring READ isRestoring NOTIFY isRestoringChanged)
  Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
  Q_PROPERTY(QString email READ email NOTIFY emailChanged)
  Q_PROPERTY(QString trafficText READ trafficText NOTIFY trafficTextChanged)
  Q_PROPERTY(QString portsLine READ portsLine NOTIFY portsChanged)
  Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY updateChanged)
  Q_PROPERTY(QString updateTitle READ updateTitle NOTIFY updateChanged)
  Q_PROPERTY(QString updateNotes READ updateNotes NOTIFY updateChanged)
  Q_PROPERTY(QString copyHint READ copyHint NOTIFY copyHintChanged)

 public:
  AccountViewModel(Session* session, AccountManager* account, QObject* parent = nullptr);
  static AccountViewModel* create(QQmlEngine*, QJSEngine*);
  // The latest one made (installViewModels makes one).
  static AccountViewModel* instance();

  bool isLoggedIn() const { return isLoggedIn_; }
  bool isBusy() const { return isBusy_; }
  bool hasRecord() const { return hasRecord_; }
  bool isRestoring() const { return isRestoring_; }
  QString lastError() const { return lastError_; }
  QString email() const { return email_; }
  QString trafficText() const { return trafficText_; }
  QString portsLine() const;
  bool updateAvailable() const { return updateAvailable_; }
  QString updateTitle() const { return updateTitle_; }
  QString updateNotes() const { return updateNotes_; }
  QString copyHint() const { return copyHint_; }

  // The running application's version, "1.0.0" when it has none.
  static QString appVersion();

  Q_INVOKABLE void login(const QString& email, const QString& password);
  Q_INVOKABLE void registerAccount(const QString& email, const QString& password);
  Q_INVOKABLE void clearError();
  Q_INVOKABLE void signOut();
  Q_INVOKABLE void retryRestore();
  Q_INVOKABLE void copySubscriptionURL();
  Q_INVOKABLE bool openDownload();
  Q_INVOKABLE bool canLogin(const QString& email, const QString& password) const;
  Q_INVOKABLE bool canRegister(const QString& email, const QString& password, const QString& confirm) const;
  Q_INVOKABLE bool showConfirmMismatch(bool registering, const QString& password, const QString& confirm) const;
  Q_INVOKABLE QString cleanPort(const QString& text) const;
  Q_INVOKABLE QString sheetSocksText() const;
  Q_INVOKABLE QString sheetHttpText() const;
  Q_INVOKABLE void savePorts(const QString& socksText, const QString& httpText);

  // Awaitable forms for C++ callers.
  QCoro::Task<void> authenticate(bool registering, QString email, QString password);
  QCoro::Task<void> commitPorts(QString socksText, QString httpText);
  QCoro::Task<void> copySubscriptionURLTask();

 signals:
  void isLoggedInChanged();
  void isBusyChanged();
  void hasRecordChanged();
  void isRestoringChanged();
  void lastErrorChanged();
  void emailChanged();
  void trafficTextChanged();
  void portsChanged();
  void updateChanged();
  void copyHintChanged();
  void signedIn();
  void authFinished(bool ok);
  void portsSaveFinished();

 private:
  void recompute();
  void setCopyHint(const QString& v);
  static QCoro::Task<void> authTask(QPointer<AccountViewModel> self, bool registering, QString email, QString password);
  static QCoro::Task<void> commitTask(QPointer<AccountViewModel> self, QString socksText, QString httpText);
  static QCoro::Task<void> copyTask(QPointer<AccountViewModel> self);

  QPointer<Session> session_;
  QPointer<AccountManager> account_;
  QPointer<VPNManager> vpn_;
  bool isLoggedIn_ = false;
  bool isBusy_ = false;
  bool hasToken_ = false;
  bool hasRecord_ = false;
  bool isRestoring_ = false;
  QString lastError_;
  QString email_;
  QString trafficText_;
  qint64 socksPort_ = 0;
  qint64 httpPort_ = 0;
  bool updateAvailable_ = false;
  QString updateTitle_;
  QString updateNotes_;
  QString copyHint_;
};

}  // namespace mirevo
