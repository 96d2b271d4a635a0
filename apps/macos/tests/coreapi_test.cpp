// The daemon client against the real velarin-core and against local servers that misbehave.
#include "Daemon/CoreAPI.hpp"
#include "TestSupport.hpp"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QTest>

#include <QCoroTask>

using namespace mirevo;
using testing::StubServer;

// The slots run in the order declared, and the first group shares one daemon and its store. Each
// of those tests relies on what the earlier ones left: the first needs an empty store, and the
// later ones remove their profiles again. shutdownEndsDaemon must stay last in that group, since
// the daemon is gone afterwards; the tests below it use only stubs or a closed port.
class CoreAPITest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void readsAndSettings();
  void deleteSendsIdExactly();
  void subscriptionImportAndDelete();
  void routingRecordAndRefusal();
  void connectErrorsCarryDaemonText();
  void probesAgainstDaemon();
  void shutdownEndsDaemon();

  void httpErrorMessages_data();
  void httpErrorMessages();
  void undecodableReplies_data();
  void undecodableReplies();
  void quickRequestTimesOut();
  void wholeExchangeLimit();
  void closedPortFailsAtOnce();
  void invalidBaseURL();
  void requestHeadersAndNoState();
  void probesAgainstStubs_data();
  void probesAgainstStubs();

 private:
  // Builds a new client for the port of the running daemon on each call. It dereferences daemon_,
  // so it is valid only between initTestCase and cleanupTestCase.
  CoreAPI daemonAPI() const { return CoreAPI("http://127.0.0.1:" + QString::number(daemon_->port())); }
  // Held by pointer so that the daemon can be created after the check for its binary and ended at
  // a fixed point, before this object is destroyed.
  std::unique_ptr<testing::Daemon> daemon_;
};

namespace {

QString url(int port) { return "http://127.0.0.1:" + QString::number(port); }

// The id goes through jsonString, which supplies the quotes and the escaping, so ids with special
// characters give valid JSON. The other members are fixed.
QByteArray profileJson(const QString& id, int port) {
  return QByteArray(R"({"id":)") + jsonString(id) + R"(,"name":"n","server":"127.0.0.1","port":)" +
         QByteArray::number(port) + R"(,"password":"pw","method":"aes-256-gcm"})";
}

}  // namespace

void CoreAPITest::initTestCase() {
  // Checked first so that a run without the binary ends with a message naming the variable, not
  // with a failed start.
  QVERIFY2(!testing::coreBinary().isEmpty(), "VELARIN_CORE must name the daemon binary");
  daemon_ = std::make_unique<testing::Daemon>();
  QVERIFY(daemon_->start());
}

// Also runs when an earlier test failed, so the daemon object is released in either case.
void CoreAPITest::cleanupTestCase() { daemon_.reset(); }

void CoreAPITest::readsAndSettings() {
  const CoreAPI api = daemonAPI();
  auto health = QCoro::waitFor(api.health());
  QVERIFY(health);
  QCOMPARE(health->status, QStringLiteral("ok"));
  QVERIFY(health->features && health->features->httpProxy == true);

  auto status = QCoro::waitFor(api.status());
  QVERIFY(status);
  QCOMPARE(status->connected, false);
  // Only the presence is checked, as the value depends on the rights the test run has.
  QVERIFY(status->elevated.has_value());

  // An empty store lists no profiles and no subscriptions (the daemon sends null).
  auto profiles = QCoro::waitFor(api.profiles());
  QVERIFY2(profiles, qPrintable(profiles ? QString() : profiles.error().description));
  QVERIFY(profiles->isEmpty());
  auto subs = QCoro::waitFor(api.subscriptions());
  QVERIFY(subs && subs->isEmpty());

  auto priv = QCoro::waitFor(api.privilege());
  // The answer depends on the machine, so it is enough that the reply decodes.
  QVERIFY(priv);

  Settings want;
  want.localPort = testing::freePort();
  want.httpPort = testing::freePort();
  want.dns = "9.9.9.9";
  want.bypassLAN = false;
  auto stored = QCoro::waitFor(api.updateSettings(want));
  QVERIFY(stored);
  QVERIFY(*stored == want);
  auto config = QCoro::waitFor(api.config());
  QVERIFY(config);
  // The reply to the update could be a mere echo; reading the configuration again shows that the
  // settings were stored.
  QVERIFY(config->settings == want);
}

