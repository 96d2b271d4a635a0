#include "Daemon/CoreProcess.hpp"

#include "Daemon/CoreScripts.hpp"
#include "Models/Utf8.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QTimer>

#include <QCoroProcess>
#include <QCoroTask>
#include <QCoroTimer>

#include <csignal>
#include <filesystem>
#include <system_error>

#include <sys/types.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace mirevo {

namespace LauncherError {
Error make(int code, const QString& message) { return Error{QString::fromLatin1(kDomain), code, message, 0}; }
}  // namespace LauncherError

namespace launcher {

namespace {

constexpr auto kFullColon = u"：";

}  // namespace

std::optional<QString> logText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const qint64 size = f.size();
  const bool cut = size > kLogQuoteBytes;
  if (cut && !f.seek(size - kLogQuoteBytes)) return std::nullopt;
  QByteArray data = f.read(kLogQuoteBytes);
  if (f.error() != QFileDevice::NoError) return std::nullopt;
  // The cut may fall inside a character: start at the next whole one.
  if (cut) {
    qsizetype skip = 0;
    while (skip < 3 && skip < data.size() && (quint8(data[skip]) & 0xC0) == 0x80) ++skip;
    data.remove(0, skip);
  }
  std::optional<QString> text = strictUtf8(data);
  if (!text) return std::nullopt;
  return text->trimmed();
}

}  // namespace launcher

namespace {

QString decodedOutput(const QByteArray& bytes) { return strictUtf8(bytes).value_or(QString()).trimmed(); }

Error processError(const QProcess& p) {
  return Error{QStringLiteral("QProcess"), static_cast<int>(p.error()), p.errorString(), 0};
}

Result<> makeParentDir(const QString& file) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(QFile::encodeName(file).toStdString()).parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return fail(Error{QStringLiteral("filesystem"), ec.value(),
                      QString::fromLocal8Bit(ec.message()) + QStringLiteral(": ") + QFile::decodeName(dir.c_str()), 0});
  }
  return {};
}

// Runs a command with administrator rights behind the system's password prompt.
QCoro::Task<Result<QString>> runAdministrator(Platform platform, QStringList command, bool captureOutput) {
  const bool darwin = platform == Platform::Darwin;
  QProcess p;
  p.setProgram(darwin ? platform::systemProgram(QStringLiteral("/usr/bin/osascript"))
                      : platform::programOnPath(QStringLiteral("pkexec"), QStringLiteral("/usr/bin/pkexec")));
  if (darwin) p.setArguments({QStringLiteral("-e"), launcher::adminCommand(command.value(0))});
  else p.setArguments(command);
  p.setStandardInputFile(QProcess::nullDevice());
  if (captureOutput) {
    p.setProcessChannelMode(QProcess::MergedChannels);
  } else {
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
  }
  if (!co_await qCoro(p).start(QIODevice::ReadOnly)) co_return fail(processError(p));
  // The output is gathered as it comes so that a talkative child never fills the pipe.
  QByteArray out;
  if (captureOutput) {
    QObject::connect(&p, &QProcess::readyReadStandardOutput, &p, [&] { out += p.readAllStandardOutput(); });
  }
  if (p.state() != QProcess::NotRunning) co_await qCoro(p).waitForFinished(std::chrono::milliseconds(-1));
  if (captureOutput) out += p.readAllStandardOutput();
  const QString text = decodedOutput(out);
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    co_return fail(LauncherError::make(4, QStringLiteral("管理员授权失败：") + text));
  }
  co_return text;
}

CoreAPI clientFor(const CoreProcess::Options& o) {
  return CoreAPI(QStringLiteral("http://127.0.0.1:") + QString::number(o.apiPort), o.quick, o.regular);
}

QCoro::Task<bool> pingAt(CoreProcess::Options o) {
  const CoreAPI client = clientFor(o);
  co_return (co_await client.health()).has_value();
}

portholder::Listener listenerAt(const CoreProcess::Options& o, QList<qint64> hints = {}) {
  return portholder::listenerOn(o.apiPort, o.coreName, hints);
}

// What a quiet shutdown needs, copied out of the launcher so that it can run to its end on its
// own (stop() does not wait, and the launcher may be gone before it is done).
struct QuietShutdown {
  CoreProcess::Options opts;
  Platform platform;
  QPointer<QProcess> child;
  std::optional<qint32> elevatedPID;
};

