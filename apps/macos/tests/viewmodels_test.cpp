// The view models the screens bind to, over the real managers, daemon, cloud fixture and ss-server:
// sign-in, the node list with flags and latencies, the tab flow, the port sheet, copying the
// link, the download link, notifications only on real change, and a subscription of thousands of
// nodes in the panel's menu and the nodes tab.
#include "CloudFixture.hpp"
#include "PrivateKeyring.hpp"
#include "Session/AccountManager.hpp"
#include "Views/IconImageProvider.hpp"
#include "Cloud/KeychainStore.hpp"
#include "Session/Session.hpp"
#include "Session/VPNManager.hpp"
#include "ViewModels/AccountViewModel.hpp"
#include "ViewModels/DesktopViewModel.hpp"
#include "ViewModels/NavigationModel.hpp"
#include "ViewModels/ViewModels.hpp"
#include "ViewModels/VpnViewModel.hpp"
#include "TestSupport.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <QCoroTask>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace mirevo;

class ViewModelsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void cleanup();
  void signInNodesAndTabs();
  void registrationRefusalAndPortsThatFollow();
  void portSheet();
  void portsWrittenOnce();
  void copyLinkAndDownload();
  void importFromClipboard();
  void rowsToldOfNewCurrentNode();
  void quietWhileNothingChanges();
  void qmlSeesTheSingletons();
  void restoreScreenUntilTheRecordComes();
  void thousandsOfNodes();
  void nodeTestAutoChoiceAndUsage();
  void olderDaemonWithoutTheChoiceRoutes();
  void ruleRoutingSwitch();

 public slots:
  void openedLink(const QUrl& url) { opened_ << url; }

 private:
  void makeManagers();
  void signIn(const QString& email);
  // The daemon's node test goes to this local origin, never to its default address.
  void setTestOrigin(int originPort);
  int proxyPuts() const;

  testing::PrivateKeyring keyring_;
  std::unique_ptr<testing::AppSandbox> tmp_;
  std::unique_ptr<testing::CloudFixture> cloud_;
  std::unique_ptr<VPNManager> vpn_;
  std::unique_ptr<AccountManager> account_;
  std::unique_ptr<Session> session_;
  QProcess ssServer_;
  int ssPort_ = 0;
  int port_ = 0;
  QList<QUrl> opened_;
  // The daemon's executable name the launcher trusts: the test's own in front of a relay.
  QString coreName_ = QStringLiteral("velarin-core");
};

namespace {

const Timeouts kCloudLimits{std::chrono::seconds(3), std::chrono::seconds(5)};

QByteArray ssLink(int port, const QString& name) {
  return "ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:" + QByteArray::number(port) + "#" + QUrl::toPercentEncoding(name);
}

int closedPort() {
  QTcpServer s;
  if (!s.listen(QHostAddress::LocalHost)) return 0;
  return s.serverPort();
}

QVariant role(NodeListModel* m, int row, NodeListModel::Role r) { return m->data(m->index(row), r); }

// The figure a row's latency text shows ("86 ms"), -1 when it shows none.
int latencyMs(NodeListModel* m, int row) {
  const QString text = role(m, row, NodeListModel::LatencyTextRole).toString();
  if (text.isEmpty()) return -1;
  bool ok = false;
  const int ms = text.chopped(3).toInt(&ok);
  return ok && text.endsWith(QStringLiteral(" ms")) ? ms : -2;
}

// The module the views import: the view models, the theme and a stand-in shell.
void registerQmlModule() {
  static bool done = false;
  if (done) return;
  done = true;
  QQuickItem loadsQuick;  // and with it the modules QtQml imports, as the application does
  qmlRegisterTypesAndRevisions<VpnViewModel>("Mirevo", 1);
  qmlRegisterTypesAndRevisions<AccountViewModel>("Mirevo", 1);
  qmlRegisterTypesAndRevisions<NavigationModel>("Mirevo", 1);
  qmlRegisterTypesAndRevisions<DesktopViewModel>("Mirevo", 1);
  qmlRegisterTypesAndRevisions<NodeListModel>("Mirevo", 1);
  qmlRegisterTypesAndRevisions<NodeMenuModel>("Mirevo", 1);
  qmlRegisterSingletonType(QUrl::fromLocalFile(QStringLiteral(MIREVO_TESTS_DIR "/../Theme.qml")), "Mirevo", 1, 0, "Theme");
  qmlRegisterSingletonType(QUrl::fromLocalFile(QStringLiteral(MIREVO_TESTS_DIR "/render/FakeAppShell.qml")), "Mirevo",
                           1, 0, "AppShell");
}

// Sockets this process holds now.
int openSockets() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  while (const dirent* e = ::readdir(dir)) {
    char target[32];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = ::readlink(path.c_str(), target, sizeof target);
    n += len >= 7 && std::string_view(target, 7) == "socket:";
  }
  ::closedir(dir);
  return n;
}

qint64 residentKiB() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

// Nanoseconds this thread has spent runnable but waiting for a processor, from the scheduler.
qint64 runQueueWaitNs() {
  QFile f(QStringLiteral("/proc/thread-self/schedstat"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return f.readAll().simplified().split(' ').value(1).toLongLong();
}

// The longest time the event loop went without running a 5 ms timer, from now until stopped:
// time the thread worked or was blocked, less the time it only waited for a processor, so that
// a machine busy with other work does not count as this thread's stall.
class StallWatch : public QObject {
 public:
  StallWatch() {
    clock_.start();
    waited_ = runQueueWaitNs();
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      longest_ = std::max(longest_, sinceLastTickNs());
      clock_.restart();
      waited_ = runQueueWaitNs();
    });
    timer_.start(5);
  }
  qint64 longestMs() const { return std::max(longest_, sinceLastTickNs()) / 1000'000; }

 private:
  qint64 sinceLastTickNs() const { return clock_.nsecsElapsed() - (runQueueWaitNs() - waited_); }

  QTimer timer_;
  QElapsedTimer clock_;
  qint64 waited_ = 0;
  qint64 longest_ = 0;
};

}  // namespace

void ViewModelsTest::initTestCase() {
  QVERIFY2(!testing::coreBinary().isEmpty(), "VELARIN_CORE must name the daemon binary");
  QString why;
  if (!testing::privateSessionBus() || !keyring_.start(&why)) QSKIP(qPrintable("no private secret store: " + why));
  ssPort_ = testing::freePort();
  QVERIFY2(testing::startSsServer(ssServer_, ssPort_, false), "ss-server (shadowsocks-libev) is needed");
  QDesktopServices::setUrlHandler("https", this, "openedLink");
  QDesktopServices::setUrlHandler("file", this, "openedLink");
}