void CoreAPITest::deleteSendsIdExactly() {
  const int port = daemon_->port();
  // "a" is what a request with a raw '&' would name; it must survive.
  const QStringList ids = {"a", "a&b=c+d", "x y/é?#"};
  // The profiles are created with raw requests, so the setup does not depend on the client code
  // under test.
  for (const QString& id : ids) QCOMPARE(testing::rawRequest(port, "POST", "/api/profiles", profileJson(id, 9000)).status, 200);
  const CoreAPI api = daemonAPI();
  // Unescaped, the query would read id=a&b=c+d: the daemon would take the id as "a" and delete the
  // wrong profile.
  QVERIFY(QCoro::waitFor(api.deleteProfile("a&b=c+d")));
  QVERIFY(QCoro::waitFor(api.deleteProfile("x y/é?#")));
  auto left = QCoro::waitFor(api.profiles());
  QVERIFY(left);
  // Counting what is left shows both deletions hit their targets and nothing else.
  QCOMPARE(left->size(), 1);
  QCOMPARE(left->at(0).id, QStringLiteral("a"));
  QVERIFY(QCoro::waitFor(api.setActiveProfile("a")));
  auto config = QCoro::waitFor(api.config());
  QVERIFY(config && config->settings.activeProfileId == "a");

  // An empty id is the daemon's error, with its text.
  auto missing = QCoro::waitFor(api.deleteProfile(""));
  QVERIFY(!missing);
  QVERIFY(CoreAPIError::is(missing.error(), CoreAPIError::Kind::http));
  QCOMPARE(missing.error().httpStatus, 400);
  QCOMPARE(missing.error().description, QStringLiteral("id required"));
  // Leaves the store empty again, which the subscription test needs for its check that no profiles
  // remain.
  QVERIFY(QCoro::waitFor(api.deleteProfile("a")));

  // A space becomes %20 and not a plus sign, which would be read as a space only under form
  // encoding.
  QCOMPARE(encodeQueryValue("a b"), QByteArray("a%20b"));
  // The unreserved characters pass through, the separators are escaped, and é turns into its two
  // UTF-8 bytes C3 A9.
  QCOMPARE(encodeQueryValue("-._~AZaz09&=+/:@é"), QByteArray("-._~AZaz09%26%3D%2B%2F%3A%40%C3%A9"));
}

// The routing record both ways: the lines sent come back as the custom list, a bad line is the
// daemon's 400 with its text, and no lines mean the built-in list again.
void CoreAPITest::routingRecordAndRefusal() {
  // The rules are kept in the daemon, so each call here is judged against what the previous one
  // stored.
  const CoreAPI api = daemonAPI();
  const QStringList custom{"DOMAIN-SUFFIX,example.com,DIRECT", "IP-CIDR6,fc00::/7,DIRECT,no-resolve", "MATCH,PROXY"};
  auto set = QCoro::waitFor(api.setRouting("rules", custom));
  QVERIFY2(set, set ? "" : qPrintable(set.error().description));
  QCOMPARE(set->mode, QStringLiteral("rules"));
  QCOMPARE(set->source, QStringLiteral("custom"));
  QCOMPARE(set->rules, custom);
  // A separate read must give the same record as the reply to the change.
  auto read = QCoro::waitFor(api.routing());
  QVERIFY(read && *read == *set);

  // The first rule is valid and the second is not. The daemon counts from one, so its text names
  // rule 2.
  auto bad = QCoro::waitFor(api.setRouting("global", {"MATCH,PROXY", "FOO,x,DIRECT"}));
  QVERIFY(!bad && CoreAPIError::is(bad.error(), CoreAPIError::Kind::http));
  QCOMPARE(bad.error().httpStatus, 400);
  QCOMPARE(bad.error().description, QStringLiteral("rule 2: unknown type FOO"));
  // The refusal covers the whole request: the valid first line was not stored, and the earlier
  // custom list is still in force.
  QCOMPARE(QCoro::waitFor(api.routing())->rules, custom);

  auto plain = QCoro::waitFor(api.setRouting("global", {}));
  QVERIFY(plain);
  QCOMPARE(plain->mode, QStringLiteral("global"));
  QCOMPARE(plain->source, QStringLiteral("default"));
  // Only the last rule of the built-in list is pinned, so its other entries may change without
  // breaking this test.
  QCOMPARE(plain->rules.last(), QStringLiteral("MATCH,PROXY"));

  // One string where a list of strings belongs is a decoding error; it is not taken as a list with
  // one entry.
  StubServer wrong(StubServer::http(200, R"({"mode":"rules","source":"custom","rules":"MATCH,PROXY"})"));
  auto r = QCoro::waitFor(CoreAPI(url(wrong.port())).routing());
  QVERIFY(!r && CoreAPIError::is(r.error(), CoreAPIError::Kind::decoding));
}

