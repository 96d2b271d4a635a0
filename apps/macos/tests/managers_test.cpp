// The VPN and account managers and the session over them, against the real daemon, the local cloud-service fixture
// and a real ss-server: start-up, sign-in, sync, connect, ports, polling, sign-out and quit.
#include "CloudFixture.hpp"
#include "PrivateKeyring.hpp"
#include "Session/AccountManager.hpp"
#include "Cloud/KeychainStore.hpp"
#include "Session/Session.hpp"
#include "Session/VPNManager.hpp"
#include "TestSupport.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <QCoroTask>

#include <csignal>
#include <unistd.h>

using namespace mirevo;

class ManagersTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void cleanup();
  void startupWithoutTokenClearsNodes();
  void startupWithTokenKeepsThenSyncs();
  void startupWithRefusedTokenClears();
  void startupOfflineWithTokenKeepsNodes();
  void signOutKeepsTheUsersOwnNodes();
  void reconnectAtLogin_data();
  void reconnectAtLogin();
  void shutDownRemembersTheConnection();
  void signInAndRegistration();
  void syncSelectsFirstNodeOnlyWhenNoneActive();
  void newLinkReplacesTheSubscription();
  void connectRefusedWhenSignedOut();
  void connectCarriesTrafficAndDisconnects();
  void httpProxyCheck();
  void pollSkippedWhileBusy();
  void portsSavedAndApplied();
  void earlyPortsKeepOtherSettings();
  void clearWhileConnected();
  void daemonKilledWhileConnected();
  void deadDaemonRestartedByPolling();
  void quitUndoesSettingAndEndsDaemon();
  void startupHiccupKeepsSignIn_data();
  void startupHiccupKeepsSignIn();
  void restoreRetriedWhenShown();
  void restoreEndsOnRefusal();
  void signInWithPromptingKeyring();
  void startupWaitsBoundedForKeyring_data();
  void startupWaitsBoundedForKeyring();
  void foreignPortAtStartThenOwnDaemon();
  void hangingDaemonShownAndLeftAlone();
  void operationErrorsOutlastPolls();
  void refusedTunSwitchRestartsOnlyForPrivilege_data();
  void refusedTunSwitchRestartsOnlyForPrivilege();
  void operationsRunOneAtATime();
  void pollFetchesConfigOnlyAfterChange();
  void ruleRoutingLiveKeepsCustomRules();
  void ruleRoutingRefusalInTheDaemonsWords();
  void olderDaemonWithoutRouting();

 private:
  QString configPath() const { return tmp_->path() + "/home/Library/Application Support/Mirevo/config.json"; }
  void writeConfig(const QByteArray& json);
  QString registerUser(const QString& email);
  void makeManagers(QUrl cloud = {}, std::chrono::milliseconds tokenReadLimit = AccountManager::kTokenReadLimit);
  // A stored sign-in of `email` whose account proxy uses free ports, the old node in the daemon and
  // the local node in the account's subscription.
  void storedSignInWithNodes(const QString& email);
  int meRequests() const;
  // Stand-ins for the daemon are this test's own listeners, trusted by the launcher as its daemon.
  void trustThisProcessAsDaemon();
  void startUp();
  void signIn(const QString& email);
  // Signed in as `email` against a stand-in daemon (this test's own listener), the poll running.
  void startAgainst(const testing::StubServer& stub, const QString& email);
  // Signed in as `email`, the account's node from the local ss-server, connect asked for.
  void connectThroughLocalNode(const QString& email);
  QList<QJsonArray> fakeCalls() const;
  // "on" or "off" as last asked of the fake networksetup, empty if never.
  QString lastSocksProxyState() const;
  void tearDownManagers();
  QList<pid_t> daemons() const;
  // The daemon's routing record as read by another client.
  QJsonObject daemonRouting() const;

  testing::PrivateKeyring keyring_;
  std::unique_ptr<testing::AppSandbox> tmp_;
  std::unique_ptr<testing::CloudFixture> cloud_;
  std::unique_ptr<VPNManager> vpn_;
  std::unique_ptr<AccountManager> account_;
  std::unique_ptr<Session> session_;
  QProcess ssServer_;
  int ssPort_ = 0;
  std::unique_ptr<testing::StubServer> origin_;
  int port_ = 0;
  CoreProcess::Options launcher_;
};

namespace {

const Timeouts kCloudLimits{std::chrono::seconds(3), std::chrono::seconds(5)};

QByteArray ssLink(int port, const QString& name) {
  // aes-256-gcm:secret
  return "ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:" + QByteArray::number(port) + "#" + QUrl::toPercentEncoding(name);
}

// The account's subscription with its node beside the user's own: a subscription of theirs and
// a node from a share link.
QByteArray mixedConfig() {
  return R"({"profiles":[)"
         R"({"id":"acct-1","name":"Account 1","server":"127.0.0.1","port":1,"password":"pw","method":"aes-256-gcm","subscriptionId":"acct"},)"
         R"({"id":"mine-1","name":"Mine 1","server":"127.0.0.1","port":2,"password":"pw","method":"aes-256-gcm","subscriptionId":"mine"},)"
         R"({"id":"own","name":"Own","server":"127.0.0.1","port":3,"password":"pw","method":"aes-256-gcm"}],)"
         R"("subscriptions":[{"id":"acct","name":"Mirevo","url":"https://cloud.example/s/1","nodeCount":1},)"
         R"({"id":"mine","name":"sub.example.org","url":"https://sub.example.org/list","nodeCount":1}],)"
         R"("settings":{"activeProfileId":"acct-1","localPort":1080,"httpPort":1087,"mode":"system_proxy","tunDevice":"utun7","dns":"9.9.9.9","bypassLAN":false}})";
}

QStringList namesOf(const QList<Profile>& list) {
  QStringList out;
  for (const Profile& p : list) out << p.name;
  return out;
}

QByteArray oldConfig() {
  return R"({"profiles":[{"id":"old","name":"Old","server":"127.0.0.1","port":1,"password":"pw","method":"aes-256-gcm"}],)"
         R"("settings":{"activeProfileId":"old","localPort":1080,"httpPort":1087,"mode":"system_proxy","tunDevice":"utun7","dns":"9.9.9.9","bypassLAN":false}})";
}

// curl through the local proxies; the event loop keeps turning so that the origin, which lives
// in this process, can answer.
QByteArray curl(const QStringList& args) {
  QProcess p;
  p.start("curl", QStringList{"-sS", "--max-time", "10"} + args);
  for (int i = 0; i < 750 && p.state() != QProcess::NotRunning; ++i) QTest::qWait(20);
  return p.readAllStandardOutput();
}

bool alive(pid_t pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray stat = f.readAll();
  return stat.mid(stat.lastIndexOf(')') + 2, 1) != "Z";
}

}  // namespace

void ManagersTest::initTestCase() {
  QVERIFY2(!testing::coreBinary().isEmpty(), "VELARIN_CORE must name the daemon binary");
  QString why;
  if (!testing::privateSessionBus() || !keyring_.start(&why)) QSKIP(qPrintable("no private secret store: " + why));
  ssPort_ = testing::freePort();
  QVERIFY2(testing::startSsServer(ssServer_, ssPort_, true), "ss-server (shadowsocks-libev) is needed");
  origin_ = std::make_unique<testing::StubServer>(testing::StubServer::http(200, "hello through the node\n"));
}

void ManagersTest::cleanupTestCase() {
  ssServer_.terminate();
  ssServer_.waitForFinished(3000);
  keyring_.stop();
}

void ManagersTest::init() {
  tmp_ = std::make_unique<testing::AppSandbox>();
  QVERIFY(tmp_->ok());
  port_ = testing::freePort();
  launcher_ = CoreProcess::Options{};
  cloud_ = std::make_unique<testing::CloudFixture>();
  QVERIFY(cloud_->start());
  QCoro::waitFor(KeychainStore::remove(QString::fromLatin1(KeychainStore::kTokenAccount)));
}