void ViewModelsTest::cleanupTestCase() {
  QDesktopServices::unsetUrlHandler("https");
  QDesktopServices::unsetUrlHandler("file");
  ssServer_.terminate();
  ssServer_.waitForFinished(3000);
  keyring_.stop();
}

void ViewModelsTest::init() {
  tmp_ = std::make_unique<testing::AppSandbox>();
  QVERIFY(tmp_->ok());
  port_ = testing::freePort();
  cloud_ = std::make_unique<testing::CloudFixture>();
  QVERIFY(cloud_->start());
  QCoro::waitFor(KeychainStore::remove(QString::fromLatin1(KeychainStore::kTokenAccount)));
  opened_.clear();
  coreName_ = QStringLiteral("velarin-core");
}

void ViewModelsTest::cleanup() {
  if (vpn_) QCoro::waitFor(vpn_->shutdownAndWait(std::chrono::seconds(10)));
  if (account_) QCoro::waitFor(account_->bootstrap());
  // A token write still under way would land in the next test's secret store.
  if (account_) QCoro::waitFor(account_->tokenStoreSettled());
  QTest::qWait(50);
  session_.reset();
  vpn_.reset();
  account_.reset();
  cloud_.reset();
  tmp_.reset();
}

void ViewModelsTest::makeManagers() {
  CoreProcess::Options o;
  o.apiPort = port_;
  o.coreName = coreName_;
  vpn_ = std::make_unique<VPNManager>(o);
  account_ = std::make_unique<AccountManager>(cloud_->baseURL(), kCloudLimits);
  session_ = std::make_unique<Session>(*vpn_, *account_);
  installViewModels(*session_);
  QCoro::waitFor(session_->startup());
  QTRY_VERIFY_WITH_TIMEOUT(vpn_->isPolling(), 15000);
}

void ViewModelsTest::signIn(const QString& email) {
  cloud_->call("POST", "/api/auth/register",
               QJsonDocument(QJsonObject{{"email", email}, {"password", "pass-word-1"}}).toJson());
  AccountViewModel* am = accountViewModel();
  QSignalSpy finished(am, &AccountViewModel::authFinished);
  am->login(email, QStringLiteral("pass-word-1"));
  QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
  QVERIFY(finished.at(0).at(0).toBool());
}

void ViewModelsTest::setTestOrigin(int originPort) {
  const QByteArray body = "{\"testUrl\":\"http://127.0.0.1:" + QByteArray::number(originPort) + "/generate_204\"}";
  QCOMPARE(testing::rawRequest(port_, "POST", "/api/selection", body).status, 200);
}

int ViewModelsTest::proxyPuts() const {
  int n = 0;
  for (const QJsonValue& r : cloud_->requests())
    n += r.toObject().value("method").toString() != "GET" && r.toObject().value("path").toString().contains("proxy");
  return n;
}

void ViewModelsTest::signInNodesAndTabs() {
  const int refused = closedPort();
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription",
                        ssLink(ssPort_, "HK 01") + "\n" + ssLink(refused, "东京 02") + "\n").status, 200);
  makeManagers();
  VpnViewModel* vm = vpnViewModel();
  AccountViewModel* am = accountViewModel();
  NavigationModel* nav = navigationModel();
  QVERIFY(vm && am && nav);
  QCOMPARE(vm->panelSubtitle(), QStringLiteral("未登录"));
  QCOMPARE(vm->nodeLabel(), QStringLiteral("选择节点"));
  QVERIFY(!vm->canConnect() && !vm->panelCanConnect() && !vm->hasNodes());
  QCOMPARE(vm->nodeMenu()->count(), 0);
  QVERIFY(!vm->nodeMenu()->more());

  nav->selectTab(QStringLiteral("me"));
  QSignalSpy signedIn(am, &AccountViewModel::signedIn);
  signIn(QStringLiteral("vm@example.com"));
  QCOMPARE(signedIn.count(), 1);
  QCOMPARE(nav->tab(), QStringLiteral("home"));  // every sign-in starts at home

  // The sign-in imported the nodes; the first became active.
  NodeListModel* nodes = vm->nodes();
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  QCOMPARE(nodes->count(), 2);
  QVERIFY(vm->hasNodes());
  QCOMPARE(role(nodes, 0, NodeListModel::FlagRole).toString(), QStringLiteral("🇭🇰"));
  QCOMPARE(role(nodes, 1, NodeListModel::FlagRole).toString(), QStringLiteral("🇯🇵"));
  QVERIFY(role(nodes, 0, NodeListModel::IsCurrentRole).toBool());
  QVERIFY(!role(nodes, 1, NodeListModel::IsCurrentRole).toBool());
  QCOMPARE(vm->panelSubtitle(), QStringLiteral("vm@example.com"));
  QCOMPARE(vm->nodeLabel(), QStringLiteral("HK 01"));
  QCOMPARE(vm->activeFlag(), QStringLiteral("🇭🇰"));
  QVERIFY(vm->canConnect() && vm->panelCanConnect());
  QCOMPARE(vm->mode(), QStringLiteral("systemProxy"));  // the name the mode switch compares with
  QCOMPARE(am->email(), QStringLiteral("vm@example.com"));
  QVERIFY(am->trafficText().endsWith(QStringLiteral("· 已同步 2 条线路")));
  NodeMenuModel* menu = vm->nodeMenu();
  auto entry = [menu](int row, NodeListModel::Role r) { return menu->data(menu->index(row, 0), r); };
  QCOMPARE(menu->count(), 2);
  QVERIFY(!menu->more());
  QCOMPARE(entry(0, NodeListModel::MenuTitleRole).toString(), QStringLiteral("🇭🇰 HK 01"));
  QCOMPARE(entry(1, NodeListModel::MenuTitleRole).toString(), QStringLiteral("🇯🇵 东京 02"));
  QVERIFY(entry(0, NodeListModel::IsCurrentRole).toBool());
  QVERIFY(!entry(1, NodeListModel::IsCurrentRole).toBool());

  // Latencies: the answering node gets a number, the refused one nothing.
  nodes->measureMissing();
  QVERIFY(role(nodes, 0, NodeListModel::MeasuringRole).toBool());
  QTRY_VERIFY_WITH_TIMEOUT(!role(nodes, 0, NodeListModel::MeasuringRole).toBool() &&
                               !role(nodes, 1, NodeListModel::MeasuringRole).toBool(),
                           5000);
  QVERIFY(latencyMs(nodes, 0) >= 1);
  QCOMPARE(role(nodes, 0, NodeListModel::LatencyLevelRole).toString(), QStringLiteral("signal"));
  QCOMPARE(role(nodes, 1, NodeListModel::LatencyTextRole).toString(), QString());

  // The home tab's latency follows the active node.
  vm->measureActiveLatency();
  QTRY_VERIFY_WITH_TIMEOUT(!vm->measuringLatency(), 5000);
  QVERIFY(vm->activeLatencyText().chopped(3).toInt() >= 1);
  QVERIFY(vm->activeLatencyText().endsWith(QStringLiteral(" ms")));

  // From the home tab's picker: choosing a node goes back home.
  const QString second = role(nodes, 1, NodeListModel::NodeIdRole).toString();
  nav->pickNode();
  QCOMPARE(nav->tab(), QStringLiteral("nodes"));
  QVERIFY(nav->returnHomeAfterNodeSelect());
  nav->chooseNode(second);
  QTRY_COMPARE_WITH_TIMEOUT(nav->tab(), QStringLiteral("home"), 10000);
  QVERIFY(!nav->returnHomeAfterNodeSelect());
  QCOMPARE(vpn_->settings().activeProfileId, second);
  QVERIFY(role(nodes, 1, NodeListModel::IsCurrentRole).toBool());
  QVERIFY(!role(nodes, 0, NodeListModel::IsCurrentRole).toBool());
  // ...and the home tab measured the new active node by itself: it refuses.
  QTRY_VERIFY_WITH_TIMEOUT(!vm->measuringLatency(), 5000);
  QCOMPARE(vm->activeLatencyText(), QString());

  // Opened directly, the nodes tab stays after a choice; leaving it for "me" drops the flag.
  nav->selectTab(QStringLiteral("nodes"));
  nav->chooseNode(role(nodes, 0, NodeListModel::NodeIdRole).toString());
  QTRY_COMPARE_WITH_TIMEOUT(vm->nodeLabel(), QStringLiteral("HK 01"), 10000);
  QCOMPARE(nav->tab(), QStringLiteral("nodes"));
  nav->pickNode();
  nav->selectTab(QStringLiteral("me"));
  QVERIFY(!nav->returnHomeAfterNodeSelect());

  // Deleting drops the row; signing out clears the account's nodes and the e-mail.
  vm->deleteProfile(second);
  QTRY_COMPARE_WITH_TIMEOUT(nodes->count(), 1, 10000);
  am->signOut();
  QTRY_VERIFY_WITH_TIMEOUT(!am->isLoggedIn() && nodes->count() == 0, 10000);
  QCOMPARE(vm->panelSubtitle(), QStringLiteral("未登录"));
  QCOMPARE(am->email(), QString());
  QCOMPARE(am->trafficText(), QStringLiteral("每月 50GB 流量"));
}