void CoreAPITest::subscriptionImportAndDelete() {
  // Two nodes, one per line, which differ in port and name. That gives the count of 2 checked
  // below.
  const QByteArray body = "ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:8388#One\nss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:8389#Two\n";
  StubServer origin(StubServer::http(200, body, "Content-Type: text/plain\r\n"));
  const CoreAPI api = daemonAPI();
  auto imported = QCoro::waitFor(api.importSubscription(url(origin.port()) + "/sub?a=1&b=2", "Work"));
  QVERIFY2(imported, qPrintable(imported ? QString() : imported.error().description));
  QCOMPARE(imported->count, 2);
  QCOMPARE(imported->profiles.size(), 2);
  QCOMPARE(imported->subscription.name, QStringLiteral("Work"));
  // The profiles point back to their subscription by id. This link is what lets the deletion below
  // find them.
  QCOMPARE(imported->profiles[0].subscriptionId, std::optional<QString>(imported->subscription.id));
  auto subs = QCoro::waitFor(api.subscriptions());
  QVERIFY(subs && subs->size() == 1);
  QVERIFY(QCoro::waitFor(api.deleteSubscription(imported->subscription.id)));
  auto after = QCoro::waitFor(api.config());
  // Deleting the subscription takes its profiles with it. The check is for an empty list, so no
  // earlier test may leave a profile behind.
  QVERIFY(after && after->profiles.isEmpty());

  // The daemon judges the link, so the failure is an HTTP error with status 400 and not the
  // client's own invalidURL.
  auto bad = QCoro::waitFor(api.importSubscription("not a link", "x"));
  QVERIFY(!bad && CoreAPIError::is(bad.error(), CoreAPIError::Kind::http));
  QCOMPARE(bad.error().httpStatus, 400);
}

void CoreAPITest::connectErrorsCarryDaemonText() {
  const int port = daemon_->port();
  const CoreAPI api = daemonAPI();
  // No server listens on the node's port. The connect call below still succeeds, as it does not
  // wait for the node to be reached.
  QCOMPARE(testing::rawRequest(port, "POST", "/api/profiles", profileJson("node", testing::freePort())).status, 200);
  QVERIFY(QCoro::waitFor(api.setActiveProfile("node")));
  Settings s;
  // The settings are sent as a whole, so the active profile has to be repeated here; left at its
  // default, the empty id would overwrite the choice made just above.
  s.activeProfileId = "node";
  s.localPort = testing::freePort();
  s.httpPort = testing::freePort();
  QVERIFY(QCoro::waitFor(api.updateSettings(s)));

  auto up = QCoro::waitFor(api.connect());
  QVERIFY2(up, qPrintable(up ? QString() : up.error().description));
  QVERIFY(up->connected);
  // The reported addresses must carry the ports from the settings, which shows that the update
  // took effect before connecting.
  QCOMPARE(up->localAddr, "127.0.0.1:" + QString::number(s.localPort));
  QCOMPARE(up->httpAddr, std::optional<QString>("127.0.0.1:" + QString::number(s.httpPort)));
  auto again = QCoro::waitFor(api.connect());
  QVERIFY(!again);
  QVERIFY(CoreAPIError::is(again.error(), CoreAPIError::Kind::http));
  QCOMPARE(again.error().description, QStringLiteral("already connected"));
  // The daemon uses status 500 for this refusal, so a caller has to go by the text to recognise
  // it.
  QCOMPARE(again.error().httpStatus, 500);

  // The settings left the mode at its default, which is already the system proxy. Choosing the
  // current mode again must succeed.
  auto mode = QCoro::waitFor(api.switchMode(VPNMode::systemProxy));
  QVERIFY2(mode, qPrintable(mode ? QString() : mode.error().description));
  QVERIFY(mode->mode == VPNMode::systemProxy);

  // Disconnected before the profile is removed, so the daemon is idle and its store empty for the
  // next test.
  auto down = QCoro::waitFor(api.disconnect());
  QVERIFY(down && !down->connected);
  QVERIFY(QCoro::waitFor(api.deleteProfile("node")));
}

