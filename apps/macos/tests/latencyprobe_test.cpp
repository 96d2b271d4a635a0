// The latency probe against loopback listeners: open, refused, never answering, bad arguments.
#include "Net/LatencyProbe.hpp"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace mirevo;
using namespace std::chrono_literals;

// Runs LatencyProbe against loopback peers that accept, refuse or stay silent, and with arguments
// it has to reject. The probe reports through its finished signal, whose optional milliseconds are
// empty on failure; a QSignalSpy attached before start records it, and several tests wait on
// afterwards to show that no second report follows. SilentPort and closedPort provide the
// unwilling peers without leaving the machine. The last test repeats the open, refused and
// rejected cases through the coroutine form.
class LatencyProbeTest : public QObject {
  Q_OBJECT

 private slots:
  void opensAndCountsAtLeastOne();
  void refusedEndsBeforeTheTimer();
  void silentPeerEndsAtTheTimer();
  void badArguments_data();
  void badArguments();
  void coroutineForm();
};

namespace {

// A loopback port whose accept queue is full, so further connection attempts get no answer.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address was zeroed, so bind asks for port 0 and the system picks a free one, which
    // getsockname then reads back. If any call fails, port_ stays 0, which the test checks for,
    // and the destructor still closes an open descriptor.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // Fill the queue; these connections are never accepted.
    for (int i = 0; i < 2; ++i) {
      auto* s = new QTcpSocket;
      s->connectToHost(QStringLiteral("127.0.0.1"), port_);
      // An attempt that finds the queue full gets no answer, so the wait is kept short and its
      // result ignored. Linux admits one connection at a backlog of 0, which is why two attempts
      // are enough.
      s->waitForConnected(200);
      fillers_.push_back(s);
    }
  }
  ~SilentPort() {
    // The sockets have no QObject parent, so they are owned and deleted here. They have to live as
    // long as the port is in use, as they are what keeps its queue full.
    for (QTcpSocket* s : fillers_) delete s;
    if (fd_ >= 0) ::close(fd_);
  }
  quint16 port() const { return port_; }

 private:
  int fd_ = -1;
  quint16 port_ = 0;
  std::vector<QTcpSocket*> fillers_;
};

// Lets the system choose a free port, then stops listening on it, so that a connection is refused
// at once. 0 means that no port could be opened.
quint16 closedPort() {
  QTcpServer s;
  if (!s.listen(QHostAddress::LocalHost)) return 0;
  const quint16 p = s.serverPort();
  s.close();
  return p;
}

}  // namespace

void LatencyProbeTest::opensAndCountsAtLeastOne() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost));
  LatencyProbe probe;
  QSignalSpy done(&probe, &LatencyProbe::finished);
  probe.start(QStringLiteral("127.0.0.1"), server.serverPort(), 2500ms);
  QCOMPARE(done.count(), 0);  // never from inside start
  QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 2500);
  // The first index picks the emission, the second its argument.
  const auto ms = done.at(0).at(0).value<std::optional<int>>();
  QVERIFY(ms.has_value());
  QVERIFY(*ms >= 1);  // a loopback connect takes well under a millisecond
  QVERIFY(*ms < 2500);
  QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 1000);  // a real connection, straight to it
  // The timer is stopped: no second completion after it would have fired.
  QTest::qWait(300);
  QCOMPARE(done.count(), 1);
  // A probe measures once.
  probe.start(QStringLiteral("127.0.0.1"), server.serverPort(), 100ms);
  QTest::qWait(200);
  QCOMPARE(done.count(), 1);
}

void LatencyProbeTest::refusedEndsBeforeTheTimer() {
  const quint16 port = closedPort();
  QVERIFY(port != 0);
  LatencyProbe probe;
  QSignalSpy done(&probe, &LatencyProbe::finished);
  QElapsedTimer clock;
  clock.start();
  probe.start(QStringLiteral("127.0.0.1"), port, 2500ms);
  QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 3000);
  // Well below the 2500 ms limit, so the end must have come from the refusal and not from the
  // timer.
  QVERIFY(clock.elapsed() < 2000);
  QVERIFY(!done.at(0).at(0).value<std::optional<int>>().has_value());
  QTest::qWait(700);
  QCOMPARE(done.count(), 1);
}

void LatencyProbeTest::silentPeerEndsAtTheTimer() {
  SilentPort silent;
  QVERIFY(silent.port() != 0);
  LatencyProbe probe;
  QSignalSpy done(&probe, &LatencyProbe::finished);
  QElapsedTimer clock;
  clock.start();
  probe.start(QStringLiteral("127.0.0.1"), silent.port(), 400ms);
  QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 3000);
  // The clock was started before the probe, so a smaller value would mean that it gave up before
  // its limit.
  QVERIFY(clock.elapsed() >= 400);
  QVERIFY(!done.at(0).at(0).value<std::optional<int>>().has_value());
  QTest::qWait(300);
  QCOMPARE(done.count(), 1);
}

void LatencyProbeTest::badArguments_data() {
  QTest::addColumn<QString>("host");
  // A 64-bit column carries the out-of-range ports to the probe unchanged; a 16-bit one would
  // already cut them down here.
  QTest::addColumn<qint64>("port");
  QTest::newRow("port 0") << "127.0.0.1" << qint64(0);
  QTest::newRow("negative port") << "127.0.0.1" << qint64(-1);
  QTest::newRow("port beyond 16 bits") << "127.0.0.1" << qint64(65536);
  // 65537 cut to 16 bits is 1, a valid port, so the range has to be checked before any narrowing.
  QTest::newRow("port that would wrap to 1") << "127.0.0.1" << qint64(65536 + 1);
  QTest::newRow("empty host") << "" << qint64(80);
}

void LatencyProbeTest::badArguments() {
  QFETCH(QString, host);
  QFETCH(qint64, port);
  LatencyProbe probe;
  QSignalSpy done(&probe, &LatencyProbe::finished);
  QElapsedTimer clock;
  clock.start();
  probe.start(host, port, 2500ms);
  // A rejection, too, is reported only after start has returned, so callers meet one order of
  // events in every case.
  QCOMPARE(done.count(), 0);
  QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 1000);
  QVERIFY(clock.elapsed() < 1000);  // at once, not at the timer
  QVERIFY(!done.at(0).at(0).value<std::optional<int>>().has_value());
  QVERIFY(probe.findChildren<QTcpSocket*>().isEmpty());  // nothing was connected
}

void LatencyProbeTest::coroutineForm() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost));
  // The outer optional says whether the coroutine has finished, the inner one whether it measured
  // a time; a single level could not tell a failure from a result still to come.
  std::optional<std::optional<int>> open, refused, bad;
  auto run = [](QString host, qint64 port, std::optional<std::optional<int>>* out) -> QCoro::Task<void> {
    *out = co_await LatencyProbe::measure(host, port, 2500ms);
  };
  // QCoro tasks begin running when called and go on after the returned object is dropped. The
  // three therefore overlap, and one limit of 3000 ms covers them all.
  run(QStringLiteral("127.0.0.1"), server.serverPort(), &open);
  run(QStringLiteral("127.0.0.1"), closedPort(), &refused);
  run(QString(), 80, &bad);
  QTRY_VERIFY_WITH_TIMEOUT(open && refused && bad, 3000);
  QVERIFY(open->has_value() && **open >= 1);
  QVERIFY(!refused->has_value());
  QVERIFY(!bad->has_value());
}

// Creates a QCoreApplication only, which supplies the event loop the sockets and timers need
// without requiring a display.
QTEST_GUILESS_MAIN(LatencyProbeTest)
#include "latencyprobe_test.moc"
