#include "PrivateKeyring.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <optional>
#include <QDeadlineTimer>
#include <QFile>
#include <QDir>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace testing {

namespace {
constexpr auto kMarker = "MIREVO_PRIVATE_SESSION_BUS";
constexpr auto kPassword = "test-password";
constexpr auto kSecrets = "org.freedesktop.secrets";
constexpr auto kSecretsPath = "/org/freedesktop/secrets";
constexpr auto kPrompterName = "org.gnome.keyring.SystemPrompter";
constexpr auto kPrompterPath = "/org/gnome/keyring/Prompter";

QDBusMessage secretsCall(const char* interface, const char* method, const QVariantList& args) {
  QDBusMessage m = QDBusMessage::createMethodCall(kSecrets, kSecretsPath, interface, method);
  m.setArguments(args);
  return QDBusConnection::sessionBus().call(m, QDBus::Block, 10000);
}

std::optional<QDBusObjectPath> defaultCollection() {
  const QDBusMessage r = secretsCall("org.freedesktop.Secret.Service", "ReadAlias", {QStringLiteral("default")});
  if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return std::nullopt;
  return qdbus_cast<QDBusObjectPath>(r.arguments().at(0));
}
}

namespace {

// The processes this one reaps: the orphans of the test run.
std::vector<pid_t> orphans() {
  std::vector<pid_t> out;
  const QString self = QString::number(::getpid());
  for (const QString& e : QDir("/proc").entryList(QDir::Dirs)) {
    bool ok = false;
    const pid_t pid = e.toInt(&ok);
    if (!ok) continue;
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const QByteArray stat = f.readAll();
    const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (rest.size() > 1 && rest[1] == self.toLatin1()) out.push_back(pid);
  }
  return out;
}

void reapAll() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {}
}

// Once the test has ended, whatever it left running (the daemon it started detached, the
// Shadowsocks peer, the bus) ends too: after a crash nothing else stops them, and waiting for
// them would hold the test's output open until the runner's time-out. They get SIGTERM, then
// SIGKILL if they are still there a few seconds later.
void endLeftovers() {
  QDeadlineTimer grace(std::chrono::seconds(3));
  bool termed = false;
  while (true) {
    reapAll();
    const std::vector<pid_t> left = orphans();
    if (left.empty()) return;
    const bool late = grace.hasExpired();
    if (!termed || late) {
      for (pid_t pid : left) ::kill(pid, late ? SIGKILL : SIGTERM);
      termed = true;
    }
    ::usleep(20000);
  }
}

}  // namespace

void enterPrivateSessionBus(int argc, char** argv) {
  if (qEnvironmentVariableIsSet(kMarker)) return;
  const QByteArray runner = QStandardPaths::findExecutable("dbus-run-session").toLocal8Bit();
  if (runner.isEmpty()) return;
  const QByteArray self = QFile::symLinkTarget("/proc/self/exe").toLocal8Bit();
  std::vector<char*> args{const_cast<char*>(runner.constData()), const_cast<char*>("--"),
                          const_cast<char*>(self.constData())};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  // This process stays behind as the reaper of everything the session starts (dbus-run-session
  // leaves its bus to exit on its own), so nothing is left running when it returns the status.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setenv(kMarker, "1", 1);
    ::execv(runner.constData(), args.data());
    ::_exit(127);
  }
  int status = 0, childStatus = 1;
  for (pid_t p; (p = ::waitpid(child, &status, 0)) != child;) {
    if (p < 0 && errno != EINTR) ::_exit(childStatus);
  }
  childStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  endLeftovers();
  ::_exit(childStatus);
}

bool privateSessionBus() { return qEnvironmentVariableIsSet(kMarker); }

PrivateKeyring::~PrivateKeyring() { stop(); }

bool PrivateKeyring::available() { return !QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty(); }