// Both probes answer with a plain bool and not a result. A failed probe therefore cannot be told
// from its value; the stub table further down shows what each failure turns into.
void CoreAPITest::probesAgainstDaemon() {
  const CoreAPI api = daemonAPI();
  QVERIFY(QCoro::waitFor(api.supportsHttpProxy()));
  QVERIFY(QCoro::waitFor(api.supportsModeSwitch()));
}

void CoreAPITest::shutdownEndsDaemon() {
  const CoreAPI api = daemonAPI();
  QVERIFY(QCoro::waitFor(api.shutdown()));
  // The exit may already have been seen while the reply was awaited; waitForFinished would then
  // answer false.
  QProcess& p = daemon_->process();
  // The process is given 5 s to end by itself after it acknowledged the request.
  QVERIFY(p.state() == QProcess::NotRunning || p.waitForFinished(5000));
  auto gone = QCoro::waitFor(api.health());
  QVERIFY(!gone);
  // With the daemon gone the error comes from the network layer and keeps that domain; it is not
  // one of the client's own kinds.
  QCOMPARE(gone.error().domain, QStringLiteral("QNetworkReply"));
}

// The message is the error member if the body is an object with that string, else the body text
// itself, and only for undecodable bytes a text made from the status.
void CoreAPITest::httpErrorMessages_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("message");
  QTest::newRow("daemon error body") << 500 << QByteArray(R"({"error":"already connected"})") << "already connected";
  QTest::newRow("plain text") << 404 << QByteArray("oops") << "oops";
  // An empty body is valid text, so the message is empty and the status text does not step in.
  QTest::newRow("empty body") << 400 << QByteArray() << "";
  // These bytes are not valid UTF-8, so there is no text to show and the status number takes its
  // place.
  QTest::newRow("not UTF-8") << 502 << QByteArray("\xff\xfe\x80", 3) << "HTTP 502";
  QTest::newRow("JSON without error key") << 500 << QByteArray(R"({"message":"x"})") << R"({"message":"x"})";
  // An error member of the wrong type is not converted; the caller sees the raw body.
  QTest::newRow("error not a string") << 500 << QByteArray(R"({"error":1})") << R"({"error":1})";
  QTest::newRow("Chinese text") << 503 << QStringLiteral("服务不可用").toUtf8() << "服务不可用";
}

void CoreAPITest::httpErrorMessages() {
  QFETCH(int, status);
  QFETCH(QByteArray, body);
  QFETCH(QString, message);
  StubServer stub(StubServer::http(status, body));
  auto r = QCoro::waitFor(CoreAPI(url(stub.port())).connect());
  QVERIFY(!r);
  QVERIFY(CoreAPIError::is(r.error(), CoreAPIError::Kind::http));
  QCOMPARE(r.error().httpStatus, status);
  QCOMPARE(r.error().description, message);
}

void CoreAPITest::undecodableReplies_data() {
  QTest::addColumn<QByteArray>("body");
  // Null is valid JSON and even stands for an empty list where profiles are read, but a status
  // must be an object.
  QTest::newRow("null") << QByteArray("null");
  QTest::newRow("not JSON") << QByteArray("<html>");
  QTest::newRow("wrong record") << QByteArray(R"({"connected":"yes"})");
  QTest::newRow("empty") << QByteArray();
}

