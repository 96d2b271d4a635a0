/*
 * Speaks the daemon's HTTP control API and turns each answer into a typed record or an Error
 * value. A public method builds path and body and goes through call(), or acknowledged() where
 * there is no record to return; both rest on exchange(), which sends and sorts failures. A flag on
 * each call picks the quick or the regular time limits. Switching the mode and the two support
 * probes also look into the failure itself, since its status or text carries the answer. Running
 * coroutines co-own the Shared state and so do not depend on the CoreAPI object that started them.
 */
#include "Daemon/CoreAPI.hpp"

#include "Models/Utf8.hpp"

#include "Models/JsonReader.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <QCoroNetworkReply>
#include <QCoroTask>

namespace mirevo {

namespace CoreAPIError {

// Kind::privilege keeps status and message like http, because switchModeAt() makes it out of an
// http failure. For the other kinds the arguments are ignored and httpStatus stays 0.
Error make(Kind kind, int httpStatus, const QString& message) {
  Error e{QString::fromLatin1(kDomain), static_cast<int>(kind), {}, 0};
  switch (kind) {
    case Kind::http:
    case Kind::privilege:
      e.description = message;
      e.httpStatus = httpStatus;
      break;
    case Kind::invalidURL: e.description = QStringLiteral("无效的 API 地址"); break;
    case Kind::decoding: e.description = QStringLiteral("无法解析核心进程响应"); break;
    case Kind::empty: e.description = QStringLiteral("空响应"); break;
    case Kind::timeout: e.description = QStringLiteral("核心响应超时"); break;
  }
  return e;
}

// Transport failures from exchange() carry the domain "QNetworkReply" and Qt's own codes;
// comparing the number alone could take one of them for a Kind.
bool is(const Error& e, Kind kind) {
  return e.domain == QLatin1String(kDomain) && e.code == static_cast<int>(kind);
}

}  // namespace CoreAPIError

using CoreAPIError::Kind;

// Two sets of limits: `quick` for state queries and switches, `regular` for the store's lists,
// changes to profiles and subscriptions, imports and node tests.
struct CoreAPI::Shared {
  QString baseURL;
  Timeouts quick;
  Timeouts regular;
  QNetworkAccessManager nam;
};

namespace {

// One exchange with the daemon; the reply body of a 2xx answer, or the failure.
QCoro::Task<Result<QByteArray>> exchange(std::shared_ptr<CoreAPI::Shared> d, QByteArray path,
                                         QByteArray method, std::optional<QByteArray> body,
                                         bool quick) {
  const QUrl base(d->baseURL, QUrl::StrictMode);
  // Paths arrive percent-encoded and are taken as such: an id "a&b" comes as a%26b and stays one
  // query value.
  const QUrl rel = QUrl::fromEncoded(path, QUrl::StrictMode);
  // A base without a scheme can still parse: "localhost:17890" reads as scheme "localhost" with no
  // host. The host and scheme tests turn that into invalidURL before a request is made.
  if (!base.isValid() || base.host().isEmpty() || !rel.isValid() ||
      (base.scheme() != QLatin1String("http") && base.scheme() != QLatin1String("https"))) {
    co_return fail(CoreAPIError::make(Kind::invalidURL));
  }
  const QUrl url = base.resolved(rel);
  if (!url.isValid()) co_return fail(CoreAPIError::make(Kind::invalidURL));

  const OwnedReply reply = send(d->nam, jsonRequest(url), method, body);
  QNetworkReply* raw = reply.get();

  // Set up before the first suspension, so the limits cover the whole wait.
  ReplyLimits limits(raw, quick ? d->quick : d->regular);
  co_await qCoro(raw).waitForFinished();
  const bool timedOut = limits.finish();

  // Comes before the reply's own error, so an expired limit is reported as Kind::timeout, which
  // probeModeSwitch() tells apart from other failures.
  if (timedOut) co_return fail(CoreAPIError::make(Kind::timeout));
  std::optional<HttpAnswer> answer = httpAnswer(*raw);
  if (!answer) {
    // Transport failures keep Qt's code and text under their own domain, so CoreAPIError::is() is
    // false for them with every Kind. Callers have to expect both domains.
    if (raw->error() != QNetworkReply::NoError) {
      co_return fail(Error{QStringLiteral("QNetworkReply"), static_cast<int>(raw->error()),
                           raw->errorString(), 0});
    }
    co_return fail(CoreAPIError::make(Kind::empty));
  }
  // The status travels along with the text; probeModeSwitch() needs it to recognise a 404.
  if (!answer->succeeded())
    co_return fail(CoreAPIError::make(Kind::http, answer->status, httpErrorMessage(answer->status, answer->body)));
  co_return std::move(answer->body);
}

// Sends, parses and decodes. The failure of an exchange passes through unchanged, while a 2xx body
// that is not JSON or does not fit T becomes Kind::decoding.
template <class T>
QCoro::Task<Result<T>> call(std::shared_ptr<CoreAPI::Shared> d, QByteArray path, QByteArray method,
                            std::optional<QByteArray> body, bool quick) {
  auto data = co_await exchange(std::move(d), std::move(path), std::move(method), std::move(body), quick);
  if (!data) co_return fail(data.error());
  auto json = parseJson(*data);
  if (!json) co_return fail(CoreAPIError::make(Kind::decoding));
  // QList has no fromJson(), so list types take this branch. A call with a new element type has to
  // be added to the condition, or the other branch will not compile.
  if constexpr (std::is_same_v<T, QList<Profile>> || std::is_same_v<T, QList<Subscription>> ||
                std::is_same_v<T, QList<NodeTestResult>> || std::is_same_v<T, QList<SubscriptionUsage>>) {
    // The daemon sends null for an empty list.
    if (json->isNull()) co_return T{};
    auto v = listFromJson<typename T::value_type>(*json);
    if (!v) co_return fail(CoreAPIError::make(Kind::decoding));
    co_return std::move(*v);
  } else {
    auto v = T::fromJson(*json);
    if (!v) co_return fail(CoreAPIError::make(Kind::decoding));
    co_return std::move(*v);
  }
}

// The body is decoded though nothing of it is returned: a 2xx answer of some other shape is a
// failure, not a silent success.
QCoro::Task<Result<>> acknowledged(std::shared_ptr<CoreAPI::Shared> d, QByteArray path,
                                   QByteArray method, std::optional<QByteArray> body, bool quick) {
  auto r = co_await call<Acknowledgement>(std::move(d), std::move(path), std::move(method), std::move(body), quick);
  if (!r) co_return fail(r.error());
  co_return Result<>{};
}

// jsonString() does the quoting and escaping, so the value may hold quotes: key "id" and value 7
// give {"id":"7"}.
QByteArray object1(const char* key, const QString& value) {
  return "{" + jsonString(QString::fromLatin1(key)) + ":" + jsonString(value) + "}";
}

const QByteArray kEmptyBody = QByteArrayLiteral("{}");

}  // namespace

Decoded<CoreHealth::Features> CoreHealth::Features::fromJson(const QJsonValue& v) {
  JsonReader r(v);
  Features f;
  f.httpProxy = r.optBool("httpProxy");
  return r.finish(std::move(f));
}

// The features record may be absent; probeHttpProxy() takes that as no support.
Decoded<CoreHealth> CoreHealth::fromJson(const QJsonValue& v) {
  JsonReader r(v);
  CoreHealth h;
  h.status = r.text("status");
  h.features = r.record<Features>("features", false);
  return r.finish(std::move(h));
}

Decoded<StoreRevision> StoreRevision::fromJson(const QJsonValue& v) {
  JsonReader r(v);
  StoreRevision out;
  out.revision = r.integer("revision");
  return r.finish(std::move(out));
}

Decoded<RoutingRecord> RoutingRecord::fromJson(const QJsonValue& v) {
  JsonReader r(v);
  RoutingRecord out;
  out.mode = r.text("mode");
  out.source = r.text("source");
  // Stops here so that a bad mode or source is the error reported, not the rules that are checked
  // next.
  if (!r.ok()) return r.finish(std::move(out));
  const QJsonValue rules = v.toObject().value(QStringLiteral("rules"));
  // A missing or null list is an error here, unlike the top-level lists in call(), where null
  // means empty. An empty array is fine.
  if (!rules.isArray()) return std::unexpected(DecodeError{QStringLiteral("rules"), QStringLiteral("expected a list")});
  for (const QJsonValue& line : rules.toArray()) {
    if (!line.isString()) return std::unexpected(DecodeError{QStringLiteral("rules"), QStringLiteral("expected a string")});
    out.rules << line.toString();
  }
  return out;
}

// The 2xx status already says that the request succeeded, so the flags are checked for type and
// not read. {} and {"ok":true} pass; {"error":"x"} fails and the failure names the key "error".
Decoded<Acknowledgement> Acknowledgement::fromJson(const QJsonValue& v) {
  if (!v.isObject()) return std::unexpected(DecodeError{{}, QStringLiteral("expected an object")});
  const QJsonObject o = v.toObject();
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (!it.value().isBool()) return std::unexpected(DecodeError{it.key(), QStringLiteral("expected a boolean")});
  }
  return Acknowledgement{};
}

