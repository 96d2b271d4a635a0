// The application shell's pieces: single instance, panel placement, the picture lookup, which
// windows count for the dock, and the reopen hook.
#include "Session/AccountManager.hpp"
#include "Session/Session.hpp"
#include "Shell/AppDelegate.hpp"
#include "Shell/AppDockController.hpp"
#include "Shell/AppImages.hpp"
#include "Shell/MenuBarTrayIcon.hpp"
#include "Shell/SingleInstance.hpp"
#include "Session/VPNManager.hpp"
#include "TestSupport.hpp"

#include <QFile>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

using namespace mirevo;

// Each slot runs as one test, and a slot ending in _data fills the table from which its namesake
// fetches one row per run. Picture tests write into temporary directories and hand that path to
// the lookup, so the result depends on the files each test puts there. Window tests show real
// windows and ask AppDockController about them. Socket names and ports are built from
// testing::freePort() to keep runs apart.
class ShellTest : public QObject {
  Q_OBJECT
 private slots:
  void secondClaimHandsOverReopen();
  void staleSocketIsTakenOver();
  void panelOrigin_data();
  void panelOrigin();
  void pngLookupOrder_data();
  void pngLookupOrder();
  void trayImageNeverEmpty();
  void dockIconOrder();
  void windowsThatCountForTheDock();
  void reopenShowsHiddenMainWindow();
};

namespace {

// One solid colour fills the whole picture, so reading any single pixel later tells which file was
// loaded.
void writePNG(const QString& path, QColor color, int size = 8) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(color);
  // Dropping the last path section leaves the parent folder, so names inside
  // Assets.xcassets/T.imageset/ can be written without further setup.
  QVERIFY(QDir().mkpath(path.section('/', 0, -2)));
  QVERIFY(img.save(path));
}

// Creates no folders: the parent must already exist or the open fails.
void writeJunk(const QString& path) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("not a picture");
}

QString uniqueName() { return QStringLiteral("mirevo-shell-test-%1").arg(testing::freePort()); }

}  // namespace

// The first instance stays alive throughout, so both later claims must fail and each must add
// exactly one reopen request. The count is cumulative: 1 after the second claim, 2 after the
// third.
void ShellTest::secondClaimHandsOverReopen() {
  const QString name = uniqueName();
  SingleInstance first(name);
  QVERIFY(first.claim());
  QSignalSpy reopen(&first, &SingleInstance::reopenRequested);
  SingleInstance second(name);
  QVERIFY(!second.claim());
  QTRY_COMPARE(reopen.count(), 1);
  SingleInstance third(name);
  QVERIFY(!third.claim());
  QTRY_COMPARE(reopen.count(), 2);
}

void ShellTest::staleSocketIsTakenOver() {
  // What a crashed copy leaves behind: the socket's file with nobody listening.
  const QString name = uniqueName();
  // The junk file only stands in for a leftover socket if it has the path the claim will use, here
  // the temporary directory plus the instance name.
  const QString path = QDir::tempPath() + '/' + name;
  writeJunk(path);
  SingleInstance instance(name);
  QVERIFY(instance.claim());
  QSignalSpy reopen(&instance, &SingleInstance::reopenRequested);
  // This second instance is a temporary, destroyed at the end of the statement. Its request must
  // still reach the first one during the wait that follows.
  QVERIFY(!SingleInstance(name).claim());
  QTRY_COMPARE(reopen.count(), 1);
}

// The test uses a 268 x 300 panel on a 1000 x 800 screen. The first row centres on 500 + 22 / 2 =
// 511, and 511 - 134 = 377; QRect::center() would give 510 and be one pixel off. At the bottom,
// 778 - 300 = 478. On the right, 995 - 134 = 861 is pulled back to 1000 - 268 = 732, and on the
// left 5 - 134 is raised to 0.
void ShellTest::panelOrigin_data() {
  QTest::addColumn<QRect>("item");
  QTest::addColumn<QPoint>("cursor");
  QTest::addColumn<QPoint>("origin");
  QTest::newRow("centred under the item") << QRect(500, 0, 22, 22) << QPoint(0, 0) << QPoint(377, 22);
  QTest::newRow("item at the bottom: above it") << QRect(500, 778, 22, 22) << QPoint(0, 0) << QPoint(377, 478);
  QTest::newRow("no item place: under the cursor") << QRect() << QPoint(300, 10) << QPoint(166, 11);
  QTest::newRow("kept inside on the right") << QRect(990, 0, 10, 22) << QPoint(0, 0) << QPoint(732, 22);
  QTest::newRow("kept inside on the left") << QRect() << QPoint(5, 5) << QPoint(0, 6);
}

void ShellTest::panelOrigin() {
  QFETCH(QRect, item);
  QFETCH(QPoint, cursor);
  QFETCH(QPoint, origin);
  // The namespace is spelled out because the test slot of the same name hides the free function
  // here.
  QCOMPARE(mirevo::panelOrigin(item, cursor, QSize(268, 300), QRect(0, 0, 1000, 800)), origin);
}

void ShellTest::pngLookupOrder_data() {
  QTest::addColumn<QStringList>("good");   // files written as pictures, each its own colour
  QTest::addColumn<QStringList>("junk");   // files that exist but are no pictures
  QTest::addColumn<int>("expected");       // index into good, -1 for none
  const QString set = "Assets.xcassets/T.imageset/";
  QTest::newRow("plain first") << QStringList{"T.png", "T@2x.png"} << QStringList{} << 0;
  QTest::newRow("only the double size at the top") << QStringList{"T@2x.png"} << QStringList{} << 0;
  QTest::newRow("unreadable plain is passed over") << QStringList{"T@2x.png"} << QStringList{"T.png"} << 0;
  QTest::newRow("top before the asset catalogue")
      << QStringList{set + "T.png", "T@2x.png"} << QStringList{} << 1;
  QTest::newRow("catalogue double size last")
      << QStringList{set + "T@2x.png"} << QStringList{"T.png", "T@2x.png", set + "T.png"} << 0;
  QTest::newRow("nothing readable") << QStringList{} << QStringList{"T.png", set + "T@2x.png"} << -1;
}