void ManagersTest::cleanup() {
  tearDownManagers();
  for (pid_t pid : daemons()) ::kill(pid, SIGKILL);
  cloud_.reset();
  tmp_.reset();
}

void ManagersTest::tearDownManagers() {
  if (vpn_) QCoro::waitFor(vpn_->shutdownAndWait(std::chrono::seconds(10)));
  if (account_) QCoro::waitFor(account_->bootstrap());
  // A token write still under way would land in the next test's secret store.
  if (account_) QCoro::waitFor(account_->tokenStoreSettled());
  // Let late replies of the account's own tasks land before the objects go.
  QTest::qWait(50);
  session_.reset();
  vpn_.reset();
  account_.reset();
}

QList<pid_t> ManagersTest::daemons() const {
  QList<pid_t> out;
  const QString api = "-api 127.0.0.1:" + QString::number(port_);
  for (const QString& e : QDir("/proc").entryList(QDir::Dirs)) {
    bool ok = false;
    const pid_t pid = e.toInt(&ok);
    if (!ok) continue;
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (f.open(QIODevice::ReadOnly) && QString::fromUtf8(f.readAll().replace('\0', ' ')).contains(api) && alive(pid))
      out << pid;
  }
  return out;
}

void ManagersTest::writeConfig(const QByteArray& json) {
  QDir().mkpath(QFileInfo(configPath()).path());
  QFile f(configPath());
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(json);
}

QString ManagersTest::registerUser(const QString& email) {
  auto r = cloud_->call("POST", "/api/auth/register",
                        QJsonDocument(QJsonObject{{"email", email}, {"password", "pass-word-1"}}).toJson());
  return QJsonDocument::fromJson(r.body).object().value("token").toString();
}

void ManagersTest::startAgainst(const testing::StubServer& stub, const QString& email) {
  port_ = stub.port();
  trustThisProcessAsDaemon();
  makeManagers();
  signIn(email);
  QTRY_VERIFY_WITH_TIMEOUT(vpn_->isPolling(), 5000);
}

void ManagersTest::trustThisProcessAsDaemon() {
  launcher_.coreName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

void ManagersTest::makeManagers(QUrl cloud, std::chrono::milliseconds tokenReadLimit) {
  CoreProcess::Options o = launcher_;
  o.apiPort = port_;
  vpn_ = std::make_unique<VPNManager>(o);
  account_ = std::make_unique<AccountManager>(cloud.isEmpty() ? cloud_->baseURL() : cloud, kCloudLimits, nullptr,
                                              tokenReadLimit);
  session_ = std::make_unique<Session>(*vpn_, *account_);
}

void ManagersTest::startUp() {
  QCoro::waitFor(session_->startup());
  QTRY_VERIFY_WITH_TIMEOUT(vpn_->isPolling(), 15000);
}

void ManagersTest::signIn(const QString& email) {
  registerUser(email);
  QCoro::waitFor(account_->login(email, "pass-word-1"));
  QVERIFY(account_->isLoggedIn());
}

void ManagersTest::connectThroughLocalNode(const QString& email) {
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "Local") + "\n").status, 200);
  makeManagers();
  startUp();
  signIn(email);
  QCoro::waitFor(vpn_->updatePorts(testing::freePort(), testing::freePort()));
  QCoro::waitFor(session_->sync());
  QCoro::waitFor(vpn_->connect());
}

QString ManagersTest::lastSocksProxyState() const {
  QString last;
  for (const QJsonArray& c : fakeCalls())
    if (c.at(0).toString() == "networksetup" && c.at(1).toString() == "-setsocksfirewallproxystate")
      last = c.last().toString();
  return last;
}

QList<QJsonArray> ManagersTest::fakeCalls() const {
  QList<QJsonArray> out;
  QFile f(tmp_->path() + "/fakes/calls");
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (!line.isEmpty()) out << QJsonDocument::fromJson(line).array();
  return out;
}

void ManagersTest::startupWithoutTokenClearsNodes() {
  writeConfig(mixedConfig());
  makeManagers();
  startUp();
  QVERIFY(!account_->isLoggedIn());
  QCOMPARE(account_->restore(), AccountManager::Restore::noToken);
  // Only the account's subscription and its node go; the user's own stay.
  QCOMPARE(namesOf(vpn_->profiles()), (QStringList{"Mine 1", "Own"}));
  auto subs = QCoro::waitFor(vpn_->process().api().subscriptions());
  QVERIFY(subs && subs->size() == 1 && subs->first().id == "mine");
  QVERIFY(!vpn_->lastError().has_value());
  // One request to the service: the update notice.
  const QJsonArray reqs = cloud_->requests();
  QCOMPARE(reqs.size(), 1);
  QCOMPARE(reqs[0].toObject().value("path").toString(), QStringLiteral("/api/update"));
  // Other settings survive the clear.
  QCOMPARE(vpn_->settings().dns, QStringLiteral("9.9.9.9"));
}

void ManagersTest::startupWithTokenKeepsThenSyncs() {
  const QString token = registerUser("kept@example.com");
  QVERIFY(!token.isEmpty());
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "东京 01") + "\n" + ssLink(ssPort_ + 1, "大阪 02") + "\n").status, 200);
  QCoro::waitFor(KeychainStore::set(token, QString::fromLatin1(KeychainStore::kTokenAccount)));
  writeConfig(oldConfig());
  makeManagers();
  // The stored node is never wiped on the way, even before the account record arrives.
  int emptied = 0;
  QObject watch;  // ends the connection with this function
  QObject::connect(vpn_.get(), &VPNManager::profilesChanged, &watch, [&] { emptied += vpn_->profiles().isEmpty(); });
  startUp();
  QVERIFY(account_->isLoggedIn());
  QCOMPARE(account_->restore(), AccountManager::Restore::restored);
  QCOMPARE(emptied, 0);
  QStringList names;
  for (const Profile& p : vpn_->profiles()) names << p.name;
  QCOMPARE(names, (QStringList{"Old", "东京 01", "大阪 02"}));
  QCOMPARE(vpn_->settings().activeProfileId, QStringLiteral("old"));
  QVERIFY(!vpn_->lastError().has_value());
}

void ManagersTest::startupWithRefusedTokenClears() {
  QCoro::waitFor(KeychainStore::set("not-a-token", QString::fromLatin1(KeychainStore::kTokenAccount)));
  writeConfig(mixedConfig());
  makeManagers();
  startUp();
  QCOMPARE(account_->restore(), AccountManager::Restore::refused);
  QVERIFY(!account_->token().has_value());
  QVERIFY(!account_->lastError().has_value());
  QVERIFY(!QCoro::waitFor(KeychainStore::get(QString::fromLatin1(KeychainStore::kTokenAccount))).has_value());
  QCOMPARE(namesOf(vpn_->profiles()), (QStringList{"Mine 1", "Own"}));
}

void ManagersTest::startupOfflineWithTokenKeepsNodes() {
  QCoro::waitFor(KeychainStore::set("some-token", QString::fromLatin1(KeychainStore::kTokenAccount)));
  writeConfig(oldConfig());
  makeManagers(QUrl("http://127.0.0.1:" + QString::number(testing::freePort())));
  startUp();
  QCOMPARE(account_->restore(), AccountManager::Restore::unreached);
  QCOMPARE(account_->token(), std::optional<QString>("some-token"));
  QVERIFY(!account_->isLoggedIn());
  QCOMPARE(account_->lastErrorText(), QStringLiteral("无法连接服务器，请检查网络连接"));
  QCOMPARE(vpn_->profiles().size(), 1);
  QCOMPARE(QCoro::waitFor(KeychainStore::get(QString::fromLatin1(KeychainStore::kTokenAccount))),
           std::optional<QString>("some-token"));
}

