// The built application as a process: a second launch hands over to the running copy, and
// SIGTERM or SIGINT quits like the panel's quit, stopping the daemon it started.
#include "TestSupport.hpp"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

class AppTest : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void quitsOnSignal_data();
  void quitsOnSignal();
  void secondLaunchHandsOver();

 private:
  void startApp(QProcess& app);
  bool daemonAnswers() const;
  bool waitForDaemon(bool answering, int ms) const;

  std::unique_ptr<QTemporaryDir> tmp_;
  int port_ = 0;
};

namespace {
const char* kAppFakes = MIREVO_TESTS_DIR "/fakes";
}

void AppTest::init() {
  QVERIFY2(!testing::coreBinary().isEmpty(), "VELARIN_CORE must name the daemon binary");
  tmp_ = std::make_unique<QTemporaryDir>();
  port_ = testing::freePort();
  for (const char* d : {"home", "run", "fakes", "xdg"}) QVERIFY(QDir(tmp_->path()).mkpath(d));
  QVERIFY(QFile::setPermissions(tmp_->filePath("xdg"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void AppTest::cleanup() {
  // Whatever a failed case left: the daemon on our port only.
  testing::rawRequest(port_, "POST", "/api/shutdown");
  waitForDaemon(false, 3000);
  tmp_.reset();
}

void AppTest::startApp(QProcess& app) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", tmp_->filePath("home"));
  env.insert("TMPDIR", tmp_->filePath("run"));
  env.insert("XDG_RUNTIME_DIR", tmp_->filePath("xdg"));
  env.insert("VELARIN_PLATFORM", "darwin");
  env.insert("VELARIN_FAKE_DIR", tmp_->filePath("fakes"));
  env.insert("MIREVO_FAKE_ELEVATOR", "refuse");
  env.insert("PATH", QString(kAppFakes) + ":" + testing::coreFakesDir() + ":" + env.value("PATH"));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  // No cloud service and no secret store: the account stays signed out.
  env.insert("VELARIN_API_BASE", "http://127.0.0.1:" + QString::number(testing::freePort()));
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp_->filePath("no-bus"));
  app.setProcessEnvironment(env);
  app.setProgram(MIREVO_APP);
  app.setArguments({"--api-port", QString::number(port_)});
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  app.start();
  QVERIFY(app.waitForStarted(5000));
}

bool AppTest::daemonAnswers() const { return testing::rawRequest(port_, "GET", "/api/health").status == 200; }

bool AppTest::waitForDaemon(bool answering, int ms) const {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) {
    if (daemonAnswers() == answering) return true;
    QTest::qWait(50);
  }
  return false;
}

void AppTest::quitsOnSignal_data() {
  QTest::addColumn<int>("signal");
  QTest::newRow("SIGTERM") << SIGTERM;
  QTest::newRow("SIGINT") << SIGINT;
}

void AppTest::quitsOnSignal() {
  QFETCH(int, signal);
  QProcess app;
  startApp(app);
  QVERIFY2(waitForDaemon(true, 15000), "the application did not start its daemon");
  ::kill(static_cast<pid_t>(app.processId()), signal);
  // The quit waits on the daemon's shutdown for at most five seconds.
  QVERIFY(app.waitForFinished(8000));
  QCOMPARE(app.exitStatus(), QProcess::NormalExit);
  QCOMPARE(app.exitCode(), 0);
  QVERIFY2(waitForDaemon(false, 3000), "the daemon outlived the application");
  // Nothing of the single-instance socket is left to trip the next launch.
  QCOMPARE(QDir(tmp_->filePath("run")).entryList({"Mirevo-*"}, QDir::AllEntries | QDir::System), QStringList());
}

void AppTest::secondLaunchHandsOver() {
  QProcess first;
  startApp(first);
  QVERIFY2(waitForDaemon(true, 15000), "the application did not start its daemon");
  for (int i = 0; i < 2; ++i) {
    QProcess second;
    startApp(second);
    QVERIFY(second.waitForFinished(5000));
    QCOMPARE(second.exitCode(), 0);
  }
  QCOMPARE(first.state(), QProcess::Running);
  QVERIFY(daemonAnswers());
  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  QVERIFY(first.waitForFinished(8000));
  QCOMPARE(first.exitCode(), 0);
}

QTEST_GUILESS_MAIN(AppTest)
#include "app_test.moc"
