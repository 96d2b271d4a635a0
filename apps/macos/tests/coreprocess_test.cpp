// The launcher with the real daemon: adoption, plain starts, elevation through fake password
// prompts, quiet shutdown and the configuration path.
#include "Daemon/CoreProcess.hpp"
#include "Daemon/CoreScripts.hpp"
#include "TestSupport.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QCoroTask>

#include <csignal>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mirevo;

// Qt Test runs init before and cleanup after each data row, so a test starts with a new directory,
// port and environment. Slots ending in _data fill the rows that QFETCH reads. Most checks combine
// three views: the launcher's answer, the processes found in /proc, and the calls the fake prompts
// logged.
class CoreProcessTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void adoptsAnsweringDaemon();
  void plainStartWaitAndStop();
  void missingBinary();
  void startTimeoutQuotesLog();
  void elevationSucceeds_data();
  void elevationSucceeds();
  void refusedPromptRestoresPlainDaemon_data();
  void refusedPromptRestoresPlainDaemon();
  void elevationWithoutPID_data();
  void elevationWithoutPID();
  void linuxScriptStartsDaemonWithQuotedPaths();
  void macScriptAndCommandTexts();
  void macSetRunsThroughOsascript();
  void quietShutdownOfAnsweringDaemon();
  void quietShutdownOfHungDaemon();
  void listeningDaemonThatFails_data();
  void listeningDaemonThatFails();
  void foreignListenerNeitherAdoptedNorKilled();
  void listenerRecognised_data();
  void listenerRecognised();
  void earlierConfigCopiedOnce_data();
  void earlierConfigCopiedOnce();
  void rootSavedConfigKeepsOwner();
  void eventLoopTurnsDuringPrompt();
  void pidParsing_data();
  void pidParsing();
  void logQuoteIsItsEnd_data();
  void logQuoteIsItsEnd();

 private:
  CoreProcess::Options options() const;
  void linkCore(const QString& binary);
  bool startUnprivilegedDaemon();
  QList<QJsonArray> elevatorCalls() const;
  void killLeftovers();

  std::unique_ptr<QTemporaryDir> tmp_;
  // The daemon a test starts itself, so that the launcher meets one that is not its child. It was
  // given a path inside tmp_, so cleanup lets go of it before the directory.
  std::unique_ptr<testing::Daemon> adopted_;
  // State of the test process that init replaces and cleanup puts back. The other variables, such
  // as HOME and VELARIN_PLATFORM, are set or unset again by the next init, so a test may change
  // them without undoing it.
  QString oldCwd_;
  QByteArray oldPath_;
  QByteArray oldTmp_;
  // Besides being the daemon's address, the port is the mark by which daemonsOn and killLeftovers
  // pick out this test's processes.
  int port_ = 0;
};

namespace {

const char* kFakes = MIREVO_TESTS_DIR "/fakes";
// Used both as user id and as group id.
constexpr uid_t kNobody = 65534;

bool isRoot() { return ::geteuid() == 0; }

// The kernel separates the arguments with NUL bytes; they become blanks here, so an argument that
// contains a blank looks like two. A process that is gone gives an empty string.
QString cmdline(pid_t pid) {
  QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll().replace('\0', ' ')).trimmed();
}

// Signal 0 also succeeds for a zombie, a process that has ended but was not yet waited for, so the
// state letter in /proc decides.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray stat = f.readAll();
  // The process name stands in parentheses and may itself hold blanks or a ')', hence the search
  // from the end. In "4242 (velarin-core) S 1" the last ')' is at 18 and the state letter at 20.
  const int close = stat.lastIndexOf(')');
  return close > 0 && stat.mid(close + 2, 1) != "Z";
}

// The pids of the daemons listening on a port, by their command lines.
QList<pid_t> daemonsOn(int port) {
  QList<pid_t> out;
  const QString api = "-api 127.0.0.1:" + QString::number(port);
  for (const QString& e : QDir("/proc").entryList(QDir::Dirs)) {
    bool ok = false;
    const pid_t pid = e.toInt(&ok);
    // Entries of /proc that are not numbers fail toInt and drop out here.
    if (ok && cmdline(pid).contains(api) && alive(pid)) out << pid;
  }
  return out;
}

// mkpath leaves the mode to the umask, so it is set afterwards. A runtime directory has to be
// 0700, or Qt complains about its permissions.
void makePrivateDir(const QString& path) {
  QDir().mkpath(path);
  ::chmod(QFile::encodeName(path).constData(), 0700);
}

}  // namespace

void CoreProcessTest::init() {
  QVERIFY2(!testing::coreBinary().isEmpty(), "VELARIN_CORE must name the daemon binary");
  oldTmp_ = qgetenv("TMPDIR");
  // QTemporaryDir places itself under TMPDIR, so it must be made before that variable is pointed
  // inside it further down.
  tmp_ = std::make_unique<QTemporaryDir>();
  // The directory is created with mode 0700. It is opened to 0755 next, because a daemon running
  // as nobody has to pass through it.
  QVERIFY(tmp_->isValid());
  ::chmod(QFile::encodeName(tmp_->path()).constData(), 0755);
  port_ = testing::freePort();
  QDir(tmp_->path()).mkpath("home");
  QDir(tmp_->path()).mkpath("cwd");
  makePrivateDir(tmp_->path() + "/run");
  // With HOME moved and XDG_CONFIG_HOME unset, the config path falls inside the temporary
  // directory and the real user's settings stay untouched.
  qputenv("HOME", QFile::encodeName(tmp_->path() + "/home"));
  qunsetenv("XDG_CONFIG_HOME");
  qunsetenv("XDG_CACHE_HOME");
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(tmp_->path() + "/run"));
  qputenv("TMPDIR", QFile::encodeName(tmp_->path() + "/run"));
  qputenv("VELARIN_PLATFORM", "linux");
  qputenv("MIREVO_FAKE_LOG", QFile::encodeName(tmp_->path() + "/elevator.log"));
  qunsetenv("MIREVO_FAKE_ELEVATOR");
  oldPath_ = qgetenv("PATH");
  // The fakes come first, so pkexec and osascript looked up by name are found there, while the
  // rest of the old path still serves ordinary programs.
  qputenv("PATH", QByteArray(kFakes) + ":" + oldPath_);
  oldCwd_ = QDir::currentPath();
  // The launcher finds the daemon as build/velarin-core below the current directory, which is
  // where linkCore puts the link.
  QDir::setCurrent(tmp_->path() + "/cwd");
  linkCore(testing::coreBinary());
}