void ShellTest::pngLookupOrder() {
  QFETCH(QStringList, good);
  QFETCH(QStringList, junk);
  QFETCH(int, expected);
  QTemporaryDir dir;
  // The hue encodes the index: file 0 gets hue 0, file 1 hue 40. Hues end at 359, so a row can
  // hold at most nine good files.
  for (int i = 0; i < good.size(); ++i) writePNG(dir.filePath(good[i]), QColor::fromHsv(40 * i, 255, 255));
  for (const QString& j : junk) {
    QDir().mkpath(dir.filePath(j).section('/', 0, -2));
    writeJunk(dir.filePath(j));
  }
  const auto img = images::loadPNG("T", dir.path());
  if (expected < 0) {
    QVERIFY(!img);
    return;
  }
  QVERIFY(img);
  QCOMPARE(img->pixel(0, 0), QColor::fromHsv(40 * expected, 255, 255).rgb());
}

// The directory is empty, so a usable icon must come from a fallback, and it must still carry the
// mask flag that was asked for.
void ShellTest::trayImageNeverEmpty() {
  QTemporaryDir dir;
  for (bool isTemplate : {false, true}) {
    const QIcon icon = images::loadTrayImage("TrayColor", isTemplate, dir.path());
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.isMask(), isTemplate);
    QVERIFY(!icon.pixmap(images::kTraySize).toImage().isNull());
  }
  // The pictures the application ships are found.
  QVERIFY(images::loadPNG("TrayColor"));
  QVERIFY(images::loadPNG("TrayTemplate"));
}

void ShellTest::dockIconOrder() {
  QTemporaryDir dir;
  QVERIFY(!images::dockIcon(dir.path()));
  writePNG(dir.filePath("BrandMark.png"), Qt::red);
  QCOMPARE(images::dockIcon(dir.path())->pixmap(8).toImage().pixelColor(0, 0), QColor(Qt::red));
  // BrandMark.png stays in place, so the change from red to blue shows that AppIcon.png takes
  // precedence.
  writePNG(dir.filePath("AppIcon.png"), Qt::blue);
  QCOMPARE(images::dockIcon(dir.path())->pixmap(8).toImage().pixelColor(0, 0), QColor(Qt::blue));
  QVERIFY(images::dockIcon());
}

void ShellTest::windowsThatCountForTheDock() {
  struct Case {
    const char* what;
    QSize size;
    bool panel;
    bool transient;
    bool counts;
  };
  const Case cases[] = {
      {"main window", {480, 700}, false, false, true},
      {"just 200 square", {200, 200}, false, false, true},
      {"narrow", {199, 700}, false, false, false},
      {"low", {480, 199}, false, false, false},
      {"the panel, whatever its size", {480, 700}, true, false, false},
      {"a sheet of the main window", {480, 700}, false, true, false},
  };
  // Never shown, so it cannot itself count as a visible window; it only serves as a transient
  // parent.
  QWindow owner;
  for (const Case& c : cases) {
    // Lives for one case only. A window left over from an earlier case would keep
    // hasVisibleAppWindow() true.
    QWindow w;
    w.resize(c.size);
    if (c.panel) w.setProperty(AppDockController::kPanelProperty, true);
    if (c.transient) w.setTransientParent(&owner);
    // A hidden window must not count, whatever its size, so this is checked before show().
    QVERIFY2(!AppDockController::isAppWindow(w), c.what);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY2(AppDockController::isAppWindow(w) == c.counts, c.what);
    QVERIFY2(AppDockController::shared().hasVisibleAppWindow() == c.counts, c.what);
  }
}

void ShellTest::reopenShowsHiddenMainWindow() {
  // No daemon can be found from here: the manager's own start-up fails quietly.
  QTemporaryDir cwd;
  const QString old = QDir::currentPath();
  QDir::setCurrent(cwd.path());
  CoreProcess::Options opts;
  opts.apiPort = testing::freePort();
  opts.plainStartWait = 1;
  VPNManager vpn(opts);
  AccountManager account(QUrl("http://127.0.0.1:" + QString::number(testing::freePort())), CloudAPI::kLimits);
  Session session(vpn, account);
  QQmlEngine engine;
  AppDelegate delegate(engine, session);
  QQuickWindow main;
  main.resize(480, 700);
  delegate.attachMainWindow(&main);
  // Attaching must not show the window by itself, or the reopen check below would prove nothing.
  QVERIFY(!main.isVisible());
  QVERIFY(delegate.applicationShouldHandleReopen(false));
  QVERIFY(main.isVisible());
  QTRY_VERIFY(AppDockController::shared().hasVisibleAppWindow());
  // Closed again, reopened again: the window comes back each time.
  main.close();
  QVERIFY(!main.isVisible());
  QVERIFY(delegate.applicationShouldHandleReopen(false));
  QVERIFY(main.isVisible());
  // Both coroutines run to their end while the objects they use still exist. The working directory
  // is process-wide, so it is put back after them.
  QCoro::waitFor(vpn.shutdownAndWait(std::chrono::seconds(3)));
  QCoro::waitFor(account.bootstrap());
  QDir::setCurrent(old);
}

QTEST_MAIN(ShellTest)
#include "shell_test.moc"