bool PrivateKeyring::start(QString* why) {
  if (!privateSessionBus()) {
    *why = QStringLiteral("no private D-Bus session (dbus-run-session missing)");
    return false;
  }
  QDir(tmp_.path()).mkpath("data");
  QDir(tmp_.path()).mkpath("run");
  QFile::setPermissions(tmp_.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", tmp_.path());
  env.insert("XDG_DATA_HOME", tmp_.filePath("data"));
  env.insert("XDG_RUNTIME_DIR", tmp_.filePath("run"));
  proc_.setProcessEnvironment(env);
  proc_.setProgram(QStandardPaths::findExecutable("gnome-keyring-daemon"));
  proc_.setArguments({"--foreground", "--unlock", "--components=secrets"});
  proc_.setStandardOutputFile(QProcess::nullDevice());
  proc_.setStandardErrorFile(tmp_.filePath("stderr"));
  proc_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  proc_.start();
  if (!proc_.waitForStarted(5000)) {
    *why = QStringLiteral("gnome-keyring-daemon did not start: ") + proc_.errorString();
    return false;
  }
  // The login keyring's password; end of input tells the daemon it is complete.
  proc_.write(kPassword);
  proc_.waitForBytesWritten(5000);
  proc_.closeWriteChannel();

  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  QDeadlineTimer deadline(10000);
  while (!deadline.hasExpired() && proc_.state() == QProcess::Running) {
    if (bus && bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value()) return true;
    proc_.waitForFinished(50);
  }
  stop();
  QFile log(tmp_.filePath("stderr"));
  log.open(QIODevice::ReadOnly);
  *why = QStringLiteral("gnome-keyring-daemon did not offer the Secret Service: ") + QString::fromLocal8Bit(log.readAll());
  return false;
}

void PrivateKeyring::stop() {
  if (proc_.state() == QProcess::NotRunning) return;
  proc_.terminate();
  if (!proc_.waitForFinished(5000)) {
    proc_.kill();
    proc_.waitForFinished(2000);
  }
}

}  // namespace testing

namespace testing {

bool PrivateKeyring::lock() {
  const auto collection = defaultCollection();
  if (!collection) return false;
  const QDBusMessage r = secretsCall("org.freedesktop.Secret.Service", "Lock",
                                     {QVariant::fromValue(QList<QDBusObjectPath>{*collection})});
  return r.type() == QDBusMessage::ReplyMessage;
}

bool PrivateKeyring::unlock() {
  const auto collection = defaultCollection();
  if (!collection) return false;
  // gnome-keyring's own way in for tools: the password in a plain (unencrypted) session.
  const QDBusMessage session = secretsCall("org.freedesktop.Secret.Service", "OpenSession",
                                           {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
  if (session.type() != QDBusMessage::ReplyMessage || session.arguments().size() < 2) return false;
  QDBusArgument secret;
  secret.beginStructure();
  secret << qdbus_cast<QDBusObjectPath>(session.arguments().at(1)) << QByteArray() << QByteArray(kPassword)
         << QStringLiteral("text/plain");
  secret.endStructure();
  const QDBusMessage r = secretsCall("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                     "UnlockWithMasterPassword",
                                     {QVariant::fromValue(*collection), QVariant::fromValue(secret)});
  return r.type() == QDBusMessage::ReplyMessage;
}

NeverAnsweringPrompter::NeverAnsweringPrompter() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  registered_ = bus.registerObject(kPrompterPath, this, QDBusConnection::ExportAllSlots) &&
                bus.registerService(kPrompterName);
}

NeverAnsweringPrompter::~NeverAnsweringPrompter() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterService(kPrompterName);
  bus.unregisterObject(kPrompterPath);
}

LockedKeyring::LockedKeyring(PrivateKeyring& keyring)
    : keyring_(keyring), prompter_(std::make_unique<NeverAnsweringPrompter>()) {
  locked_ = prompter_->registered() && keyring_.lock();
}

LockedKeyring::~LockedKeyring() {
  prompter_.reset();  // dismisses the prompts still open
  keyring_.unlock();
}

}  // namespace testing