void ManagersTest::signOutKeepsTheUsersOwnNodes() {
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "Account") + "\n").status, 200);
  // The user's own subscription, served from here, and a share link of their own.
  testing::StubServer own(testing::StubServer::http(200, ssLink(ssPort_, "Own Sub") + "\n"));
  makeManagers();
  startUp();
  signIn("keep@example.com");
  QCoro::waitFor(session_->sync());
  const LinkImportOutcome in = QCoro::waitFor(vpn_->importLinks(
      {QString::fromLatin1(ssLink(ssPort_ + 1, "Own Link")), "http://127.0.0.1:" + QString::number(own.port()) + "/list"}));
  QVERIFY2(!in.firstError, qPrintable(in.firstError ? in.firstError->description : QString()));
  QCOMPARE(in.nodes, 2);
  QCOMPARE(namesOf(vpn_->profiles()).size(), 3);
  QCoro::waitFor(session_->signOut());
  QVERIFY(!account_->isLoggedIn());
  QStringList names = namesOf(vpn_->profiles());
  names.sort();
  QCOMPARE(names, (QStringList{"Own Link", "Own Sub"}));
  auto subs = QCoro::waitFor(vpn_->process().api().subscriptions());
  QVERIFY(subs && subs->size() == 1 && subs->first().name != VPNManager::cloudSubscriptionName());
  QVERIFY(!vpn_->lastError().has_value());
}

// Starting at login reconnects the last node after the account's start-up only when the entry is
// there and the last quit happened while connected.
void ManagersTest::reconnectAtLogin_data() {
  QTest::addColumn<bool>("entry");
  QTest::addColumn<bool>("wish");
  QTest::addColumn<bool>("connects");
  QTest::newRow("entry and wish") << true << true << true;
  QTest::newRow("no wish") << true << false << false;
  QTest::newRow("no entry") << false << true << false;
}

void ManagersTest::reconnectAtLogin() {
  QFETCH(bool, entry);
  QFETCH(bool, wish);
  QFETCH(bool, connects);
  QTemporaryDir settings;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
  StartAtLogin::setReconnectAtStart(wish);
  storedSignInWithNodes("login@example.com");
  makeManagers();
  session_->setStartAtLogin(StartAtLogin(Platform::Darwin));
  QVERIFY(session_->startAtLogin().setEnabled(entry, "/usr/bin/Mirevo"));
  startUp();
  QVERIFY(account_->isLoggedIn());
  QTRY_VERIFY(!vpn_->isBusy());
  QCOMPARE(vpn_->status().connected, connects);
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  // Once per run: showing the window again does not reconnect after a disconnect.
  if (connects) {
    QCoro::waitFor(vpn_->disconnect());
    QCoro::waitFor(session_->startup());
    QTRY_VERIFY(!vpn_->isBusy());
    QVERIFY(!vpn_->status().connected);
  }
  QVERIFY(session_->startAtLogin().setEnabled(false));
}

void ManagersTest::shutDownRemembersTheConnection() {
  QTemporaryDir settings;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
  StartAtLogin::setReconnectAtStart(false);
  connectThroughLocalNode("remember@example.com");
  QVERIFY(vpn_->status().connected);
  QCoro::waitFor(session_->shutDown());
  QVERIFY(StartAtLogin::reconnectAtStart());
  // Disconnected at the next quit: forgotten.
  tearDownManagers();
  makeManagers();
  startUp();
  QCoro::waitFor(session_->shutDown());
  QVERIFY(!StartAtLogin::reconnectAtStart());
}

void ManagersTest::signInAndRegistration() {
  makeManagers();
  QCoro::waitFor(account_->bootstrap());
  registerUser("user@example.com");
  QSignalSpy busy(account_.get(), &AccountManager::isBusyChanged);
  QCoro::waitFor(account_->login("user@example.com", "wrong"));
  QCOMPARE(busy.count(), 2);
  QVERIFY(!account_->isBusy());
  QVERIFY(!account_->isLoggedIn());
  QVERIFY(!account_->lastErrorText().isEmpty());
  QVERIFY(!QCoro::waitFor(KeychainStore::get(QString::fromLatin1(KeychainStore::kTokenAccount))).has_value());

  QCoro::waitFor(account_->login("user@example.com", "pass-word-1"));
  QVERIFY(account_->isLoggedIn());
  QVERIFY(!account_->lastError().has_value());
  QCOMPARE(account_->me()->user.email, QStringLiteral("user@example.com"));
  // The token is written in the background.
  QCoro::waitFor(account_->tokenStoreSettled());
  QCOMPARE(QCoro::waitFor(KeychainStore::get(QString::fromLatin1(KeychainStore::kTokenAccount))), account_->token());

  QCoro::waitFor(account_->registerAccount("new@example.com", "pass-word-2"));
  QVERIFY(account_->isLoggedIn());
  QCOMPARE(account_->me()->user.email, QStringLiteral("new@example.com"));
  QCoro::waitFor(account_->tokenStoreSettled());
  QCOMPARE(QCoro::waitFor(KeychainStore::get(QString::fromLatin1(KeychainStore::kTokenAccount))), account_->token());
  // The same address again is the service's refusal, shown as it stands; the session stays.
  const auto before = account_->token();
  QCoro::waitFor(account_->registerAccount("new@example.com", "pass-word-2"));
  QVERIFY(!account_->lastErrorText().isEmpty());
  QCOMPARE(account_->token(), before);
}

void ManagersTest::syncSelectsFirstNodeOnlyWhenNoneActive() {
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "A") + "\n" + ssLink(ssPort_ + 1, "B") + "\n").status, 200);
  makeManagers();
  startUp();
  QVERIFY(vpn_->profiles().isEmpty());
  signIn("sync@example.com");
  QCoro::waitFor(session_->sync());
  QVERIFY(!vpn_->lastError().has_value());
  QCOMPARE(vpn_->profiles().size(), 2);
  QCOMPARE(vpn_->settings().activeProfileId, vpn_->profiles()[0].id);
  // With a node chosen, a sync leaves the choice alone.
  QCoro::waitFor(vpn_->selectProfile(vpn_->profiles()[1]));
  const QString chosen = vpn_->profiles()[1].id;
  QCoro::waitFor(session_->sync());
  QCOMPARE(vpn_->settings().activeProfileId, chosen);
  QCOMPARE(vpn_->profiles().size(), 2);
}

void ManagersTest::newLinkReplacesTheSubscription() {
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "A") + "\n" + ssLink(ssPort_ + 1, "B") + "\n").status, 200);
  makeManagers();
  startUp();
  signIn("rotate@example.com");
  QCoro::waitFor(session_->sync());
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  QCOMPARE(vpn_->profiles().size(), 2);
  QCoro::waitFor(vpn_->selectProfile(vpn_->profiles()[1]));
  auto subs = [&] {
    auto r = QCoro::waitFor(vpn_->process().api().subscriptions());
    return r ? *r : QList<Subscription>{};
  };
  auto names = [&] {
    QStringList out;
    for (const Profile& p : vpn_->profiles()) out << p.name;
    return out;
  };
  const QList<Subscription> first = subs();
  QCOMPARE(first.size(), 1);

  // The service hands out a new link: one subscription again, each node once, B still chosen.
  QCOMPARE(cloud_->call("POST", "/_fixture/rotate", R"({"email":"rotate@example.com"})").status, 200);
  QCoro::waitFor(session_->sync());
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  const QList<Subscription> second = subs();
  QCOMPARE(second.size(), 1);
  QVERIFY(second[0].id != first[0].id);
  QCOMPARE(names(), (QStringList{"A", "B"}));
  QCOMPARE(vpn_->profiles()[1].subscriptionId, std::optional<QString>(second[0].id));
  QCOMPARE(vpn_->settings().activeProfileId, vpn_->profiles()[1].id);

  // A new link that cannot be imported leaves the subscription there and its nodes.
  const QList<Profile> nodes = vpn_->profiles();
  QCOMPARE(cloud_->call("POST", "/_fixture/rotate", R"({"email":"rotate@example.com"})").status, 200);
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", "").status, 200);
  QCoro::waitFor(session_->sync());
  QVERIFY(vpn_->lastError().has_value());
  QCOMPARE(subs(), second);
  QCOMPARE(vpn_->profiles(), nodes);
  QCOMPARE(vpn_->settings().activeProfileId, nodes[1].id);
}