void CoreProcessTest::cleanup() {
  // An elevated daemon has a session of its own and can outlive both the launcher object and a
  // failed test, so it is looked up by its command line.
  killLeftovers();
  adopted_.reset();
  // Leave the temporary directory before tmp_ removes it.
  QDir::setCurrent(oldCwd_);
  qputenv("PATH", oldPath_);
  // qgetenv returns an empty array for an unset variable, so empty is restored as unset. The next
  // init needs a working TMPDIR, because the directory it names now is about to go.
  if (oldTmp_.isEmpty()) qunsetenv("TMPDIR");
  else qputenv("TMPDIR", oldTmp_);
  tmp_.reset();
}

void CoreProcessTest::killLeftovers() {
  // SIGKILL also ends a daemon that a test froze with SIGSTOP, where SIGTERM would just stay
  // pending.
  for (pid_t pid : daemonsOn(port_)) {
    ::kill(pid, SIGKILL);
  }
}

// Everything but the port keeps its default. Tests that need shorter waits change the copy they
// get.
CoreProcess::Options CoreProcessTest::options() const {
  CoreProcess::Options o;
  o.apiPort = port_;
  return o;
}

// Points build/velarin-core at another program while keeping the name the launcher looks for. A
// QVERIFY that fails here marks the test as failed but returns from this helper alone; the calling
// test runs on.
void CoreProcessTest::linkCore(const QString& binary) {
  QDir(tmp_->path() + "/cwd").mkpath("build");
  const QString link = tmp_->path() + "/cwd/build/velarin-core";
  // QFile::link does not replace an existing file. Removing the link leaves its target alone.
  QFile::remove(link);
  QVERIFY(QFile::link(binary, link));
}

// A daemon without administrator rights on the port, started by the test (as nobody when the
// test runs as root).
bool CoreProcessTest::startUnprivilegedDaemon() {
  // The result is returned instead of verified here, so that the caller's QVERIFY can end the
  // test.
  adopted_ = std::make_unique<testing::Daemon>(port_, tmp_->path());
  if (isRoot()) {
    // The directory goes to nobody before the start, so that the daemon can write in it once it
    // has given up root.
    const QByteArray dir = QFile::encodeName(adopted_->dir());
    ::chown(dir.constData(), kNobody, kNobody);
    // This runs in the child between fork and exec, so it must be set before start and keep to
    // plain system calls. Groups go first, then the group id, then the user id: after setuid the
    // process may no longer change the others. _exit leaves without running the parent's exit
    // handlers.
    adopted_->process().setChildProcessModifier([] {
      ::setgroups(0, nullptr);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
    });
  }
  const bool ok = adopted_->start();
  if (!ok) qWarning("daemon did not start: %s", qPrintable(adopted_->errorOutput()));
  return ok;
}

// The fakes write one JSON array per call, the program name first, for example
// ["pkexec","/bin/sh",script]. As long as no prompt has been called there is no file, and the list
// is empty.
QList<QJsonArray> CoreProcessTest::elevatorCalls() const {
  QList<QJsonArray> out;
  QFile f(tmp_->path() + "/elevator.log");
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (!line.isEmpty()) out << QJsonDocument::fromJson(line).array();
  }
  return out;
}

void CoreProcessTest::adoptsAnsweringDaemon() {
  QVERIFY(startUnprivilegedDaemon());
  CoreProcess core(options());
  auto r = QCoro::waitFor(core.ensureRunning());
  QVERIFY(r);
  // No child and a single daemon on the port together show adoption: a second daemon or a restart
  // would change one of the two.
  QVERIFY(!core.hasChild());
  QCOMPARE(daemonsOn(port_).size(), 1);
  QVERIFY(elevatorCalls().isEmpty());

  // Not elevated: ensureElevated goes to the password prompt; refused, a plain daemon is back.
  qputenv("MIREVO_FAKE_ELEVATOR", "refuse");
  // The refusal gives code 4 after exactly one prompt, and the ping that follows must still find a
  // daemon.
  auto e = QCoro::waitFor(core.ensureElevated());
  QVERIFY(!e);
  QCOMPARE(e.error().code, 4);
  QCOMPARE(elevatorCalls().size(), 1);
  QVERIFY(QCoro::waitFor(core.ping()));
  QCoro::waitFor(core.shutdownCoreQuietly());
}

void CoreProcessTest::plainStartWaitAndStop() {
  CoreProcess core(options());
  // Nothing answers yet, so the daemon found below must come from ensureRunning.
  QVERIFY(!QCoro::waitFor(core.ping()));
  auto r = QCoro::waitFor(core.ensureRunning());
  // QVERIFY2 evaluates its message on success too, and error() may not be read from a result that
  // holds a value, hence the condition inside the message.
  QVERIFY2(r, qPrintable(r ? QString() : r.error().description));
  QVERIFY(core.hasChild());
  const auto pids = daemonsOn(port_);
  QCOMPARE(pids.size(), 1);
  const QString expectedConfig = tmp_->path() + "/home/.config/Mirevo/config.json";
  QCOMPARE(core.configPath(), expectedConfig);
  QVERIFY(cmdline(pids[0]).endsWith("-api 127.0.0.1:" + QString::number(port_) + " -config " + expectedConfig));
  // A second start adopts the same daemon.
  QVERIFY(QCoro::waitFor(core.ensureRunning()));
  // The same pid as before means that the daemon was neither doubled nor restarted.
  QCOMPARE(daemonsOn(port_), pids);

  // XDG_CONFIG_HOME is honoured.
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp_->path() + "/xdg"));
  // The same object gives a new path, so configPath must read the environment at each call instead
  // of keeping its first answer.
  QCOMPARE(core.configPath(), tmp_->path() + "/xdg/Mirevo/config.json");
  qunsetenv("XDG_CONFIG_HOME");

  core.stop();
  // stop does not wait for the process to end, so its death is polled. The polling also turns the
  // event loop, through which QProcess learns that its child is gone.
  QTRY_VERIFY_WITH_TIMEOUT(!alive(pids[0]), 8000);
  QVERIFY(!core.hasChild());
}