// The usual way in, with the class's own limits; the other constructor lets the caller choose
// them.
CoreAPI::CoreAPI(QString baseURL) : CoreAPI(std::move(baseURL), kQuick, kRegular) {}

CoreAPI::CoreAPI(QString baseURL, Timeouts quick, Timeouts regular)
    : d_(std::make_shared<Shared>()) {
  d_->baseURL = std::move(baseURL);
  d_->quick = quick;
  d_->regular = regular;
  makeDirect(d_->nam);
}

const QString& CoreAPI::baseURL() const { return d_->baseURL; }

QCoro::Task<Result<CoreHealth>> CoreAPI::health() const { return call<CoreHealth>(d_, "/api/health", "GET", {}, true); }
QCoro::Task<Result<VPNStatus>> CoreAPI::status() const { return call<VPNStatus>(d_, "/api/status", "GET", {}, true); }
QCoro::Task<Result<ConfigStore>> CoreAPI::config() const { return call<ConfigStore>(d_, "/api/config", "GET", {}, false); }
QCoro::Task<Result<StoreRevision>> CoreAPI::revision() const {
  return call<StoreRevision>(d_, "/api/revision", "GET", {}, true);
}
QCoro::Task<Result<QList<Profile>>> CoreAPI::profiles() const {
  return call<QList<Profile>>(d_, "/api/profiles", "GET", {}, false);
}
QCoro::Task<Result<QList<Subscription>>> CoreAPI::subscriptions() const {
  return call<QList<Subscription>>(d_, "/api/subscriptions", "GET", {}, false);
}
QCoro::Task<Result<PrivilegeInfo>> CoreAPI::privilege() const {
  return call<PrivilegeInfo>(d_, "/api/privilege", "GET", {}, true);
}
QCoro::Task<Result<>> CoreAPI::setActiveProfile(QString id) const {
  return acknowledged(d_, "/api/profiles/active", "POST", object1("id", id), false);
}
// The id is encoded because it becomes part of the URL; a raw "&" in it would start a second
// parameter.
QCoro::Task<Result<>> CoreAPI::deleteProfile(QString id) const {
  return acknowledged(d_, "/api/profiles?id=" + encodeQueryValue(id), "DELETE", {}, false);
}
QCoro::Task<Result<>> CoreAPI::deleteSubscription(QString id) const {
  return acknowledged(d_, "/api/subscriptions?id=" + encodeQueryValue(id), "DELETE", {}, false);
}
QCoro::Task<Result<SubscriptionImportResult>> CoreAPI::importSubscription(QString url, QString name) const {
  QByteArray body = "{\"url\":" + jsonString(url) + ",\"name\":" + jsonString(name) + "}";
  return call<SubscriptionImportResult>(d_, "/api/subscriptions/import", "POST", body, false);
}
QCoro::Task<Result<LinkImportResult>> CoreAPI::importLink(QString uri) const {
  return call<LinkImportResult>(d_, "/api/profiles/import", "POST", "{\"uri\":" + jsonString(uri) + "}", false);
}
// The daemon answers in two shapes. With a "subscription" member the count is that of the imported
// profiles, so 12 profiles give 12; otherwise the answer has to be a single Profile and the count
// is 1. Either shape is fully decoded first, so a malformed answer is an error and not a count.
Decoded<LinkImportResult> LinkImportResult::fromJson(const QJsonValue& v) {
  if (v.toObject().contains(QStringLiteral("subscription"))) {
    auto sub = SubscriptionImportResult::fromJson(v);
    if (!sub) return std::unexpected(sub.error());
    return LinkImportResult{sub->profiles.size()};
  }
  auto one = Profile::fromJson(v);
  if (!one) return std::unexpected(one.error());
  return LinkImportResult{1};
}
// The result is the Settings the daemon answered with, which need not equal those sent.
QCoro::Task<Result<Settings>> CoreAPI::updateSettings(Settings settings) const {
  return call<Settings>(d_, "/api/settings", "POST", settings.toJson(), true);
}
QCoro::Task<Result<VPNStatus>> CoreAPI::connect() const { return call<VPNStatus>(d_, "/api/connect", "POST", kEmptyBody, true); }
QCoro::Task<Result<VPNStatus>> CoreAPI::disconnect() const {
  return call<VPNStatus>(d_, "/api/disconnect", "POST", kEmptyBody, true);
}
namespace {

// The daemon tells a switch it may not make without privilege only in its text: the kind is read
// here, where the answer comes in, and travels on as the kind.
bool refusedForPrivilege(const QString& text) {
  // One of the three pieces is enough. If the daemon's wording changes so that none occurs, the
  // failure simply stays Kind::http.
  return text.contains(QStringLiteral("管理员")) || text.contains(QStringLiteral("TUN")) ||
         text.contains(QStringLiteral("permission"));
}

// A free function that owns `d`, so nothing refers to the CoreAPI object after the wait. Just http
// failures are examined; a success, a timeout or a transport failure is returned as it came, and
// the reclassified error keeps status and text.
QCoro::Task<Result<VPNStatus>> switchModeAt(std::shared_ptr<CoreAPI::Shared> d, VPNMode mode) {
  auto r = co_await call<VPNStatus>(std::move(d), "/api/mode", "POST", object1("mode", vpnModeText(mode)), true);
  if (!r && CoreAPIError::is(r.error(), Kind::http) && refusedForPrivilege(r.error().description))
    co_return fail(CoreAPIError::make(Kind::privilege, r.error().httpStatus, r.error().description));
  co_return r;
}

}  // namespace

