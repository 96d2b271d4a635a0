#include "Daemon/PortHolder.hpp"

#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#ifdef Q_OS_MACOS
#include <arpa/inet.h>
#include <libproc.h>
#include <sys/proc_info.h>
#endif

namespace mirevo::portholder {

QList<Socket> listeningSockets(const QByteArray& procNetTcp, int port) {
  QList<Socket> out;
  constexpr QByteArrayView kListen = "0A";
  const QList<QByteArray> lines = procNetTcp.split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    const QList<QByteArray> f = lines[i].simplified().split(' ');
    if (f.size() < 10 || f[3] != kListen) continue;
    const qsizetype colon = f[1].lastIndexOf(':');
    if (colon < 0) continue;
    bool okPort = false, okUid = false, okInode = false;
    const int local = f[1].mid(colon + 1).toInt(&okPort, 16);
    Socket s;
    s.uid = f[7].toUInt(&okUid);
    s.inode = f[9].toULongLong(&okInode);
    if (okPort && okUid && okInode && local == port && s.inode != 0) out << s;
  }
  return out;
}

bool isCoreExecutable(const QString& exePath, const QString& coreName) {
  QString path = exePath;
  if (path.endsWith(QLatin1String(" (deleted)"))) path.chop(10);
  return !coreName.isEmpty() && QFileInfo(path).fileName() == coreName;
}

bool isCoreCommandLine(const QByteArray& cmdline, const QString& coreName, int port) {
  const QList<QByteArray> args = cmdline.split('\0');
  if (args.isEmpty() || !isCoreExecutable(QString::fromLocal8Bit(args[0]), coreName)) return false;
  const QByteArray api = "127.0.0.1:" + QByteArray::number(port);
  for (qsizetype i = 1; i + 1 < args.size(); ++i) {
    const QByteArray& a = args[i];
    if ((a == "-api" || a == "--api") && args[i + 1] == api) return true;
  }
  for (const QByteArray& a : args) {
    if (a == "-api=" + api || a == "--api=" + api) return true;
  }
  return false;
}

namespace {

QList<qint64> allPids() {
  QList<qint64> out;
#ifdef Q_OS_MACOS
  const int bytes = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (bytes <= 0) return out;
  QList<pid_t> pids(bytes / int(sizeof(pid_t)) + 64);
  const int got = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), int(pids.size() * sizeof(pid_t)));
  for (int i = 0; i < got / int(sizeof(pid_t)); ++i)
    if (pids[i] > 0) out << pids[i];
#else
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    bool ok = false;
    const qint64 pid = QByteArray(e->d_name).toLongLong(&ok);
    if (ok && pid > 0) out << pid;
  }
  ::closedir(d);
#endif
  return out;
}

#ifdef Q_OS_MACOS

QString executableOf(qint64 pid) {
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  const int n = proc_pidpath(int(pid), buf, sizeof buf);
  return n > 0 ? QString::fromUtf8(buf, n) : QString();
}

std::optional<uint> ownerOf(qint64 pid) {
  proc_bsdshortinfo info{};
  if (proc_pidinfo(int(pid), PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof info) != int(sizeof info)) return std::nullopt;
  return info.pbsi_uid;
}