void CoreProcessTest::missingBinary() {
  // The launcher also looks in /usr/local/bin. A daemon installed there would be found and
  // started, and the test cannot take it away.
  if (platform::isExecutableFile("/usr/local/bin/velarin-core")) QSKIP("a velarin-core is installed in /usr/local/bin");
  QFile::remove(tmp_->path() + "/cwd/build/velarin-core");
  CoreProcess core(options());
  auto r = QCoro::waitFor(core.ensureRunning());
  QVERIFY(!r);
  QCOMPARE(r.error().domain, QStringLiteral("Mirevo"));
  QCOMPARE(r.error().code, 1);
  QCOMPARE(r.error().description, QStringLiteral("找不到 velarin-core：/usr/local/bin/velarin-core"));
  // The elevated start looks for the binary too and reports the same code.
  auto e = QCoro::waitFor(core.startElevated());
  QVERIFY(!e && e.error().code == 1);
}

void CoreProcessTest::startTimeoutQuotesLog() {
  // A "daemon" that starts and never answers.
  const QString fake = tmp_->path() + "/mute-core";
  QFile f(fake);
  QVERIFY(f.open(QIODevice::WriteOnly));
  // exec lets sleep take over the shell's pid, so killing the child ends it and leaves no sleep
  // behind.
  f.write("#!/bin/sh\nexec sleep 60\n");
  // Linux refuses to execute a file that is still open for writing, so the script must be closed
  // before the launcher starts it.
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  linkCore(fake);

  CoreProcess core(options());
  QFile log(core.logPath());
  QVERIFY(log.open(QIODevice::WriteOnly));
  // The mute program prints nothing, so the quoted text can come from here alone, and the start
  // must append to the log, not empty it. The blanks and line breaks around the text are trimmed
  // in the message.
  log.write("\n  listen tcp 127.0.0.1: bind: address already in use\n\n");
  log.close();
  QElapsedTimer t;
  t.start();
  auto r = QCoro::waitFor(core.ensureRunning());
  const qint64 ms = t.elapsed();
  QVERIFY(!r);
  QCOMPARE(r.error().code, 2);
  QCOMPARE(r.error().description, QStringLiteral("核心进程启动超时：listen tcp 127.0.0.1: bind: address already in use"));
  // The lower bound shows that the default wait of about eight seconds was used up, the upper one
  // that little was added to it.
  QVERIFY2(ms >= 7800 && ms < 10000, qPrintable(QString::number(ms)));

  // No log: no colon. An empty log: the colon alone.
  auto o = options();
  o.plainStartWait = 1;
  CoreProcess quick(o);
  // Both launchers derive the same log path, so removing the file through core changes what quick
  // reads. Nothing listens on quick's port, and each wait runs out after one second.
  QVERIFY(QFile::remove(core.logPath()));
  auto none = QCoro::waitFor(quick.waitUntilReady(1));
  QCOMPARE(none.error().description, QStringLiteral("核心进程启动超时"));
  QVERIFY(log.open(QIODevice::WriteOnly));
  log.close();
  auto empty = QCoro::waitFor(quick.waitUntilReady(1));
  QCOMPARE(empty.error().description, QStringLiteral("核心进程启动超时："));
}

void CoreProcessTest::elevationSucceeds_data() {
  QTest::addColumn<QByteArray>("mode");
  QTest::newRow("pid alone") << QByteArray("run");
  QTest::newRow("warning, then pid") << QByteArray("warn");
}

void CoreProcessTest::elevationSucceeds() {
  // The fake runs the command with the rights of the test itself.
  if (!isRoot()) QSKIP("the fake password prompt grants administrator rights only to a test run as root");
  QFETCH(QByteArray, mode);
  qputenv("MIREVO_FAKE_ELEVATOR", mode);
  QVERIFY(startUnprivilegedDaemon());
  const auto before = daemonsOn(port_);
  QCOMPARE(before.size(), 1);
  CoreProcess core(options());
  // As root, the test's own daemon runs as nobody, so it answers but does not count as elevated.
  QVERIFY(!QCoro::waitFor(core.isCoreElevated()));
  auto r = QCoro::waitFor(core.ensureElevated());
  QVERIFY2(r, qPrintable(r ? QString() : r.error().description));
  QVERIFY(QCoro::waitFor(core.isCoreElevated()));
  QVERIFY(core.elevatedPID().has_value());
  QVERIFY(!core.hasChild());
  const auto after = daemonsOn(port_);
  // The process on the port has to be the very pid that the prompt reported. The pid of the shell
  // that ran the script would fail here.
  QCOMPARE(after, QList<pid_t>{*core.elevatedPID()});
  QVERIFY(!alive(before[0]));
  const auto calls = elevatorCalls();
  QCOMPARE(calls.size(), 1);
  QCOMPARE(calls[0], (QJsonArray{"pkexec", "/bin/sh", core.scriptPath()}));
  QFileInfo script(core.scriptPath());
  // Qt's permission flags spend one hex digit each on user, group and others, so 0x0755
  // corresponds to the file mode 0755. The mask drops the separate owner digit.
  QCOMPARE(int(script.permissions() & 0x0777), 0x0755);
  // An elevated daemon is adopted as it is.
  QVERIFY(QCoro::waitFor(core.ensureElevated()));
  // Still one call in the log: the second request was met without another prompt.
  QCOMPARE(elevatorCalls().size(), 1);

  QCoro::waitFor(core.shutdownCoreQuietly());
  // Checked without polling: for an elevated daemon the shutdown must not return before the
  // process is dead.
  QVERIFY(!alive(after[0]));
  QVERIFY(!core.elevatedPID().has_value());
}