// The sign-in form's two ways in: a refused sign-in ends without touching the daemon; a
// registration ends once the account's ports are in the settings and its nodes are imported. Ports
// the account's record changes later follow into the settings with no view asking.
void ViewModelsTest::registrationRefusalAndPortsThatFollow() {
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "SG 1") + "\n").status, 200);
  makeManagers();
  AccountViewModel* am = accountViewModel();
  QSignalSpy finished(am, &AccountViewModel::authFinished);
  QSignalSpy signedIn(am, &AccountViewModel::signedIn);
  am->login(QStringLiteral("nobody@example.com"), QStringLiteral("pass-word-1"));
  QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
  QVERIFY(!finished.at(0).at(0).toBool());
  QVERIFY(!am->lastError().isEmpty());
  QCOMPARE(signedIn.count(), 0);
  QVERIFY(vpn_->profiles().isEmpty());

  const QString email = QStringLiteral("fresh@example.com");
  am->registerAccount(email, QStringLiteral("pass-word-1"));
  QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 15000);
  QVERIFY(finished.at(1).at(0).toBool());
  QCOMPARE(signedIn.count(), 1);
  QCOMPARE(am->email(), email);
  QCOMPARE(vpn_->profiles().size(), 1);
  QCOMPARE(vpn_->settings().activeProfileId, vpn_->profiles()[0].id);

  cloud_->call("POST", "/_fixture/account",
               QJsonDocument(QJsonObject{{"email", email},
                                         {"record", QJsonObject{{"proxy", QJsonObject{{"socksPort", 3180}, {"httpPort", 3187}}}}}})
                   .toJson());
  QCoro::waitFor(account_->refreshMe());
  QTRY_COMPARE_WITH_TIMEOUT(vpn_->settings().localPort, 3180, 10000);
  QCOMPARE(vpn_->settings().httpPort, 3187);
  QCOMPARE(am->portsLine(), QStringLiteral("127.0.0.1 · SOCKS 3180 · HTTP 3187"));
}

void ViewModelsTest::portSheet() {
  makeManagers();
  AccountViewModel* am = accountViewModel();
  signIn(QStringLiteral("ports@example.com"));
  QCOMPARE(am->sheetSocksText(), QStringLiteral("1080"));
  QCOMPARE(am->sheetHttpText(), QStringLiteral("1087"));
  QSignalSpy done(am, &AccountViewModel::portsSaveFinished);

  // Invalid or unchanged entries close the sheet without a request.
  cloud_->clearRequests();
  for (auto [socks, http] : {std::pair{"1023", "3087"}, std::pair{"3080", "3080"}, std::pair{"", "3087"},
                             std::pair{"1080", "1087"}}) {
    const int before = int(done.count());
    am->savePorts(QString::fromLatin1(socks), QString::fromLatin1(http));
    QTRY_COMPARE(int(done.count()), before + 1);
  }
  QCOMPARE(proxyPuts(), 0);
  QCOMPARE(vpn_->settings().localPort, 1080);

  // Signed in: stored on the account, then in the daemon's settings.
  am->savePorts(QStringLiteral("3080"), QStringLiteral("3087"));
  QTRY_COMPARE_WITH_TIMEOUT(int(done.count()), 5, 10000);
  QCOMPARE(proxyPuts(), 1);
  QTRY_COMPARE_WITH_TIMEOUT(vpn_->settings().localPort, 3080, 5000);
  QCOMPARE(vpn_->settings().httpPort, 3087);
  QCOMPARE(am->portsLine(), QStringLiteral("127.0.0.1 · SOCKS 3080 · HTTP 3087"));

  // Signed out: straight into the settings, other fields kept.
  const VPNMode mode = vpn_->settings().mode;
  am->signOut();
  QTRY_VERIFY_WITH_TIMEOUT(!am->isLoggedIn(), 5000);
  cloud_->clearRequests();
  am->savePorts(QStringLiteral("4080"), QStringLiteral("4087"));
  QTRY_COMPARE_WITH_TIMEOUT(int(done.count()), 6, 10000);
  QCOMPARE(vpn_->settings().localPort, 4080);
  QCOMPARE(vpn_->settings().httpPort, 4087);
  QCOMPARE(vpn_->settings().mode, mode);
  QCOMPARE(proxyPuts(), 0);
  QCOMPARE(am->portsLine(), QStringLiteral("127.0.0.1 · SOCKS 4080 · HTTP 4087"));
}

