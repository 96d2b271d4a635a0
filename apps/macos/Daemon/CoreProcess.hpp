// Finds, starts, elevates and stops the velarin-core daemon, and hands out clients for it.
#pragma once

#include "Daemon/CoreAPI.hpp"
#include "Models/Error.hpp"
#include "Daemon/Platform.hpp"
#include "Daemon/PortHolder.hpp"

#include <QObject>
#include <QString>

#include <optional>

class QProcess;

namespace mirevo {

namespace LauncherError {
inline constexpr auto kDomain = "Mirevo";
Error make(int code, const QString& message);
}  // namespace LauncherError

namespace launcher {

// How much of the log's end errors quote; a long-running daemon's log can be large.
inline constexpr qint64 kLogQuoteBytes = 4096;
// The log text quoted in errors 2 and 3: none when unreadable, else its last kLogQuoteBytes
// (from the first whole character), trimmed.
std::optional<QString> logText(const QString& path);

}  // namespace launcher

class CoreProcess : public QObject {
  Q_OBJECT
 public:
  struct Options {
    int apiPort = 17890;
    int plainStartWait = 8;      // seconds
    int elevatedStartWait = 20;  // seconds
    Timeouts quick = CoreAPI::kQuick;
    Timeouts regular = CoreAPI::kRegular;
    // The file name of the daemon's executable: only a listener whose executable has it is
    // adopted, stopped or killed (tests that stand in for the daemon give their own).
    QString coreName = QStringLiteral("velarin-core");
  };

  explicit CoreProcess(QObject* parent = nullptr);
  explicit CoreProcess(Options options, QObject* parent = nullptr);
  ~CoreProcess() override;

  CoreAPI api() const;
  int apiPort() const { return opts_.apiPort; }
  QString configPath() const;
  QString logPath() const;
  QString scriptPath() const;
  static QString resolveCoreBinary();

  QCoro::Task<Result<>> ensureRunning();
  QCoro::Task<Result<>> ensureModernCore();
  QCoro::Task<Result<>> ensureElevated();
  // Starts a quiet shutdown and returns at once.
  void stop();

  QCoro::Task<bool> ping() const;
  QCoro::Task<bool> isCoreElevated() const;
  QCoro::Task<Result<>> startUser();
  QCoro::Task<Result<>> startElevated();
  QCoro::Task<Result<>> waitUntilReady(int seconds);
  // Never fails; it needs nothing of the launcher once started, so stop() may outlive it.
  QCoro::Task<void> shutdownCoreQuietly();
  QCoro::Task<void> freeAPIPort();
  static Error missingBinaryError(const QString& path);
  static Error portTakenError(int port);
  static Error unresponsiveError();
  static bool isUnresponsive(const Error& e);
  // Who listens on the port now.
  portholder::Listener listener() const;

  bool hasChild() const;
  std::optional<qint32> elevatedPID() const { return elevatedPID_; }

 private:
  QCoro::Task<Result<>> attemptElevation();
  // Forgets the plain child; a running one then owns itself until it ends.
  QProcess* detachChild();
  Error timeoutError(int code, const QString& head) const;

  Options opts_;
  Platform platform_;
  QProcess* process_ = nullptr;
  std::optional<qint32> elevatedPID_;
  // The process last found on the port, looked at first next time.
  mutable std::optional<qint64> lastHolder_;
};

}  // namespace mirevo