void CoreProcessTest::refusedPromptRestoresPlainDaemon_data() {
  QTest::addColumn<QByteArray>("platform");
  QTest::addColumn<QString>("prompt");
  QTest::newRow("linux, pkexec") << QByteArray("linux") << "pkexec";
  QTest::newRow("darwin, osascript") << QByteArray("darwin") << "osascript";
}

void CoreProcessTest::refusedPromptRestoresPlainDaemon() {
  QFETCH(QByteArray, platform);
  QFETCH(QString, prompt);
  qputenv("VELARIN_PLATFORM", platform);
  // As root there is a daemon to displace first; as an ordinary user the prompt comes with nothing
  // running. Both must end with one plain daemon.
  if (isRoot()) QVERIFY(startUnprivilegedDaemon());
  qputenv("MIREVO_FAKE_ELEVATOR", "refuse");
  CoreProcess core(options());
  auto r = QCoro::waitFor(core.ensureElevated());
  QVERIFY(!r);
  QCOMPARE(r.error().domain, QStringLiteral("Mirevo"));
  QCOMPARE(r.error().code, 4);
  QCOMPARE(r.error().description,
           QStringLiteral("管理员授权失败：Error executing command as another user: Request dismissed"));
  QVERIFY(QCoro::waitFor(core.ping()));
  // The daemon that answers now is the launcher's own child, not the one the test started, and the
  // count of one shows that the latter is gone.
  QVERIFY(core.hasChild());
  QCOMPARE(daemonsOn(port_).size(), 1);
  QVERIFY(cmdline(daemonsOn(port_)[0]).endsWith("-config " + core.configPath()));
  const auto calls = elevatorCalls();
  QCOMPARE(calls.size(), 1);
  QCOMPARE(calls[0].at(0).toString(), prompt);
  QCoro::waitFor(core.shutdownCoreQuietly());
  QCOMPARE(daemonsOn(port_).size(), 0);
}

// Zero and -7 are numbers but must not pass as pids: kill takes 0 as the caller's own process
// group and a negative number as another group.
void CoreProcessTest::elevationWithoutPID_data() {
  QTest::addColumn<QByteArray>("mode");
  QTest::addColumn<QString>("output");
  QTest::newRow("only a warning") << QByteArray("only-warn") << "warning: the authentication agent is slow";
  QTest::newRow("zero") << QByteArray("zero") << "0";
  QTest::newRow("negative") << QByteArray("neg7") << "-7";
}

void CoreProcessTest::elevationWithoutPID() {
  QFETCH(QByteArray, mode);
  QFETCH(QString, output);
  if (isRoot()) QVERIFY(startUnprivilegedDaemon());
  qputenv("MIREVO_FAKE_ELEVATOR", mode);
  CoreProcess core(options());
  auto r = QCoro::waitFor(core.ensureElevated());
  QVERIFY(!r);
  QCOMPARE(r.error().code, 5);
  // What the prompt printed is quoted unchanged after the message, so the user sees why there was
  // no pid.
  QCOMPARE(r.error().description, QStringLiteral("提权启动失败，未拿到进程 PID：") + output);
  QVERIFY(!core.elevatedPID().has_value());
  QVERIFY(QCoro::waitFor(core.ping()));
  QCoro::waitFor(core.shutdownCoreQuietly());
}

void CoreProcessTest::linuxScriptStartsDaemonWithQuotedPaths() {
  // The single quote, the double quotes, the blank and $HOME would each break a script that quotes
  // paths badly, and each in a different way.
  const QString xdg = tmp_->path() + "/it's a \"dir\" $HOME";
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(xdg));
  CoreProcess core(options());
  // startElevated is called directly and the daemon's rights are not checked, so this also runs
  // without root.
  auto r = QCoro::waitFor(core.startElevated());
  QVERIFY2(r, qPrintable(r ? QString() : r.error().description));
  QVERIFY(core.elevatedPID().has_value());
  QVERIFY(QCoro::waitFor(core.waitUntilReady(10)));
  const QString config = xdg + "/Mirevo/config.json";
  QVERIFY(cmdline(*core.elevatedPID()).endsWith("-config " + config));
  // The daemon is a session leader of its own with the null device as input.
  QFile stat(QStringLiteral("/proc/%1/stat").arg(*core.elevatedPID()));
  QVERIFY(stat.open(QIODevice::ReadOnly));
  // Splitting after the last ')' leaves "S ppid pgrp session ...", which makes the session id
  // field 3. It equals the pid only for a session leader.
  const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
  QCOMPARE(fields.value(3).toInt(), *core.elevatedPID());  // session id
  QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/0").arg(*core.elevatedPID())), QStringLiteral("/dev/null"));
  // Its output is appended to the log, which exists and is ours.
  QFileInfo log(core.logPath());
  QVERIFY(log.exists());
  QCOMPARE(log.ownerId(), ::getuid());
  // Posting settings makes the daemon save its config. The file appearing under the awkward path
  // shows that the path arrived unbroken.
  QCOMPARE(testing::rawRequest(port_, "POST", "/api/settings", "{}").status, 200);
  QVERIFY(QFile::exists(config));

  const QString text = QString::fromUtf8([&] {
    QFile s(core.scriptPath());
    s.open(QIODevice::ReadOnly);
    return s.readAll();
  }());
  QVERIFY(text.startsWith("#!/bin/sh\nset -e\nPORT=" + QString::number(port_) + "\n"));
  QVERIFY(text.contains("\nCONFIG=" + launcher::shellQuote(config) + "\n"));
  // Inside single quotes the shell expands nothing, so the double quotes and $HOME stand as they
  // are. The quote itself closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  QVERIFY(text.contains(QStringLiteral("it'\\''s a \"dir\" $HOME")));
  // The daemon's pid has to be the last line printed, because trailingPID reads the last line and
  // no other.
  QVERIFY(text.endsWith("echo \"$!\"\n"));
  QCoro::waitFor(core.shutdownCoreQuietly());
  QCOMPARE(daemonsOn(port_).size(), 0);
}