// Whether the process holds a TCP socket listening on the port (only processes this user may
// inspect answer).
bool listensOn(qint64 pid, int port) {
  const int bytes = proc_pidinfo(int(pid), PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes <= 0) return false;
  QList<proc_fdinfo> fds(bytes / int(sizeof(proc_fdinfo)) + 16);
  const int got = proc_pidinfo(int(pid), PROC_PIDLISTFDS, 0, fds.data(), int(fds.size() * sizeof(proc_fdinfo)));
  for (int i = 0; i < got / int(sizeof(proc_fdinfo)); ++i) {
    if (fds[i].proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo si{};
    if (proc_pidfdinfo(int(pid), fds[i].proc_fd, PROC_PIDFDSOCKETINFO, &si, sizeof si) != int(sizeof si)) continue;
    if (si.psi.soi_kind != SOCKINFO_TCP) continue;
    const tcp_sockinfo& tcp = si.psi.soi_proto.pri_tcp;
    if (tcp.tcpsi_state == TSI_S_LISTEN && ntohs(uint16_t(tcp.tcpsi_ini.insi_lport)) == port) return true;
  }
  return false;
}

#else

QString executableOf(qint64 pid) {
  const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
  char buf[4096];
  const ssize_t n = ::readlink(link.constData(), buf, sizeof buf);
  return n > 0 ? QFile::decodeName(QByteArray(buf, int(n))) : QString();
}

std::optional<uint> ownerOf(qint64 pid) {
  struct stat st{};
  const QByteArray dir = "/proc/" + QByteArray::number(pid);
  if (::stat(dir.constData(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

bool holdsInode(qint64 pid, quint64 inode) {
  const QByteArray dir = "/proc/" + QByteArray::number(pid) + "/fd";
  DIR* d = ::opendir(dir.constData());
  if (!d) return false;
  const QByteArray want = "socket:[" + QByteArray::number(inode) + "]";
  bool found = false;
  char buf[64];
  while (!found) {
    dirent* e = ::readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    const QByteArray link = dir + '/' + e->d_name;
    const ssize_t n = ::readlink(link.constData(), buf, sizeof buf);
    found = n == want.size() && QByteArrayView(buf, n) == want;
  }
  ::closedir(d);
  return found;
}

QByteArray readProcFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

#endif

// A daemon of root serving the port, found by its command line: a user may not look at root's
// sockets or executables, but only root can run a process of root with that command line.
std::optional<qint64> rootCoreFor(int port, const QString& coreName) {
  for (qint64 pid : allPids()) {
    if (ownerOf(pid) != 0u) continue;
#ifdef Q_OS_MACOS
    if (!isCoreExecutable(executableOf(pid), coreName)) continue;
    Q_UNUSED(port);
    return pid;
#else
    if (isCoreCommandLine(readProcFile(QStringLiteral("/proc/%1/cmdline").arg(pid)), coreName, port)) return pid;
#endif
  }
  return std::nullopt;
}

QList<qint64> inOrder(const QList<qint64>& hints) {
  QList<qint64> order;
  for (qint64 h : hints)
    if (h > 0 && !order.contains(h)) order << h;
  for (qint64 p : allPids())
    if (!hints.contains(p)) order << p;
  return order;
}

}  // namespace

Listener listenerOn(int port, const QString& coreName, const QList<qint64>& hints) {
  const bool root = ::geteuid() == 0;
#ifdef Q_OS_MACOS
  for (qint64 pid : inOrder(hints)) {
    if (!listensOn(pid, port)) continue;
    if (isCoreExecutable(executableOf(pid), coreName)) return {Holder::core, pid};
    return {Holder::foreign, pid};
  }
  // Nothing this user may inspect listens there; an elevated daemon is root's.
  if (!root) {
    if (auto pid = rootCoreFor(port, coreName)) return {Holder::core, *pid};
  }
  return {};
#else
  const QList<Socket> sockets = listeningSockets(readProcFile(QStringLiteral("/proc/net/tcp")), port) +
                                listeningSockets(readProcFile(QStringLiteral("/proc/net/tcp6")), port);
  if (sockets.isEmpty()) return {};
  const QList<qint64> order = inOrder(hints);
  Listener found{Holder::core, std::nullopt};
  for (const Socket& s : sockets) {
    std::optional<qint64> holder;
    for (qint64 pid : order) {
      if (holdsInode(pid, s.inode)) {
        holder = pid;
        break;
      }
    }
    if (holder) {
      if (!isCoreExecutable(executableOf(*holder), coreName)) return {Holder::foreign, holder};
      found.pid = holder;
      continue;
    }
    // A socket whose process this user may not see: only root's may be our (elevated) daemon.
    if (root || s.uid != 0) return {Holder::foreign, std::nullopt};
    auto pid = rootCoreFor(port, coreName);
    if (!pid) return {Holder::foreign, std::nullopt};
    found.pid = pid;
  }
  return found;
#endif
}

}  // namespace mirevo::portholder
