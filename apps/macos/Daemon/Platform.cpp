#include "Daemon/Platform.hpp"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace mirevo {

Platform currentPlatform() {
  const QByteArray forced = qgetenv("VELARIN_PLATFORM");
  if (forced == "darwin") return Platform::Darwin;
  if (forced == "linux") return Platform::Linux;
#ifdef Q_OS_MACOS
  return Platform::Darwin;
#else
  return Platform::Linux;
#endif
}

namespace platform {

namespace {

QString absoluteEnvDir(const char* name) {
  const QString v = qEnvironmentVariable(name);
  return !v.isEmpty() && QDir::isAbsolutePath(v) ? QDir::cleanPath(v) : QString();
}

bool isPrivateDirOfOurs(const QString& path) {
  struct stat st{};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

QString homeDir() { return QDir::homePath(); }

QString configBaseDir(Platform p) {
  if (p == Platform::Darwin) return homeDir() + QStringLiteral("/Library/Application Support");
  const QString xdg = absoluteEnvDir("XDG_CONFIG_HOME");
  return xdg.isEmpty() ? homeDir() + QStringLiteral("/.config") : xdg;
}

QString privateTempDir(Platform p) {
  if (p == Platform::Darwin) {
    QString t = QDir::tempPath();
    return t.endsWith('/') ? t : t + '/';
  }
  const QString runtime = absoluteEnvDir("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && isPrivateDirOfOurs(runtime)) return runtime + '/';
  QString cache = absoluteEnvDir("XDG_CACHE_HOME");
  if (cache.isEmpty()) cache = homeDir() + QStringLiteral("/.cache");
  const QString dir = cache + QStringLiteral("/Mirevo");
  QDir().mkpath(dir);
  struct stat st{};
  const QByteArray enc = QFile::encodeName(dir);
  if (::lstat(enc.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    ::chmod(enc.constData(), 0700);
  }
  return dir + '/';
}

bool isExecutableFile(const QString& path) {
  QFileInfo fi(path);
  return fi.isFile() && fi.isExecutable();
}

QString systemProgram(const QString& absolutePath) {
#ifndef Q_OS_MACOS
  if (!isExecutableFile(absolutePath)) {
    const QString found = QStandardPaths::findExecutable(QFileInfo(absolutePath).fileName());
    if (!found.isEmpty()) return found;
  }
#endif
  return absolutePath;
}

QString programOnPath(const QString& name, const QString& fallback) {
  const QString found = QStandardPaths::findExecutable(name);
  return found.isEmpty() ? fallback : found;
}

}  // namespace platform

}  // namespace mirevo