// Kills the daemon that listens on the port; another program there is left alone.
QCoro::Task<> freePort(CoreProcess::Options o, Platform platform) {
  const portholder::Listener l = listenerAt(o);
  // (The application itself listens there only in tests that stand in for the daemon.)
  if (l.holder != portholder::Holder::core || l.pid == QCoreApplication::applicationPid()) co_return;
  if (l.pid) ::kill(pid_t(*l.pid), SIGKILL);
  co_await QCoro::sleepFor(200ms);
  if (listenerAt(o, {l.pid.value_or(0)}).holder != portholder::Holder::core) co_return;
  // Still there: the daemon belongs to another user, usually an elevated one.
  (void)co_await runAdministrator(platform, launcher::administratorKillCommand(platform, o.apiPort, o.coreName), false);
  co_await QCoro::sleepFor(300ms);
}

QCoro::Task<> quietShutdown(QuietShutdown s) {
  // The shutdown request goes only to our daemon.
  QList<qint64> hints;
  if (s.child) hints << s.child->processId();
  if (s.elevatedPID) hints << *s.elevatedPID;
  bool answers = listenerAt(s.opts, hints).holder == portholder::Holder::core;
  if (answers) answers = co_await pingAt(s.opts);
  if (answers) {
    (void)co_await clientFor(s.opts).shutdown();
    for (int i = 0; i < 25; ++i) {
      const CoreAPI client = clientFor(s.opts);
      if (!co_await client.health()) break;
      co_await QCoro::sleepFor(100ms);
    }
  }
  if (s.child && s.child->state() != QProcess::NotRunning) {
    QProcess* c = s.child;
    c->terminate();
    // A child that ignores the request is killed.
    QTimer::singleShot(5000, c, [c] { c->kill(); });
  }
  if (s.elevatedPID) {
    const pid_t pid = *s.elevatedPID;
    ::kill(pid, SIGTERM);
    co_await QCoro::sleepFor(200ms);
    ::kill(pid, SIGKILL);
  }
  co_await freePort(s.opts, s.platform);
}

}  // namespace

CoreProcess::CoreProcess(QObject* parent) : CoreProcess(Options{}, parent) {}

CoreProcess::CoreProcess(Options options, QObject* parent)
    : QObject(parent), opts_(options), platform_(currentPlatform()) {}

CoreProcess::~CoreProcess() {
  // A child still running here is asked to end the way a signal would end it, so that it undoes
  // any system setting it made.
  if (process_ && process_->state() != QProcess::NotRunning) {
    process_->disconnect(this);
    process_->terminate();
    process_->waitForFinished(4000);
  }
}

CoreAPI CoreProcess::api() const { return clientFor(opts_); }

QString CoreProcess::configPath() const {
  const QString base = platform::configBaseDir(platform_);
  const QString path = base + QStringLiteral("/Mirevo/config.json");
  const QString earlier = base + QStringLiteral("/Velarin/config.json");
  if (!QFileInfo::exists(path) && QFileInfo::exists(earlier)) {
    if (QDir().mkpath(base + QStringLiteral("/Mirevo"))) QFile::copy(earlier, path);
  }
  return path;
}

QString CoreProcess::logPath() const {
  return platform::privateTempDir(platform_) + QStringLiteral("velarin-core.log");
}

QString CoreProcess::scriptPath() const {
  return platform::privateTempDir(platform_) + QStringLiteral("velarin-elevate-") + QString::number(opts_.apiPort) +
         QStringLiteral(".sh");
}

QString CoreProcess::resolveCoreBinary() {
  QStringList candidates;
  QString appDir;
  if (QCoreApplication::instance()) appDir = QCoreApplication::applicationDirPath();
  if (!appDir.isEmpty()) {
    candidates << appDir + QStringLiteral("/velarin-core");
    // Inside a macOS bundle the executable sits in <bundle>/Contents/MacOS.
    if (appDir.endsWith(QLatin1String(".app/Contents/MacOS"))) {
      const QString bundle = QDir::cleanPath(appDir + QStringLiteral("/../..")) + '/';
      candidates << bundle + QStringLiteral("Contents/MacOS/velarin-core");
      candidates << bundle + QStringLiteral("Contents/Resources/velarin-core");
    }
  }
  candidates << QDir::currentPath() + QStringLiteral("/build/velarin-core");
  if (currentPlatform() == Platform::Darwin) {
    candidates << platform::homeDir() + QStringLiteral("/Projects/personal/vps/build/velarin-core");
  }
  for (const QString& c : candidates) {
    if (platform::isExecutableFile(c)) return c;
  }
  return QStringLiteral("/usr/local/bin/velarin-core");
}

