// The built application as a process: a second launch hands over to the running copy, and
// SIGTERM or SIGINT quits like the panel's quit, stopping the daemon it started.
#include "TestSupport.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QtEndian>
#include <QProcess>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

// The desktop's side of the tray: a StatusNotifierWatcher with a host, as a panel would run.
class TrayWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
 public:
  // Tells the application that a panel is there to show its item.
  bool hostRegistered() const { return true; }
  QStringList items() const { return items_; }
  int protocolVersion() const { return 0; }
  // Empty until an item registers, which is what the cases wait on; afterwards the address for the
  // clicks.
  QString itemOwner;
 public slots:
  // Qt fills in the trailing message itself; it isn't part of the D-Bus signature.
  // message.service() is the caller's unique bus name, which works as a destination whatever
  // `service` holds.
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
    items_ << service;
    itemOwner = message.service();
  }
  void RegisterStatusNotifierHost(const QString&) {}
 private:
  QStringList items_;
};

// Runs the built application in child processes and judges it from outside: by the daemon's health
// reply, the exit code, the tray item on the bus and the pictures written to the screenshot
// folder. Each case, and each data row, gets its own folder and port from init(), and cleanup()
// ends a daemon left on that port before the folder goes.
class AppTest : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void quitsOnSignal_data();
  void quitsOnSignal();
  void secondLaunchHandsOver();
  void trayClicksOpenThePanel();
  void backgroundStart_data();
  void backgroundStart();

 private:
  void startApp(QProcess& app, const QStringList& extraArgs = {}, const QProcessEnvironment& extraEnv = {});
  bool daemonAnswers() const;
  bool waitForDaemon(bool answering, int ms) const;

  // A pointer, so that cleanup() can remove the folder after one case and init() can make a new
  // one for the next.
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
  // The runtime folder has to be open to its owner alone, as the XDG base directory rules ask.
  QVERIFY(QFile::setPermissions(tmp_->filePath("xdg"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void AppTest::cleanup() {
  // Whatever a failed case left: the daemon on our port only.
  testing::rawRequest(port_, "POST", "/api/shutdown");
  // Gives the daemon time to leave before its folder is removed. With none running the connection
  // is refused and this returns at once.
  waitForDaemon(false, 3000);
  tmp_.reset();
}

// Launches within one case share the folder and port_, which is how a second copy can meet the
// first.
void AppTest::startApp(QProcess& app, const QStringList& extraArgs, const QProcessEnvironment& extraEnv) {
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
  // Nothing creates this socket, so a connection to the session bus fails.
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp_->filePath("no-bus"));
  // Laid over last so that a case can replace the defaults: TrayDesktop's environment turns
  // "offscreen" into "xcb" and names a real bus.
  for (const QString& k : extraEnv.keys()) env.insert(k, extraEnv.value(k));
  app.setProcessEnvironment(env);
  app.setProgram(MIREVO_APP);
  app.setArguments(QStringList{"--api-port", QString::number(port_)} + extraArgs);
  // The application's stderr shows up in the test's own output, while its stdout stays with the
  // QProcess.
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  app.start();
  QVERIFY(app.waitForStarted(5000));
}

bool AppTest::daemonAnswers() const { return testing::rawRequest(port_, "GET", "/api/health").status == 200; }

// Waits for either state, the daemon's coming or its going. The time limit is checked between
// requests and doesn't cut one short.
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
  // The signal waits for this, so that there is a daemon for the quit to stop.
  QVERIFY2(waitForDaemon(true, 15000), "the application did not start its daemon");
  ::kill(static_cast<pid_t>(app.processId()), signal);
  // The quit waits on the daemon's shutdown for at most five seconds.
  QVERIFY(app.waitForFinished(8000));
  // Tells a handled signal from a fatal one: a process that dies of SIGTERM itself is reported as
  // CrashExit.
  QCOMPARE(app.exitStatus(), QProcess::NormalExit);
  QCOMPARE(app.exitCode(), 0);
  // The daemon is a process of its own, so the application's exit says nothing about it; its port
  // is asked instead.
  QVERIFY2(waitForDaemon(false, 3000), "the daemon outlived the application");
  // Nothing of the single-instance socket is left to trip the next launch.
  QCOMPARE(QDir(tmp_->filePath("run")).entryList({"Mirevo-*"}, QDir::AllEntries | QDir::System), QStringList());
}

void AppTest::secondLaunchHandsOver() {
  QProcess first;
  startApp(first);
  QVERIFY2(waitForDaemon(true, 15000), "the application did not start its daemon");
  // Twice, to show that the first copy still takes a hand-over after it has served one.
  for (int i = 0; i < 2; ++i) {
    QProcess second;
    startApp(second);
    QVERIFY(second.waitForFinished(5000));
    QCOMPARE(second.exitCode(), 0);
  }
  QCOMPARE(first.state(), QProcess::Running);
  // The launches that handed over must not have taken the daemon down as they left.
  QVERIFY(daemonAnswers());
  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  QVERIFY(first.waitForFinished(8000));
  QCOMPARE(first.exitCode(), 0);
}

namespace {

// A process of ours that prints one line we need (a display number, a bus address) and runs on.
QString startPrinting(QProcess& p, const QString& program, const QStringList& args) {
  p.setProgram(program);
  p.setArguments(args);
  p.start();
  if (!p.waitForStarted(5000)) return {};
  // A line may come in pieces, so this waits for a whole one. With no output in time the result is
  // empty, which callers take as failure; the process itself is left for the caller to stop.
  QDeadlineTimer deadline(10000);
  while (!p.canReadLine() && !deadline.hasExpired()) p.waitForReadyRead(100);
  return QString::fromUtf8(p.readLine()).trimmed();
}

// The last wait collects a killed child and returns at once when the process has already ended.
void stop(QProcess& p) {
  if (p.state() == QProcess::NotRunning) return;
  p.terminate();
  if (!p.waitForFinished(3000)) p.kill();
  p.waitForFinished(1000);
}

// A PNG's width, from its header.
int pngWidth(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray head = f.read(24);
  if (head.size() < 24 || !head.startsWith("\x89PNG")) return -1;
  // Eight signature bytes, a four-byte length and "IHDR" come before the width, which is
  // big-endian: 00 00 01 0C is 268.
  return qFromBigEndian<quint32>(head.constData() + 16);
}

// A folder that doesn't exist yet gives an empty list, so this can be polled before the first
// picture is written.
QStringList panelPictures(const QString& dir) {
  return QDir(dir).entryList({"*-panel.png"}, QDir::Files, QDir::Name);
}

// A private bus with no service activation, a display, and (when asked) a tray watcher.
struct TrayDesktop {
  QProcess bus, xvfb;
  QString address, display;
  // Not connected until start() succeeds in replacing it; the type has no default constructor.
  QDBusConnection conn{QString()};
  TrayWatcher watcher;

  // Brings up the bus, then the display, then the watcher, and gives up at the first failure; the
  // destructor stops whatever had started. It must succeed before environment() is used.
  bool start(const QTemporaryDir& tmp, bool withTray) {
    const QString busConf = tmp.filePath("bus.conf");
    QFile f(busConf);
    if (!f.open(QIODevice::WriteOnly)) return false;
    // The daemon picks the socket's name inside the folder, so the address is known only from what
    // it prints. The policy has to allow owning names and sending, or the watcher couldn't take
    // its name.
    f.write("<busconfig><type>session</type><listen>unix:tmpdir=" + QFile::encodeName(tmp.path()) +
            "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    // Closing flushes the text to disk before dbus-daemon reads it.
    f.close();
    address = startPrinting(bus, "dbus-daemon", {"--config-file=" + busConf, "--nofork", "--print-address"});
    if (address.isEmpty()) return false;
    // With -displayfd 1 Xvfb picks a free display and prints its number on stdout. The channels
    // stay apart so that a message on stderr isn't read as that number.
    xvfb.setProcessChannelMode(QProcess::SeparateChannels);
    // -noreset: between two clients the server would reset and refuse whoever came meanwhile.
    display = startPrinting(xvfb, "Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
    if (display.isEmpty()) return false;
    // The connection's name is shared across the process, so only one TrayDesktop can be in use at
    // a time.
    conn = QDBusConnection::connectToBus(address, "tray-test");
    if (!conn.isConnected()) return false;
    if (!withTray) return true;
    // The object goes up before the name, so whoever sees the name can already call it.
    return conn.registerObject("/StatusNotifierWatcher", &watcher,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
           conn.registerService("org.kde.StatusNotifierWatcher");
  }
  // Holds just these three entries, for startApp() to lay over its own. A printed "99" becomes
  // ":99".
  QProcessEnvironment environment() const {
    QProcessEnvironment env;
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    env.insert("DISPLAY", ":" + display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    return env;
  }
  // Leaves the bus before stopping it. This also runs after a start() that failed halfway, where
  // stop() passes over processes that never ran.
  ~TrayDesktop() {
    QDBusConnection::disconnectFromBus("tray-test");
    stop(xvfb);
    stop(bus);
  }
};

}  // namespace

void AppTest::trayClicksOpenThePanel() {
  if (QStandardPaths::findExecutable("Xvfb").isEmpty()) QSKIP("Xvfb is needed for a tray");
  TrayDesktop desktop;
  QVERIFY2(desktop.start(*tmp_, true), "the private bus or Xvfb did not start");
  QDBusConnection& conn = desktop.conn;
  TrayWatcher& watcher = desktop.watcher;

  const QString shots = tmp_->filePath("shots");
  QProcess app;
  startApp(app, {"--screenshot-dir", shots}, desktop.environment());
  // The waiting macro runs the event loop, which the watcher needs to receive the registration in
  // this thread.
  QTRY_VERIFY_WITH_TIMEOUT(!watcher.itemOwner.isEmpty(), 15000);

  // The two zeros are the x and y that these methods take. An error or a missing reply makes it
  // false.
  auto click = [&](const char* method) {
    QDBusMessage m = QDBusMessage::createMethodCall(watcher.itemOwner, "/StatusNotifierItem",
                                                    "org.kde.StatusNotifierItem", method);
    m << 0 << 0;
    return conn.call(m).type() == QDBusMessage::ReplyMessage;
  };
  // A right click opens the panel, a second one closes it, and a left click opens it again.
  QVERIFY(click("ContextMenu"));
  QTRY_COMPARE_WITH_TIMEOUT(panelPictures(shots).size(), 1, 5000);
  QVERIFY(click("ContextMenu"));
  // Closing writes no picture, so three clicks leave two.
  QVERIFY(click("Activate"));
  QTRY_COMPARE_WITH_TIMEOUT(panelPictures(shots).size(), 2, 5000);
  // The picture follows a showing by less than a second: no third showing came.
  QTest::qWait(1500);
  QCOMPARE(panelPictures(shots).size(), 2);
  for (const QString& name : panelPictures(shots)) {
    // An unreadable picture gives -1 and fails here as well.
    QCOMPARE(pngWidth(shots + "/" + name), 268);
  }

  ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
  QVERIFY(app.waitForFinished(8000));
  QCOMPARE(app.exitCode(), 0);
}

// Started at login: only the tray item, no window; without a tray the window is the way in.
void AppTest::backgroundStart_data() {
  QTest::addColumn<bool>("tray");
  QTest::newRow("tray") << true;
  QTest::newRow("no tray") << false;
}

// Both rows wait for the daemon first, the sign of life they share; after that the tray row looks
// for an item and the other for a window picture.
void AppTest::backgroundStart() {
  QFETCH(bool, tray);
  if (QStandardPaths::findExecutable("Xvfb").isEmpty()) QSKIP("Xvfb is needed for a display");
  TrayDesktop desktop;
  QVERIFY2(desktop.start(*tmp_, tray), "the private bus or Xvfb did not start");
  const QString shots = tmp_->filePath("shots");
  QProcess app;
  startApp(app, {"--background", "--screenshot-dir", shots}, desktop.environment());
  QVERIFY2(waitForDaemon(true, 15000), "the application did not start its daemon");
  const auto windowPictures = [&shots] { return QDir(shots).entryList({"*-window.png"}, QDir::Files); };
  if (tray) {
    QTRY_VERIFY_WITH_TIMEOUT(!desktop.watcher.itemOwner.isEmpty(), 15000);
    // That no window came can only be shown by waiting longer than a picture takes.
    QTest::qWait(1500);
    QCOMPARE(windowPictures(), QStringList());
    // Registering alone doesn't prove the item works, so it is clicked and has to open the panel.
    QDBusMessage m = QDBusMessage::createMethodCall(desktop.watcher.itemOwner, "/StatusNotifierItem",
                                                    "org.kde.StatusNotifierItem", "Activate");
    m << 0 << 0;
    QCOMPARE(desktop.conn.call(m).type(), QDBusMessage::ReplyMessage);
    QTRY_COMPARE_WITH_TIMEOUT(panelPictures(shots).size(), 1, 5000);
  } else {
    QTRY_COMPARE_WITH_TIMEOUT(windowPictures().size(), 1, 10000);
  }
  ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
  QVERIFY(app.waitForFinished(8000));
  QCOMPARE(app.exitCode(), 0);
}

// The test shows no window of its own, so it runs without a display; the event loop and D-Bus need
// only the core application.
QTEST_GUILESS_MAIN(AppTest)
#include "app_test.moc"