// The account's ports reach the daemon once per change: a sign-in whose record brings other
// ports writes the settings once, and so does a save of the port sheet.
void ViewModelsTest::portsWrittenOnce() {
  testing::Daemon daemon(0, tmp_->path());
  QVERIFY(daemon.start());
  testing::StubServer relay(testing::StubServer::relay(daemon.port()));
  port_ = relay.port();
  coreName_ = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  auto settingsWrites = [&] {
    int n = 0;
    for (const QByteArray& r : relay.requests()) n += r.startsWith("POST /api/settings ");
    return n;
  };
  const QString email = QStringLiteral("once@example.com");
  cloud_->call("POST", "/api/auth/register",
               QJsonDocument(QJsonObject{{"email", email}, {"password", "pass-word-1"}}).toJson());
  cloud_->call("POST", "/_fixture/account",
               QJsonDocument(QJsonObject{{"email", email},
                                         {"record", QJsonObject{{"proxy", QJsonObject{{"socksPort", 3080}, {"httpPort", 3087}}}}}})
                   .toJson());
  makeManagers();
  QCOMPARE(settingsWrites(), 0);
  signIn(email);
  QCOMPARE(vpn_->settings().localPort, 3080);
  QCOMPARE(vpn_->settings().httpPort, 3087);
  QVERIFY(!vpn_->isBusy());
  QCOMPARE(settingsWrites(), 1);

  AccountViewModel* am = accountViewModel();
  QSignalSpy done(am, &AccountViewModel::portsSaveFinished);
  am->savePorts(QStringLiteral("4080"), QStringLiteral("4087"));
  QTRY_COMPARE_WITH_TIMEOUT(int(done.count()), 1, 10000);
  QTRY_VERIFY(!vpn_->isBusy());
  QCOMPARE(vpn_->settings().localPort, 4080);
  QCOMPARE(settingsWrites(), 2);
  vpn_->shutdown();
  QTRY_VERIFY_WITH_TIMEOUT(daemon.process().state() == QProcess::NotRunning, 8000);
}

void ViewModelsTest::copyLinkAndDownload() {
  makeManagers();
  AccountViewModel* am = accountViewModel();
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  QCoro::waitFor(am->copySubscriptionURLTask());
  QCOMPARE(am->copyHint(), QStringLiteral("请先登录"));
  QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));

  signIn(QStringLiteral("copy@example.com"));
  QSignalSpy hint(am, &AccountViewModel::copyHintChanged);
  QCoro::waitFor(am->copySubscriptionURLTask());
  QCOMPARE(am->copyHint(), QStringLiteral("已复制，可粘贴到其他 VPN 客户端"));
  QCOMPARE(hint.count(), 2);  // emptied first, then the result
  QVERIFY(QGuiApplication::clipboard()->text().startsWith(QStringLiteral("http")));

  // The download link reaches the browser only when it is a web link.
  QCOMPARE(cloud_->call("PUT", "/_fixture/update",
                        "{\"version\":\"99.0\",\"downloadUrl\":\"file:///etc/passwd\"}").status, 200);
  QCoro::waitFor(account_->refreshUpdateInfo());
  QVERIFY(am->updateAvailable());
  QCOMPARE(am->updateTitle(), QStringLiteral("有新版本 99.0"));
  QCOMPARE(am->updateNotes(), QStringLiteral("点击下载更新"));
  QVERIFY(!am->openDownload());
  QVERIFY(opened_.isEmpty());
  QCOMPARE(cloud_->call("PUT", "/_fixture/update",
                        "{\"version\":\"99.1\",\"downloadUrl\":\"https://download.example/Mirevo.dmg\",\"notes\":\"修复\"}")
               .status,
           200);
  QCoro::waitFor(account_->refreshUpdateInfo());
  QCOMPARE(am->updateNotes(), QStringLiteral("修复"));
  QVERIFY(am->openDownload());
  QCOMPARE(opened_, (QList<QUrl>{QUrl("https://download.example/Mirevo.dmg")}));
  // Not newer than the running version: no notice.
  QCOMPARE(cloud_->call("PUT", "/_fixture/update", "{\"version\":\"0.9\",\"downloadUrl\":\"https://x.example/\"}").status,
           200);
  QCoro::waitFor(account_->refreshUpdateInfo());
  QVERIFY(!am->updateAvailable());
}

void ViewModelsTest::importFromClipboard() {
  makeManagers();
  signIn(QStringLiteral("paste@example.com"));
  DesktopViewModel* dm = desktopViewModel();
  QVERIFY(dm);
  auto importClipboard = [dm](const QString& text) {
    QGuiApplication::clipboard()->setText(text);
    QSignalSpy done(dm, &DesktopViewModel::importMessageChanged);
    dm->importFromClipboard();
    QTRY_VERIFY_WITH_TIMEOUT(!dm->importing() && !dm->importMessage().isEmpty() && !done.isEmpty(), 10000);
  };
  const int before = int(vpn_->profiles().size());

  // Nothing importable: told so, and the daemon's store is not touched.
  const auto revision = QCoro::waitFor(vpn_->process().api().revision());
  importClipboard(QStringLiteral("hello\nhttps://\nvmess://abc"));
  QCOMPARE(dm->importMessage(), QStringLiteral("剪贴板中没有可导入的链接"));
  QVERIFY(dm->importFailed());
  QCOMPARE(int(vpn_->profiles().size()), before);
  if (revision) QCOMPARE(QCoro::waitFor(vpn_->process().api().revision())->revision, revision->revision);

  // A refused line among good ones: the others come in, and the first refusal shows as the daemon said it.
  const QByteArray bad = "ss://bm90LWEtbGluaw@";
  const testing::RawReply direct = testing::rawRequest(port_, "POST", "/api/profiles/import", "{\"uri\":\"" + bad + "\"}");
  QCOMPARE(direct.status, 400);
  const QString said = QJsonDocument::fromJson(direct.body).object().value("error").toString();
  QVERIFY(!said.isEmpty());
  importClipboard(QString::fromLatin1(ssLink(ssPort_, "Pasted A") + "\n" + bad + "\n  " + ssLink(ssPort_ + 1, "Pasted B") + "  \n"));
  QCOMPARE(dm->importMessage(), said);
  QVERIFY(dm->importFailed());
  QCOMPARE(int(vpn_->profiles().size()), before + 2);

  importClipboard(QString::fromLatin1(ssLink(ssPort_ + 2, "Pasted C") + "\r\n" + ssLink(ssPort_ + 3, "Pasted D")));
  QCOMPARE(dm->importMessage(), QStringLiteral("已导入 2 个节点"));
  QVERIFY(!dm->importFailed());
  QCOMPARE(int(vpn_->profiles().size()), before + 4);
  QVERIFY(!vpn_->lastError().has_value());
}