QCoro::Task<Result<VPNStatus>> CoreAPI::switchMode(VPNMode mode) const { return switchModeAt(d_, mode); }
QCoro::Task<Result<RoutingRecord>> CoreAPI::routing() const {
  return call<RoutingRecord>(d_, "/api/routing", "GET", {}, true);
}
QCoro::Task<Result<RoutingRecord>> CoreAPI::setRouting(QString mode, QStringList rules) const {
  QByteArray body = "{\"mode\":" + jsonString(mode);
  // Without rules the member is left out, not sent as an empty list. Mode "m" with rules a and b
  // gives {"mode":"m","rules":["a","b"]}; with no rules it is {"mode":"m"}.
  if (!rules.isEmpty()) {
    body += ",\"rules\":[";
    for (qsizetype i = 0; i < rules.size(); ++i) body += (i ? "," : "") + jsonString(rules[i]);
    body += "]";
  }
  body += "}";
  return call<RoutingRecord>(d_, "/api/routing", "POST", body, true);
}
QCoro::Task<Result<>> CoreAPI::shutdown() const { return acknowledged(d_, "/api/shutdown", "POST", kEmptyBody, true); }

QCoro::Task<Result<QList<NodeTestResult>>> CoreAPI::testProfiles(QStringList ids) const {
  QByteArray body = "{\"ids\":[";
  // The comma goes before each id but the first. No ids give {"ids":[]}, so here the member is
  // always present, unlike the rules in setRouting().
  for (qsizetype i = 0; i < ids.size(); ++i) body += (i ? "," : "") + jsonString(ids[i]);
  body += "]}";
  return call<QList<NodeTestResult>>(d_, "/api/profiles/test", "POST", body, false);
}
QCoro::Task<Result<Selection>> CoreAPI::selection() const { return call<Selection>(d_, "/api/selection", "GET", {}, true); }
QCoro::Task<Result<Selection>> CoreAPI::setSelection(Selection selection) const {
  return call<Selection>(d_, "/api/selection", "POST", selection.toJson(), true);
}
QCoro::Task<Result<QList<SubscriptionUsage>>> CoreAPI::subscriptionUsage() const {
  return call<QList<SubscriptionUsage>>(d_, "/api/subscriptions/usage", "GET", {}, true);
}

