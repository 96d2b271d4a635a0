#include "CloudFixture.hpp"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>

#include <csignal>
#include <sys/prctl.h>

namespace testing {

QString pythonBinary() {
  const QString fromEnv = qEnvironmentVariable("VELARIN_PYTHON");
  return fromEnv.isEmpty() ? QStringLiteral(MIREVO_PYTHON) : fromEnv;
}

CloudFixture::~CloudFixture() { stop(); }

bool CloudFixture::start(const QByteArray& state) {
  QStringList args{QStringLiteral(MIREVO_TESTS_DIR "/cloud_fixture/cloudd.py"), "--port", "0"};
  if (!state.isEmpty()) {
    QFile f(tmp_.filePath("state.json"));
    if (!f.open(QIODevice::WriteOnly) || f.write(state) != state.size()) return false;
    args << "--state" << f.fileName();
  }
  proc_.setProgram(pythonBinary());
  proc_.setArguments(args);
  proc_.setStandardErrorFile(tmp_.filePath("stderr"));
  // The service ends with the test, even when the test crashes.
  proc_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  proc_.start();
  if (!proc_.waitForStarted(5000)) return false;
  QDeadlineTimer deadline(15000);
  while (!proc_.canReadLine() && proc_.state() == QProcess::Running && !deadline.hasExpired()) {
    proc_.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
  }
  const QByteArray line = proc_.readLine().trimmed();
  if (!line.startsWith("listening 127.0.0.1:")) {
    stop();
    return false;
  }
  port_ = line.mid(line.lastIndexOf(':') + 1).toInt();
  return port_ > 0;
}

void CloudFixture::stop() {
  if (proc_.state() == QProcess::NotRunning) return;
  proc_.terminate();
  if (!proc_.waitForFinished(5000)) {
    proc_.kill();
    proc_.waitForFinished(2000);
  }
}

RawReply CloudFixture::call(const QByteArray& method, const QByteArray& path, const QByteArray& body) const {
  return rawRequest(port_, method, path, body);
}

QJsonArray CloudFixture::requests() const {
  return QJsonDocument::fromJson(call("GET", "/_fixture/requests").body).array();
}

void CloudFixture::clearRequests() const { call("DELETE", "/_fixture/requests"); }

}  // namespace testing