void CoreProcessTest::macScriptAndCommandTexts() {
  launcher::ScriptInput in;
  in.port = 17890;
  in.core = "/Applications/Mirevo.app/Contents/MacOS/velarin-core";
  in.config = "/tmp/a'b/config.json";
  in.log = "/var/folders/x/T/velarin-core.log";
  // The whole text is compared, so a change to the script has to be repeated here. The quoted 'PY'
  // marker stops the shell from expanding anything in the Python part; the paths arrive there as
  // sys.argv[1:5]. The kill loop spares listeners whose command does not end in /velarin-core, and
  // print(proc.pid) comes last for trailingPID.
  const QString want = QStringLiteral(
      "#!/bin/zsh\n"
      "set -e\n"
      "PORT=17890\n"
      "CORE='/Applications/Mirevo.app/Contents/MacOS/velarin-core'\n"
      "CONFIG='/tmp/a'\\''b/config.json'\n"
      "LOG='/var/folders/x/T/velarin-core.log'\n"
      "for p in $(/usr/sbin/lsof -nP -tiTCP:$PORT -sTCP:LISTEN 2>/dev/null); do\n"
      "  case \"$(/bin/ps -p \"$p\" -o comm= 2>/dev/null || true)\" in\n"
      "    */velarin-core) /bin/kill -9 \"$p\" 2>/dev/null || true;;\n"
      "  esac\n"
      "done\n"
      "/bin/sleep 0.4\n"
      "/usr/bin/python3 - \"$CORE\" \"$CONFIG\" \"$LOG\" \"127.0.0.1:$PORT\" <<'PY'\n"
      "import os, subprocess, sys\n"
      "core, config, log_path, api = sys.argv[1:5]\n"
      "os.makedirs(os.path.dirname(log_path) or \".\", exist_ok=True)\n"
      "log = open(log_path, \"a\", buffering=1)\n"
      "proc = subprocess.Popen(\n"
      "    [core, \"-api\", api, \"-config\", config],\n"
      "    stdin=subprocess.DEVNULL,\n"
      "    stdout=log,\n"
      "    stderr=log,\n"
      "    start_new_session=True,\n"
      "    close_fds=True,\n"
      ")\n"
      "print(proc.pid)\n"
      "PY");
  QCOMPARE(launcher::elevationScript(Platform::Darwin, in), want);
  // The command becomes an AppleScript string, where backslash and double quote need a backslash:
  // x\y"z turns into x\\y\"z. Single quotes pass unchanged and are left for the shell.
  QCOMPARE(launcher::adminCommand("/bin/zsh '/tmp/x\\y\"z.sh'"),
           QStringLiteral("do shell script \"/bin/zsh '/tmp/x\\\\y\\\"z.sh'\" with administrator privileges"));
  // The same loop as in the script, on one line, with the port written in and the name quoted for
  // the shell.
  QCOMPARE(launcher::killListenersCommand(Platform::Darwin, 17890),
           QStringLiteral("for p in $(/usr/sbin/lsof -nP -tiTCP:17890 -sTCP:LISTEN 2>/dev/null); do case \"$(/bin/ps -p "
                          "\"$p\" -o comm= 2>/dev/null || true)\" in */'velarin-core') /bin/kill -9 \"$p\" 2>/dev/null || "
                          "true;; esac; done"));
}

void CoreProcessTest::macSetRunsThroughOsascript() {
  qputenv("VELARIN_PLATFORM", "darwin");
  CoreProcess core(options());
  // The blank in "Application Support" makes this path a test of the quoting as well.
  const QString support = tmp_->path() + "/home/Library/Application Support";
  QCOMPARE(core.configPath(), support + "/Mirevo/config.json");
  // The script's name carries the port, so launchers on different ports do not overwrite each
  // other's script. The log's name has no port.
  QCOMPARE(core.scriptPath(), tmp_->path() + "/run/velarin-elevate-" + QString::number(port_) + ".sh");
  QCOMPARE(core.logPath(), tmp_->path() + "/run/velarin-core.log");
  auto r = QCoro::waitFor(core.startElevated());
  QVERIFY2(r, qPrintable(r ? QString() : r.error().description));
  QVERIFY(QCoro::waitFor(core.waitUntilReady(10)));
  QVERIFY(cmdline(*core.elevatedPID()).endsWith("-config " + support + "/Mirevo/config.json"));
  const auto calls = elevatorCalls();
  QCOMPARE(calls.size(), 1);
  // The whole AppleScript line must reach osascript as the single argument after -e.
  QCOMPARE(calls[0], (QJsonArray{"osascript", "-e",
                                 "do shell script \"/bin/zsh '" + core.scriptPath() + "'\" with administrator privileges"}));
  QCoro::waitFor(core.shutdownCoreQuietly());
  QCOMPARE(daemonsOn(port_).size(), 0);
}

void CoreProcessTest::quietShutdownOfAnsweringDaemon() {
  CoreProcess core(options());
  QVERIFY(QCoro::waitFor(core.ensureRunning()));
  const auto pids = daemonsOn(port_);
  QCOMPARE(pids.size(), 1);
  QCoro::waitFor(core.shutdownCoreQuietly());
  QVERIFY(!QCoro::waitFor(core.ping()));
  QVERIFY(!core.hasChild());
  // The port can close a little before the process has ended, so the exit is polled although the
  // ping has already failed.
  QTRY_VERIFY_WITH_TIMEOUT(!alive(pids[0]), 3000);
  // Stopped by its own shutdown route: no administrator kill was needed.
  QVERIFY(elevatorCalls().isEmpty());
}