// A view reads a row again while it is told the row changed: by then the row must say whether it
// is the current one.
void ViewModelsTest::rowsToldOfNewCurrentNode() {
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "A 1") + "\n" + ssLink(ssPort_ + 1, "B 2") + "\n").status, 200);
  makeManagers();
  signIn(QStringLiteral("rows@example.com"));
  NodeListModel* nodes = vpnViewModel()->nodes();
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  QCOMPARE(nodes->count(), 2);
  QVERIFY(role(nodes, 0, NodeListModel::IsCurrentRole).toBool());
  QMap<int, bool> told;
  QObject watch;
  connect(nodes, &QAbstractItemModel::dataChanged, &watch, [&](const QModelIndex& first, const QModelIndex& last) {
    for (int r = first.row(); r <= last.row(); ++r) told[r] = role(nodes, r, NodeListModel::IsCurrentRole).toBool();
  });
  QCoro::waitFor(vpnViewModel()->selectProfileById(vpn_->profiles().at(1).id));
  QCOMPARE(told.value(0, true), false);
  QCOMPARE(told.value(1, false), true);
}

void ViewModelsTest::quietWhileNothingChanges() {
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "SG 1") + "\n").status, 200);
  makeManagers();
  signIn(QStringLiteral("quiet@example.com"));
  VpnViewModel* vm = vpnViewModel();
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  QCOMPARE(vm->nodes()->count(), 1);
  QSignalSpy refreshed(vpn_.get(), &VPNManager::refreshed);
  std::vector<std::unique_ptr<QSignalSpy>> spies;
  const QMetaObject* mo = vm->metaObject();
  for (int i = mo->methodOffset(); i < mo->methodCount(); ++i)
    if (mo->method(i).methodType() == QMetaMethod::Signal)
      spies.push_back(std::make_unique<QSignalSpy>(vm, mo->method(i)));
  QSignalSpy resets(vm->nodes(), &QAbstractItemModel::modelReset);
  QSignalSpy rows(vm->nodes(), &QAbstractItemModel::dataChanged);
  QTRY_VERIFY_WITH_TIMEOUT(refreshed.count() >= 2, 10000);  // two polls of an unchanged daemon
  for (const auto& spy : spies) QVERIFY2(spy->isEmpty(), spy->signal().constData());
  QCOMPARE(resets.count(), 0);
  QCOMPARE(rows.count(), 0);
}

// What a view does: import the module, bind to the singletons' properties and the node list.
void ViewModelsTest::qmlSeesTheSingletons() {
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "Tokyo 1") + "\n").status, 200);
  makeManagers();
  registerQmlModule();
  {
  QQmlEngine engine;
  QQmlComponent c(&engine);
  c.setData("import QtQml\nimport Mirevo\nQtObject {\n"
            "  property string subtitle: Vpn.panelSubtitle\n"
            "  property int rows: Vpn.nodes.count\n"
            "  property bool signedIn: Account.isLoggedIn\n"
            "  property string tab: Navigation.tab\n"
            "  property string flag: Vpn.activeFlag\n"
            "  property string imported: Desktop.importMessage\n"
            "}\n",
            QUrl("qrc:/viewmodels_test.qml"));
  std::unique_ptr<QObject> o(c.create());
  QVERIFY2(o, qPrintable(c.errorString()));
  QCOMPARE(o->property("subtitle").toString(), QStringLiteral("未登录"));
  QCOMPARE(o->property("rows").toInt(), 0);
  QCOMPARE(o->property("flag").toString(), QString());
  QCOMPARE(o->property("imported").toString(), QString());
  // The sign-in ends once its sync has: the row is there by then, through the binding.
  signIn(QStringLiteral("qml@example.com"));
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  QCOMPARE(o->property("rows").toInt(), 1);
  QCOMPARE(o->property("signedIn").toBool(), true);
  QCOMPARE(o->property("subtitle").toString(), QStringLiteral("qml@example.com"));
  QCOMPARE(o->property("tab").toString(), QStringLiteral("home"));
  QCOMPARE(o->property("flag").toString(), QStringLiteral("🇯🇵"));
  o.reset();
  }
  // The engine never owned the instances the application made.
  QVERIFY(vpnViewModel() && accountViewModel() && navigationModel());
}

void ViewModelsTest::restoreScreenUntilTheRecordComes() {
  const auto reg = cloud_->call("POST", "/api/auth/register",
                                QJsonDocument(QJsonObject{{"email", "back@example.com"}, {"password", "pass-word-1"}}).toJson());
  const QString token = QJsonDocument::fromJson(reg.body).object().value("token").toString();
  QVERIFY(!token.isEmpty());
  QCoro::waitFor(KeychainStore::set(token, QString::fromLatin1(KeychainStore::kTokenAccount)));
  cloud_->call("POST", "/_fixture/fault", R"({"method":"GET","path":"/api/me","status":500,"body":"","times":1000})");
  makeManagers();
  AccountViewModel* am = accountViewModel();
  QVERIFY(am->isRestoring() && account_->token().has_value() && !am->isLoggedIn());
  QCOMPARE(am->lastError(), QStringLiteral("Internal Server Error"));
  // The restore screen's button asks at once.
  QSignalSpy restoring(am, &AccountViewModel::isRestoringChanged);
  QCOMPARE(cloud_->call("DELETE", "/_fixture/fault").status, 200);
  am->retryRestore();
  QTRY_VERIFY_WITH_TIMEOUT(am->isLoggedIn(), 1000);
  QVERIFY(!am->isRestoring());
  QCOMPARE(restoring.count(), 1);
  QCOMPARE(am->email(), QStringLiteral("back@example.com"));
  QCOMPARE(am->lastError(), QString());
}

