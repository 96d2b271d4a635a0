/*
 * Gives the tests loopback ports, real child processes and scripted HTTP peers. A number from
 * freePort() goes to the daemon or to the foreign server, whose start function then polls it with
 * rawRequest() until a 200 comes back. rawRequest() blocks its thread, while StubServer works from
 * signal handlers, so the two can't talk to each other in one thread. AppSandbox changes the
 * environment and working folder of the whole process, so it must exist before whatever is meant
 * to inherit them.
 */
#include "TestSupport.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing {

namespace {

int boundSocket(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(quint16(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The lowest number the system hands out for port 0.
int ephemeralLow() {
  QFile f(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
  // The file holds two numbers parted by a tab; simplified() turns that into a space, so
  // "32768\t60999\n" gives 32768. An unreadable file gives 0.
  const int low = f.open(QIODevice::ReadOnly) ? f.readAll().simplified().split(' ').value(0).toInt() : 0;
  // The floor keeps low / 2 at 4096 or more, clear of the privileged ports when freePort() draws
  // from there.
  return low > 8192 ? low : 32768;
}

}  // namespace

// Tries up to 256 random numbers and returns the first that is free for TCP and UDP alike, or 0
// when none was. A returned number stays bound, so a later call in this process can't return it
// again.
int freePort() {
  // Not a number the system picked for port 0 and this function let go: until the daemon binds
  // it, which on a busy machine may be seconds later, the system may hand it to a test beside
  // this one, and one that another test picked that way may come back here. So the number lies
  // below the system's range, and it is bound without SO_REUSEADDR first, which fails while any
  // other socket holds it (another test's reservation included), then marked for reuse.
  const int low = ephemeralLow();
  for (int attempt = 0; attempt < 256; ++attempt) {
    // bounded() leaves out its upper end: with low at 32768 the draw is 16384 to 32767.
    const int port = int(QRandomGenerator::global()->bounded(low / 2, low));
    const int held = boundSocket(SOCK_STREAM, port);
    if (held < 0) continue;
    const int one = 1;
    // UDP is only probed. This socket is closed again at once, so just the TCP side stays
    // reserved.
    const int udp = boundSocket(SOCK_DGRAM, port);
    if (udp >= 0 && ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) {
      ::close(udp);
      return port;  // `held` stays open for the life of the process
    }
    if (udp >= 0) ::close(udp);
    ::close(held);
  }
  return 0;
}

QString coreBinary() { return qEnvironmentVariable("VELARIN_CORE"); }

QString coreFakesDir() { return QDir::cleanPath(QStringLiteral(MIREVO_TESTS_DIR "/../../../packages/core/tests/fakes")); }

// Status 0 stands for no connection within three seconds or no readable status line, so callers
// compare with the status they want.
RawReply rawRequest(int port, const QByteArray& method, const QByteArray& path, const QByteArray& body) {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, port);
  if (!s.waitForConnected(3000)) return {};
  QByteArray req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                   "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
  s.write(req);
  // The server's close marks the end of the reply: waitForReadyRead() then returns false, as it
  // does after 30 seconds without data.
  QByteArray all;
  while (s.waitForReadyRead(30000)) all += s.readAll();
  all += s.readAll();
  RawReply r;
  const int sp = all.indexOf(' ');
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 are "200".
  if (sp > 0) r.status = all.mid(sp + 1, 3).toInt();
  const int end = all.indexOf("\r\n\r\n");
  if (end >= 0) r.body = all.mid(end + 4);
  return r;
}

// QTemporaryDir replaces the XXXXXX and makes the folder here, so dir() and configPath() can be
// used before start().
Daemon::Daemon(int port, const QString& parentDir)
    : tmp_(parentDir.isEmpty() ? QDir::tempPath() + "/daemon-XXXXXX" : parentDir + "/daemon-XXXXXX"),
      port_(port ? port : freePort()) {}

// stop() waits for the child, which has to be gone before tmp_ removes the folder it works in.
Daemon::~Daemon() { stop(); }

// The fakes come first on PATH so that they win over system tools of the same name; everything
// else is inherited.
QProcessEnvironment Daemon::environment(const QString& fakeDir) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VELARIN_PLATFORM", "darwin");
  env.insert("VELARIN_FAKE_DIR", fakeDir);
  env.insert("PATH", coreFakesDir() + ":" + env.value("PATH", "/usr/bin:/bin"));
  return env;
}

// Returns true once /api/health answers 200. After a time-out the child may still be running, and
// stop() or the destructor ends it.
bool Daemon::start() {
  QDir(tmp_.path()).mkpath("fakes");
  proc_.setProcessEnvironment(environment(tmp_.path() + "/fakes"));
  proc_.setProgram(coreBinary());
  proc_.setArguments({"-api", "127.0.0.1:" + QString::number(port_), "-config", configPath()});
  // Neither stream uses a pipe: nothing drains one during the polling, and a full pipe would block
  // the child. errorOutput() reads the stderr file.
  proc_.setStandardOutputFile(QProcess::nullDevice());
  proc_.setStandardErrorFile(tmp_.path() + "/stderr");
  proc_.start();
  if (!proc_.waitForStarted(5000)) return false;
  QDeadlineTimer deadline(10000);
  while (!deadline.hasExpired()) {
    if (rawRequest(port_, "GET", "/api/health").status == 200) return true;
    if (proc_.state() == QProcess::NotRunning) return false;
    QThread::msleep(50);
  }
  return false;
}

// Adds QProcess's own error text, which tells why a start failed when the child never got to write
// anything.
QString Daemon::errorOutput() const {
  QFile f(tmp_.path() + "/stderr");
  f.open(QIODevice::ReadOnly);
  return QString::fromUtf8(f.readAll()) + proc_.errorString();
}

// Asks first and kills after five seconds. A second call does nothing, so a test may stop the
// daemon before the destructor does.
void Daemon::stop() {
  if (proc_.state() == QProcess::NotRunning) return;
  proc_.terminate();
  if (!proc_.waitForFinished(5000)) {
    proc_.kill();
    proc_.waitForFinished(2000);
  }
}

// Each early return comes before the first change to the environment, so a sandbox that isn't ok()
// has nothing to undo.
AppSandbox::AppSandbox() {
  if (!tmp_.isValid()) return;
  QDir d(tmp_.path());
  for (const char* sub : {"home", "run", "fakes", "cwd/build"}) d.mkpath(sub);
  if (!QFile::link(coreBinary(), tmp_.path() + "/cwd/build/velarin-core")) return;
  qputenv("HOME", QFile::encodeName(tmp_.path() + "/home"));
  qputenv("TMPDIR", QFile::encodeName(tmp_.path() + "/run"));
  qputenv("VELARIN_PLATFORM", "darwin");
  qputenv("VELARIN_FAKE_DIR", QFile::encodeName(tmp_.path() + "/fakes"));
  qputenv("MIREVO_FAKE_ELEVATOR", "refuse");
  oldPath_ = qgetenv("PATH");
  qputenv("PATH", QByteArray(MIREVO_TESTS_DIR "/fakes:") + QFile::encodeName(coreFakesDir()) + ":" + oldPath_);
  oldCwd_ = QDir::currentPath();
  QDir::setCurrent(tmp_.path() + "/cwd");
  ok_ = true;
}

// The working folder moves back first, since tmp_ is removed right after this body.
AppSandbox::~AppSandbox() {
  if (!ok_) return;
  QDir::setCurrent(oldCwd_);
  qputenv("PATH", oldPath_);
  qunsetenv("TMPDIR");
}

bool startForeignServer(QProcess& p, int port) {
  // The port arrives as sys.argv[1]. Handler logging is off and each print is flushed, so the
  // caller reads one line per request from p as it comes.
  static const char* kServer = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        print(self.requestline, flush=True)
        n = int(self.headers.get("Content-Length") or 0)
        if n: self.rfile.read(n)
        body = b'{"status":"ok"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_DELETE = do_PUT = answer
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";
  p.setProgram(QStringLiteral(MIREVO_PYTHON));
  p.setArguments({"-c", kServer, QString::number(port)});
  p.start();
  if (!p.waitForStarted(5000)) return false;
  QDeadlineTimer deadline(10000);
  while (!deadline.hasExpired()) {
    if (rawRequest(port, "GET", "/").status == 200) return true;
    if (p.state() == QProcess::NotRunning) return false;
    QThread::msleep(50);
  }
  return false;
}

// True means only that the process has started; it may not be listening yet.
bool startSsServer(QProcess& p, int port, bool udp) {
  QStringList args{"-s", "127.0.0.1", "-p", QString::number(port), "-k", "secret", "-m", "aes-256-gcm"};
  if (udp) args << "-u";
  p.setProgram("ss-server");
  p.setArguments(args);
  p.setStandardOutputFile(QProcess::nullDevice());
  p.start();
  return p.waitForStarted();
}

StubServer::StubServer(Behaviour b) : behaviour_(std::move(b)) {
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* s = server_.nextPendingConnection()) {
      // On the heap because the handlers run long after this loop; the socket's destruction frees
      // both.
      auto* buf = new QByteArray;
      auto* answered = new bool(false);
      connect(s, &QObject::destroyed, [buf, answered] {
        delete buf;
        delete answered;
      });
      connect(s, &QTcpSocket::readyRead, this, [this, s, buf, answered] {
        *buf += s->readAll();
        // One request per connection: bytes after the answer are buffered but neither recorded nor
        // answered.
        if (*answered || !buf->contains("\r\n\r\n")) return;
        // Wait for a declared body too.
        const int end = buf->indexOf("\r\n\r\n") + 4;
        const QByteArray head = buf->left(end).toLower();
        const int cl = head.indexOf("content-length:");
        if (cl >= 0) {
          const int nl = head.indexOf("\r\n", cl);
          // The name with its colon is 15 characters, so "content-length: 12" gives 12; with a
          // head of 80 bytes the request is complete at 92.
          const int len = head.mid(cl + 15, nl - cl - 15).trimmed().toInt();
          if (buf->size() < end + len) return;
        }
        *answered = true;
        // Recorded before the behaviour runs, so a test that has seen the reply also finds the
        // request.
        requests_ << *buf;
        behaviour_(s, *buf);
      });
      connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
  });
}