void CoreAPITest::undecodableReplies() {
  QFETCH(QByteArray, body);
  StubServer stub(StubServer::http(200, body));
  auto r = QCoro::waitFor(CoreAPI(url(stub.port())).status());
  QVERIFY(!r);
  QVERIFY(CoreAPIError::is(r.error(), CoreAPIError::Kind::decoding));
  QCOMPARE(r.error().description, QStringLiteral("无法解析核心进程响应"));
  // An acknowledgement must be an object of booleans.
  StubServer ack(StubServer::http(200, R"({"ok":"yes"})"));
  // The status is 200, yet the call must fail: a string in place of a boolean does not count as an
  // acknowledgement.
  auto a = QCoro::waitFor(CoreAPI(url(ack.port())).shutdown());
  QVERIFY(!a && CoreAPIError::is(a.error(), CoreAPIError::Kind::decoding));
}

void CoreAPITest::quickRequestTimesOut() {
  // The real quick limits: a daemon that accepts and never answers fails the call within 8 s.
  StubServer stub(StubServer::silent());
  QElapsedTimer t;
  t.start();
  auto r = QCoro::waitFor(CoreAPI(url(stub.port())).status());
  const qint64 ms = t.elapsed();
  QVERIFY(!r);
  QVERIFY(CoreAPIError::is(r.error(), CoreAPIError::Kind::timeout));
  QCOMPARE(r.error().description, QStringLiteral("核心响应超时"));
  // The lower bound shows that the client waited and did not fail for another reason; the upper
  // one allows half a second beyond the 8 s.
  QVERIFY2(ms >= 5500 && ms <= 8500, qPrintable(QString::number(ms)));
}

void CoreAPITest::wholeExchangeLimit() {
  // Data keeps coming, so only the limit on the whole exchange can end it.
  StubServer stub(StubServer::trickle(100));
  // Health uses the quick limits and config the regular ones, so two sets that are clearly apart
  // are passed in. The idle limits of 600 and 700 ms would end either call well before its total
  // limit.
  const Timeouts quick{std::chrono::milliseconds(600), std::chrono::milliseconds(1500)};
  const Timeouts regular{std::chrono::milliseconds(700), std::chrono::milliseconds(2500)};
  const CoreAPI api(url(stub.port()), quick, regular);
  QElapsedTimer t;
  t.start();
  auto q = QCoro::waitFor(api.health());
  const qint64 quickMs = t.elapsed();
  t.restart();
  auto r = QCoro::waitFor(api.config());
  const qint64 regularMs = t.elapsed();
  QVERIFY(!q && CoreAPIError::is(q.error(), CoreAPIError::Kind::timeout));
  QVERIFY(!r && CoreAPIError::is(r.error(), CoreAPIError::Kind::timeout));
  // The windows 1400 to 2400 and 2400 to 3400 ms do not overlap, so a call that used the other set
  // of limits would miss its window.
  QVERIFY2(quickMs >= 1400 && quickMs < 2400, qPrintable(QString::number(quickMs)));
  QVERIFY2(regularMs >= 2400 && regularMs < 3400, qPrintable(QString::number(regularMs)));
}

void CoreAPITest::closedPortFailsAtOnce() {
  const int port = testing::freePort();
  QElapsedTimer t;
  t.start();
  auto r = QCoro::waitFor(CoreAPI(url(port)).status());
  QVERIFY(!r);
  QVERIFY(t.elapsed() < 2000);
  // A refused connection keeps the network layer's domain and text, so a caller can tell a daemon
  // that is not running from one that hangs.
  QCOMPARE(r.error().domain, QStringLiteral("QNetworkReply"));
  QVERIFY(!r.error().description.isEmpty());
  QVERIFY(!CoreAPIError::is(r.error(), CoreAPIError::Kind::timeout));
}

void CoreAPITest::invalidBaseURL() {
  // Besides text that is no URL, the list has an address with a scheme other than HTTP and one
  // without a host. Both parse in part, so checking only for a parse error would let them through.
  for (const QString base : {"not a url", "", "ftp://127.0.0.1:1", "http://"}) {
    auto r = QCoro::waitFor(CoreAPI(base).health());
    QVERIFY2(!r && CoreAPIError::is(r.error(), CoreAPIError::Kind::invalidURL), qPrintable(base));
    QCOMPARE(r.error().description, QStringLiteral("无效的 API 地址"));
  }
}