namespace {

// Takes a copy of the client, which lives in the coroutine's frame and keeps Shared alive. A
// failed request, absent features and an absent flag all count as no support.
QCoro::Task<bool> probeHttpProxy(CoreAPI api) {
  auto h = co_await api.health();
  co_return h && h->features && h->features->httpProxy.value_or(false);
}

// Posts an empty mode and judges by how it is received. A 2xx answer, or a refusal such as 400,
// shows that the path exists; a 404 shows that it does not. A timeout counts as no support.
QCoro::Task<bool> probeModeSwitch(std::shared_ptr<CoreAPI::Shared> d) {
  auto r = co_await call<VPNStatus>(std::move(d), "/api/mode", "POST", object1("mode", QString()), true);
  if (r) co_return true;
  const Error& e = r.error();
  if (CoreAPIError::is(e, Kind::http)) co_return e.httpStatus != 404;
  if (CoreAPIError::is(e, Kind::timeout)) co_return false;
  co_return !e.description.contains(QLatin1String("404"));
}

}  // namespace

QCoro::Task<bool> CoreAPI::supportsHttpProxy() const { return probeHttpProxy(*this); }
QCoro::Task<bool> CoreAPI::supportsModeSwitch() const { return probeModeSwitch(d_); }

// Encodes the UTF-8 bytes, leaving letters, digits and "-._~" as they are: "a b&c" becomes
// a%20b%26c. Meant for a single value, since "&" and "=" are encoded too.
QByteArray encodeQueryValue(const QString& value) { return value.toUtf8().toPercentEncoding(); }

// Tries the JSON error record first, then the body as plain text, then the bare status. With
// status 500, the body "boom" gives "boom" and bytes that are not UTF-8 give "HTTP 500".
QString httpErrorMessage(int status, const QByteArray& body) {
  if (auto json = parseJson(body)) {
    if (auto e = APIErrorBody::fromJson(*json)) return e->error;
  }
  if (auto text = strictUtf8(body)) return *text;
  return QStringLiteral("HTTP %1").arg(status);
}

}  // namespace mirevo