Error CoreProcess::missingBinaryError(const QString& path) {
  return LauncherError::make(1, QStringLiteral("找不到 velarin-core：") + path);
}

Error CoreProcess::portTakenError(int port) {
  return LauncherError::make(6, QStringLiteral("端口 %1 已被其他程序占用").arg(port));
}

namespace {
constexpr int kUnresponsive = 7;
}  // namespace

Error CoreProcess::unresponsiveError() { return LauncherError::make(kUnresponsive, QStringLiteral("核心进程无响应")); }
bool CoreProcess::isUnresponsive(const Error& e) {
  return e.domain == QLatin1String(LauncherError::kDomain) && e.code == kUnresponsive;
}

portholder::Listener CoreProcess::listener() const {
  QList<qint64> hints;
  if (process_) hints << process_->processId();
  if (elevatedPID_) hints << *elevatedPID_;
  if (lastHolder_) hints << *lastHolder_;
  const portholder::Listener l = listenerAt(opts_, hints);
  if (l.pid) lastHolder_ = l.pid;
  return l;
}

Error CoreProcess::timeoutError(int code, const QString& head) const {
  QString msg = head;
  if (auto log = launcher::logText(logPath())) msg += QString::fromUtf16(launcher::kFullColon) + *log;
  return LauncherError::make(code, msg);
}

bool CoreProcess::hasChild() const { return process_ != nullptr; }

QCoro::Task<bool> CoreProcess::ping() const { return pingAt(opts_); }

QCoro::Task<bool> CoreProcess::isCoreElevated() const {
  const CoreAPI client = api();
  auto p = co_await client.privilege();
  co_return p && p->elevated;
}

QCoro::Task<Result<>> CoreProcess::startUser() {
  if (process_ && process_->state() != QProcess::NotRunning && !elevatedPID_) co_return Result<>{};
  const QString bin = resolveCoreBinary();
  if (!platform::isExecutableFile(bin)) co_return fail(missingBinaryError(bin));
  const QString cfg = configPath();
  if (auto made = makeParentDir(cfg); !made) co_return fail(made.error());

  auto* child = new QProcess(this);
  child->setProgram(bin);
  child->setArguments({QStringLiteral("-api"), QStringLiteral("127.0.0.1:") + QString::number(opts_.apiPort),
                       QStringLiteral("-config"), cfg});
  child->setStandardInputFile(QProcess::nullDevice());
  child->setStandardOutputFile(QProcess::nullDevice());
  child->setStandardErrorFile(QProcess::nullDevice());
  connect(child, &QProcess::finished, this, [this, child] {
    if (process_ == child && !elevatedPID_) {
      process_ = nullptr;
      child->deleteLater();
    }
  });
  if (!co_await qCoro(child).start(QIODevice::ReadOnly)) {
    Error e = processError(*child);
    child->disconnect(this);
    child->deleteLater();
    co_return fail(e);
  }
  if (process_ && process_ != child) detachChild();
  process_ = child;
  elevatedPID_.reset();
  co_return Result<>{};
}

QCoro::Task<Result<>> CoreProcess::waitUntilReady(int seconds) {
  const QDeadlineTimer deadline{std::chrono::seconds(seconds)};
  while (!deadline.hasExpired()) {
    const CoreAPI client = api();
    if (co_await client.health()) co_return Result<>{};
    co_await QCoro::sleepFor(200ms);
  }
  co_return fail(timeoutError(2, QStringLiteral("核心进程启动超时")));
}

QCoro::Task<Result<>> CoreProcess::ensureRunning() {
  // A listener is adopted only when it is our daemon: another program on the port would be sent
  // the account's data, and a second daemon could not listen there anyway.
  const CoreAPI client = api();
  const auto health = co_await client.health();
  const portholder::Listener l = listener();
  if (l.holder == portholder::Holder::foreign || (health && l.holder == portholder::Holder::none)) {
    co_return fail(portTakenError(opts_.apiPort));
  }
  if (health) co_return Result<>{};
  if (l.holder == portholder::Holder::core) {
    // Our daemon listens but did not answer. Only one that let the request run out of time
    // hangs; a refusal or a cut-off came while it was still starting (it listens now), and it
    // is waited for as a fresh start is. How long the failed request took tells neither: on a
    // loaded machine even a refusal can take long to come back.
    if (CoreAPIError::is(health.error(), CoreAPIError::Kind::timeout)) co_return fail(unresponsiveError());
    co_return co_await waitUntilReady(opts_.plainStartWait);
  }
  if (auto r = co_await startUser(); !r) co_return r;
  co_return co_await waitUntilReady(opts_.plainStartWait);
}

