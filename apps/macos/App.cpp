#include "Services/CoreProcess.hpp"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

#include <QCoroTask>

namespace {

QCoro::Task<> startCore(mirevo::CoreProcess* core) {
  auto r = co_await core->ensureRunning();
  if (!r) qWarning("%s", qUtf8Printable(r.error().description));
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Mirevo"));
  QApplication::setOrganizationName(QStringLiteral("Mirevo"));

  mirevo::CoreProcess core;
  startCore(&core);

  QQmlApplicationEngine engine;
  engine.load(QUrl(QStringLiteral("qrc:/Mirevo/Views/Main.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  return QApplication::exec();
}
