/*
 * Keeps two independent pieces of state: an autostart file, whose presence means enabled, and a
 * reconnect flag in the application's settings. setEnabled picks the path and the text by
 * platform_, not by the system it runs on, and the text builders escape the program path for their
 * format. A desktop entry needs two layers, argument quoting first and string escaping second.
 */
#include "Session/StartAtLogin.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

namespace mirevo {

namespace {

const QString kReconnectKey = QStringLiteral("launch.reconnectAtStart");

Error fileError(const QString& what, const QString& path, const QString& why) {
  return Error{QStringLiteral("QFileDevice"), 0, QStringLiteral("%1失败：%2（%3）").arg(what, path, why), 0};
}

// A string value of a desktop entry: backslash and the control characters escaped.
QString desktopStringValue(const QString& s) {
  QString out;
  for (QChar c : s) {
    if (c == '\\') out += QStringLiteral("\\\\");
    else if (c == '\n') out += QStringLiteral("\\n");
    else if (c == '\t') out += QStringLiteral("\\t");
    else if (c == '\r') out += QStringLiteral("\\r");
    else out += c;
  }
  return out;
}

QString xmlText(QString s) {
  // The ampersand goes first; otherwise the "&lt;" made from "<" would turn into "&amp;lt;".
  return s.replace('&', QStringLiteral("&amp;")).replace('<', QStringLiteral("&lt;")).replace('>', QStringLiteral("&gt;"));
}

}  // namespace

StartAtLogin::StartAtLogin(Platform platform) : platform_(platform) {}

QString StartAtLogin::entryPath() const {
  if (platform_ == Platform::Darwin)
    return platform::homeDir() + QStringLiteral("/Library/LaunchAgents/") + QLatin1String(kLaunchAgentLabel) +
           QStringLiteral(".plist");
  return platform::configBaseDir(Platform::Linux) + QStringLiteral("/autostart/mirevo.desktop");
}

bool StartAtLogin::isEnabled() const { return QFileInfo(entryPath()).isFile(); }

Result<> StartAtLogin::setEnabled(bool on, const QString& program) const {
  const QString path = entryPath();
  if (!on) {
    QFile f(path);
    // A file that is already missing counts as success, so turning off twice is harmless.
    if (f.exists() && !f.remove()) return fail(fileError(QStringLiteral("删除开机启动项"), path, f.errorString()));
    return {};
  }
  if (!QDir().mkpath(QFileInfo(path).path()))
    return fail(fileError(QStringLiteral("写入开机启动项"), path, QStringLiteral("无法创建文件夹")));
  const QString text = platform_ == Platform::Darwin ? launchAgent(program) : desktopEntry(program);
  // QSaveFile writes to a temporary file and replaces the target at commit(), so a failed write
  // leaves the earlier entry as it was.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) < 0 || !f.commit())
    return fail(fileError(QStringLiteral("写入开机启动项"), path, f.errorString()));
  return {};
}

QString StartAtLogin::launchProgram() {
  const QString self = QCoreApplication::applicationFilePath();
  return self.isEmpty() ? QStringLiteral("Mirevo") : self;
}

QString StartAtLogin::execArgument(const QString& arg) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  // An empty argument needs quotes too, or it would vanish from the command line.
  bool quote = arg.isEmpty();
  for (QChar c : arg) quote = quote || reserved.contains(c);
  QString out;
  if (!quote) {
    out = arg;
  } else {
    out = QStringLiteral("\"");
    for (QChar c : arg) {
      // Inside double quotes these four characters still have a meaning, so they get a backslash;
      // the other reserved ones are covered by the quotes alone.
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // A lone percent sign would start a field code.
  return out.replace('%', QStringLiteral("%%"));
}

QString StartAtLogin::desktopEntry(const QString& program) {
  // The path /opt/a $b becomes "/opt/a \$b" here, and desktopStringValue below then doubles the
  // backslash to give "/opt/a \\$b". A reader undoes the layers in reverse order, so swapping them
  // would break such paths.
  const QString exec = execArgument(program) + ' ' + QLatin1String(kBackgroundOption);
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Mirevo\n"
             "Exec=%1\n"
             "Icon=mirevo\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(desktopStringValue(exec));
}

QString StartAtLogin::launchAgent(const QString& program) {
  // The program is an array element of its own, so spaces need no quoting, just XML escaping. The
  // three values go into one arg() call, which does not rescan inserted text: a "%3" in the path
  // stays as it is.
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n"
             "<dict>\n"
             "\t<key>Label</key>\n"
             "\t<string>%1</string>\n"
             "\t<key>ProgramArguments</key>\n"
             "\t<array>\n"
             "\t\t<string>%2</string>\n"
             "\t\t<string>%3</string>\n"
             "\t</array>\n"
             "\t<key>RunAtLoad</key>\n"
             "\t<true/>\n"
             "</dict>\n"
             "</plist>\n")
      .arg(QLatin1String(kLaunchAgentLabel), xmlText(program), QLatin1String(kBackgroundOption));
}

bool StartAtLogin::reconnectAtStart() { return QSettings().value(kReconnectKey, false).toBool(); }

void StartAtLogin::setReconnectAtStart(bool on) {
  QSettings s;
  // Off is stored as no key at all, which reconnectAtStart reads as false.
  if (on) s.setValue(kReconnectKey, true);
  else s.remove(kReconnectKey);
  // Written out at once, as the application is about to end when Session::shutDown calls this.
  s.sync();
}

}  // namespace mirevo