// A subscription of 5,000 nodes under the usual limit of 1,024 descriptors: the panel's node menu
// stays small and quick, and the nodes tab's probes run a few at a time, each timed on its own.
void ViewModelsTest::thousandsOfNodes() {
  constexpr int kNodes = 5000;
  constexpr int kActive = 3000;  // a listener in this process
  constexpr int kLate = 4500;    // ss-server, measured after thousands of others
  rlimit before{};
  QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit usual = before;
  usual.rlim_cur = std::min<rlim_t>(1024, before.rlim_max);
  QCOMPARE(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &before); });
  QTcpServer listener;
  QVERIFY(listener.listen(QHostAddress::LocalHost));
  const int refused = closedPort();
  QByteArray links;
  for (int i = 0; i < kNodes; ++i) {
    const int port = i == kActive ? int(listener.serverPort()) : i == kLate ? ssPort_ : refused;
    links += ssLink(port, QStringLiteral("Node %1").arg(i, 4, 10, QChar('0'))) + "\n";
  }
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", links).status, 200);
  makeManagers();
  signIn(QStringLiteral("many@example.com"));
  VpnViewModel* vm = vpnViewModel();
  NodeListModel* nodes = vm->nodes();
  QTRY_COMPARE_WITH_TIMEOUT(nodes->count(), kNodes, 15000);
  const QString activeId = role(nodes, kActive, NodeListModel::NodeIdRole).toString();
  QCoro::waitFor(vm->selectProfileById(activeId));
  QTRY_VERIFY(role(nodes, kActive, NodeListModel::IsCurrentRole).toBool());
  QTRY_VERIFY(vm->autoSelectAvailable());

  // The panel: the 30 nodes around the active one, then the way to the rest; its height stays.
  registerQmlModule();
  QQmlEngine engine;
  installIconProvider(engine, {QStringLiteral(MIREVO_TESTS_DIR "/../Views/icons")});
  QQmlComponent component(&engine, QUrl::fromLocalFile(QStringLiteral(MIREVO_TESTS_DIR "/../Views/MenuBarPanel.qml")));
  std::unique_ptr<QQuickWindow> panel(qobject_cast<QQuickWindow*>(component.create()));
  QVERIFY2(panel, qPrintable(component.errorString()));
  panel->show();
  QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
  const int height = panel->height();
  auto* menu = panel->findChild<QObject*>(QStringLiteral("nodeMenu"));
  QVERIFY(menu);
  {
    // Right after a poll, so that the poll's own reading of 5,000 nodes is not counted here.
    QSignalSpy refreshed(vpn_.get(), &VPNManager::refreshed);
    QVERIFY(refreshed.wait(5000));
    StallWatch stall;
    QVERIFY(QMetaObject::invokeMethod(menu, "present"));
    QTRY_VERIFY(menu->property("opened").toBool());
    QTest::qWait(200);
    QVERIFY2(stall.longestMs() < 100, qPrintable(QStringLiteral("stalled %1 ms").arg(stall.longestMs())));
    qInfo("node menu: longest stall %lld ms, %lld KiB resident", stall.longestMs(), residentKiB());
  }
  const qint64 rss = residentKiB();
  QVERIFY2(rss > 0 && rss < 150 * 1024, qPrintable(QStringLiteral("%1 KiB resident").arg(rss)));
  QCOMPARE(panel->height(), height);
  // "自动选择" first, then the nodes, then "更多节点…".
  QCOMPARE(menu->property("count").toInt(), view::kNodeMenuSize + 2);
  auto item = [&](int i) {
    QQuickItem* o = nullptr;
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, o), Q_ARG(int, i));
    return o;
  };
  QCOMPARE(item(0)->property("text").toString(), QStringLiteral("自动选择"));
  QVERIFY(!item(0)->property("checked").toBool());
  QStringList checked;
  for (int i = 1; i <= view::kNodeMenuSize; ++i)
    if (item(i)->property("checked").toBool()) checked << item(i)->property("text").toString();
  QCOMPARE(checked, QStringList{QStringLiteral("🌐 Node %1").arg(kActive)});
  QCOMPARE(item(1)->property("text").toString(), QStringLiteral("🌐 Node %1").arg(kActive - view::kNodeMenuSize / 2));
  QObject* more = item(view::kNodeMenuSize + 1);
  QCOMPARE(more->property("text").toString(), QStringLiteral("更多节点…"));
  QVERIFY(QMetaObject::invokeMethod(more, "triggered"));
  QCOMPARE(navigationModel()->tab(), QStringLiteral("nodes"));
  panel.reset();

  // The nodes tab: never more than 16 probes, so a few sockets; the active node first.
  const int idle = openSockets();
  int most = idle;
  QList<int> finished;
  QElapsedTimer sinceAsked;
  qint64 lateDoneMs = 0;  // when the late row's figure came, from the moment the tab asked
  const auto watching = QObject::connect(nodes, &QAbstractItemModel::dataChanged, this, [&](const QModelIndex& from) {
    most = std::max(most, openSockets());
    if (role(nodes, from.row(), NodeListModel::MeasuringRole).toBool()) return;
    finished << from.row();
    if (from.row() == kLate) lateDoneMs = sinceAsked.elapsed();
  });
  auto unwatch = qScopeGuard([&] { QObject::disconnect(watching); });
  sinceAsked.start();
  nodes->measureMissing();
  most = std::max(most, openSockets());
  QCOMPARE(nodes->runningProbes(), NodeListModel::kMaxProbes);
  QTRY_VERIFY_WITH_TIMEOUT(nodes->runningProbes() == 0, 30000);
  QVERIFY2(most <= 40, qPrintable(QStringLiteral("%1 sockets open at once (%2 before)").arg(most).arg(idle)));
  QCOMPARE(finished.size(), kNodes);
  QVERIFY2(finished.indexOf(kActive) < NodeListModel::kMaxProbes, qPrintable(QString::number(finished.indexOf(kActive))));
  qInfo("nodes tab: at most %d sockets (%d before), active row finished as number %lld, rows %d and %d: %d and %d ms, "
        "the late one's after %lld ms",
        most, idle, finished.indexOf(kActive) + 1, kActive, kLate, latencyMs(nodes, kActive), latencyMs(nodes, kLate),
        lateDoneMs);
  // Each figure is its own connect's, however long the row waited: the late row waited for
  // thousands of others, and its figure, like the first one's, is a small part of that wait.
  // (Measured side by side, so that a busy machine slows both alike.)
  for (int row : {kActive, kLate}) {
    const int ms = latencyMs(nodes, row);
    QVERIFY2(ms >= 1 && ms * 10 < lateDoneMs,
             qPrintable(QStringLiteral("row %1: %2 ms, the late row's figure came after %3 ms").arg(row).arg(ms).arg(lateDoneMs)));
  }
  QCOMPARE(latencyMs(nodes, 0), -1);  // refused

  // Shown again, the tab measures nothing anew.
  finished.clear();
  nodes->measureMissing();
  QCOMPARE(nodes->runningProbes(), 0);
  QVERIFY(!role(nodes, kLate, NodeListModel::MeasuringRole).toBool());

  // "测速" tests every node through the daemon, in groups: each row gets its own answer.
  testing::StubServer origin(testing::StubServer::http(204, {}));
  setTestOrigin(origin.port());
  QElapsedTimer clock;
  clock.start();
  nodes->refreshLatencies();
  QVERIFY(nodes->testing());
  QVERIFY(role(nodes, kLate, NodeListModel::MeasuringRole).toBool());
  QTRY_VERIFY_WITH_TIMEOUT(!nodes->testing(), 90000);
  qInfo("node test of %d nodes: %lld ms", kNodes, clock.elapsed());
  QCOMPARE(nodes->runningProbes(), 0);  // 测速 probes nothing itself
  QCOMPARE(finished.size(), kNodes);
  QVERIFY(latencyMs(nodes, kLate) >= 1);
  QCOMPARE(role(nodes, 0, NodeListModel::LatencyTextRole).toString(), QStringLiteral("节点拒绝连接"));
  QCOMPARE(role(nodes, kActive, NodeListModel::LatencyTextRole).toString(), QStringLiteral("超时"));
  QCOMPARE(role(nodes, kActive, NodeListModel::LatencyLevelRole).toString(), QStringLiteral("danger"));
}