void CoreProcessTest::quietShutdownOfHungDaemon() {
  auto o = options();
  // Short limits let requests to the frozen daemon give up soon.
  o.quick = Timeouts{std::chrono::milliseconds(800), std::chrono::milliseconds(1000)};
  CoreProcess core(o);
  QVERIFY(QCoro::waitFor(core.ensureRunning()));
  const auto pids = daemonsOn(port_);
  QCOMPARE(pids.size(), 1);
  // Stopped, it still accepts connections (the kernel does) but never answers and ignores SIGTERM.
  ::kill(pids[0], SIGSTOP);
  QCoro::waitFor(core.shutdownCoreQuietly());
  // SIGTERM stays pending in a stopped process while SIGKILL still ends it; with a polite request
  // alone this wait would run out.
  QTRY_VERIFY_WITH_TIMEOUT(!alive(pids[0]), 3000);
  QVERIFY(!core.hasChild());
}

// Our daemon listening but failing the health check: one that lets it run out of time hangs and
// is told so; one that refuses or cuts it off is still starting and is waited for, however long
// the failed checks took (the daemon here is a listener in this process, named as ours).
void CoreProcessTest::listeningDaemonThatFails_data() {
  QTest::addColumn<int>("cutOff");  // health checks cut off before it answers; -1: it never does
  QTest::addColumn<bool>("adopted");
  QTest::newRow("starting") << 3 << true;
  QTest::newRow("hanging") << -1 << false;
}

void CoreProcessTest::listeningDaemonThatFails() {
  QFETCH(int, cutOff);
  QFETCH(bool, adopted);
  // The handler below changes this counter by reference, so it is declared before the server and
  // outlives it.
  int checks = 0;
  testing::StubServer stand([&](QTcpSocket* s, const QByteArray&) {
    // Returning without an answer leaves the connection open, so the health check runs into its
    // time limit.
    if (cutOff < 0) return;
    // With cutOff 3 the counter reads 0, 1 and 2 for the checks that are cut off and 3 for the one
    // answered, which leaves it at 4, the cutOff + 1 compared below.
    if (checks++ < cutOff) {
      s->abort();
      return;
    }
    // Content-Length must match the body: {"status":"ok"} has 15 bytes.
    s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}");
    s->disconnectFromHost();
  });
  CoreProcess::Options o = options();
  o.apiPort = stand.port();
  // Naming the test's own program as the daemon makes the launcher take this process for its core.
  // The listener is the test itself, so a kill of the hanging daemon would end the test run.
  o.coreName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  o.quick = Timeouts{std::chrono::milliseconds(800), std::chrono::milliseconds(1000)};
  CoreProcess core(o);
  auto r = QCoro::waitFor(core.ensureRunning());
  QCOMPARE(bool(r), adopted);
  if (!adopted) QVERIFY2(CoreProcess::isUnresponsive(r.error()), qPrintable(r.error().description));
  if (adopted) QCOMPARE(checks, cutOff + 1);
  QVERIFY(!core.hasChild());
}

// Something else on the port: it gets no request but the health check, never the shutdown
// request, and survives every kill of the launcher, plain, administrator and in the elevation
// script; the start fails at once with the message that says why.
void CoreProcessTest::foreignListenerNeitherAdoptedNorKilled() {
  QProcess foreign;
  QVERIFY(testing::startForeignServer(foreign, port_));
  CoreProcess core(options());
  QElapsedTimer t;
  t.start();
  auto r = QCoro::waitFor(core.ensureRunning());
  QVERIFY(!r);
  QCOMPARE(r.error().domain, QStringLiteral("Mirevo"));
  QCOMPARE(r.error().description, QStringLiteral("端口 %1 已被其他程序占用").arg(port_));
  // Well below the default start wait of about eight seconds: the failure must come from
  // recognising the stranger, not from waiting for it.
  QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
  QVERIFY(!core.hasChild());
  QVERIFY(!QCoro::waitFor(core.ensureModernCore()));
  QVERIFY(!QCoro::waitFor(core.ensureElevated()));

  QCoro::waitFor(core.shutdownCoreQuietly());
  QCoro::waitFor(core.freeAPIPort());
  // Gives a late kill time to act and turns the event loop, without which state() would not notice
  // that the process had ended.
  QTest::qWait(300);
  QCOMPARE(foreign.state(), QProcess::Running);
  QVERIFY(elevatorCalls().isEmpty());

  // The elevation script kills no stranger either (its daemon then finds the port taken).
  auto e = QCoro::waitFor(core.startElevated());
  // The script reports the daemon's pid as soon as it has been launched, before the taken port
  // makes it quit, so the start itself counts as a success.
  QVERIFY2(e, qPrintable(e ? QString() : e.error().description));
  QTRY_VERIFY_WITH_TIMEOUT(!alive(*core.elevatedPID()), 5000);
  QCOMPARE(foreign.state(), QProcess::Running);

  // The server is ended before its output is read, so that the list of requests is complete.
  foreign.kill();
  foreign.waitForFinished(3000);
  QList<QByteArray> lines;
  // Request lines are cut at the second blank, so "GET /api/health HTTP/1.1" becomes "GET
  // /api/health". Requests for "/" itself are left out.
  for (const QByteArray& l : foreign.readAllStandardOutput().split('\n'))
    if (!l.isEmpty() && !l.startsWith("GET / ")) lines << l.left(l.indexOf(' ', l.indexOf(' ') + 1));
  // Without this an empty list would let the loop below pass with nothing checked.
  QVERIFY(!lines.isEmpty());
  for (const QByteArray& l : lines) QCOMPARE(l, QByteArray("GET /api/health"));

  // With the stranger gone, our own daemon starts, and a quit kills it.
  QVERIFY(QCoro::waitFor(core.ensureRunning()));
  const auto pids = daemonsOn(port_);
  QCOMPARE(pids.size(), 1);
  QCOMPARE(core.listener().holder, portholder::Holder::core);
  QCOMPARE(core.listener().pid, std::optional<qint64>(pids[0]));
  QCoro::waitFor(core.shutdownCoreQuietly());
  QTRY_VERIFY_WITH_TIMEOUT(!alive(pids[0]), 3000);
}

