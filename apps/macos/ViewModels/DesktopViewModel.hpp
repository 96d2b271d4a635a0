// Desktop (singleton): starting at login (the preferences sheet) and importing links from the
// clipboard (the nodes tab).
//   bool startAtLogin (whether the autostart entry is there), importing, importFailed (the message
//        is a refusal)
//   string startAtLoginError ("" unless the last change failed), importMessage ("" until an
//          import ran: "已导入 N 个节点", the daemon's first refusal, or "剪贴板中没有可导入的链接")
//   refreshStartAtLogin() (call when the sheet opens: the file may have gone by hand),
//   setStartAtLogin(on), importFromClipboard()
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class QQmlEngine;
class QJSEngine;

namespace mirevo {

class Session;

class DesktopViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Desktop)
  QML_SINGLETON
  Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY startAtLoginChanged)
  Q_PROPERTY(QString startAtLoginError READ startAtLoginError NOTIFY startAtLoginErrorChanged)
  Q_PROPERTY(bool importing READ importing NOTIFY importingChanged)
  Q_PROPERTY(QString importMessage READ importMessage NOTIFY importMessageChanged)
  Q_PROPERTY(bool importFailed READ importFailed NOTIFY importMessageChanged)

 public:
  explicit DesktopViewModel(Session* session, QObject* parent = nullptr);
  static DesktopViewModel* create(QQmlEngine*, QJSEngine*);
  static DesktopViewModel* instance();

  bool startAtLogin() const { return startAtLogin_; }
  QString startAtLoginError() const { return startAtLoginError_; }
  bool importing() const { return importing_; }
  QString importMessage() const { return importMessage_; }
  bool importFailed() const { return importFailed_; }

  Q_INVOKABLE void refreshStartAtLogin();
  Q_INVOKABLE void setStartAtLogin(bool on);
  Q_INVOKABLE void importFromClipboard();
  // The awaitable form: imports the importable lines of `text`.
  QCoro::Task<void> importText(QString text);

 signals:
  void startAtLoginChanged();
  void startAtLoginErrorChanged();
  void importingChanged();
  void importMessageChanged();

 private:
  static QCoro::Task<void> importTask(QPointer<DesktopViewModel> self, QString text);
  void setImporting(bool v);
  void setImportMessage(QString v, bool failed = false);
  void setStartAtLoginError(QString v);

  QPointer<Session> session_;
  bool startAtLogin_ = false;
  QString startAtLoginError_;
  bool importing_ = false;
  QString importMessage_;
  bool importFailed_ = false;
};

}  // namespace mirevo
