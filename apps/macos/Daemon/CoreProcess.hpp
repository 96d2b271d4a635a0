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

// The texts the launcher writes and runs, built apart from any I/O.
namespace launcher {

struct ScriptInput {
  int port = 17890;
  QString core;
  QString config;
  QString log;
  // Linux only: the programs the script runs as root, by absolute path, and the owner the log
  // file it creates gets.
  QString setsid;
  QString killListeners;  // one shell line, see killListenersCommand
  QString owner;          // "uid:gid"
};

QString shellQuote(const QString& value);
QString elevationScript(Platform p, const ScriptInput& in);
// macOS: the AppleScript statement that runs `x` with administrator privileges.
QString adminCommand(const QString& x);
// The shell line that kills the listeners on the port whose executable is named `coreName`, and
// no other program.
QString killListenersCommand(Platform p, int port, const QString& coreName = QStringLiteral("velarin-core"));
// The process id at the end of the administrator run's output, when it is a positive 32-bit number.
std::optional<qint32> trailingPID(const QString& output);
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
