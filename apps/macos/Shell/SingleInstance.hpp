// One running copy per user and daemon port: a later launch hands a reopen request to the running
// copy over a local socket and ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace mirevo {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(QString name, QObject* parent = nullptr);

  static QString defaultName(int apiPort);
  const QString& name() const { return name_; }

  // True when this process is now the running copy; false after a running copy took the reopen
  // request (this one should end).
  bool claim();

 signals:
  void reopenRequested();

 private:
  bool askRunning();
  QString name_;
  QLocalServer server_;
};

}  // namespace mirevo
