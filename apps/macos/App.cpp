#include "Session/AccountManager.hpp"
#include "Session/Session.hpp"
#include "Session/VPNManager.hpp"
#include "Shell/AppDelegate.hpp"
#include "Shell/QuitSignals.hpp"
#include "Shell/SingleInstance.hpp"
#include "ViewModels/NavigationModel.hpp"
#include "ViewModels/ViewModels.hpp"
#include "Views/IconImageProvider.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>

#include <cstdio>
#include <cstring>

void qml_register_types_Mirevo();

namespace {

struct Arguments {
  int apiPort = 17890;
  QString screenshotDir;
  bool background = false;
};

Arguments parseArguments(const QApplication& app) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Mirevo, the menu-bar client of velarin-core."));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption port(QStringLiteral("api-port"),
                                QStringLiteral("Control API port of the daemon (tests and development)."),
                                QStringLiteral("port"), QStringLiteral("17890"));
  const QCommandLineOption shots(QStringLiteral("screenshot-dir"),
                                 QStringLiteral("Save a PNG of the window after each visible step (development)."),
                                 QStringLiteral("dir"));
  const QCommandLineOption background(QStringLiteral("background"),
                                      QStringLiteral("Start in the tray without the main window (start at login)."));
  parser.addOption(port);
  parser.addOption(shots);
  parser.addOption(background);
  parser.process(app);
  Arguments a;
  bool ok = false;
  const int p = parser.value(port).toInt(&ok);
  if (!ok || p < 1 || p > 65535) parser.showHelp(2);
  a.apiPort = p;
  a.screenshotDir = parser.value(shots);
  a.background = parser.isSet(background);
  return a;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Answered before any window system is needed: a terminal or a package check asks this.
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("Mirevo %s\n", MIREVO_VERSION);
    return 0;
  }
#ifndef Q_OS_MACOS
  // Two flat windows need no GPU; a GL driver alone would map some 100 MiB into a program that
  // sits in the tray all day. Whoever names a scene graph gets it.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
#endif
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Mirevo"));
  QApplication::setOrganizationName(QStringLiteral("Mirevo"));
  QApplication::setApplicationVersion(QStringLiteral(MIREVO_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("mirevo"));
  // A menu-bar application: closing the main window leaves it running in the tray.
  QApplication::setQuitOnLastWindowClosed(false);
  const Arguments args = parseArguments(app);

  mirevo::SingleInstance instance(mirevo::SingleInstance::defaultName(args.apiPort));
  if (!instance.claim()) return 0;

  mirevo::CoreProcess::Options launcher;
  launcher.apiPort = args.apiPort;
  mirevo::VPNManager vpn(launcher);
  mirevo::AccountManager account;
  mirevo::Session session(vpn, account);

  mirevo::installViewModels(session);
  QQmlApplicationEngine engine;
  mirevo::installIconProvider(engine);
  // The application's own QML module lives at qrc:/Mirevo.
  engine.addImportPath(QStringLiteral("qrc:/"));
  mirevo::AppDelegate delegate(engine, session, {args.screenshotDir, mirevo::navigationModel()});
  // The module's own types first: a C++ registration under "Mirevo" before its first import would
  // stand for the whole module and hide Vpn, Account and Navigation.
  qml_register_types_Mirevo();
  qmlRegisterSingletonInstance("Mirevo", 1, 0, "AppShell", &delegate);
  delegate.applicationDidFinishLaunching();

  mirevo::QuitSignals quitSignals;
  QObject::connect(&quitSignals, &mirevo::QuitSignals::quitRequested, &delegate, &mirevo::AppDelegate::quit);
  QObject::connect(&instance, &mirevo::SingleInstance::reopenRequested, &delegate, [&delegate] {
    const bool visible = delegate.mainWindow() && delegate.mainWindow()->isVisible();
    delegate.applicationShouldHandleReopen(visible);
  });

  if (args.background) engine.setInitialProperties({{QStringLiteral("visible"), false}});
  engine.load(QUrl(QStringLiteral("qrc:/Mirevo/Views/Main.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  delegate.attachMainWindow(qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst()));
  if (args.background) delegate.startInBackground();
  return QApplication::exec();
}
