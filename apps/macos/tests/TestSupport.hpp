// Shared pieces of the application's tests: free ports, the real daemon, scripted local servers.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <functional>

namespace testing {

// A loopback port that no other program on this machine is handed while this test runs: the
// number stays bound here (SO_REUSEADDR, never listening) until the process ends, so the
// system's choice of a port for anyone else's socket passes it by, while a listener of the test's
// own (the daemon, ss-server, Qt, Python, all with SO_REUSEADDR) still takes it. A connection to
// it is refused until then. It was also free for UDP when picked, as the SOCKS port needs both.
int freePort();
QString coreBinary();
QString coreFakesDir();

// One blocking HTTP/1.1 exchange on loopback (Connection: close), for setting up state.
struct RawReply {
  int status = 0;
  QByteArray body;
};
RawReply rawRequest(int port, const QByteArray& method, const QByteArray& path, const QByteArray& body = {});

// The real velarin-core on a free port, with its config in a private folder and the fake macOS
// tools on PATH, so that connecting changes nothing on this machine.
class Daemon {
 public:
  // Its private folder is made inside parentDir when given, else in the temporary folder.
  explicit Daemon(int port = 0, const QString& parentDir = {});
  ~Daemon();
  bool start();
  void stop();
  int port() const { return port_; }
  QString dir() const { return tmp_.path(); }
  QString configPath() const { return tmp_.path() + "/config.json"; }
  QProcess& process() { return proc_; }
  QString errorOutput() const;
  static QProcessEnvironment environment(const QString& fakeDir);

 private:
  QTemporaryDir tmp_;
  int port_;
  QProcess proc_;
};

// A private home for the application under test: HOME, TMPDIR and VELARIN_FAKE_DIR in a fresh
// folder, the macOS command set with the fake tools (the launcher's, then the daemon's) first on
// PATH, a refused password prompt, and a working folder whose build/velarin-core is the real daemon.
// PATH, TMPDIR and the working folder come back when it goes.
class AppSandbox {
 public:
  AppSandbox();
  ~AppSandbox();
  AppSandbox(const AppSandbox&) = delete;
  AppSandbox& operator=(const AppSandbox&) = delete;
  bool ok() const { return ok_; }
  QString path() const { return tmp_.path(); }

 private:
  QTemporaryDir tmp_;
  QString oldCwd_;
  QByteArray oldPath_;
  bool ok_ = false;
};

// Another program on a loopback port (python3): it answers every request with {"status":"ok"},
// as a careless health check would take for the daemon, and prints each request line it gets
// (the first, "GET / HTTP/1.1", is the readiness check of this function).
bool startForeignServer(QProcess& p, int port);

// ss-server on a loopback port with the test nodes' cipher and password (aes-256-gcm, "secret").
bool startSsServer(QProcess& p, int port, bool udp);

// A local server that answers every connection with a scripted behaviour.
class StubServer : public QObject {
  Q_OBJECT
 public:
  // Called with the request bytes read so far; returns true once it has answered.
  using Behaviour = std::function<void(class QTcpSocket*, const QByteArray& request)>;

  explicit StubServer(Behaviour b);
  int port() const { return server_.serverPort(); }
  QList<QByteArray> requests() const { return requests_; }

  // Canned behaviours.
  static Behaviour reply(QByteArray raw);  // whole reply bytes once the head arrived, then close
  static Behaviour http(int status, QByteArray body, QByteArray extraHeaders = {});
  static Behaviour silent();                // accepts, reads, never answers
  static Behaviour trickle(int intervalMs); // a reply head, then one body byte every interval
  // Passes each request on to the daemon on `port` and its reply back (requests() records them).
  static Behaviour relay(int port);

 private:
  QTcpServer server_;
  Behaviour behaviour_;
  QList<QByteArray> requests_;
};

}  // namespace testing
