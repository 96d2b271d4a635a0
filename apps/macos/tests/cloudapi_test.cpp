// The cloud client against the local cloud-service fixture and against servers that misbehave.
#include "CloudFixture.hpp"
#include "Cloud/CloudAPI.hpp"
#include "TestSupport.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QSettings>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

using namespace mirevo;
using testing::StubServer;

// Qt Test runs the private slots in the order declared here and calls a slot once per row when a
// _data partner exists. Calls go through QCoro::waitFor, which keeps the event loop running until
// the coroutine ends, so local servers can answer from within the same process. Tests of account
// behaviour and redirects talk to the shared fixture; the rest set up a server of their own, or
// none, and so control the exact bytes and timing.
class CloudAPITest : public QObject {
  Q_OBJECT

 private slots:
  // If the check in here fails, Qt Test runs none of the test functions, so later slots may rely
  // on the fixture being up.
  void initTestCase();
  void accountFlowAgainstFixture();
  void headersOnTheWire();
  void errorStatuses_data();
  void errorStatuses();
  void undecodableSuccess_data();
  void undecodableSuccess();
  void recordDefaults_data();
  void recordDefaults();
  void baseURLWithPath();
  void baseURLResolution_data();
  void baseURLResolution();
  void baseURLSourcesReadFromTheSystem();
  void silentServerHitsIdleLimit();
  void tricklingServerHitsTotalLimit();
  void closedPortFailsAtOnce();
  void tlsFailure();
  void invalidURL();
  void redirectsStayAtTheOrigin_data();
  void redirectsStayAtTheOrigin();
  void oversizedRepliesRefused_data();
  void oversizedRepliesRefused();
  void replyAtTheLimitAccepted();
  void badBytesInTexts();

 private:
  // One service process state for the whole run: accounts, planted faults and the request log
  // outlive a single test. A test that reads the log has to clear it first, and a new account
  // needs an address no other test registers.
  testing::CloudFixture fixture_;
};

