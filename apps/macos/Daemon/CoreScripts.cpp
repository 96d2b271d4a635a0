/*
 * Builds the shell text and argument lists with which the launcher starts the daemon with
 * administrator rights or kills one it may not signal itself; nothing is run here. For a start,
 * CoreProcess writes the result of elevationScript to a file, has runAdministrator execute what
 * elevationCommand returns, and passes the captured output to trailingPID. The forced kill goes
 * through administratorKillCommand, which wraps the same listener loop the Linux script embeds.
 * Text crosses several quoting layers, so each value has to be quoted for the shell before
 * adminCommand escapes the whole for AppleScript.
 */
#include "Daemon/CoreScripts.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <limits>

namespace mirevo {

namespace launcher {

namespace {

QString linuxProgram(const QString& name, const QString& fallback) { return platform::programOnPath(name, fallback); }

}  // namespace

// Single quotes stop all expansion by the shell. A quote inside the value closes the string, adds
// an escaped quote and opens it again: a'b becomes 'a'\''b'. An empty value still yields '' and so
// remains one argument.
QString shellQuote(const QString& value) {
  QString out = QStringLiteral("'");
  for (QChar c : value) {
    if (c == '\'') out += QStringLiteral("'\\''");
    else out += c;
  }
  out += '\'';
  return out;
}

QString adminCommand(const QString& x) {
  QString escaped = x;
  // Backslashes go first: done after the quotes, this would double the backslash just put before
  // each quote, and that quote would then end the AppleScript string.
  escaped.replace('\\', QStringLiteral("\\\\"));
  escaped.replace('"', QStringLiteral("\\\""));
  return QStringLiteral("do shell script \"") + escaped + QStringLiteral("\" with administrator privileges");
}

// The result is a single line that fits both a script and sh -c. Failed lookups and kills end in
// "|| true", so a process that has already gone does not abort a script running under set -e.
QString killListenersCommand(Platform p, int port, const QString& coreName) {
  const QString n = QString::number(port);
  // Only a listener whose executable is the daemon's is killed: the port may be another program's.
  const QString name = shellQuote(coreName);
  if (p == Platform::Darwin) {
    // The star stays outside the quotes to match any directory, while the quoted name is taken
    // literally.
    return QStringLiteral("for p in $(/usr/sbin/lsof -nP -tiTCP:") + n +
           QStringLiteral(" -sTCP:LISTEN 2>/dev/null); do case \"$(/bin/ps -p \"$p\" -o comm= 2>/dev/null || true)\" in */") +
           name + QStringLiteral(") /bin/kill -9 \"$p\" 2>/dev/null || true;; esac; done");
  }
  // Debian has no lsof by default: ss names the listeners' processes, fuser is the fallback.
  QString pids;
  const QString ss = platform::programOnPath("ss", {});
  const QString fuser = platform::programOnPath("fuser", {});
  if (!ss.isEmpty()) {
    // ss prints entries such as pid=812; grep isolates that piece and cut keeps 812.
    pids = shellQuote(ss) + QStringLiteral(" -Htlnp 'sport = :") + n + QStringLiteral("' 2>/dev/null | ") +
           shellQuote(linuxProgram("grep", "/bin/grep")) + QStringLiteral(" -o 'pid=[0-9]*' | ") +
           shellQuote(linuxProgram("cut", "/usr/bin/cut")) + QStringLiteral(" -d= -f2");
  } else if (!fuser.isEmpty()) {
    // fuser writes the bare pids to standard output and its labels to standard error, which is
    // dropped.
    pids = shellQuote(fuser) + QStringLiteral(" -n tcp ") + n + QStringLiteral(" 2>/dev/null");
  } else {
    // With neither tool found the command does nothing but still succeeds, so the script goes on.
    return QStringLiteral("true");
  }
  // Linux appends " (deleted)" to the link once the running executable has been removed or
  // replaced, hence the second pattern.
  return QStringLiteral("for p in $(") + pids + QStringLiteral("); do case \"$(") +
         shellQuote(linuxProgram("readlink", "/bin/readlink")) + QStringLiteral(" \"/proc/$p/exe\" 2>/dev/null || true)\" in */") +
         name + QStringLiteral("|*/") + name + QStringLiteral("' (deleted)') kill -9 \"$p\" 2>/dev/null || true;; esac; done");
}

// The old listener must be gone before the new daemon binds the port, hence the kill and the pause
// first. The daemon's output goes to the log, and its pid is printed last, where trailingPID looks
// for it. On Linux a log created here as root is handed to in.owner; an existing one keeps its
// owner.
QString elevationScript(Platform p, const ScriptInput& in) {
  QStringList lines;
  if (p == Platform::Darwin) {
    lines = {
        QStringLiteral("#!/bin/zsh"),
        QStringLiteral("set -e"),
        QStringLiteral("PORT=") + QString::number(in.port),
        QStringLiteral("CORE=") + shellQuote(in.core),
        QStringLiteral("CONFIG=") + shellQuote(in.config),
        QStringLiteral("LOG=") + shellQuote(in.log),
        QStringLiteral("for p in $(/usr/sbin/lsof -nP -tiTCP:$PORT -sTCP:LISTEN 2>/dev/null); do"),
        QStringLiteral("  case \"$(/bin/ps -p \"$p\" -o comm= 2>/dev/null || true)\" in"),
        QStringLiteral("    */velarin-core) /bin/kill -9 \"$p\" 2>/dev/null || true;;"),
        QStringLiteral("  esac"),
        QStringLiteral("done"),
        QStringLiteral("/bin/sleep 0.4"),
        QStringLiteral("/usr/bin/python3 - \"$CORE\" \"$CONFIG\" \"$LOG\" \"127.0.0.1:$PORT\" <<'PY'"),
        QStringLiteral("import os, subprocess, sys"),
        QStringLiteral("core, config, log_path, api = sys.argv[1:5]"),
        QStringLiteral("os.makedirs(os.path.dirname(log_path) or \".\", exist_ok=True)"),
        QStringLiteral("log = open(log_path, \"a\", buffering=1)"),
        QStringLiteral("proc = subprocess.Popen("),
        QStringLiteral("    [core, \"-api\", api, \"-config\", config],"),
        QStringLiteral("    stdin=subprocess.DEVNULL,"),
        QStringLiteral("    stdout=log,"),
        QStringLiteral("    stderr=log,"),
        QStringLiteral("    start_new_session=True,"),
        QStringLiteral("    close_fds=True,"),
        QStringLiteral(")"),
        QStringLiteral("print(proc.pid)"),
        QStringLiteral("PY"),
    };
    return lines.join('\n');
  }
  // pkexec runs this with an empty environment: every program by its absolute path. The daemon
  // becomes a session leader without a fork (a background job is no group leader), so $! is its id.
  lines = {
      QStringLiteral("#!/bin/sh"),
      QStringLiteral("set -e"),
      QStringLiteral("PORT=") + QString::number(in.port),
      QStringLiteral("CORE=") + shellQuote(in.core),
      QStringLiteral("CONFIG=") + shellQuote(in.config),
      QStringLiteral("LOG=") + shellQuote(in.log),
      in.killListeners,
      shellQuote(linuxProgram("sleep", "/bin/sleep")) + QStringLiteral(" 0.4"),
      QStringLiteral("if [ ! -e \"$LOG\" ]; then"),
      QStringLiteral("  : >>\"$LOG\""),
      QStringLiteral("  ") + shellQuote(linuxProgram("chown", "/bin/chown")) + ' ' + shellQuote(in.owner) +
          QStringLiteral(" \"$LOG\" 2>/dev/null || true"),
      QStringLiteral("fi"),
      shellQuote(in.setsid) +
          QStringLiteral(" \"$CORE\" -api \"127.0.0.1:$PORT\" -config \"$CONFIG\" </dev/null >>\"$LOG\" 2>&1 &"),
      QStringLiteral("echo \"$!\""),
  };
  return lines.join('\n') + '\n';
}

// Takes the last non-empty line, which must be a number and nothing else: "note\n4312" gives 4312,
// "pid 4312" gives none.
std::optional<qint32> trailingPID(const QString& output) {
  static const QString breaks = QStringLiteral("\n\r\v\f\u0085\u2028\u2029");
  QString last;
  QString current;
  for (QChar c : output) {
    if (breaks.contains(c)) {
      if (!current.isEmpty()) last = current;
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.isEmpty()) last = current;
  if (last.isEmpty()) return std::nullopt;
  qsizetype i = 0;
  bool negative = false;
  if (last[0] == '+' || last[0] == '-') {
    negative = last[0] == '-';
    i = 1;
  }
  if (i >= last.size()) return std::nullopt;
  qint64 value = 0;
  for (; i < last.size(); ++i) {
    const QChar c = last[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c.unicode() - '0');
    // Checked at each digit so that value cannot overflow. The limit is one above the maximum
    // because the negative range reaches one further; a positive 2147483648 is turned away below.
    if (value > qint64(std::numeric_limits<qint32>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<qint32>::max() || value < std::numeric_limits<qint32>::min()) return std::nullopt;
  // The pid is later passed to kill(), where zero or a negative number would address process
  // groups.
  if (value <= 0) return std::nullopt;
  return static_cast<qint32>(value);
}

// macOS gets one shell string, since runAdministrator uses only the first element there; Linux
// gets separate arguments for pkexec, which need no quoting.
QStringList elevationCommand(Platform platform, const QString& script) {
  if (platform == Platform::Darwin) return {QStringLiteral("/bin/zsh ") + shellQuote(script)};
  // Installed from the package, the script goes through the starter that Mirevo's polkit action
  // names, so the password prompt says who asks and why.
  const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
  // From /usr/bin this gives /usr/libexec/mirevo/start-core.
  const QString starter = QDir::cleanPath(appDir + QStringLiteral("/../libexec/mirevo/start-core"));
  if (!appDir.isEmpty() && QFileInfo(starter).isExecutable()) return {starter, script};
  return {QStringLiteral("/bin/sh"), script};
}

QStringList administratorKillCommand(Platform platform, int port, const QString& coreName) {
  const QString kill = killListenersCommand(platform, port, coreName);
  if (platform == Platform::Darwin) return {kill};
  // pkexec executes a program rather than shell text, so the loop needs an explicit sh -c.
  return {QStringLiteral("/bin/sh"), QStringLiteral("-c"), kill};
}

}  // namespace launcher

}  // namespace mirevo