// The pieces that tell our daemon from another program, on the system's own texts.
void CoreProcessTest::listenerRecognised_data() {
  QTest::addColumn<QString>("exe");
  QTest::addColumn<QByteArray>("cmdline");
  QTest::addColumn<bool>("core");
  QTest::addColumn<bool>("coreCommandLine");
  // A command line as /proc/<pid>/cmdline holds it.
  auto argv = [](const QList<QByteArray>& args) { return args.join('\0') + '\0'; };
  const QList<QByteArray> api{"-api", "127.0.0.1:17890", "-config", "/c.json"};
  QTest::newRow("the daemon") << "/opt/Mirevo/velarin-core" << argv(QList<QByteArray>{"/opt/Mirevo/velarin-core"} + api)
                              << true << true;
  // Linux adds " (deleted)" to the link /proc/<pid>/exe once the file has been removed or
  // replaced, for instance by an update while the daemon runs.
  QTest::newRow("replaced on disk since") << "/b/velarin-core (deleted)" << argv(QList<QByteArray>{"/b/velarin-core"} + api)
                                          << true << true;
  // The two tests differ here: the executable is ours, but the command line names 17891 instead of
  // 17890.
  QTest::newRow("another port") << "/b/velarin-core" << argv({"/b/velarin-core", "-api", "127.0.0.1:17891"}) << true
                                << false;
  // A first argument without a directory, two dashes and "=" must all be understood.
  QTest::newRow("flag with =") << "/b/velarin-core" << argv({"velarin-core", "--api=127.0.0.1:17890"}) << true << true;
  QTest::newRow("a name that only starts alike") << "/usr/bin/velarin-core2"
                                                 << argv(QList<QByteArray>{"/usr/bin/velarin-core2"} + api) << false << false;
  QTest::newRow("another program") << "/usr/bin/python3.11" << argv({"python3", "-m", "http.server", "17890"}) << false
                                   << false;
  // The rest of the command line matches, port included, but the name counts in the first argument
  // alone.
  QTest::newRow("the name in an argument only") << "/usr/bin/python3.11"
                                                << argv(QList<QByteArray>{"python3", "/b/velarin-core"} + api) << false
                                                << false;
}

void CoreProcessTest::listenerRecognised() {
  QFETCH(QString, exe);
  QFETCH(QByteArray, cmdline);
  QFETCH(bool, core);
  QFETCH(bool, coreCommandLine);
  QCOMPARE(portholder::isCoreExecutable(exe, "velarin-core"), core);
  QCOMPARE(portholder::isCoreCommandLine(cmdline, "velarin-core", 17890), coreCommandLine);
  // Listening sockets on the port, any address; connected ones and other ports are not listeners.
  const QByteArray tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:45E2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
      "   1: 0100007F:45E2 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 4343 1 0\n"
      "   2: 00000000:45E3 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4444 1 0\n"
      "   3: 00000000000000000000000000000000:45E2 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 4545 1 0\n";
  // Ports are in hex: 45E2 is 17890 and 45E3 is 17891. State 0A means listening, 01 connected. Row
  // 1 therefore drops out for its state and row 2 for its port, leaving row 0 and row 3, whose
  // 32-digit address is IPv6.
  const QList<portholder::Socket> found = portholder::listeningSockets(tcp, 17890);
  QCOMPARE(found.size(), 2);
  QCOMPARE(found[0].inode, 4242u);
  QCOMPARE(found[0].uid, 1000u);
  QCOMPARE(found[1].inode, 4545u);
  QCOMPARE(found[1].uid, 0u);
}

void CoreProcessTest::earlierConfigCopiedOnce_data() {
  QTest::addColumn<QByteArray>("platform");
  QTest::addColumn<QString>("base");
  QTest::newRow("linux") << QByteArray("linux") << "/home/.config";
  QTest::newRow("darwin") << QByteArray("darwin") << "/home/Library/Application Support";
}

void CoreProcessTest::earlierConfigCopiedOnce() {
  QFETCH(QByteArray, platform);
  QFETCH(QString, base);
  qputenv("VELARIN_PLATFORM", platform);
  const QString dir = tmp_->path() + base;
  QDir().mkpath(dir + "/Velarin");
  QFile earlier(dir + "/Velarin/config.json");
  QVERIFY(earlier.open(QIODevice::WriteOnly));
  earlier.write("{\"profiles\":[]}\n");
  earlier.close();
  CoreProcess core(options());
  // By the time the path is returned, the earlier file must have been copied to it.
  QCOMPARE(core.configPath(), dir + "/Mirevo/config.json");
  QFile copied(dir + "/Mirevo/config.json");
  QVERIFY(copied.open(QIODevice::ReadOnly));
  QCOMPARE(copied.readAll(), QByteArray("{\"profiles\":[]}\n"));
  copied.close();
  // The earlier file changes after the copy. The next call must leave the copy alone, or settings
  // saved since under the new path would be overwritten.
  QVERIFY(earlier.open(QIODevice::WriteOnly));
  earlier.write("{\"changed\":true}\n");
  earlier.close();
  QCOMPARE(core.configPath(), dir + "/Mirevo/config.json");
  QVERIFY(copied.open(QIODevice::ReadOnly));
  QCOMPARE(copied.readAll(), QByteArray("{\"profiles\":[]}\n"));
}

