// The VPN and account managers together, against the real daemon, the local cloud-service fixture
// and a real ss-server: start-up, sign-in, sync, connect, ports, polling, sign-out and quit.
#include "CloudFixture.hpp"
#include "PrivateKeyring.hpp"
#include "Services/AccountManager.hpp"
#include "Services/KeychainStore.hpp"
#include "Services/VPNManager.hpp"
#include "TestSupport.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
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
  void signInAndRegistration();
  void syncSelectsFirstNodeOnlyWhenNoneActive();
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

 private:
  QString configPath() const { return tmp_->path() + "/home/Library/Application Support/Mirevo/config.json"; }
  void writeConfig(const QByteArray& json);
  QString registerUser(const QString& email);
  void makeManagers(QUrl cloud = {});
  void startUp();
  void signIn(const QString& email);
  // Signed in as `email`, the account's node from the local ss-server, connect asked for.
  void connectThroughLocalNode(const QString& email);
  QList<QJsonArray> fakeCalls() const;
  // "on" or "off" as last asked of the fake networksetup, empty if never.
  QString lastSocksProxyState() const;
  void tearDownManagers();
  QList<pid_t> daemons() const;

  testing::PrivateKeyring keyring_;
  std::unique_ptr<testing::AppSandbox> tmp_;
  std::unique_ptr<testing::CloudFixture> cloud_;
  std::unique_ptr<VPNManager> vpn_;
  std::unique_ptr<AccountManager> account_;
  QProcess ssServer_;
  int ssPort_ = 0;
  std::unique_ptr<testing::StubServer> origin_;
  int port_ = 0;
};