void ManagersTest::connectRefusedWhenSignedOut() {
  makeManagers();
  startUp();
  QCoro::waitFor(vpn_->connect());
  QCOMPARE(vpn_->lastErrorText(), QStringLiteral("请先登录"));
  QVERIFY(!vpn_->isBusy());
  auto st = QCoro::waitFor(vpn_->process().api().status());
  QVERIFY(st && !st->connected);
  vpn_->setSignedIn(false);
  QCoro::waitFor(vpn_->selectProfile(Profile{}));
  QCOMPARE(vpn_->lastErrorText(), QStringLiteral("请先登录"));
  // A switch to the mode already set does nothing at all.
  QSignalSpy busy(vpn_.get(), &VPNManager::isBusyChanged);
  QSignalSpy err(vpn_.get(), &VPNManager::lastErrorChanged);
  QCoro::waitFor(vpn_->switchMode(VPNMode::systemProxy));
  QCOMPARE(busy.count(), 0);
  QCOMPARE(err.count(), 0);
}

void ManagersTest::connectCarriesTrafficAndDisconnects() {
  const int socks = testing::freePort(), http = testing::freePort();
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "Local") + "\n").status, 200);
  const QString token = registerUser("net@example.com");
  QCoro::waitFor(KeychainStore::set(token, QString::fromLatin1(KeychainStore::kTokenAccount)));
  cloud_->call("POST", "/_fixture/account",
               QJsonDocument(QJsonObject{{"email", "net@example.com"},
                                         {"record", QJsonObject{{"proxy", QJsonObject{{"socksPort", socks}, {"httpPort", http}}}}}})
                   .toJson());
  makeManagers();
  startUp();
  QCOMPARE(vpn_->settings().localPort, socks);
  QCOMPARE(vpn_->settings().httpPort, http);
  QCoro::waitFor(vpn_->connect());
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  QVERIFY(vpn_->status().connected);
  const QString target = "http://127.0.0.1:" + QString::number(origin_->port()) + "/";
  QCOMPARE(curl({"--socks5-hostname", "127.0.0.1:" + QString::number(socks), target}), QByteArray("hello through the node\n"));
  QCOMPARE(curl({"--proxy", "http://127.0.0.1:" + QString::number(http), target}), QByteArray("hello through the node\n"));
  QCoro::waitFor(vpn_->disconnect());
  QVERIFY(!vpn_->status().connected);
  QVERIFY(!vpn_->lastError().has_value());
}

// A stand-in daemon for what the real one never does: connect without an HTTP proxy, or take its
// time over a connect.
namespace {

struct FakeDaemon {
  QByteArray errorMember() const { return statusError.isEmpty() ? QByteArray() : R"(,"error":")" + statusError + '"'; }

  int connectDelayMs = 0;
  bool httpAddrAfterConnect = true;
  bool connected = false;
  QByteArray statusError;  // the daemon's own error in its status, none when empty
  QByteArray modeError;    // POST /api/mode answers 500 with it; the route is missing when empty
  QByteArray settings = R"({"httpPort":1087})";
  int revision = 1;
  // Time in nanoseconds, request line: a request and the end of the operation it served can fall
  // within one millisecond, and in milliseconds the request would seem to come after it.
  QList<QPair<qint64, QByteArray>> log;
  QElapsedTimer clock;

  testing::StubServer::Behaviour behaviour() {
    clock.start();
    return [this](QTcpSocket* s, const QByteArray& req) {
      const QByteArray line = req.left(req.indexOf("\r\n"));
      log.append({clock.nsecsElapsed(), line});
      int delay = 0;
      if (line.contains("/api/connect")) {
        connected = true;
        delay = connectDelayMs;
      } else if (line.contains("/api/disconnect")) {
        connected = false;
      }
      QByteArray body;
      if (line.contains("/api/health")) {
        body = R"({"elevated":true,"features":{"httpProxy":true,"modeSwitch":true},"status":"ok"})";
      } else if (line.contains("/api/privilege")) {
        body = R"({"elevated":true,"uid":0})";
      } else if (line.contains("/api/config")) {
        body = R"({"profiles":null,"subscriptions":null,"settings":)" + settings + "}";
      } else if (line.contains("/api/revision")) {
        body = R"({"revision":)" + QByteArray::number(revision) + "}";
      } else if (line.startsWith("POST /api/mode") && !modeError.isEmpty()) {
        body = R"({"error":")" + modeError + R"("})";
      } else if (line.startsWith("POST /api/settings")) {
        settings = req.mid(req.indexOf("\r\n\r\n") + 4);
        ++revision;
        body = settings;
      } else if (!line.contains("/api/status") && !line.contains("/api/connect") && !line.contains("/api/disconnect")) {
        body = R"({"error":"not here"})";
      } else if (connected) {
        body = QByteArray(R"({"connected":true,"mode":"system_proxy","localAddr":"127.0.0.1:1080",)") +
               (httpAddrAfterConnect ? R"("httpAddr":"127.0.0.1:1087",)" : "") +
               R"("profileId":"p","profileName":"P","elevated":true)" + errorMember() + "}";
      } else {
        body = R"({"connected":false,"mode":"system_proxy","localAddr":"","profileId":"","profileName":"","elevated":true)" +
               errorMember() + "}";
      }
      const int status = !body.startsWith(R"({"error")") ? 200 : line.startsWith("POST /api/mode") ? 500 : 404;
      const QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      QPointer<QTcpSocket> sock(s);
      QTimer::singleShot(delay, Qt::PreciseTimer, s, [sock, reply] {
        if (!sock) return;
        sock->write(reply);
        sock->disconnectFromHost();
      });
    };
  }
};

}  // namespace

void ManagersTest::httpProxyCheck() {
  FakeDaemon fake;
  fake.httpAddrAfterConnect = false;
  testing::StubServer stub(fake.behaviour());
  startAgainst(stub, "check@example.com");
  if (QTest::currentTestFailed()) return;
  QCoro::waitFor(vpn_->connect());
  QVERIFY(vpn_->status().connected);
  QCOMPARE(vpn_->lastErrorText(), QStringLiteral("HTTP 代理未启动，请完全退出 Mirevo 后重新打开再连接"));
  tearDownManagers();
}

void ManagersTest::pollSkippedWhileBusy() {
  FakeDaemon fake;
  fake.connectDelayMs = 5000;
  testing::StubServer stub(fake.behaviour());
  startAgainst(stub, "poll@example.com");
  if (QTest::currentTestFailed()) return;
  QTest::qWait(2500);  // at least one poll in the quiet time
  auto statusReads = [&](qint64 from, qint64 to) {
    int n = 0;
    for (const auto& [t, line] : fake.log) n += (t >= from && t < to && line.contains("/api/status"));
    return n;
  };
  const qint64 connectStart = fake.clock.nsecsElapsed();
  QVERIFY(statusReads(0, connectStart) >= 2);  // bootstrap and a poll
  QCoro::waitFor(vpn_->connect());
  const qint64 connectEnd = fake.clock.nsecsElapsed();
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  QVERIFY2(connectEnd - connectStart >= 5000'000'000, qPrintable(QString::number(connectEnd - connectStart)));
  // During the five busy seconds only the operation's own refresh read the status.
  QCOMPARE(statusReads(connectStart, connectEnd), 1);
  QTest::qWait(2300);
  QVERIFY(statusReads(connectEnd, fake.clock.nsecsElapsed()) >= 1);
  tearDownManagers();
}