void CoreProcessTest::rootSavedConfigKeepsOwner() {
  if (!isRoot()) QSKIP("needs root: the daemon saves as root only when it runs as root");
  // The user's config, as a plain daemon of that user left it.
  const QString dir = tmp_->path() + "/home/.config/Mirevo";
  QDir().mkpath(dir);
  // The test runs as root, so these directories were created as root's and each level has to be
  // handed over.
  for (const QString& p : {tmp_->path() + "/home", tmp_->path() + "/home/.config", dir}) {
    QVERIFY(::chown(QFile::encodeName(p).constData(), kNobody, kNobody) == 0);
  }
  CoreProcess core(options());
  QVERIFY(QCoro::waitFor(core.ensureElevated()));
  QVERIFY(QCoro::waitFor(core.isCoreElevated()));
  // The config file does not exist yet. The root daemon creates it with this request and must give
  // it the directory's owner instead of its own.
  QCOMPARE(testing::rawRequest(port_, "POST", "/api/settings", "{\"dns\":\"8.8.8.8\"}").status, 200);
  QFileInfo saved(dir + "/config.json");
  QVERIFY(saved.exists());
  QCOMPARE(saved.ownerId(), kNobody);
  QCOMPARE(saved.groupId(), kNobody);
  QCoro::waitFor(core.shutdownCoreQuietly());

  // The user's own daemon reads it again.
  testing::Daemon mine(port_);
  (void)mine;
  QProcess plain;
  // Gives up root in the same order as startUnprivilegedDaemon: groups, group id, user id.
  plain.setChildProcessModifier([] {
    ::setgroups(0, nullptr);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
  });
  plain.setProgram(testing::coreBinary());
  plain.setArguments({"-api", "127.0.0.1:" + QString::number(port_), "-config", dir + "/config.json"});
  plain.start();
  QVERIFY(plain.waitForStarted());
  // The daemon needs a moment to listen, so the request is repeated until it succeeds.
  QTRY_COMPARE_WITH_TIMEOUT(testing::rawRequest(port_, "GET", "/api/settings").status, 200, 5000);
  // The saved value coming back shows that nobody can read the file that root wrote.
  QVERIFY(testing::rawRequest(port_, "GET", "/api/settings").body.contains("8.8.8.8"));
  plain.terminate();
  QVERIFY(plain.waitForFinished(5000));
}

void CoreProcessTest::eventLoopTurnsDuringPrompt() {
  qputenv("MIREVO_FAKE_ELEVATOR", "slow");
  CoreProcess core(options());
  int ticks = 0;
  QTimer timer;
  connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
  timer.start(50);
  QElapsedTimer t;
  t.start();
  auto r = QCoro::waitFor(core.startElevated());
  const qint64 ms = t.elapsed();
  QVERIFY2(r, qPrintable(r ? QString() : r.error().description));
  QVERIFY(ms >= 2000);
  // The prompt took two seconds; a blocked thread would have let no tick through.
  QVERIFY2(ticks >= 25, qPrintable(QString::number(ticks)));
  QVERIFY(QCoro::waitFor(core.waitUntilReady(10)));
  QCoro::waitFor(core.shutdownCoreQuietly());
}

void CoreProcessTest::pidParsing_data() {
  QTest::addColumn<QString>("output");
  QTest::addColumn<int>("pid");
  QTest::newRow("alone") << "4242" << 4242;
  QTest::newRow("after a warning") << "warning: x\n4242" << 4242;
  // A lone CR ends a line as well, so this text has three lines, the middle one empty.
  QTest::newRow("CR line ends") << "a\r\r4242" << 4242;
  QTest::newRow("unicode line separator") << QStringLiteral("a\u20284242") << 4242;
  QTest::newRow("plus sign") << "+17" << 17;
  QTest::newRow("largest") << "2147483647" << 2147483647;
  // One above the largest 32-bit value has to be refused, not wrapped into a negative number.
  QTest::newRow("overflow") << "2147483648" << 0;
  QTest::newRow("zero") << "0" << 0;
  QTest::newRow("negative") << "-7" << 0;
  // The last line alone counts; a pid further up is not searched for.
  QTest::newRow("warning last") << "4242\nwarning" << 0;
  // The whole line must be one number; reading just its start would give 42.
  QTest::newRow("inner blank") << "42 42" << 0;
  QTest::newRow("sign only") << "-" << 0;
  QTest::newRow("empty") << "" << 0;
}

void CoreProcessTest::pidParsing() {
  QFETCH(QString, output);
  QFETCH(int, pid);
  // Zero stands for "no pid" in the table, so a parser that returned 0 itself would pass here; the
  // "zero" row of elevationWithoutPID covers that case.
  QCOMPARE(launcher::trailingPID(output).value_or(0), pid);
}

// Errors quote the end of the daemon's log, at most 4 KiB of it, never a broken character.
void CoreProcessTest::logQuoteIsItsEnd_data() {
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<QString>("quoted");
  const QByteArray tail = "\nlisten tcp 127.0.0.1:1080: bind: address already in use\n";
  const QByteArray filler(8 * 1024 * 1024, 'x');
  QTest::newRow("small log whole") << QByteArray("  started\nfailed  \n") << QStringLiteral("started\nfailed");
  // The 'x' bytes fill what the tail leaves of the 4096, so the trim takes off just the final line
  // break.
  QTest::newRow("large log: its end") << filler + tail
                                      << QString::fromLatin1(QByteArray(4096 - tail.size(), 'x') + tail).trimmed();
  QTest::newRow("exactly 4 KiB whole") << QByteArray(4096, 'y') << QString(4096, QLatin1Char('y'));
  // 4096 bytes before the end falls in the middle of the three-byte 启.
  const QByteArray cjk = QByteArray("\xE5\x90\xAF") + QByteArray(4094, 'z');
  QTest::newRow("cut inside a character") << QByteArray("head") + cjk << QString(4094, QLatin1Char('z'));
  // Invalid bytes away from the cut make the text unusable as a whole: there is no quote, not one
  // with replacement characters.
  QTest::newRow("broken text elsewhere: none") << QByteArray("ok \xFF\xFE end") << QString();
}

void CoreProcessTest::logQuoteIsItsEnd() {
  QFETCH(QByteArray, content);
  QFETCH(QString, quoted);
  const QString path = tmp_->path() + "/quoted.log";
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(f.write(content), content.size());
  // Closing flushes the buffered bytes; logText opens the file by its path and would miss them
  // otherwise.
  f.close();
  const std::optional<QString> text = launcher::logText(path);
  // An empty "quoted" column means that no text may come back at all.
  QCOMPARE(text.has_value(), !quoted.isEmpty());
  if (text) QCOMPARE(*text, quoted);
  QVERIFY(!launcher::logText(tmp_->path() + "/missing.log"));
}

// Runs with a QCoreApplication, so no display is needed, yet there is the event loop that waitFor,
// QProcess and the timers rely on. The moc file is included below because a class with Q_OBJECT is
// defined in this source file.
QTEST_GUILESS_MAIN(CoreProcessTest)
#include "coreprocess_test.moc"
