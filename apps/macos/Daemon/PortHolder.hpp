// Who listens on the daemon's control port: nobody, our daemon, or another program. The launcher
// adopts, stops and kills only a listener whose executable is the daemon's, so that a program
// that took the port first is neither handed the account's data nor killed.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace mirevo::portholder {

enum class Holder { none, core, foreign };

struct Listener {
  Holder holder = Holder::none;
  // The process, when this user may see it (an elevated daemon of root may have none here).
  std::optional<qint64> pid;
};

// Looks at the system's sockets: Linux reads /proc, macOS asks libproc. `coreName` is the file
// name the daemon's executable has; `hints` are processes likely to hold the port (looked at first).
Listener listenerOn(int port, const QString& coreName, const QList<qint64>& hints = {});

// The pieces, apart from I/O.
struct Socket {
  quint64 inode = 0;
  uint uid = 0;
};
// The listening sockets on `port` in the text of /proc/net/tcp or /proc/net/tcp6, any address.
QList<Socket> listeningSockets(const QByteArray& procNetTcp, int port);
// Whether the target of /proc/<pid>/exe (or the path proc_pidpath gives) is the daemon's
// executable; a binary replaced on disk since its start reads "<path> (deleted)".
bool isCoreExecutable(const QString& exePath, const QString& coreName);
// Whether a NUL-separated command line is the daemon's, serving the control API on `port`.
bool isCoreCommandLine(const QByteArray& cmdline, const QString& coreName, int port);

}  // namespace mirevo::portholder