QCoro::Task<Result<>> CoreProcess::ensureModernCore() {
  if (auto r = co_await ensureRunning(); !r) co_return r;
  if (co_await api().supportsHttpProxy()) co_return Result<>{};
  if (auto r = co_await ensureElevated(); !r) co_return r;
  if (co_await api().supportsHttpProxy()) co_return Result<>{};
  co_await shutdownCoreQuietly();
  if (auto r = co_await startUser(); !r) co_return r;
  co_return co_await waitUntilReady(opts_.plainStartWait);
}

QCoro::Task<Result<>> CoreProcess::ensureElevated() {
  if (auto r = co_await ensureRunning(); !r) co_return r;
  if (co_await isCoreElevated()) co_return Result<>{};
  co_await shutdownCoreQuietly();
  co_await freeAPIPort();
  auto attempt = co_await attemptElevation();
  if (attempt) co_return attempt;
  // Never leave the application without a daemon: a plain one comes back before the error is told.
  (void)co_await startUser();
  (void)co_await waitUntilReady(opts_.plainStartWait);
  co_return attempt;
}

QCoro::Task<Result<>> CoreProcess::attemptElevation() {
  if (auto r = co_await startElevated(); !r) co_return r;
  if (auto r = co_await waitUntilReady(opts_.elevatedStartWait); !r) co_return r;
  if (co_await isCoreElevated()) co_return Result<>{};
  co_return fail(timeoutError(3, QStringLiteral("未能以管理员身份启动核心")));
}

QCoro::Task<Result<>> CoreProcess::startElevated() {
  const QString bin = resolveCoreBinary();
  if (!platform::isExecutableFile(bin)) co_return fail(missingBinaryError(bin));
  const QString cfg = configPath();
  if (auto made = makeParentDir(cfg); !made) co_return fail(made.error());

  launcher::ScriptInput in;
  in.port = opts_.apiPort;
  in.core = bin;
  in.config = cfg;
  in.log = logPath();
  if (platform_ == Platform::Linux) {
    in.setsid = platform::programOnPath(QStringLiteral("setsid"), QStringLiteral("/usr/bin/setsid"));
    in.killListeners = launcher::killListenersCommand(platform_, opts_.apiPort, opts_.coreName);
    in.owner = QString::number(::getuid()) + ':' + QString::number(::getgid());
  }
  const QString path = scriptPath();
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) co_return fail(Error{QStringLiteral("QFile"), file.error(), file.errorString(), 0});
  file.write(launcher::elevationScript(platform_, in).toUtf8());
  if (!file.commit()) co_return fail(Error{QStringLiteral("QFile"), file.error(), file.errorString(), 0});
  QFile script(path);
  if (!script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                             QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                             QFileDevice::ExeOther)) {
    co_return fail(Error{QStringLiteral("QFile"), script.error(), script.errorString(), 0});
  }

  auto out = co_await runAdministrator(platform_, launcher::elevationCommand(platform_, path), true);
  if (!out) co_return fail(out.error());
  auto pid = launcher::trailingPID(*out);
  if (!pid) co_return fail(LauncherError::make(5, QStringLiteral("提权启动失败，未拿到进程 PID：") + *out));
  elevatedPID_ = *pid;
  detachChild();
  co_return Result<>{};
}

QCoro::Task<> CoreProcess::freeAPIPort() { return freePort(opts_, platform_); }

QCoro::Task<> CoreProcess::shutdownCoreQuietly() {
  QuietShutdown s{opts_, platform_, detachChild(), elevatedPID_};
  elevatedPID_.reset();
  return quietShutdown(std::move(s));
}

void CoreProcess::stop() {
  // Runs to its end on its own; nothing waits for it.
  shutdownCoreQuietly();
}

QProcess* CoreProcess::detachChild() {
  QProcess* c = process_;
  process_ = nullptr;
  if (!c) return nullptr;
  c->disconnect(this);
  if (c->state() == QProcess::NotRunning) {
    c->deleteLater();
    return nullptr;
  }
  // From here the child owns itself: it goes when it has ended, whatever becomes of the launcher.
  c->setParent(nullptr);
  connect(c, &QProcess::finished, c, &QObject::deleteLater);
  return c;
}

}  // namespace mirevo