void ManagersTest::portsSavedAndApplied() {
  writeConfig(oldConfig());
  makeManagers();
  startUp();
  signIn("ports@example.com");
  const int socks = testing::freePort(), http = testing::freePort();
  QCoro::waitFor(session_->saveAccountPorts(socks, http));
  QVERIFY(!account_->lastError().has_value());
  QCOMPARE(account_->me()->proxy.socksPort, socks);
  QCOMPARE(vpn_->settings().localPort, socks);
  QCOMPARE(vpn_->settings().httpPort, http);
  QCOMPARE(vpn_->settings().dns, QStringLiteral("9.9.9.9"));
  QCOMPARE(vpn_->settings().bypassLAN, false);

  // Equal ports: nothing is sent.
  QSignalSpy settings(vpn_.get(), &VPNManager::settingsChanged);
  QSignalSpy busy(vpn_.get(), &VPNManager::isBusyChanged);
  QCoro::waitFor(session_->applyAccountPorts());
  QCOMPARE(busy.count(), 0);

  // Ports the port sheet would refuse are not applied.
  for (const auto& [s, h] : QList<QPair<int, int>>{{80, 8080}, {3000, 3000}, {1080, 70000}}) {
    cloud_->call("POST", "/_fixture/account",
                 QJsonDocument(QJsonObject{{"email", "ports@example.com"},
                                           {"record", QJsonObject{{"proxy", QJsonObject{{"socksPort", s}, {"httpPort", h}}}}}})
                     .toJson());
    QCoro::waitFor(account_->refreshMe());
    QCOMPARE(account_->me()->proxy.socksPort, s);
    QCoro::waitFor(session_->applyAccountPorts());
    QCOMPARE(vpn_->settings().localPort, socks);
    QCOMPARE(vpn_->settings().httpPort, http);
  }
  QCOMPARE(busy.count(), 0);
  QCOMPARE(settings.count(), 0);

  // A record without proxy means 1080 and 1087.
  cloud_->call("POST", "/_fixture/account",
               QJsonDocument(QJsonObject{{"email", "ports@example.com"}, {"remove", QJsonArray{"proxy"}}}).toJson());
  QCoro::waitFor(account_->refreshMe());
  QCoro::waitFor(session_->applyAccountPorts());
  QCOMPARE(vpn_->settings().localPort, 1080);
  QCOMPARE(vpn_->settings().httpPort, 1087);

  // Signed out, saving is refused before any request.
  QCoro::waitFor(session_->signOut());
  cloud_->clearRequests();
  QCoro::waitFor(session_->saveAccountPorts(2000, 2001));
  QCOMPARE(account_->lastErrorText(), QStringLiteral("请先登录"));
  QVERIFY(!account_->isBusy());
  QCOMPARE(cloud_->requests().size(), 0);
}

void ManagersTest::earlyPortsKeepOtherSettings() {
  writeConfig(oldConfig());
  makeManagers();
  // Before the first refresh the manager holds the defaults; a port change then must not post them.
  QCOMPARE(vpn_->settings(), Settings{});
  const int socks = testing::freePort(), http = testing::freePort();
  QCoro::waitFor(vpn_->updatePorts(socks, http));
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  const Settings s = vpn_->settings();
  QCOMPARE(s.localPort, socks);
  QCOMPARE(s.httpPort, http);
  QCOMPARE(s.activeProfileId, QStringLiteral("old"));
  QCOMPARE(s.dns, QStringLiteral("9.9.9.9"));
  QCOMPARE(s.tunDevice, QStringLiteral("utun7"));
  QCOMPARE(s.bypassLAN, false);
}

void ManagersTest::clearWhileConnected() {
  connectThroughLocalNode("clear@example.com");
  QVERIFY2(vpn_->status().connected, qPrintable(vpn_->lastErrorText()));
  QCoro::waitFor(session_->signOut());
  QVERIFY(!account_->isLoggedIn());
  QVERIFY(!vpn_->status().connected);
  QVERIFY(vpn_->profiles().isEmpty());
  auto subs = QCoro::waitFor(vpn_->process().api().subscriptions());
  QVERIFY(subs && subs->isEmpty());
  QVERIFY(!vpn_->lastError().has_value());
}

void ManagersTest::daemonKilledWhileConnected() {
  connectThroughLocalNode("killed@example.com");
  QVERIFY(vpn_->status().connected);
  const auto before = daemons();
  QCOMPARE(before.size(), 1);
  ::kill(before[0], SIGKILL);
  QTRY_VERIFY(!alive(before[0]));
  QCoro::waitFor(vpn_->disconnect());
  // A fresh daemon runs and shows the connection down, and the user is told something went wrong.
  QVERIFY(!vpn_->status().connected);
  QVERIFY(!vpn_->lastErrorText().isEmpty());
  QCOMPARE(daemons().size(), 1);
  QVERIFY(daemons()[0] != before[0]);
}

void ManagersTest::deadDaemonRestartedByPolling() {
  connectThroughLocalNode("restart@example.com");
  QVERIFY(vpn_->status().connected);
  const auto before = daemons();
  QCOMPARE(before.size(), 1);
  QSignalSpy restarted(vpn_.get(), &VPNManager::lastErrorChanged);
  ::kill(before[0], SIGKILL);
  QTRY_VERIFY(!alive(before[0]));
  // One missed poll is not enough; the second brings a fresh daemon, which reports no connection.
  QTRY_COMPARE_WITH_TIMEOUT(vpn_->lastErrorText(), QStringLiteral("核心进程已重启"), 15000);
  QVERIFY(!vpn_->status().connected);
  QVERIFY(!vpn_->isBusy());
  QCOMPARE(restarted.count(), 1);
  const auto after = daemons();
  QCOMPARE(after.size(), 1);
  QVERIFY(after[0] != before[0]);
  // The fresh daemon undid the SOCKS proxy setting the killed one had left on.
  QCOMPARE(lastSocksProxyState(), QStringLiteral("off"));
  // Later polls keep the notice; the user's next operation replaces it.
  QTest::qWait(int(VPNManager::kPollInterval.count()) + 500);
  QCOMPARE(vpn_->lastErrorText(), QStringLiteral("核心进程已重启"));
  QCoro::waitFor(vpn_->disconnect());
  QVERIFY(!vpn_->lastError().has_value());
}

void ManagersTest::quitUndoesSettingAndEndsDaemon() {
  connectThroughLocalNode("quit@example.com");
  QVERIFY(vpn_->status().connected);
  const auto pids = daemons();
  QCOMPARE(pids.size(), 1);
  QElapsedTimer t;
  t.start();
  QCoro::waitFor(vpn_->shutdownAndWait());
  QVERIFY(t.elapsed() < 6000);
  QTRY_VERIFY_WITH_TIMEOUT(!alive(pids[0]), 2000);
  QVERIFY(!vpn_->isPolling());
  // The SOCKS proxy setting that connecting turned on was turned off again.
  QCOMPARE(lastSocksProxyState(), QStringLiteral("off"));
}

void ManagersTest::storedSignInWithNodes(const QString& email) {
  const QString token = registerUser(email);
  QVERIFY(!token.isEmpty());
  const int socks = testing::freePort(), http = testing::freePort();
  cloud_->call("POST", "/_fixture/account",
               QJsonDocument(QJsonObject{{"email", email},
                                         {"record", QJsonObject{{"proxy", QJsonObject{{"socksPort", socks}, {"httpPort", http}}}}}})
                   .toJson());
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "Local") + "\n").status, 200);
  QCoro::waitFor(KeychainStore::set(token, QString::fromLatin1(KeychainStore::kTokenAccount)));
  QByteArray config = oldConfig();
  config.replace(R"("localPort":1080,"httpPort":1087)",
                 "\"localPort\":" + QByteArray::number(socks) + ",\"httpPort\":" + QByteArray::number(http));
  writeConfig(config);
}