// disconnectFromHost() closes only after the pending bytes are written, so the reply goes out
// whole.
StubServer::Behaviour StubServer::reply(QByteArray raw) {
  return [raw](QTcpSocket* s, const QByteArray&) {
    s->write(raw);
    s->disconnectFromHost();
  };
}

// Each line in extraHeaders must end in "\r\n", because the blank line that closes the head
// follows it directly.
StubServer::Behaviour StubServer::http(int status, QByteArray body, QByteArray extraHeaders) {
  QByteArray raw = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
  return reply(raw);
}

StubServer::Behaviour StubServer::silent() {
  return [](QTcpSocket*, const QByteArray&) {};
}

StubServer::Behaviour StubServer::relay(int port) {
  return [port](QTcpSocket* s, const QByteArray& request) {
    // One exchange per connection: the daemon is asked to close after its reply. It serves only
    // requests named for its own address.
    const int end = request.indexOf("\r\n\r\n");
    QList<QByteArray> head;
    for (const QByteArray& line : request.left(end).split('\n')) {
      const QByteArray l = line.trimmed();
      const QByteArray lower = l.toLower();
      if (!lower.startsWith("connection:") && !lower.startsWith("host:")) head << l;
    }
    head << "Host: 127.0.0.1:" + QByteArray::number(port) << "Connection: close";
    const QByteArray forward = head.join("\r\n") + "\r\n\r\n" + request.mid(end + 4);
    // A child of the client's socket, so it goes with it. The guarded pointer is null by then,
    // which keeps late handlers off a dead socket.
    auto* up = new QTcpSocket(s);
    QPointer<QTcpSocket> down(s);
    connect(up, &QTcpSocket::connected, up, [up, forward] { up->write(forward); });
    connect(up, &QTcpSocket::readyRead, up, [up, down] {
      if (down) down->write(up->readAll());
    });
    // Both signals below may fire for one ending; the state check makes the second call do
    // nothing. A refused connection raises only the error, and the client is then closed without a
    // reply.
    auto finish = [up, down] {
      if (!down || down->state() != QAbstractSocket::ConnectedState) return;
      down->write(up->readAll());
      down->disconnectFromHost();
    };
    connect(up, &QTcpSocket::disconnected, up, finish);
    connect(up, &QTcpSocket::errorOccurred, up, finish);
    up->connectToHost(QHostAddress::LocalHost, port);
  };
}

// The head promises 100000 bytes, so at 100 ms each the body would take 10000 seconds: the client
// sees steady progress but no end. The timer belongs to the socket and stops with it.
StubServer::Behaviour StubServer::trickle(int intervalMs) {
  return [intervalMs](QTcpSocket* s, const QByteArray&) {
    s->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    auto* t = new QTimer(s);
    connect(t, &QTimer::timeout, s, [s] { s->write(" "); });
    t->start(intervalMs);
  };
}

}  // namespace testing