// The daemon's own choice, as the nodes tab, the home tab and the panel show it: 测速 gives each
// node the daemon's real answer and keeps it until the next 测速; "自动选择" turns the daemon's
// automatic choice on, a node chosen by hand turns it off; a provider's quota shows as its line.
void ViewModelsTest::nodeTestAutoChoiceAndUsage() {
  const int refused = closedPort();
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription",
                        ssLink(ssPort_, "HK 01") + "\n" + ssLink(refused, "东京 02") + "\n").status, 200);
  // 10 GiB used of 100 GiB, until 2030-03-17 12:00 UTC (the same date in every time zone within 11 h).
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription-headers",
                        R"({"subscription-userinfo": "upload=3221225472; download=7516192768; total=107374182400; expire=1899979200"})")
               .status,
           200);
  makeManagers();
  signIn(QStringLiteral("auto@example.com"));
  VpnViewModel* vm = vpnViewModel();
  NavigationModel* nav = navigationModel();
  NodeListModel* nodes = vm->nodes();
  QTRY_COMPARE_WITH_TIMEOUT(nodes->count(), 2, 15000);

  // The quota line of the account's subscription; the account tab's traffic line stays its own.
  SubscriptionUsageModel* usage = vm->usage();
  QTRY_COMPARE_WITH_TIMEOUT(usage->count(), 1, 5000);
  QCOMPARE(usage->data(usage->index(0), SubscriptionUsageModel::UsageTextRole).toString(),
           QStringLiteral("已用 10.0GB / 100.0GB · 到期 2030-03-17"));
  QVERIFY(!usage->data(usage->index(0), SubscriptionUsageModel::NameRole).toString().isEmpty());
  QVERIFY(accountViewModel()->trafficText().endsWith(QStringLiteral("· 已同步 2 条线路")));

  // 测速: a latency for the working node, the daemon's error for the refused one, the button's
  // state (testing) on meanwhile.
  testing::StubServer origin(testing::StubServer::http(204, {}));
  setTestOrigin(origin.port());
  QSignalSpy testingSpy(nodes, &NodeListModel::testingChanged);
  nodes->refreshLatencies();
  QVERIFY(nodes->testing());
  QVERIFY(role(nodes, 0, NodeListModel::MeasuringRole).toBool() && role(nodes, 1, NodeListModel::MeasuringRole).toBool());
  QTRY_VERIFY_WITH_TIMEOUT(!nodes->testing(), 15000);
  QCOMPARE(testingSpy.count(), 2);
  QVERIFY(latencyMs(nodes, 0) >= 1);
  QVERIFY(!origin.requests().isEmpty());  // through the node to the local origin
  QCOMPARE(role(nodes, 1, NodeListModel::LatencyTextRole).toString(), QStringLiteral("节点拒绝连接"));
  QCOMPARE(role(nodes, 1, NodeListModel::LatencyLevelRole).toString(), QStringLiteral("danger"));
  // Shown again, the tab's probe leaves the test's answers as they are.
  nodes->measureMissing();
  QTRY_COMPARE_WITH_TIMEOUT(nodes->runningProbes(), 0, 5000);
  QCOMPARE(role(nodes, 1, NodeListModel::LatencyTextRole).toString(), QStringLiteral("节点拒绝连接"));
  QVERIFY(!role(nodes, 1, NodeListModel::MeasuringRole).toBool());

  // 自动选择 from the home tab's picker: on in the daemon, with the interval, tolerance and test
  // URL it had; the picker names the node in use.
  QTRY_VERIFY_WITH_TIMEOUT(vm->autoSelectAvailable(), 5000);
  QVERIFY(!vm->autoSelect());
  QCOMPARE(testing::rawRequest(port_, "POST", "/api/selection", R"({"intervalSec": 120, "toleranceMs": 30})").status, 200);
  nav->pickNode();
  nav->chooseAuto();
  QTRY_COMPARE_WITH_TIMEOUT(nav->tab(), QStringLiteral("home"), 10000);
  QTRY_VERIFY_WITH_TIMEOUT(vm->autoSelect(), 5000);
  auto selection = [this] { return QJsonDocument::fromJson(testing::rawRequest(port_, "GET", "/api/selection").body).object(); };
  QCOMPARE(selection().value("auto").toBool(), true);
  QCOMPARE(selection().value("intervalSec").toInt(), 120);
  QCOMPARE(selection().value("toleranceMs").toInt(), 30);
  QCOMPARE(selection().value("testUrl").toString(), QStringLiteral("http://127.0.0.1:%1/generate_204").arg(origin.port()));
  QCOMPARE(vm->nodeLabel(), QStringLiteral("自动选择 · HK 01"));

  // The daemon's move of the active node shows (as any change of its settings).
  const QString second = role(nodes, 1, NodeListModel::NodeIdRole).toString();
  QCOMPARE(testing::rawRequest(port_, "POST", "/api/profiles/active", "{\"id\":\"" + second.toUtf8() + "\"}").status, 200);
  QTRY_COMPARE_WITH_TIMEOUT(vm->nodeLabel(), QStringLiteral("自动选择 · 东京 02"), 10000);

  // A node chosen by hand turns the automatic choice off, and is the one in use.
  const QString first = role(nodes, 0, NodeListModel::NodeIdRole).toString();
  QCoro::waitFor(vm->selectProfileById(first));
  QVERIFY(!vm->autoSelect());
  QCOMPARE(selection().value("auto").toBool(), false);
  QCOMPARE(vpn_->settings().activeProfileId, first);
  QCOMPARE(vm->nodeLabel(), QStringLiteral("HK 01"));
  QCOMPARE(vm->lastError(), QString());
}