int ManagersTest::meRequests() const {
  int n = 0;
  for (const QJsonValue& r : cloud_->requests()) n += r.toObject().value("path").toString() == "/api/me";
  return n;
}

void ManagersTest::startupHiccupKeepsSignIn_data() {
  QTest::addColumn<QJsonObject>("fault");
  const QByteArray noUser = R"({"subscription":{},"downloadUrl":"d","latestVersion":"1"})";
  QTest::newRow("500") << QJsonObject{{"status", 500}, {"body", "oops"}};
  QTest::newRow("malformed JSON") << QJsonObject{{"status", 200}, {"body", R"({"user":)"}};
  QTest::newRow("members missing") << QJsonObject{{"status", 200}, {"body", QString::fromUtf8(noUser)}};
  // Longer than the client's idle limit of 3 s.
  QTest::newRow("hang") << QJsonObject{{"status", 200}, {"body", "{}"}, {"delay", 4}};
}

void ManagersTest::startupHiccupKeepsSignIn() {
  QFETCH(QJsonObject, fault);
  storedSignInWithNodes("hiccup@example.com");
  fault["method"] = "GET";
  fault["path"] = "/api/me";
  fault["times"] = 1000;  // until the service recovers below
  QCOMPARE(cloud_->call("POST", "/_fixture/fault", QJsonDocument(fault).toJson()).status, 200);
  makeManagers();
  startUp();
  // The sign-in is being restored, not lost: token kept, the nodes in the daemon stay.
  QCOMPARE(account_->restore(), AccountManager::Restore::unreached);
  QVERIFY(account_->isRestoring());
  QVERIFY(!account_->lastErrorText().isEmpty());
  QCOMPARE(vpn_->profiles().size(), 1);
  // Those nodes can be used meanwhile.
  QCoro::waitFor(vpn_->connect());
  QVERIFY2(vpn_->status().connected, qPrintable(vpn_->lastErrorText()));
  // Asked again and again, with pauses.
  QTRY_VERIFY_WITH_TIMEOUT(meRequests() >= 2, 10000);
  QVERIFY(account_->isRestoring());
  QVERIFY2(meRequests() <= 3, qPrintable(QString::number(meRequests())));
  // Once the service answers again, the sign-in comes back without a password, and its nodes.
  QCOMPARE(cloud_->call("DELETE", "/_fixture/fault").status, 200);
  QTRY_VERIFY_WITH_TIMEOUT(account_->isLoggedIn(), 12000);
  QVERIFY(!account_->lastError().has_value());
  QCOMPARE(account_->me()->user.email, QStringLiteral("hiccup@example.com"));
  QTRY_COMPARE_WITH_TIMEOUT(vpn_->profiles().size(), 2, 5000);
}

void ManagersTest::restoreRetriedWhenShown() {
  storedSignInWithNodes("shown@example.com");
  cloud_->call("POST", "/_fixture/fault", R"({"method":"GET","path":"/api/me","status":502,"body":"","times":1000})");
  makeManagers();
  startUp();
  QVERIFY(account_->isRestoring());
  // The window shown again asks at once, not at the next pause's end (2 s, then 4 s, …).
  QCOMPARE(cloud_->call("DELETE", "/_fixture/fault").status, 200);
  QElapsedTimer t;
  t.start();
  QCoro::waitFor(session_->startup());
  QTRY_VERIFY_WITH_TIMEOUT(account_->isLoggedIn(), 1000);
  QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
  QTRY_COMPARE_WITH_TIMEOUT(vpn_->profiles().size(), 2, 5000);
}

void ManagersTest::restoreEndsOnRefusal() {
  storedSignInWithNodes("refused@example.com");
  writeConfig(mixedConfig());
  cloud_->call("POST", "/_fixture/fault", R"({"method":"GET","path":"/api/me","status":503,"body":"","times":1000})");
  makeManagers();
  startUp();
  QVERIFY(account_->isRestoring());
  QCOMPARE(cloud_->call("POST", "/_fixture/revoke", R"({"email":"refused@example.com"})").status, 200);
  QCOMPARE(cloud_->call("DELETE", "/_fixture/fault").status, 200);
  // The next try meets a 401: signed out quietly, the stored token and the account's nodes gone
  // (the user's own stay).
  QTRY_VERIFY_WITH_TIMEOUT(!account_->token().has_value(), 10000);
  QCOMPARE(account_->restore(), AccountManager::Restore::refused);
  QVERIFY(!account_->isRestoring());
  QVERIFY(!account_->lastError().has_value());
  QTRY_COMPARE_WITH_TIMEOUT(namesOf(vpn_->profiles()), (QStringList{"Mine 1", "Own"}), 5000);
  QCoro::waitFor(account_->tokenStoreSettled());
  QVERIFY(!QCoro::waitFor(KeychainStore::get(QString::fromLatin1(KeychainStore::kTokenAccount))).has_value());
}

namespace {

QCoro::Task<> signInAndSync(Session* session, QString email) {
  co_await session->signIn(email, "pass-word-1");
}

}  // namespace

void ManagersTest::signInWithPromptingKeyring() {
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "Local") + "\n").status, 200);
  registerUser("prompt@example.com");
  makeManagers();
  startUp();
  testing::LockedKeyring locked(keyring_);
  QVERIFY(locked.ok());
  QElapsedTimer t;
  t.start();
  auto task = signInAndSync(session_.get(), "prompt@example.com");
  QTRY_COMPARE_WITH_TIMEOUT(vpn_->profiles().size(), 1, 5000);
  QVERIFY(account_->isLoggedIn());
  QTRY_VERIFY_WITH_TIMEOUT(task.isReady(), 2000);
  QVERIFY(!account_->isBusy());
  // The write did ask the store, which prompted.
  QTRY_VERIFY_WITH_TIMEOUT(locked.prompts() > 0, 5000);
}

void ManagersTest::startupWaitsBoundedForKeyring_data() {
  QTest::addColumn<bool>("signInMeanwhile");
  QTest::newRow("nobody answers") << false;
  QTest::newRow("signing in meanwhile") << true;
}

void ManagersTest::startupWaitsBoundedForKeyring() {
  QFETCH(bool, signInMeanwhile);
  storedSignInWithNodes("locked@example.com");
  testing::LockedKeyring locked(keyring_);
  QVERIFY(locked.ok());
  QElapsedTimer t;
  t.start();
  makeManagers({}, std::chrono::milliseconds(2000));
  auto startup = session_->startup();
  if (signInMeanwhile) {
    // The sign-in form works while the store is being waited for.
    QCoro::waitFor(account_->login("locked@example.com", "pass-word-1"));
    QVERIFY(account_->isLoggedIn());
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
  }
  const auto token = account_->token();
  QCoro::waitFor(std::move(startup));
  QVERIFY2(t.elapsed() >= 1900 && t.elapsed() < 6000, qPrintable(QString::number(t.elapsed())));
  if (signInMeanwhile) {
    QCOMPARE(account_->token(), token);
    QCOMPARE(account_->restore(), AccountManager::Restore::restored);
    QCOMPARE(vpn_->profiles().size(), 2);
    return;
  }
  // As when nothing could be asked: no token known, and the nodes stay.
  QCOMPARE(account_->restore(), AccountManager::Restore::unreached);
  QVERIFY(!account_->token().has_value());
  QCOMPARE(vpn_->profiles().size(), 1);
}