namespace {

const Timeouts kCloudLimits{std::chrono::seconds(3), std::chrono::seconds(5)};

QByteArray ssLink(int port, const QString& name) {
  // aes-256-gcm:secret
  return "ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:" + QByteArray::number(port) + "#" + QUrl::toPercentEncoding(name);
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
  // Let late replies of the account's own tasks land before the objects go.
  QTest::qWait(50);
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

void ManagersTest::makeManagers(QUrl cloud) {
  CoreProcess::Options o;
  o.apiPort = port_;
  vpn_ = std::make_unique<VPNManager>(o);
  account_ = std::make_unique<AccountManager>(cloud.isEmpty() ? cloud_->baseURL() : cloud, kCloudLimits);
}

void ManagersTest::startUp() {
  QCoro::waitFor(runStartup(vpn_.get(), account_.get()));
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
  QCoro::waitFor(vpn_->syncCloudSubscription(account_.get()));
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
  writeConfig(oldConfig());
  makeManagers();
  startUp();
  QVERIFY(!account_->isLoggedIn());
  QCOMPARE(account_->restore(), AccountManager::Restore::noToken);
  QVERIFY(vpn_->profiles().isEmpty());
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
  writeConfig(oldConfig());
  makeManagers();
  startUp();
  QCOMPARE(account_->restore(), AccountManager::Restore::refused);
  QVERIFY(!account_->token().has_value());
  QVERIFY(!account_->lastError().has_value());
  QVERIFY(!QCoro::waitFor(KeychainStore::get(QString::fromLatin1(KeychainStore::kTokenAccount))).has_value());
  QVERIFY(vpn_->profiles().isEmpty());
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
  QCOMPARE(QCoro::waitFor(KeychainStore::get(QString::fromLatin1(KeychainStore::kTokenAccount))), account_->token());

  QCoro::waitFor(account_->registerAccount("new@example.com", "pass-word-2"));
  QVERIFY(account_->isLoggedIn());
  QCOMPARE(account_->me()->user.email, QStringLiteral("new@example.com"));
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
  QCoro::waitFor(vpn_->syncCloudSubscription(account_.get()));
  QVERIFY(!vpn_->lastError().has_value());
  QCOMPARE(vpn_->profiles().size(), 2);
  QCOMPARE(vpn_->settings().activeProfileId, vpn_->profiles()[0].id);
  // With a node chosen, a sync leaves the choice alone.
  QCoro::waitFor(vpn_->selectProfile(vpn_->profiles()[1]));
  const QString chosen = vpn_->profiles()[1].id;
  QCoro::waitFor(vpn_->syncCloudSubscription(account_.get()));
  QCOMPARE(vpn_->settings().activeProfileId, chosen);
  QCOMPARE(vpn_->profiles().size(), 2);
}

void ManagersTest::connectRefusedWhenSignedOut() {
  makeManagers();
  startUp();
  QCoro::waitFor(vpn_->connect());
  QCOMPARE(vpn_->lastErrorText(), QStringLiteral("请先登录"));
  QVERIFY(!vpn_->isBusy());
  auto st = QCoro::waitFor(vpn_->process().api().status());
  QVERIFY(st && !st->connected);
  vpn_->setAccount(nullptr);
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
  int connectDelayMs = 0;
  bool httpAddrAfterConnect = true;
  bool connected = false;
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
        body = R"({"profiles":null,"subscriptions":null,"settings":{"httpPort":1087}})";
      } else if (connected) {
        body = QByteArray(R"({"connected":true,"mode":"system_proxy","localAddr":"127.0.0.1:1080",)") +
               (httpAddrAfterConnect ? R"("httpAddr":"127.0.0.1:1087",)" : "") +
               R"("profileId":"p","profileName":"P","elevated":true})";
      } else {
        body = R"({"connected":false,"mode":"system_proxy","localAddr":"","profileId":"","profileName":"","elevated":true})";
      }
      const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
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
  port_ = stub.port();
  makeManagers();
  signIn("check@example.com");
  vpn_->setAccount(account_.get());
  QTRY_VERIFY_WITH_TIMEOUT(vpn_->isPolling(), 5000);
  QCoro::waitFor(vpn_->connect());
  QVERIFY(vpn_->status().connected);
  QCOMPARE(vpn_->lastErrorText(), QStringLiteral("HTTP 代理未启动，请完全退出 Mirevo 后重新打开再连接"));
  tearDownManagers();
}

void ManagersTest::pollSkippedWhileBusy() {
  FakeDaemon fake;
  fake.connectDelayMs = 5000;
  testing::StubServer stub(fake.behaviour());
  port_ = stub.port();
  makeManagers();
  signIn("poll@example.com");
  vpn_->setAccount(account_.get());
  QTRY_VERIFY_WITH_TIMEOUT(vpn_->isPolling(), 5000);
  QTest::qWait(2500);  // at least one poll in the quiet time
  auto configReads = [&](qint64 from, qint64 to) {
    int n = 0;
    for (const auto& [t, line] : fake.log) n += (t >= from && t < to && line.contains("/api/config"));
    return n;
  };
  const qint64 connectStart = fake.clock.nsecsElapsed();
  QVERIFY(configReads(0, connectStart) >= 2);  // bootstrap and a poll
  QCoro::waitFor(vpn_->connect());
  const qint64 connectEnd = fake.clock.nsecsElapsed();
  QVERIFY2(!vpn_->lastError().has_value(), qPrintable(vpn_->lastErrorText()));
  QVERIFY2(connectEnd - connectStart >= 5000'000'000, qPrintable(QString::number(connectEnd - connectStart)));
  // During the five busy seconds only the operation's own refresh read the configuration.
  QCOMPARE(configReads(connectStart, connectEnd), 1);
  QTest::qWait(2300);
  QVERIFY(configReads(connectEnd, fake.clock.nsecsElapsed()) >= 1);
  tearDownManagers();
}

void ManagersTest::portsSavedAndApplied() {
  writeConfig(oldConfig());
  makeManagers();
  startUp();
  signIn("ports@example.com");
  const int socks = testing::freePort(), http = testing::freePort();
  QCoro::waitFor(account_->saveProxyPorts(socks, http, vpn_.get()));
  QVERIFY(!account_->lastError().has_value());
  QCOMPARE(account_->me()->proxy.socksPort, socks);
  QCOMPARE(vpn_->settings().localPort, socks);
  QCOMPARE(vpn_->settings().httpPort, http);
  QCOMPARE(vpn_->settings().dns, QStringLiteral("9.9.9.9"));
  QCOMPARE(vpn_->settings().bypassLAN, false);

  // Equal ports: nothing is sent.
  QSignalSpy settings(vpn_.get(), &VPNManager::settingsChanged);
  QSignalSpy busy(vpn_.get(), &VPNManager::isBusyChanged);
  QCoro::waitFor(account_->applyProxySettings(vpn_.get()));
  QCOMPARE(busy.count(), 0);

  // Ports the port sheet would refuse are not applied.
  for (const auto& [s, h] : QList<QPair<int, int>>{{80, 8080}, {3000, 3000}, {1080, 70000}}) {
    cloud_->call("POST", "/_fixture/account",
                 QJsonDocument(QJsonObject{{"email", "ports@example.com"},
                                           {"record", QJsonObject{{"proxy", QJsonObject{{"socksPort", s}, {"httpPort", h}}}}}})
                     .toJson());
    QCoro::waitFor(account_->refreshMe());
    QCOMPARE(account_->me()->proxy.socksPort, s);
    QCoro::waitFor(account_->applyProxySettings(vpn_.get()));
    QCOMPARE(vpn_->settings().localPort, socks);
    QCOMPARE(vpn_->settings().httpPort, http);
  }
  QCOMPARE(busy.count(), 0);
  QCOMPARE(settings.count(), 0);

  // A record without proxy means 1080 and 1087.
  cloud_->call("POST", "/_fixture/account",
               QJsonDocument(QJsonObject{{"email", "ports@example.com"}, {"remove", QJsonArray{"proxy"}}}).toJson());
  QCoro::waitFor(account_->refreshMe());
  QCoro::waitFor(account_->applyProxySettings(vpn_.get()));
  QCOMPARE(vpn_->settings().localPort, 1080);
  QCOMPARE(vpn_->settings().httpPort, 1087);

  // Signed out, saving is refused before any request.
  QCoro::waitFor(account_->signOut(vpn_.get()));
  cloud_->clearRequests();
  QCoro::waitFor(account_->saveProxyPorts(2000, 2001, vpn_.get()));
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
  QCoro::waitFor(account_->signOut(vpn_.get()));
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

int main(int argc, char** argv) {
  testing::enterPrivateSessionBus(argc, argv);
  QCoreApplication app(argc, argv);
  ManagersTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "managers_test.moc"
