/*
 * Decides at launch whether this process stays: claim() first tries to reach a running copy
 * through askRunning(), and only when that fails does it listen under the same name. From then on
 * each complete "reopen" line a client sends becomes reopenRequested.
 */
#include "Shell/SingleInstance.hpp"

#include <QDir>
#include <QLocalSocket>
#include <QLockFile>

#include <unistd.h>

namespace mirevo {

namespace {
constexpr QByteArrayView kReopen = "reopen\n";
constexpr int kWaitMs = 1000;
}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_.nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QLocalSocket::readyRead, this, [this, s] {
        // A partly received line stays buffered until its newline arrives.
        while (s->canReadLine()) {
          if (s->readLine() == kReopen.toByteArray()) emit reopenRequested();
        }
      });
    }
  });
}

QString SingleInstance::defaultName(int apiPort) {
  return QStringLiteral("Mirevo-%1-%2").arg(::getuid()).arg(apiPort);
}

// Blocks for up to a second on connecting and another on writing, and needs no event loop.
bool SingleInstance::askRunning() {
  QLocalSocket s;
  s.connectToServer(name_);
  if (!s.waitForConnected(kWaitMs)) return false;
  s.write(kReopen.data(), kReopen.size());
  const bool sent = s.waitForBytesWritten(kWaitMs);
  s.disconnectFromServer();
  return sent;
}

bool SingleInstance::claim() {
  // The lock keeps two launches at the same moment from both taking over a stale socket.
  QLockFile lock(QDir::tempPath() + '/' + name_ + QStringLiteral(".lock"));
  lock.tryLock(3 * kWaitMs);
  if (askRunning()) return false;
  // A socket file left by a crashed copy would make listen() fail.
  QLocalServer::removeServer(name_);
  // Access options take effect only when set before listen().
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(name_)) qWarning("single instance: %s", qUtf8Printable(server_.errorString()));
  return true;
}

}  // namespace mirevo