// Another program holds the port at start: it is told, it never receives the account's data, and
// the poll runs all the same, so that once the port is free our own daemon comes up and a later
// death of that daemon is noticed and mended.
void ManagersTest::foreignPortAtStartThenOwnDaemon() {
  QProcess foreign;
  QVERIFY(testing::startForeignServer(foreign, port_));
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "Local") + "\n").status, 200);
  makeManagers();
  startUp();
  const QString taken = QStringLiteral("端口 %1 已被其他程序占用").arg(port_);
  QTRY_COMPARE_WITH_TIMEOUT(vpn_->lastErrorText(), taken, 5000);
  signIn("taken@example.com");
  QCoro::waitFor(session_->sync());
  QCOMPARE(vpn_->lastErrorText(), taken);
  QCoro::waitFor(vpn_->connect());
  QCOMPARE(vpn_->lastErrorText(), taken);
  QVERIFY(daemons().isEmpty());

  foreign.kill();
  QVERIFY(foreign.waitForFinished(3000));
  for (const QByteArray& line : foreign.readAllStandardOutput().split('\n'))
    QVERIFY2(line.isEmpty() || line.startsWith("GET /api/health ") || line.startsWith("GET / "), line.constData());

  QTRY_COMPARE_WITH_TIMEOUT(daemons().size(), 1, 15000);
  QTRY_VERIFY_WITH_TIMEOUT(!vpn_->lastError().has_value(), 5000);
  QCoro::waitFor(vpn_->updatePorts(testing::freePort(), testing::freePort()));
  QCoro::waitFor(session_->sync());
  QCoro::waitFor(vpn_->connect());
  QVERIFY2(vpn_->status().connected, qPrintable(vpn_->lastErrorText()));
  const pid_t first = daemons().value(0);
  ::kill(first, SIGKILL);
  QTRY_COMPARE_WITH_TIMEOUT(vpn_->lastErrorText(), QStringLiteral("核心进程已重启"), 15000);
  QCOMPARE(daemons().size(), 1);
  QVERIFY(daemons()[0] != first);
  QCOMPARE(lastSocksProxyState(), QStringLiteral("off"));
}

// A daemon that stops answering (SIGSTOP) is shown as such after two missed polls; nothing more is
// sent to it, no second daemon is started, and a disconnect pressed meanwhile ends at once. When
// it answers again, all is as before.
void ManagersTest::hangingDaemonShownAndLeftAlone() {
  // A short quick limit, so that a missed poll costs seconds; the connect itself is asked of the
  // daemon directly, as its fake system tools may take longer than that on a busy machine.
  launcher_.quick = Timeouts{std::chrono::milliseconds(1500), std::chrono::milliseconds(2000)};
  QCOMPARE(cloud_->call("PUT", "/_fixture/subscription", ssLink(ssPort_, "Local") + "\n").status, 200);
  makeManagers();
  startUp();
  signIn("hang@example.com");
  QCoro::waitFor(vpn_->updatePorts(testing::freePort(), testing::freePort()));
  QCoro::waitFor(session_->sync());
  QCOMPARE(testing::rawRequest(port_, "POST", "/api/connect", "{}").status, 200);
  QTRY_VERIFY_WITH_TIMEOUT(vpn_->status().connected, 5000);
  const auto pids = daemons();
  QCOMPARE(pids.size(), 1);
  ::kill(pids[0], SIGSTOP);
  const QString hung = QStringLiteral("核心进程无响应");
  QTRY_COMPARE_WITH_TIMEOUT(vpn_->lastErrorText(), hung, 15000);
  // It ends without waiting on anything: no request to the hanging daemon, no timer.
  auto pressed = vpn_->disconnect();
  QVERIFY(pressed.isReady());
  QCOMPARE(vpn_->lastErrorText(), hung);
  QTest::qWait(int(VPNManager::kPollInterval.count()) + 2500);
  QCOMPARE(vpn_->lastErrorText(), hung);
  QCOMPARE(daemons(), pids);
  QVERIFY(!vpn_->isBusy());

  ::kill(pids[0], SIGCONT);
  QTRY_VERIFY_WITH_TIMEOUT(!vpn_->lastError().has_value(), 8000);
  QVERIFY(vpn_->status().connected);
  QCOMPARE(daemons(), pids);
}

// A daemon that refuses the direct switch to TUN for want of privilege is switched the older way
// (settings, elevation, connect); any other refusal is shown as it came.
void ManagersTest::refusedTunSwitchRestartsOnlyForPrivilege_data() {
  QTest::addColumn<QByteArray>("refusal");
  QTest::addColumn<bool>("restarts");
  QTest::newRow("administrator") << QByteArray("需要管理员权限") << true;
  QTest::newRow("TUN device") << QByteArray("创建 TUN 设备失败") << true;
  QTest::newRow("permission") << QByteArray("open /dev/net/tun: permission denied") << true;
  QTest::newRow("other") << QByteArray("unknown mode") << false;
}

void ManagersTest::refusedTunSwitchRestartsOnlyForPrivilege() {
  QFETCH(QByteArray, refusal);
  QFETCH(bool, restarts);
  FakeDaemon fake;
  fake.modeError = refusal;
  testing::StubServer stub(fake.behaviour());
  startAgainst(stub, "tun@example.com");
  if (QTest::currentTestFailed()) return;
  QCoro::waitFor(vpn_->switchMode(VPNMode::tun));
  QVERIFY(!vpn_->isBusy());
  const bool settingsPosted = fake.settings.contains(R"("mode":"tun")");
  QCOMPARE(settingsPosted, restarts);
  if (!restarts) {
    QCOMPARE(vpn_->lastErrorText(), QString::fromUtf8(refusal));
    return;
  }
  bool connectAsked = false;
  for (const auto& [at, line] : fake.log) connectAsked = connectAsked || line.startsWith("POST /api/connect");
  QVERIFY(connectAsked);
  QCOMPARE(vpn_->settings().mode, VPNMode::tun);
}

// An operation's error stays through the polls until the user's next operation, or until the
// daemon reports a new error of its own.
void ManagersTest::operationErrorsOutlastPolls() {
  FakeDaemon fake;
  fake.httpAddrAfterConnect = false;
  testing::StubServer stub(fake.behaviour());
  startAgainst(stub, "errors@example.com");
  if (QTest::currentTestFailed()) return;
  const int pastAPoll = int(VPNManager::kPollInterval.count()) + 700;

  const QString noHttp = QStringLiteral("HTTP 代理未启动，请完全退出 Mirevo 后重新打开再连接");
  QCoro::waitFor(vpn_->connect());
  QCOMPARE(vpn_->lastErrorText(), noHttp);
  QTest::qWait(pastAPoll);
  QCOMPARE(vpn_->lastErrorText(), noHttp);

  // A failed sync (the service is gone) likewise, in place of the earlier error.
  cloud_.reset();
  QCoro::waitFor(session_->sync());
  const QString syncFailed = vpn_->lastErrorText();
  QVERIFY(!syncFailed.isEmpty() && syncFailed != noHttp);
  QTest::qWait(pastAPoll);
  QCOMPARE(vpn_->lastErrorText(), syncFailed);

  // The daemon's own new error replaces it; an operation that succeeds clears what is left.
  fake.statusError = "tun device lost";
  QTRY_COMPARE_WITH_TIMEOUT(vpn_->lastErrorText(), QStringLiteral("tun device lost"), 5000);
  fake.statusError.clear();
  QTRY_VERIFY_WITH_TIMEOUT(!vpn_->lastError().has_value(), 5000);
  QCoro::waitFor(vpn_->connect());
  QCOMPARE(vpn_->lastErrorText(), noHttp);
  QCoro::waitFor(vpn_->disconnect());
  QVERIFY(!vpn_->lastError().has_value());
  tearDownManagers();
}