namespace {

// The port and path are joined as text and parsed together, so a query or fragment may be part of
// the path argument. With no path the URL ends after the port.
QUrl local(int port, const QString& path = {}) { return QUrl("http://127.0.0.1:" + QString::number(port) + path); }

QString describe(const Error& e) { return e.domain + "/" + QString::number(e.code) + ": " + e.description; }

// The failure of a result, for a test message (empty on success).
template <class R>
QString why(const R& r) {
  // The error is read only after the result has tested false, so a success can be passed in
  // without touching an error it does not hold.
  return r ? QString() : describe(r.error());
}

// Builds the smallest account record that decodes. The extra text is pasted in just before the
// closing brace, so it must be empty or begin with a comma: ,"proxy":null gives
// {...,"latestVersion":"1.0","proxy":null}. A name used twice is not merged, which the null user
// row relies on.
QByteArray meJson(const QByteArray& extra) {
  QByteArray base = R"({"user":{"id":"u1","email":"a@b.c"},"subscription":{},"downloadUrl":"d","latestVersion":"1.0")";
  return base + extra + "}";
}

// The fixture records headers as an array of [name, value] pairs. Names are compared without
// regard to case, as HTTP requires, and the first match wins. An absent header gives a null
// string, which compares equal to an empty value; hasHeader tells those two apart.
QString header(const QJsonObject& request, const QString& name) {
  for (const QJsonValue& h : request.value("headers").toArray()) {
    if (h.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0) return h.toArray().at(1).toString();
  }
  return {};
}

// Looks at the name alone, so a header sent with an empty value still counts as present.
bool hasHeader(const QJsonObject& request, const QString& name) {
  for (const QJsonValue& h : request.value("headers").toArray()) {
    if (h.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// Rows of undecodableSuccess name the operation to run.
enum class Op { login, fetchMe, updateProxy, subscriptionAccess, updateInfo, registerAccount };

// The operations return different record types, so a table row could not hold their results
// directly. This runs one of them with fixed arguments and reduces the outcome to success or the
// original error, which is all the table tests compare.
Result<bool> runOp(const CloudAPI& api, Op op) {
  // Generic over the result type: the payload is dropped, while the error passes through unchanged
  // so that its kind and text can still be checked.
  auto ok = [](const auto& r) -> Result<bool> {
    if (r) return true;
    return fail(r.error());
  };
  switch (op) {
    case Op::login: return ok(QCoro::waitFor(api.login("a@b.c", "pw")));
    case Op::fetchMe: return ok(QCoro::waitFor(api.fetchMe("t")));
    case Op::updateProxy: return ok(QCoro::waitFor(api.updateProxy("t", 1, 2)));
    case Op::subscriptionAccess: return ok(QCoro::waitFor(api.fetchSubscriptionAccess("t")));
    case Op::updateInfo: return ok(QCoro::waitFor(api.fetchUpdateInfo()));
    case Op::registerAccount: return ok(QCoro::waitFor(api.registerAccount("a@b.c", "pw")));
  }
  return false;
}

}  // namespace

// The data functions store an Op in a table column and QFETCH reads it back, which needs the type
// known to the meta-type system. The macro must stand outside any namespace, so it comes after the
// closing brace above.
Q_DECLARE_METATYPE(Op)

void CloudAPITest::initTestCase() { QVERIFY2(fixture_.start(), "the cloud fixture did not start"); }

// One account is carried through its whole life, and each step depends on the state left by the
// one before: the conflict needs the first registration, the ports need the login token, and the
// revoked token comes last among the calls.
void CloudAPITest::accountFlowAgainstFixture() {
  const CloudAPI api(fixture_.baseURL());
  // The checks at the end count the calls and take entry 0 as the first registration, so the log
  // must start empty.
  fixture_.clearRequests();

  // The password mixes ASCII, a space and Chinese characters, so a wrong text encoding would show
  // up at the later sign-in or in the recorded body.
  auto reg = QCoro::waitFor(api.registerAccount("flow@example.com", "s3cret 密码"));
  QVERIFY2(reg, qPrintable(why(reg)));
  QVERIFY(!reg->token.isEmpty());
  QCOMPARE(reg->me.user.email, QStringLiteral("flow@example.com"));
  QCOMPARE(reg->me.subscription.trafficGbMonthly, std::optional<qint64>(100));
  // 100 GB is held as 100 * 2^30 = 107374182400 bytes. The LL suffix matters, since shifting a
  // 32-bit int that far would overflow.
  QCOMPARE(reg->me.subscription.trafficLimitBytes, std::optional<qint64>(100LL << 30));
  // A new account has chosen no ports yet, so its proxy settings equal a default-constructed
  // record.
  QCOMPARE(reg->me.proxy, CloudProxySettings{});

  // The address alone decides the conflict: a different password does not make it a new account.
  auto again = QCoro::waitFor(api.registerAccount("flow@example.com", "other"));
  QVERIFY(!again && CloudAPIError::is(again.error(), CloudAPIError::Kind::http));
  QCOMPARE(again.error().httpStatus, 409);
  QCOMPARE(again.error().description, QStringLiteral("该邮箱已注册"));

  // This is the true password cut off before the space, so it also shows that the part after the
  // space counts.
  auto wrong = QCoro::waitFor(api.login("flow@example.com", "s3cret"));
  QVERIFY(!wrong && CloudAPIError::is(wrong.error(), CloudAPIError::Kind::http));
  QCOMPARE(wrong.error().httpStatus, 401);
  QCOMPARE(wrong.error().description, QStringLiteral("邮箱或密码错误"));

  auto login = QCoro::waitFor(api.login("flow@example.com", "s3cret 密码"));
  QVERIFY2(login, qPrintable(why(login)));
  const QString token = login->token;
  // Signing in issues a token different from the one given at registration. The account calls
  // below use only the login token, which is why the log can be compared with that single value.
  QVERIFY(token != reg->token);

  auto me = QCoro::waitFor(api.fetchMe(token));
  QVERIFY(me);
  // The record that came with the sign-in and the one fetched on its own must be equal in every
  // compared member.
  QVERIFY(*me == login->me);

  auto moved = QCoro::waitFor(api.updateProxy(token, 7891, 7892));
  QVERIFY2(moved, qPrintable(why(moved)));
  QCOMPARE(moved->proxy.socksPort, 7891);
  QCOMPARE(moved->proxy.httpPort, 7892);
  // Guards the comparison itself: if equality ignored the ports, the check above would prove
  // little.
  QVERIFY(!(*moved == *me));
  // Both ports lie outside 1 to 65535. The client sends them as given and reports the service's
  // 400 instead of checking the range itself.
  auto refused = QCoro::waitFor(api.updateProxy(token, 0, 70000));
  QVERIFY(!refused && refused.error().httpStatus == 400);

  const QByteArray nodes = "ss://YWVzLTI1Ni1nY206cHc@127.0.0.1:8388#One\n";
  // Gives the service a known subscription body, so that the link handed out below can be followed
  // and its content compared byte for byte.
  QCOMPARE(fixture_.call("PUT", "/_fixture/subscription", nodes).status, 200);
  auto access = QCoro::waitFor(api.fetchSubscriptionAccess(token));
  QVERIFY2(access, qPrintable(why(access)));
  QVERIFY(!access->expiresAt.isEmpty());
  const QUrl link(access->url);
  // The link must point back at this fixture. Only its path is used for the request on the next
  // line, so the port has to be checked separately.
  QCOMPARE(link.port(), fixture_.port());
  QCOMPARE(fixture_.call("GET", link.path().toUtf8()).body, nodes);

  auto update = QCoro::waitFor(api.fetchUpdateInfo());
  QVERIFY(update);
  QCOMPARE(update->version, QStringLiteral("1.2.0"));
  QVERIFY(update->notes.has_value());

  // A token the service no longer accepts: 401 with its text.
  QCOMPARE(fixture_.call("POST", "/_fixture/revoke", R"({"email":"flow@example.com"})").status, 200);
  // The same token worked a few calls earlier, so the 401 comes from the revocation and not from a
  // malformed request.
  auto expired = QCoro::waitFor(api.fetchMe(token));
  QVERIFY(!expired && CloudAPIError::is(expired.error(), CloudAPIError::Kind::http));
  QCOMPARE(expired.error().httpStatus, 401);
  QCOMPARE(expired.error().description, QStringLiteral("登录已过期，请重新登录"));

  // What the service saw: a token only on account calls, JSON content type on every call.
  const QJsonArray seen = fixture_.requests();
  // Counted because the loop would pass without checking anything if the log were empty or held no
  // API paths.
  int calls = 0;
  for (const QJsonValue& v : seen) {
    const QJsonObject r = v.toObject();
    const QString path = r.value("path").toString();
    if (!path.startsWith("/api/")) continue;  // the subscription body fetched above
    ++calls;
    QCOMPARE(header(r, "Content-Type"), QStringLiteral("application/json"));
    // The prefix covers both /api/me and /api/me/proxy. Registration, sign-in and the update check
    // fall outside and must carry no Authorization header at all.
    const bool account = path.startsWith("/api/me") || path == "/api/vpn/subscription";
    QVERIFY2(hasHeader(r, "Authorization") == account, qPrintable(path));
    if (account) QCOMPARE(header(r, "Authorization"), "Bearer " + token);
  }
  // Two registrations, two sign-ins, two record fetches, two port changes, one subscription link
  // and one update check make ten. A retry or an extra request by the client would raise the
  // number.
  QCOMPARE(calls, 10);
  // Compared as parsed objects, so the order of the two members is free while their names and the
  // exact password text are not.
  QCOMPARE(QJsonDocument::fromJson(seen.at(0).toObject().value("body").toString().toUtf8()).object(),
           QJsonObject({{"email", "flow@example.com"}, {"password", "s3cret 密码"}}));
}

// Checks the raw request bytes as a server receives them. The stub gives the same account record
// and the same cookie to all three calls.
void CloudAPITest::headersOnTheWire() {
  StubServer stub(StubServer::http(200, meJson({}), "Set-Cookie: session=1; Path=/\r\n"));
  // Neither the application-wide proxy nor a cookie from an earlier answer may be used.
  QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", testing::freePort()));
  const CloudAPI api(local(stub.port()));
  // The space in the token shows that the value is put into the header as it is, without escaping.
  auto me = QCoro::waitFor(api.fetchMe("tok en"));
  auto put = QCoro::waitFor(api.updateProxy("t2", 7891, 1087));
  // The stub still answers with an account record, which lacks the version an update record needs.
  // The decoding error is therefore expected; only the request matters here.
  auto update = QCoro::waitFor(api.fetchUpdateInfo());
  // Restored before the first check, because a failing QVERIFY returns at once and would leave the
  // proxy set for the tests that follow.
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
  QVERIFY(me && put);
  QVERIFY(!update && CloudAPIError::is(update.error(), CloudAPIError::Kind::decoding));

  const auto reqs = stub.requests();
  QCOMPARE(reqs.size(), 3);
  QVERIFY(reqs[0].startsWith("GET /api/me HTTP/1.1\r\n"));
  QVERIFY(reqs[0].contains("\r\nAuthorization: Bearer tok en\r\n"));
  QVERIFY(reqs[1].startsWith("PUT /api/me/proxy HTTP/1.1\r\n"));
  QVERIFY(reqs[1].contains("\r\nAuthorization: Bearer t2\r\n"));
  // The blank line in front pins the whole body: compact JSON with socksPort first and nothing
  // before or after it.
  QVERIFY(reqs[1].endsWith("\r\n\r\n{\"socksPort\":7891,\"httpPort\":1087}"));
  QVERIFY(reqs[2].startsWith("GET /api/update HTTP/1.1\r\n"));
  // Lower-casing makes the search independent of how the header name is written, and the leading
  // line break ties it to the start of a header line.
  QVERIFY(!reqs[2].toLower().contains("\r\nauthorization:"));
  for (const QByteArray& r : reqs) {
    // Exactly one, on the GET requests without a body as well. A plain contains would let a
    // doubled header pass.
    QCOMPARE(r.toLower().count("\r\ncontent-type: application/json\r\n"), 1);
    QVERIFY(!r.toLower().contains("\r\ncookie:"));
  }
}

// Each row is a complete raw response with the status and text the caller should see. The
// service's own text wins when the body has a string member named error; otherwise the text
// follows from the status number.
void CloudAPITest::errorStatuses_data() {
  QTest::addColumn<QByteArray>("raw");
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("message");
  // The reason phrase is the same odd word in each response, so an expected text such as "Not
  // Found" cannot have been taken from the status line.
  auto http = [](int status, const QByteArray& body, const QByteArray& headers = {}) {
    return "HTTP/1.1 " + QByteArray::number(status) + " Whatever\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
  };
  QTest::newRow("401 with the service's text") << http(401, R"({"error":"登录已过期"})") << 401 << "登录已过期";
  // The challenge header must neither trigger a sign-in attempt nor replace the text from the
  // body.
  QTest::newRow("401 with a bearer challenge")
      << http(401, R"({"error":"token revoked"})", "WWW-Authenticate: Bearer realm=\"x\"\r\n") << 401 << "token revoked";
  QTest::newRow("500 with HTML") << http(500, "<html><body>Internal error</body></html>", "Content-Type: text/html\r\n")
                                 << 500 << "Internal Server Error";
  QTest::newRow("404 empty") << http(404, {}) << 404 << "Not Found";
  // A number in the error member is not turned into text; the row expects the same fallback as for
  // a body without that member.
  QTest::newRow("503 error not a string") << http(503, R"({"error":1})") << 503 << "Service Unavailable";
  // An empty string is still a string, so it is kept as the message and the status text does not
  // step in.
  QTest::newRow("400 error member empty") << http(400, R"({"error":""})") << 400 << "";
  // 499 has no standard phrase of its own, so the general name of the 4xx class is expected.
  QTest::newRow("unlisted status") << http(499, "x") << 499 << "Client Error";
}

void CloudAPITest::errorStatuses() {
  QFETCH(QByteArray, raw);
  QFETCH(int, status);
  QFETCH(QString, message);
  StubServer stub(StubServer::reply(raw));
  // The client is a temporary that lives until the end of this full expression. Waiting inside the
  // same expression keeps it alive while its coroutine runs.
  auto r = QCoro::waitFor(CloudAPI(local(stub.port())).fetchMe("t"));
  QVERIFY(!r);
  QVERIFY2(CloudAPIError::is(r.error(), CloudAPIError::Kind::http), qPrintable(why(r)));
  QCOMPARE(r.error().httpStatus, status);
  QCOMPARE(r.error().description, message);
}

// Success statuses whose bodies do not fit the record. Each row names the operation, because the
// members that are required differ between records.
void CloudAPITest::undecodableSuccess_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<Op>("op");
  QTest::newRow("empty body") << 200 << QByteArray() << Op::fetchMe;
  // An error member under status 200 does not make this an HTTP failure; the body is judged as an
  // update record and falls short of it.
  QTest::newRow("only an error member") << 200 << QByteArray(R"({"error":"x"})") << Op::updateInfo;
  // 204 counts as success, yet it carries no body and so no record to decode.
  QTest::newRow("204 no content") << 204 << QByteArray() << Op::updateInfo;
  QTest::newRow("not JSON") << 200 << QByteArray("<html>ok</html>") << Op::fetchMe;
  QTest::newRow("me without latestVersion")
      << 200 << QByteArray(R"({"user":{"id":"u","email":"e"},"subscription":{},"downloadUrl":"d"})") << Op::fetchMe;
  // Changing the ports returns the whole account record, so that reply has to meet the same
  // requirements as a fetch.
  QTest::newRow("me without subscription")
      << 200 << QByteArray(R"({"user":{"id":"u","email":"e"},"downloadUrl":"d","latestVersion":"1"})") << Op::updateProxy;
  // The body holds user twice, first as an object and then as null, and the row expects the null
  // to prevent decoding.
  QTest::newRow("me with null user") << 200 << meJson(R"(,"user":null)") << Op::fetchMe;
  // Digits inside a string are not converted to a number.
  QTest::newRow("port sent as a string") << 200 << meJson(R"(,"proxy":{"socksPort":"7891"})") << Op::fetchMe;
  // A byte count of 1.5 is refused, not rounded.
  QTest::newRow("traffic figure not whole") << 200 << QByteArray(R"({"user":{"id":"u","email":"e"},"subscription":{"trafficUsedBytes":1.5},"downloadUrl":"d","latestVersion":"1"})") << Op::fetchMe;
  // An absent or null proxy means the defaults, as recordDefaults shows, but a value of the wrong
  // type is an error.
  QTest::newRow("proxy not an object") << 200 << meJson(R"(,"proxy":[])") << Op::fetchMe;
  QTest::newRow("link without expiresAt") << 200 << QByteArray(R"({"url":"http://x/sub"})") << Op::subscriptionAccess;
  // Wraps a valid account record as {"me":{...}}, so the absent token is the only reason left to
  // fail.
  QTest::newRow("auth without token") << 200 << QByteArray(R"({"me":)" + meJson({}) + "}") << Op::login;
  // Notes may be null or left out, but a value that is present must be a string.
  QTest::newRow("notes not a string") << 200 << QByteArray(R"({"version":"1","downloadUrl":"d","notes":3})") << Op::updateInfo;
}

void CloudAPITest::undecodableSuccess() {
  QFETCH(int, status);
  QFETCH(QByteArray, body);
  QFETCH(Op, op);
  StubServer stub(StubServer::http(status, body));
  auto r = runOp(CloudAPI(local(stub.port())), op);
  QVERIFY(!r);
  // The kind and the single fixed text are the same for all rows: a caller does not learn which
  // member was at fault.
  QVERIFY2(CloudAPIError::is(r.error(), CloudAPIError::Kind::decoding), qPrintable(why(r)));
  QCOMPARE(r.error().description, QStringLiteral("无法解析云端响应"));
}

// Each row adds a proxy member to the minimal record and lists the settings that should result.
// The numbers are wrapped in qint64 because Qt Test requires the streamed type to match the column
// type exactly.
void CloudAPITest::recordDefaults_data() {
  QTest::addColumn<QByteArray>("extra");
  QTest::addColumn<QString>("host");
  QTest::addColumn<qint64>("socks");
  QTest::addColumn<qint64>("http");
  QTest::newRow("no proxy") << QByteArray() << "127.0.0.1" << qint64(1080) << qint64(1087);
  QTest::newRow("proxy null") << QByteArray(R"(,"proxy":null)") << "127.0.0.1" << qint64(1080) << qint64(1087);
  QTest::newRow("only socksPort") << QByteArray(R"(,"proxy":{"socksPort":7891})") << "127.0.0.1" << qint64(7891) << qint64(1087);
  QTest::newRow("null members") << QByteArray(R"(,"proxy":{"host":null,"socksPort":null,"httpPort":2087})") << "127.0.0.1"
                                << qint64(1080) << qint64(2087);
  // 1 and 65535 are the ends of the valid port range and must come through unchanged. The unknown
  // member x is ignored.
  QTest::newRow("all given") << QByteArray(R"(,"proxy":{"host":"10.0.0.2","socksPort":1,"httpPort":65535,"x":1})")
                             << "10.0.0.2" << qint64(1) << qint64(65535);
}

void CloudAPITest::recordDefaults() {
  QFETCH(QByteArray, extra);
  QFETCH(QString, host);
  QFETCH(qint64, socks);
  QFETCH(qint64, http);
  StubServer stub(StubServer::http(200, meJson(extra)));
  auto me = QCoro::waitFor(CloudAPI(local(stub.port())).fetchMe("t"));
  QVERIFY2(me, qPrintable(why(me)));
  QCOMPARE(me->proxy.host, host);
  QCOMPARE(me->proxy.socksPort, socks);
  QCOMPARE(me->proxy.httpPort, http);
  // An empty subscription object holds no figures; members the record does not list are ignored.
  QCOMPARE(me->subscription, CloudSubscription{});
  QCOMPARE(me->latestVersion, QStringLiteral("1.0"));

  // The update record follows the same rules: null notes become an empty optional, and the
  // unlisted object is skipped.
  StubServer update(StubServer::http(200, R"({"version":"2.0.1","downloadUrl":"https://d/x","notes":null,"extra":{}})"));
  auto info = QCoro::waitFor(CloudAPI(local(update.port())).fetchUpdateInfo());
  QVERIFY(info && info->version == "2.0.1" && !info->notes.has_value());
}

// The API paths start at the root of the server. For the base /prefix/v2/?q=1#f the request goes
// to /api/update, with the prefix, the query and the fragment all gone.
void CloudAPITest::baseURLWithPath() {
  StubServer stub(StubServer::http(200, R"({"version":"1","downloadUrl":"d"})"));
  const CloudAPI api(local(stub.port(), "/prefix/v2/?q=1#f"));
  QVERIFY(QCoro::waitFor(api.fetchUpdateInfo()));
  // The stub answers with an update record, so the account fetch cannot decode; the call is made
  // for its request line. Comparing the code directly also shows that it carries the numeric value
  // of the kind.
  QVERIFY(QCoro::waitFor(api.fetchMe("t")).error().code == static_cast<int>(CloudAPIError::Kind::decoding));
  const auto reqs = stub.requests();
  QCOMPARE(reqs.size(), 2);
  QVERIFY2(reqs[0].startsWith("GET /api/update HTTP/1.1\r\n"), reqs[0].constData());
  QVERIFY2(reqs[1].startsWith("GET /api/me HTTP/1.1\r\n"), reqs[1].constData());
  // Only the path is replaced: the port from the base URL must still be in the Host header.
  QVERIFY(reqs[0].contains("\r\nHost: 127.0.0.1:" + QByteArray::number(stub.port()) + "\r\n"));
}

// The first source that is set decides, in the order environment, user default, bundle. If its
// value is unusable the built-in address is taken, not the next source. An invalid QVariant stands
// for a source that is not set.
void CloudAPITest::baseURLResolution_data() {
  QTest::addColumn<QVariant>("environment");
  QTest::addColumn<QVariant>("userDefault");
  QTest::addColumn<QVariant>("bundle");
  QTest::addColumn<QString>("want");
  const QVariant none;
  const QString builtIn = "https://builtin.example";
  QTest::newRow("nothing set") << none << none << none << builtIn;
  QTest::newRow("environment first") << QVariant("http://env.example:8080") << QVariant("http://user.example") << QVariant("http://bundle.example")
                                     << "http://env.example:8080";
  // An empty string still makes a valid QVariant, so this row means "set to nothing", which
  // differs from "not set" in the first row.
  QTest::newRow("empty environment means the default")
      << QVariant(QString("")) << QVariant("http://user.example") << QVariant("http://bundle.example") << builtIn;
  QTest::newRow("bad environment does not fall through")
      << QVariant("not a url") << QVariant("http://user.example") << none << builtIn;
  QTest::newRow("user default") << none << QVariant("http://user.example/base") << QVariant("http://bundle.example")
                                << "http://user.example/base";
  // A space in the host makes the URL invalid. The usable bundle value is passed over, just as
  // with a bad environment value.
  QTest::newRow("bad user default") << none << QVariant("http://bad host") << QVariant("http://bundle.example") << builtIn;
  QTest::newRow("bundle") << none << none << QVariant("https://bundle.example") << "https://bundle.example";
}

void CloudAPITest::baseURLResolution() {
  QFETCH(QVariant, environment);
  QFETCH(QVariant, userDefault);
  QFETCH(QVariant, bundle);
  QFETCH(QString, want);
  // Turns the table's notion of unset into std::nullopt while keeping an empty string as a value.
  auto opt = [](const QVariant& v) { return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt; };
  // The sources are handed in as data, so the table can cover the order of precedence without
  // changing the process environment or stored settings.
  const CloudBaseURLSources sources{opt(environment), opt(userDefault), opt(bundle), "https://builtin.example"};
  QCOMPARE(resolveCloudBaseURL(sources), QUrl(want));
}

// Covers the part the table leaves out: where the values come from. The steps build on one stored
// user default, which stays in place while the environment variable changes around it.
void CloudAPITest::baseURLSourcesReadFromTheSystem() {
  QTemporaryDir dir;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
  // A default-constructed QSettings finds its store by these two names, so both must be set before
  // the first one is created below.
  QCoreApplication::setOrganizationName("MirevoCloudTest");
  QCoreApplication::setApplicationName("MirevoCloudTest");
  QSettings().setValue("cloud.apiBaseURL", "http://user.example:9/");
  QSettings().sync();

  // A value inherited from the shell would win over the stored setting and spoil the next checks.
  qunsetenv("VELARIN_API_BASE");
  auto s = CloudBaseURLSources::current();
  QCOMPARE(s.environment, std::nullopt);
  QCOMPARE(s.userDefault, std::optional<QString>("http://user.example:9/"));
  QCOMPARE(s.builtIn, QStringLiteral("https://api.mirevo.example"));
  QCOMPARE(resolveCloudBaseURL(), QUrl("http://user.example:9/"));

  // Set but empty must be seen as a value and not as absent. The built-in address then wins
  // although the user default is still stored.
  qputenv("VELARIN_API_BASE", "");
  QCOMPARE(CloudBaseURLSources::current().environment, std::optional<QString>(QString()));
  QCOMPARE(resolveCloudBaseURL(), QUrl(builtInCloudBaseURL()));
  // The user default has not been removed, so this also shows the environment taking precedence
  // over it.
  qputenv("VELARIN_API_BASE", "http://127.0.0.1:1");
  QCOMPARE(resolveCloudBaseURL(), QUrl("http://127.0.0.1:1"));
  qunsetenv("VELARIN_API_BASE");
}

void CloudAPITest::silentServerHitsIdleLimit() {
  StubServer stub(StubServer::silent());
  // The first limit bounds the time without any data, the second the whole exchange. They are set
  // far apart so that the elapsed time tells which of them ended the call.
  const CloudAPI api(local(stub.port()), Timeouts{std::chrono::milliseconds(500), std::chrono::milliseconds(3000)});
  QElapsedTimer t;
  t.start();
  auto r = QCoro::waitFor(api.login("a@b.c", "pw"));
  const qint64 ms = t.elapsed();
  QVERIFY(!r && CloudAPIError::is(r.error(), CloudAPIError::Kind::network));
  QCOMPARE(r.error().description, QStringLiteral("连接服务器超时，请检查网络后重试"));
  // The idle limit is 500 ms. The lower bound leaves 50 ms for timer inaccuracy, and the upper one
  // stays below the 3000 ms total limit, so that limit cannot be what ended the call.
  QVERIFY2(ms >= 450 && ms < 2500, qPrintable(QString::number(ms)));
}

void CloudAPITest::tricklingServerHitsTotalLimit() {
  // Data keeps coming, so only the limit on the whole exchange can end it.
  StubServer stub(StubServer::trickle(100));
  // The total limit of 1500 ms is what should fire. Had the idle limit of 600 ms ended the
  // exchange, the elapsed time would fall below the 1400 ms checked at the end.
  const CloudAPI api(local(stub.port()), Timeouts{std::chrono::milliseconds(600), std::chrono::milliseconds(1500)});
  QElapsedTimer t;
  t.start();
  auto r = QCoro::waitFor(api.fetchMe("t"));
  const qint64 ms = t.elapsed();
  QVERIFY(!r && CloudAPIError::is(r.error(), CloudAPIError::Kind::network));
  QCOMPARE(r.error().description, QStringLiteral("连接服务器超时，请检查网络后重试"));
  QVERIFY2(ms >= 1400 && ms < 3000, qPrintable(QString::number(ms)));
}

void CloudAPITest::closedPortFailsAtOnce() {
  QElapsedTimer t;
  t.start();
  // Nothing listens on the port, so the connection is refused at once. The client runs with its
  // default limits here, and the text must be the one for an unreachable server, not the one for a
  // time-out.
  auto r = QCoro::waitFor(CloudAPI(local(testing::freePort())).fetchUpdateInfo());
  QVERIFY(!r && CloudAPIError::is(r.error(), CloudAPIError::Kind::network));
  QCOMPARE(r.error().description, QStringLiteral("无法连接服务器，请检查网络连接"));
  QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));

  // A server that closes the connection without answering.
  StubServer hangUp([](QTcpSocket* s, const QByteArray&) { s->disconnectFromHost(); });
  // The connection itself succeeds this time and is lost before any reply, yet the user sees the
  // same text as for a refused one.
  auto lost = QCoro::waitFor(CloudAPI(local(hangUp.port())).fetchMe("t"));
  QVERIFY(!lost && CloudAPIError::is(lost.error(), CloudAPIError::Kind::network));
  QCOMPARE(lost.error().description, QStringLiteral("无法连接服务器，请检查网络连接"));
}

void CloudAPITest::tlsFailure() {
  // Without a TLS backend the request would fail for another reason, so the test is skipped and
  // not reported as failed.
  if (!QSslSocket::supportsSsl()) QSKIP("no TLS backend in this Qt");
  // Plain HTTP where TLS is expected: the handshake fails.
  QTcpServer server;
  // Port 0 lets the system pick a free port, which is read back below for the URL.
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  // The handler runs in this thread, from the event loop that waitFor keeps turning during the
  // call. It answers on connection without reading, so the client gets plain text where it expects
  // a handshake message.
  connect(&server, &QTcpServer::newConnection, &server, [&server] {
    QTcpSocket* s = server.nextPendingConnection();
    s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    s->disconnectFromHost();
  });
  QUrl base = local(server.serverPort());
  // Only the scheme changes; the explicit port stays, so the client still reaches this server.
  base.setScheme("https");
  auto r = QCoro::waitFor(CloudAPI(base).fetchUpdateInfo());
  QVERIFY(!r && CloudAPIError::is(r.error(), CloudAPIError::Kind::network));
  // A failed handshake shares the network kind with other connection errors, and only the text
  // sets it apart.
  QCOMPARE(r.error().description, QStringLiteral("安全连接失败"));
}

// An empty base, one without scheme and host, and one with a space in the host. The kind must be
// invalidURL and not network: the address is judged before it counts as a connection failure.
void CloudAPITest::invalidURL() {
  for (const QUrl& base : {QUrl(), QUrl("relative/path"), QUrl("http://bad host", QUrl::StrictMode)}) {
    auto r = QCoro::waitFor(CloudAPI(base).fetchMe("t"));
    QVERIFY2(!r && CloudAPIError::is(r.error(), CloudAPIError::Kind::invalidURL), qPrintable(base.toString()));
    QCOMPARE(r.error().description, QStringLiteral("云端地址无效"));
  }
}

// The elsewhere column tells whether the redirect leaves the service. 307 and 308 repeat the
// method and body at the new address, so following one on sign-in or registration would send the
// password there; the other calls that are redirected away carry a token.
void CloudAPITest::redirectsStayAtTheOrigin_data() {
  QTest::addColumn<QString>("method");
  QTest::addColumn<QString>("path");
  QTest::addColumn<int>("status");
  QTest::addColumn<Op>("op");
  QTest::addColumn<bool>("elsewhere");
  QTest::newRow("302 on the account record") << "GET" << "/api/me" << 302 << Op::fetchMe << true;
  QTest::newRow("302 on the subscription link") << "GET" << "/api/vpn/subscription" << 302 << Op::subscriptionAccess << true;
  QTest::newRow("307 on sign-in") << "POST" << "/api/auth/login" << 307 << Op::login << true;
  QTest::newRow("308 on registration") << "POST" << "/api/auth/register" << 308 << Op::registerAccount << true;
  QTest::newRow("307 on the ports") << "PUT" << "/api/me/proxy" << 307 << Op::updateProxy << true;
  // The target is a bare path at the same server and even the same resource. Success is expected,
  // so the redirect must be followed and the second request must get the ordinary answer.
  QTest::newRow("302 within the service") << "GET" << "/api/update" << 302 << Op::updateInfo << false;
}

void CloudAPITest::redirectsStayAtTheOrigin() {
  QFETCH(QString, method);
  QFETCH(QString, path);
  QFETCH(int, status);
  QFETCH(Op, op);
  QFETCH(bool, elsewhere);
  // The other origin answers like the service would, so anything that reached it would succeed.
  StubServer other(StubServer::http(200, R"({"token":"t","me":)" + meJson({}) + "}"));
  // The other server has the same host and differs only in its port, which is enough to make it a
  // different origin.
  const QString target = elsewhere ? local(other.port(), path).toString() : path;
  const QJsonObject fault{{"method", method}, {"path", path}, {"status", status},
                          {"headers", QJsonObject{{"Location", target}}}};
  // The fault has to be in place before the client calls, because it replaces the service's normal
  // answer for this method and path.
  QCOMPARE(fixture_.call("POST", "/_fixture/fault", QJsonDocument(fault).toJson()).status, 200);
  auto r = runOp(CloudAPI(fixture_.baseURL()), op);
  // Checked before the outcome: whatever the client reports, no request with a token or password
  // may have reached the other server.
  QCOMPARE(other.requests().size(), 0);
  if (!elsewhere) {
    QVERIFY2(r, qPrintable(why(r)));
    return;
  }
  QVERIFY(!r);
  // A refused redirect has a kind of its own, so a caller can tell it from an HTTP error with a
  // 3xx status.
  QVERIFY2(CloudAPIError::is(r.error(), CloudAPIError::Kind::redirected), qPrintable(why(r)));
  QCOMPARE(r.error().description, QStringLiteral("云端将请求转向了其他地址，已拒绝"));
}

// The limit has to hold whether the size is known from the header or only from counting what
// arrives, and for error statuses too.
void CloudAPITest::oversizedRepliesRefused_data() {
  QTest::addColumn<QByteArray>("head");
  // 52428800 is 50 * 1024 * 1024. The stub sends only about 2 MiB of it, so the announced body
  // never completes.
  const QByteArray announced = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 52428800\r\n\r\n";
  QTest::newRow("50 MB announced") << announced;
  QTest::newRow("no length given") << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  // The size outranks the status: the expected kind is tooLarge and not http.
  QTest::newRow("an error with a big body") << QByteArray("HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n");
}

void CloudAPITest::oversizedRepliesRefused() {
  QFETCH(QByteArray, head);
  // 2 MiB of a JSON string, then the server goes quiet with the connection open: only a client
  // that stops at the limit answers before the idle time-out.
  StubServer stub([head](QTcpSocket* s, const QByteArray&) {
    // 2 << 20 is 2097152 filler bytes inside a string that is never closed, so the body could not
    // be decoded even if it were kept.
    s->write(head + "{\"version\":\"" + QByteArray(2 << 20, 'x'));
  });
  const CloudAPI api(local(stub.port()), Timeouts{std::chrono::seconds(5), std::chrono::seconds(10)});
  QElapsedTimer t;
  t.start();
  auto r = QCoro::waitFor(api.fetchUpdateInfo());
  QVERIFY(!r);
  QVERIFY2(CloudAPIError::is(r.error(), CloudAPIError::Kind::tooLarge), qPrintable(why(r)));
  QCOMPARE(r.error().description, QStringLiteral("云端响应过大"));
  // The idle limit is 5 s, so an answer within 3 s can only come from the client giving up by
  // itself.
  QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
}

// The counterpart of the refused replies: a body of exactly the limit is still accepted, which
// pins the comparison to "more than", not "at least".
void CloudAPITest::replyAtTheLimitAccepted() {
  const QByteArray shell = R"({"version":"1","downloadUrl":"d","notes":""})";
  QByteArray body = shell;
  // The shell is 44 bytes long and ends in two quotes and a brace, so the position size - 2 = 42
  // lies between the quotes of the empty notes. Filling in the limit minus 44 bytes brings the
  // total to the limit exactly.
  body.insert(body.size() - 2, QByteArray(CloudAPI::kMaxReplyBytes - shell.size(), 'n'));
  // Guards the arithmetic above: a body one byte shorter would pass without testing the edge.
  QCOMPARE(body.size(), CloudAPI::kMaxReplyBytes);
  StubServer stub(StubServer::http(200, body));
  auto r = QCoro::waitFor(CloudAPI(local(stub.port())).fetchUpdateInfo());
  QVERIFY2(r, qPrintable(why(r)));
  // The filler is ASCII, so bytes and characters count the same, and the full length shows that
  // nothing was cut off.
  QCOMPARE(r->notes->size(), CloudAPI::kMaxReplyBytes - shell.size());
}

void CloudAPITest::badBytesInTexts() {
  // A display text keeps the rest of the record and shows U+FFFD for the bad byte.
  StubServer me(StubServer::http(200, R"({"user":{"id":"u1","email":"a)" "\xff" R"(b@c.d"},"subscription":{},"downloadUrl":"d","latestVersion":"1"})"));
  auto record = QCoro::waitFor(CloudAPI(local(me.port())).fetchMe("t"));
  QVERIFY2(record, qPrintable(why(record)));
  // One bad byte becomes one replacement character, and the characters on both sides stay as they
  // were.
  QCOMPARE(record->user.email, QStringLiteral("a\uFFFDb@c.d"));
  // The first three bytes are the valid UTF-8 form of one Chinese character. 0xC0 cannot occur in
  // UTF-8, so only that byte is replaced and the text around it survives.
  StubServer notes(StubServer::http(200, "{\"version\":\"2\",\"downloadUrl\":\"d\",\"notes\":\"\xe4\xbf\xae\xc0 ok\"}"));
  auto update = QCoro::waitFor(CloudAPI(local(notes.port())).fetchUpdateInfo());
  QVERIFY2(update, qPrintable(why(update)));
  QCOMPARE(*update->notes, QStringLiteral("修\uFFFD ok"));

  // A value the client sends back or opens is refused instead: it would not be the service's.
  StubServer token(StubServer::http(200, "{\"token\":\"t\xff\",\"me\":" + meJson({}) + "}"));
  // Replacing the bad byte would produce a token the service did not issue, so the whole sign-in
  // fails as undecodable.
  auto login = QCoro::waitFor(CloudAPI(local(token.port())).login("a@b.c", "pw"));
  QVERIFY(!login && CloudAPIError::is(login.error(), CloudAPIError::Kind::decoding));
  StubServer link(StubServer::http(200, "{\"url\":\"http://x/sub\xfe\",\"expiresAt\":\"e\"}"));
  // The same holds for the link: with a replaced byte it would name a different address.
  auto access = QCoro::waitFor(CloudAPI(local(link.port())).fetchSubscriptionAccess("t"));
  QVERIFY(!access && CloudAPIError::is(access.error(), CloudAPIError::Kind::decoding));
}

// Runs the tests under a QCoreApplication, so no display is needed. The generated moc file is
// included after this line because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(CloudAPITest)
#include "cloudapi_test.moc"