// A daemon from before the node test, the automatic choice and the quotas (the real one behind a
// relay that answers 404 for those routes): no 自动选择, no quota line, and 测速 probes the rows
// itself as it always did.
void ViewModelsTest::olderDaemonWithoutTheChoiceRoutes() {
  testing::Daemon daemon(0, tmp_->path());
  QVERIFY(daemon.start());
  const testing::StubServer::Behaviour relay = testing::StubServer::relay(daemon.port());
  int refusedRequests = 0;
  testing::StubServer older([&](QTcpSocket* s, const QByteArray& request) {
    const QByteArray line = request.left(request.indexOf("\r\n"));
    for (const char* route : {" /api/selection", " /api/profiles/test", " /api/subscriptions/usage"}) {
      if (line.contains(route)) {
        ++refusedRequests;
        testing::StubServer::http(404, R"({"error":"not found"})")(s, request);
        return;
      }
    }
    relay(s, request);
  });
  port_ = older.port();
  coreName_ = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  const int refused = closedPort();
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription",
                        ssLink(ssPort_, "HK 01") + "\n" + ssLink(refused, "东京 02") + "\n").status, 200);
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription-headers", R"({"subscription-userinfo": "upload=1; total=2"})").status, 200);
  makeManagers();
  signIn(QStringLiteral("older@example.com"));
  VpnViewModel* vm = vpnViewModel();
  NodeListModel* nodes = vm->nodes();
  QTRY_COMPARE_WITH_TIMEOUT(nodes->count(), 2, 15000);
  QTRY_VERIFY_WITH_TIMEOUT(refusedRequests >= 2, 5000);  // the selection and the usage were asked for
  QSignalSpy refreshed(vpn_.get(), &VPNManager::refreshed);
  QVERIFY(refreshed.wait(5000));
  QVERIFY(!vm->autoSelectAvailable() && !vm->autoSelect());
  QCOMPARE(vm->usage()->count(), 0);
  QCOMPARE(vm->nodeLabel(), QStringLiteral("HK 01"));

  nodes->refreshLatencies();
  QTRY_VERIFY_WITH_TIMEOUT(!nodes->testing() && !role(nodes, 0, NodeListModel::MeasuringRole).toBool() &&
                               !role(nodes, 1, NodeListModel::MeasuringRole).toBool(),
                           5000);
  QVERIFY(latencyMs(nodes, 0) >= 1);
  QCOMPARE(role(nodes, 1, NodeListModel::LatencyTextRole).toString(), QString());  // the probe's refusal
  // Once told, 测速 goes straight to the probe.
  nodes->refreshLatencies();
  QVERIFY(role(nodes, 0, NodeListModel::MeasuringRole).toBool());
  QVERIFY(!nodes->testing());
  QTRY_COMPARE_WITH_TIMEOUT(nodes->runningProbes(), 0, 5000);
  QVERIFY(latencyMs(nodes, 0) >= 1);

  // Choosing a node works as before, with no word to the missing route.
  QCoro::waitFor(vm->selectProfileById(role(nodes, 1, NodeListModel::NodeIdRole).toString()));
  QCOMPARE(vm->nodeLabel(), QStringLiteral("东京 02"));
  QCOMPARE(vm->lastError(), QString());
}

// "智能分流": shown with a daemon that has rule routing, checked as the daemon routes, and
// switching it sets the daemon's mode; asking for what is already so sends nothing.
void ViewModelsTest::ruleRoutingSwitch() {
  makeManagers();
  VpnViewModel* vm = vpnViewModel();
  QTRY_VERIFY_WITH_TIMEOUT(vm->routingAvailable(), 10000);
  QVERIFY(!vm->rulesRouting());
  auto daemonMode = [this] {
    const auto reply = testing::rawRequest(port_, "GET", "/api/routing");
    return QJsonDocument::fromJson(reply.body).object().value("mode").toString();
  };
  QSignalSpy changed(vm, &VpnViewModel::routingChanged);
  QSignalSpy busy(vm, &VpnViewModel::isBusyChanged);
  for (const bool on : {true, false}) {
    vm->setRulesRouting(on);
    QTRY_COMPARE_WITH_TIMEOUT(vm->rulesRouting(), on, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!vm->isBusy(), 10000);
    QCOMPARE(daemonMode(), on ? QStringLiteral("rules") : QStringLiteral("global"));
    QVERIFY2(vm->lastError().isEmpty(), qPrintable(vm->lastError()));
  }
  QCOMPARE(changed.count(), 2);
  const int turns = int(busy.count());
  vm->setRulesRouting(false);
  QCOMPARE(int(busy.count()), turns);
  QVERIFY(vm->routingAvailable());
}

int main(int argc, char** argv) {
  testing::enterPrivateSessionBus(argc, argv);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);  // as the application draws on Linux
  QGuiApplication app(argc, argv);  // the clipboard and the URL handlers
  ViewModelsTest t;
  return QTest::qExec(&t, argc, argv);
}
#include "viewmodels_test.moc"