// Operations asked for together run one after the other, and isBusy stays true from the first
// request until the last has ended.
void ManagersTest::operationsRunOneAtATime() {
  FakeDaemon fake;
  fake.connectDelayMs = 1500;
  testing::StubServer stub(fake.behaviour());
  startAgainst(stub, "queue@example.com");
  if (QTest::currentTestFailed()) return;
  QSignalSpy busy(vpn_.get(), &VPNManager::isBusyChanged);
  auto connecting = vpn_->connect();
  auto ports = vpn_->updatePorts(2080, 2087);
  QVERIFY(vpn_->isBusy());
  QCoro::waitFor(std::move(connecting));
  QVERIFY(vpn_->isBusy());
  QCoro::waitFor(std::move(ports));
  QVERIFY(!vpn_->isBusy());
  QCOMPARE(busy.count(), 2);
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  QCOMPARE(vpn_->settings().localPort, 2080);
  qint64 connectAsked = -1, settingsWritten = -1;
  for (const auto& [t, line] : fake.log) {
    if (line.startsWith("POST /api/connect") && connectAsked < 0) connectAsked = t;
    if (line.startsWith("POST /api/settings")) settingsWritten = t;
  }
  QVERIFY(connectAsked >= 0 && settingsWritten >= 0);
  // The connect's reply took 1.5 s; the port change began after it.
  QVERIFY2(settingsWritten >= connectAsked + 1400, qPrintable(QStringLiteral("%1 %2").arg(connectAsked).arg(settingsWritten)));
  tearDownManagers();
}

// At rest the poll asks the status and the store's revision; the configuration is fetched again
// only once another client has changed the store.
void ManagersTest::pollFetchesConfigOnlyAfterChange() {
  testing::Daemon daemon(0, tmp_->path());
  QVERIFY(daemon.start());
  testing::StubServer relay(testing::StubServer::relay(daemon.port()));
  port_ = relay.port();
  trustThisProcessAsDaemon();
  makeManagers();
  startUp();
  auto reads = [&](const QByteArray& path) {
    int n = 0;
    for (const QByteArray& r : relay.requests()) n += r.startsWith("GET " + path + " ");
    return n;
  };
  QTest::qWait(300);
  const int configs = reads("/api/config"), statuses = reads("/api/status"), revisions = reads("/api/revision");
  QTest::qWait(2 * int(VPNManager::kPollInterval.count()) + 1500);
  QCOMPARE(reads("/api/config"), configs);
  QVERIFY(reads("/api/status") >= statuses + 2);
  QVERIFY(reads("/api/revision") >= revisions + 2);

  QCOMPARE(testing::rawRequest(daemon.port(), "POST", "/api/profiles",
                               R"({"id":"n","server":"127.0.0.1","port":1,"password":"pw","method":"aes-256-gcm"})")
               .status,
           200);
  QTRY_COMPARE_WITH_TIMEOUT(vpn_->profiles().size(), 1, 5000);
  QCOMPARE(reads("/api/config"), configs + 1);
  tearDownManagers();
}

QJsonObject ManagersTest::daemonRouting() const {
  return QJsonDocument::fromJson(testing::rawRequest(port_, "GET", "/api/routing").body).object();
}

// The switch changes the daemon's routing while connected, without a reconnect (the system proxy
// is not set again); a custom list another client stored goes back with every change, and that
// client's change shows at the next read.
void ManagersTest::ruleRoutingLiveKeepsCustomRules() {
  connectThroughLocalNode("rules@example.com");
  QVERIFY2(vpn_->status().connected, qPrintable(vpn_->lastErrorText()));
  QVERIFY(vpn_->routing());
  QCOMPARE(vpn_->routing()->mode, QStringLiteral("global"));
  // What a reconnect would do again: set the system proxy.
  auto proxySettings = [this] {
    int n = 0;
    for (const QJsonArray& c : fakeCalls()) n += c.at(1).toString().startsWith("-set");
    return n;
  };
  const int proxyCalls = proxySettings();
  QVERIFY(proxyCalls >= 1);
  QSignalSpy changed(vpn_.get(), &VPNManager::routingChanged);

  QCoro::waitFor(vpn_->setRulesRouting(true));
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  QCOMPARE(daemonRouting().value("mode").toString(), QStringLiteral("rules"));
  QCOMPARE(daemonRouting().value("source").toString(), QStringLiteral("default"));
  QVERIFY(vpn_->routing()->rulesMode());
  QCOMPARE(changed.count(), 1);

  const QStringList custom{"DOMAIN-SUFFIX,example.com,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,PROXY"};
  const QJsonObject stored{{"mode", "global"}, {"rules", QJsonArray::fromStringList(custom)}};
  QCOMPARE(testing::rawRequest(port_, "POST", "/api/routing", QJsonDocument(stored).toJson(QJsonDocument::Compact)).status,
           200);
  QVERIFY(QCoro::waitFor(vpn_->refresh()));
  QCOMPARE(vpn_->routing()->mode, QStringLiteral("global"));
  QCOMPARE(vpn_->routing()->source, QStringLiteral("custom"));

  for (const bool on : {true, false, true}) {
    QCoro::waitFor(vpn_->setRulesRouting(on));
    QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
    const QJsonObject now = daemonRouting();
    QCOMPARE(now.value("mode").toString(), on ? QStringLiteral("rules") : QStringLiteral("global"));
    QCOMPARE(now.value("source").toString(), QStringLiteral("custom"));
    QCOMPARE(now.value("rules").toArray(), QJsonArray::fromStringList(custom));
    QCOMPARE(vpn_->routing()->rulesMode(), on);
  }
  QVERIFY(vpn_->status().connected);
  QCOMPARE(proxySettings(), proxyCalls);
}

// A daemon that cannot store the choice (its preferences file is corrupt, left in place) refuses
// it; the error line says what the daemon said, and the switch stays where the daemon is.
void ManagersTest::ruleRoutingRefusalInTheDaemonsWords() {
  writeConfig(oldConfig());
  const QString prefs = QFileInfo(configPath()).path() + "/preferences.json";
  {
    QFile f(prefs);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"routing": {"mode": "rules")");
    QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
  }
  makeManagers();
  startUp();
  QVERIFY(vpn_->routing());
  QVERIFY(!vpn_->routing()->rulesMode());
  QCoro::waitFor(vpn_->setRulesRouting(true));
  // What any client is told for the same request.
  const auto refusal = testing::rawRequest(port_, "POST", "/api/routing", R"({"mode":"rules"})");
  QCOMPARE(refusal.status, 500);
  const QString words = QJsonDocument::fromJson(refusal.body).object().value("error").toString();
  QVERIFY(words.contains(QStringLiteral("left in place")));
  QCOMPARE(vpn_->lastErrorText(), words);
  QVERIFY(!vpn_->routing()->rulesMode());
  QVERIFY(!vpn_->isBusy());
}

// A daemon without the routing route is not an error: the state reads go on, the record stays
// absent (the views hide the switch), and the route is asked only with the configuration.
void ManagersTest::olderDaemonWithoutRouting() {
  FakeDaemon fake;
  testing::StubServer stub(fake.behaviour());
  startAgainst(stub, "older@example.com");
  if (QTest::currentTestFailed()) return;
  QVERIFY(QCoro::waitFor(vpn_->refresh()));
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  QVERIFY(!vpn_->routing().has_value());
  auto asked = [&fake](const QByteArray& route) {
    int n = 0;
    for (const auto& [t, line] : fake.log) n += line.startsWith("GET " + route + " ");
    return n;
  };
  // The route is asked with the configuration only, not by every poll.
  QSignalSpy refreshed(vpn_.get(), &VPNManager::refreshed);
  QTRY_VERIFY_WITH_TIMEOUT(refreshed.count() >= 2, 10000);
  QVERIFY(asked("/api/routing") >= 1);
  QCOMPARE(asked("/api/routing"), asked("/api/config"));
  QVERIFY(asked("/api/status") > asked("/api/config"));
  QVERIFY(!vpn_->routing().has_value());
  tearDownManagers();
}

int main(int argc, char** argv) {
  testing::enterPrivateSessionBus(argc, argv);
  QCoreApplication app(argc, argv);
  ManagersTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "managers_test.moc"