// Looks at the raw requests of two calls made with one client. The first answer sets a cookie, so
// the second request would show it if the client kept any state.
void CoreAPITest::requestHeadersAndNoState() {
  StubServer stub(StubServer::http(200, R"({"ok":true})", "Set-Cookie: session=1; Path=/\r\n"));
  // An application-wide proxy must not be used for the daemon.
  QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", testing::freePort()));
  const CoreAPI api(url(stub.port()));
  auto first = QCoro::waitFor(api.setActiveProfile("id"));
  auto second = QCoro::waitFor(api.deleteProfile("a b&c"));
  // Reset before the first check, since a failing check returns at once and would leave the proxy
  // set for later tests.
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
  QVERIFY(first && second);
  const auto reqs = stub.requests();
  QCOMPARE(reqs.size(), 2);
  QVERIFY(reqs[0].startsWith("POST /api/profiles/active HTTP/1.1\r\n"));
  QVERIFY(reqs[0].endsWith("\r\n\r\n{\"id\":\"id\"}"));
  // The same encoding as in the encodeQueryValue checks, seen on the wire: the request line holds
  // a%20b%26c, not escaped a second time.
  QVERIFY(reqs[1].startsWith("DELETE /api/profiles?id=a%20b%26c HTTP/1.1\r\n"));
  for (const QByteArray& r : reqs) {
    QVERIFY(r.toLower().contains("\r\ncontent-type: application/json\r\n"));
    QVERIFY(!r.toLower().contains("\r\ncookie:"));
  }

  // The settings body always carries the seven keys in order.
  StubServer settings(StubServer::http(200, "{}"));
  // Only localPort is changed; the other six values in the expected body are the defaults of the
  // record.
  Settings s;
  s.localPort = 2080;
  // The reply is an empty object and the call must still succeed, so members absent from a
  // settings reply are not an error.
  QVERIFY(QCoro::waitFor(CoreAPI(url(settings.port())).updateSettings(s)));
  QVERIFY(settings.requests().value(0).endsWith(
      R"({"activeProfileId":"","localPort":2080,"httpPort":1087,"mode":"system_proxy","tunDevice":"utun198","dns":"1.1.1.1","bypassLAN":true})"));
}

// The same raw answer is given to both probes. HTTP proxy support needs a successful health reply
// that says so; mode switching is assumed unless the answer is a 404.
void CoreAPITest::probesAgainstStubs_data() {
  QTest::addColumn<QByteArray>("raw");
  QTest::addColumn<bool>("httpProxy");
  QTest::addColumn<bool>("modeSwitch");
  // The length is computed from the body and the connection closes afterwards, so each probe gets
  // one complete response.
  auto http = [](int status, QByteArray body) {
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  QTest::newRow("modern daemon") << http(400, R"({"error":"invalid mode"})") << false << true;
  QTest::newRow("health without features") << http(200, R"({"status":"ok"})") << false << true;
  // Features are present but say nothing of httpProxy, which counts as no support.
  QTest::newRow("features without httpProxy") << http(200, R"({"status":"ok","features":{"modeSwitch":true}})") << false << true;
  QTest::newRow("httpProxy true") << http(200, R"({"status":"ok","features":{"httpProxy":true}})") << true << true;
  // A 404 means the route does not exist, the one answer here that rules out mode switching.
  QTest::newRow("404 everywhere") << http(404, "404 page not found\n") << false << false;
  QTest::newRow("500 invalid mode") << http(500, R"({"error":"invalid mode"})") << false << true;
  // The bytes do not form an HTTP response, so both probes end in an error: one then answers false
  // and the other true.
  QTest::newRow("garbage") << QByteArray("\x16\x03\x01garbage that is no HTTP\r\n\r\n") << false << true;
}

void CoreAPITest::probesAgainstStubs() {
  QFETCH(QByteArray, raw);
  QFETCH(bool, httpProxy);
  QFETCH(bool, modeSwitch);
  StubServer stub(StubServer::reply(raw));
  const CoreAPI api(url(stub.port()));
  // The probes run one after the other with the same client, so the first outcome must not
  // influence the second.
  QCOMPARE(QCoro::waitFor(api.supportsHttpProxy()), httpProxy);
  QCOMPARE(QCoro::waitFor(api.supportsModeSwitch()), modeSwitch);
}

// Supplies main with a QCoreApplication, whose event loop the coroutines need. The moc include has
// to follow, as the test class is declared in this source file.
QTEST_GUILESS_MAIN(CoreAPITest)
#include "coreapi_test.moc"
