// The texts the launcher writes and runs (shell, AppleScript and the Python start-up script), and
// the parsing of what the administrator run prints: pure functions, apart from any I/O.
#pragma once

#include "Daemon/Platform.hpp"

#include <QString>
#include <QStringList>

#include <optional>

namespace mirevo::launcher {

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
// The administrator run of the elevation script at `script`, and of the listener kill.
QStringList elevationCommand(Platform platform, const QString& script);
QStringList administratorKillCommand(Platform platform, int port, const QString& coreName);
// The process id at the end of the administrator run's output, when it is a positive 32-bit number.
std::optional<qint32> trailingPID(const QString& output);

}  // namespace mirevo::launcher
