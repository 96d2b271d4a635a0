/*
 * Carries each call to the cloud account service as one HTTP exchange and hands back a decoded
 * record or an Error value. The public methods choose path, verb, token and body; request() passes
 * them to exchange(), which sends, bounds time and size and sorts failures into Kinds, and then
 * decodes the JSON. Address, limits and network manager sit in one Shared that every running
 * coroutine co-owns. Where the address comes from is settled apart from this, by
 * resolveCloudBaseURL(), before a client is built.
 */
#include "Cloud/CloudAPI.hpp"

#include "Models/Utf8.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>

#include <QCoroNetworkReply>
#include <QCoroTask>

#ifdef Q_OS_MACOS
#include <CoreFoundation/CoreFoundation.h>
#endif

#ifndef MIREVO_CLOUD_API_BASE
#error "MIREVO_CLOUD_API_BASE must name the built-in cloud service origin"
#endif

namespace mirevo {

namespace CloudAPIError {

// The status is kept for Kind::http alone; with the other kinds httpStatus stays 0 whatever was
// passed. The message counts for http and network, the rest have fixed texts. With no default in
// the switch, a compiler can warn about a new Kind that has no case.
Error make(Kind kind, int httpStatus, const QString& message) {
  Error e{QString::fromLatin1(kDomain), static_cast<int>(kind), {}, 0};
  switch (kind) {
    case Kind::http:
      e.description = message;
      e.httpStatus = httpStatus;
      break;
    case Kind::network: e.description = message; break;
    case Kind::invalidURL: e.description = QStringLiteral("云端地址无效"); break;
    case Kind::decoding: e.description = QStringLiteral("无法解析云端响应"); break;
    case Kind::redirected: e.description = QStringLiteral("云端将请求转向了其他地址，已拒绝"); break;
    case Kind::tooLarge: e.description = QStringLiteral("云端响应过大"); break;
  }
  return e;
}

// The code is just the enumerator's number, which an error of another domain may carry too, so
// both have to match.
bool is(const Error& e, Kind kind) {
  return e.domain == QLatin1String(kDomain) && e.code == static_cast<int>(kind);
}

}  // namespace CloudAPIError

using CloudAPIError::Kind;

// request() and exchange() hold this by shared_ptr in their own frames, so the manager outlives a
// CloudAPI that is destroyed while a reply is still on its way.
struct CloudAPI::Shared {
  QUrl baseURL;
  Timeouts limits;
  QNetworkAccessManager nam;
};

namespace {

// Nothing means the source is absent and the search goes on to the built-in address; a string,
// even an empty one, ends the search here.
std::optional<QString> bundleBaseURL() {
#ifdef Q_OS_MACOS
  CFBundleRef bundle = CFBundleGetMainBundle();
  if (!bundle) return std::nullopt;
  CFTypeRef v = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("MirevoAPIBaseURL"));
  // A property list value may be a number or a list as well, so the type is checked before the
  // cast. The value is borrowed from the bundle under Core Foundation's Get rule and must not be
  // released.
  if (!v || CFGetTypeID(v) != CFStringGetTypeID()) return std::nullopt;
  return QString::fromCFString(static_cast<CFStringRef>(v));
#elif defined(MIREVO_BUNDLE_API_BASE)
  return QStringLiteral(MIREVO_BUNDLE_API_BASE);
#else
  return std::nullopt;
#endif
}

// Qt cannot tell a machine without network from a name that does not resolve, so a failed lookup
// counts as "cannot connect" too.
QString transportMessage(QNetworkReply::NetworkError error, const QString& own) {
  // Codes without a text here keep `own`, the error string of the reply. exchange() also passes
  // TimeoutError for its own expired limits; that case never looks at `own`, so an empty one will
  // do there.
  switch (error) {
    case QNetworkReply::TimeoutError: return QStringLiteral("连接服务器超时，请检查网络后重试");
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError: return QStringLiteral("无法连接服务器，请检查网络连接");
    case QNetworkReply::SslHandshakeFailedError: return QStringLiteral("安全连接失败");
    default: return own;
  }
}

// The service's JSON, with any bytes that are not UTF-8 taken as U+FFFD (as the daemon does with
// node names), so one bad byte in a display text does not lose the whole record. `repaired` tells
// whether that happened.
std::optional<QJsonValue> parseServiceJson(const QByteArray& body, bool* repaired = nullptr) {
  // A valid body is parsed as it came; the re-encoded copy is made just when bytes had to be
  // replaced.
  const Utf8Text decoded = decodeUtf8(body);
  if (repaired) *repaired = !decoded.valid;
  return parseJson(decoded.valid ? body : decoded.text.toUtf8());
}

// Texts the client sends back or opens rather than shows: a replacement character there means the
// value is not the one the service meant.
QStringList exactTexts(const CloudMe& me) { return {me.user.id, me.downloadUrl}; }
// Adds the token to the list of the embedded account record. A new field that is sent back or
// opened belongs in the list of its type, or request() lets a damaged value through.
QStringList exactTexts(const CloudAuthResponse& r) { return exactTexts(r.me) << r.token; }
QStringList exactTexts(const CloudSubscriptionAccess& a) { return {a.url, a.expiresAt}; }
QStringList exactTexts(const CloudUpdateInfo& u) { return {u.downloadUrl}; }

// The service's own error text wins. A body that is not such JSON, say a gateway's HTML page with
// status 502, gives the reason phrase "Bad Gateway" instead.
QString errorMessage(int status, const QByteArray& body) {
  if (auto json = parseServiceJson(body)) {
    if (auto e = CloudErrorBody::fromJson(*json)) return e->error;
  }
  return httpReasonPhrase(status);
}

QNetworkRequest buildRequest(const QUrl& url, const std::optional<QString>& token) {
  QNetworkRequest req = jsonRequest(url);
  if (token) req.setRawHeader("Authorization", "Bearer " + token->toUtf8());
  // The token and the password go to the service's own origin only; a redirect elsewhere fails.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  // Qt's own limit on a stalled transfer, in milliseconds. With the default kLimits the
  // ReplyLimits in exchange() run out sooner.
  req.setTransferTimeout(60000);
  return req;
}

// Aborts the reply once it announces or brings more than kMaxReplyBytes; the flag tells whether
// it did. The body stays unread until the end, so what is buffered is what came. The read buffer
// holds the network back past that (Qt pauses somewhat short of a full buffer, hence twice the
// limit), so no more than about that much is ever kept.
std::shared_ptr<bool> refuseLargeReplies(QNetworkReply* reply) {
  // Shared because the handlers below write it and exchange() reads it after the wait.
  auto refused = std::make_shared<bool>(false);
  constexpr qint64 limit = CloudAPI::kMaxReplyBytes;
  reply->setReadBufferSize(2 * limit);
  auto refuseAbove = [reply, refused](qint64 size) {
    // The limit itself is allowed: 1048576 bytes pass, 1048577 are refused. The flag keeps a later
    // signal from aborting a second time.
    if (*refused || size <= limit) return;
    *refused = true;
    // The flag must be set by now: abort() emits finished, which wakes exchange(), and that reads
    // the flag.
    reply->abort();
  };
  // An announced length ends the exchange before the body is transferred. A chunked reply
  // announces none, and for it the count of bytes received below decides.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuseAbove] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) refuseAbove(length.toLongLong());
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, refuseAbove] { refuseAbove(reply->bytesAvailable()); });
  return refused;
}

// One exchange with the service: the body of a 2xx answer, or the failure.
QCoro::Task<Result<QByteArray>> exchange(std::shared_ptr<CloudAPI::Shared> d, QString path, QByteArray method,
                                         std::optional<QString> token, std::optional<QByteArray> body) {
  const QUrl& base = d->baseURL;
  // The paths start with a slash and so replace the path of the base: a base ending in /v1 and
  // "/api/me" give /api/me on that host, without /v1.
  const QUrl url = base.isValid() && !base.isEmpty() ? base.resolved(QUrl(path)) : QUrl();
  // A base without a scheme can be a valid QUrl and still be relative; it is caught here, before a
  // token or password is sent.
  if (!url.isValid() || url.isRelative()) co_return fail(CloudAPIError::make(Kind::invalidURL));

  const OwnedReply reply = send(d->nam, buildRequest(url, token), method, body);
  QNetworkReply* raw = reply.get();

  // Limits and size guard are attached before the coroutine first suspends, so no signal from the
  // event loop can come ahead of them.
  ReplyLimits limits(raw, d->limits);
  const auto tooLarge = refuseLargeReplies(raw);
  co_await qCoro(raw).waitForFinished();
  const bool expired = limits.finish();
  // The flags come before raw->error(): after abort() the reply reports a mere cancellation, which
  // would hide why the exchange ended. An oversized reply takes precedence over an expired limit.
  if (*tooLarge) co_return fail(CloudAPIError::make(Kind::tooLarge));
  if (expired) co_return fail(CloudAPIError::make(Kind::network, 0, transportMessage(QNetworkReply::TimeoutError, {})));
  // Qt reports a redirect that the same-origin policy forbids as InsecureRedirectError. An
  // overlong chain of redirects is put under the same Kind.
  if (raw->error() == QNetworkReply::InsecureRedirectError || raw->error() == QNetworkReply::TooManyRedirectsError)
    co_return fail(CloudAPIError::make(Kind::redirected));

  std::optional<HttpAnswer> answer = httpAnswer(*raw);
  // Without an HTTP answer there is either a transport error to translate or, failing that, status
  // -1, which no real answer can have.
  if (!answer) {
    if (raw->error() != QNetworkReply::NoError) {
      co_return fail(CloudAPIError::make(Kind::network, 0, transportMessage(raw->error(), raw->errorString())));
    }
    co_return fail(CloudAPIError::make(Kind::http, -1, QStringLiteral("无响应")));
  }
  if (!answer->succeeded())
    co_return fail(CloudAPIError::make(Kind::http, answer->status, errorMessage(answer->status, answer->body)));
  co_return std::move(answer->body);
}

// T needs a static fromJson() and an overload of exactTexts(). Failures of the exchange are passed
// on unchanged; a body that is not JSON or does not fit T becomes Kind::decoding.
template <class T>
QCoro::Task<Result<T>> request(std::shared_ptr<CloudAPI::Shared> d, QString path, QByteArray method,
                               std::optional<QString> token, std::optional<QByteArray> body) {
  auto data = co_await exchange(std::move(d), std::move(path), std::move(method), std::move(token), std::move(body));
  if (!data) co_return fail(data.error());
  bool repaired = false;
  auto json = parseServiceJson(*data, &repaired);
  if (!json) co_return fail(CloudAPIError::make(Kind::decoding));
  auto v = T::fromJson(*json);
  if (!v) co_return fail(CloudAPIError::make(Kind::decoding));
  // After a repair, a bad byte in a display name is tolerated, but one in the token or a URL fails
  // the call. A body that was valid UTF-8 skips this, even if it holds U+FFFD itself.
  if (repaired) {
    for (const QString& text : exactTexts(*v))
      if (text.contains(QChar::ReplacementCharacter)) co_return fail(CloudAPIError::make(Kind::decoding));
  }
  co_return std::move(*v);
}

}  // namespace

CloudBaseURLSources CloudBaseURLSources::current() {
  CloudBaseURLSources s;
  if (qEnvironmentVariableIsSet("VELARIN_API_BASE")) s.environment = qEnvironmentVariable("VELARIN_API_BASE");
  // A default QSettings takes its names from the application object, so main() has to set them
  // before this runs.
  const QVariant stored = QSettings().value(QStringLiteral("cloud.apiBaseURL"));
  if (stored.typeId() == QMetaType::QString) s.userDefault = stored.toString();
  s.bundle = bundleBaseURL();
  s.builtIn = builtInCloudBaseURL();
  return s;
}

// Presence decides, not usefulness: with an empty environment value and a good userDefault the
// result is builtIn, because the later sources are not tried again.
QUrl resolveCloudBaseURL(const CloudBaseURLSources& sources) {
  const QString candidate = sources.environment  ? *sources.environment
                            : sources.userDefault ? *sources.userDefault
                            : sources.bundle      ? *sources.bundle
                                                  : sources.builtIn;
  const QUrl url(candidate, QUrl::StrictMode);
  // StrictMode refuses malformed input rather than correcting it. A relative value parses and is
  // returned as it is; exchange() then reports invalidURL.
  if (candidate.isEmpty() || !url.isValid()) return QUrl(sources.builtIn, QUrl::StrictMode);
  return url;
}

QUrl resolveCloudBaseURL() { return resolveCloudBaseURL(CloudBaseURLSources::current()); }

QString builtInCloudBaseURL() { return QStringLiteral(MIREVO_CLOUD_API_BASE); }

QString httpReasonPhrase(int status) {
  switch (status) {
    case 100: return QStringLiteral("Continue");
    case 101: return QStringLiteral("Switching Protocols");
    case 200: return QStringLiteral("OK");
    case 201: return QStringLiteral("Created");
    case 202: return QStringLiteral("Accepted");
    case 204: return QStringLiteral("No Content");
    case 300: return QStringLiteral("Multiple Choices");
    case 301: return QStringLiteral("Moved Permanently");
    case 302: return QStringLiteral("Found");
    case 303: return QStringLiteral("See Other");
    case 304: return QStringLiteral("Not Modified");
    case 307: return QStringLiteral("Temporary Redirect");
    case 308: return QStringLiteral("Permanent Redirect");
    case 400: return QStringLiteral("Bad Request");
    case 401: return QStringLiteral("Unauthorized");
    case 402: return QStringLiteral("Payment Required");
    case 403: return QStringLiteral("Forbidden");
    case 404: return QStringLiteral("Not Found");
    case 405: return QStringLiteral("Method Not Allowed");
    case 406: return QStringLiteral("Not Acceptable");
    case 408: return QStringLiteral("Request Timeout");
    case 409: return QStringLiteral("Conflict");
    case 410: return QStringLiteral("Gone");
    case 411: return QStringLiteral("Length Required");
    case 413: return QStringLiteral("Content Too Large");
    case 415: return QStringLiteral("Unsupported Media Type");
    case 422: return QStringLiteral("Unprocessable Content");
    case 429: return QStringLiteral("Too Many Requests");
    case 500: return QStringLiteral("Internal Server Error");
    case 501: return QStringLiteral("Not Implemented");
    case 502: return QStringLiteral("Bad Gateway");
    case 503: return QStringLiteral("Service Unavailable");
    case 504: return QStringLiteral("Gateway Timeout");
    case 505: return QStringLiteral("HTTP Version Not Supported");
    default: break;
  }
  // Codes without a phrase of their own are named by their hundred: 418 gives "Client Error", 599
  // "Server Error", while 600 and -1 fall through to "Unknown Status".
  if (status >= 100 && status < 200) return QStringLiteral("Informational");
  if (status >= 200 && status < 300) return QStringLiteral("Success");
  if (status >= 300 && status < 400) return QStringLiteral("Redirection");
  if (status >= 400 && status < 500) return QStringLiteral("Client Error");
  if (status >= 500 && status < 600) return QStringLiteral("Server Error");
  return QStringLiteral("Unknown Status");
}

// Copies of a CloudAPI share this one Shared, manager included; address and limits are set here
// and not changed afterwards.
CloudAPI::CloudAPI(QUrl baseURL, Timeouts limits) : d_(std::make_shared<Shared>()) {
  d_->baseURL = std::move(baseURL);
  d_->limits = limits;
  makeDirect(d_->nam);
}

const QUrl& CloudAPI::baseURL() const { return d_->baseURL; }

// Not a coroutine itself: it returns the task of request(), whose frame has its own copies of d_
// and the arguments. Neither this object nor the caller's strings need to last until the answer.
QCoro::Task<Result<CloudAuthResponse>> CloudAPI::registerAccount(QString email, QString password) const {
  return request<CloudAuthResponse>(d_, "/api/auth/register", "POST", std::nullopt, cloudCredentialsJson(email, password));
}
QCoro::Task<Result<CloudAuthResponse>> CloudAPI::login(QString email, QString password) const {
  return request<CloudAuthResponse>(d_, "/api/auth/login", "POST", std::nullopt, cloudCredentialsJson(email, password));
}
QCoro::Task<Result<CloudMe>> CloudAPI::fetchMe(QString token) const {
  return request<CloudMe>(d_, "/api/me", "GET", std::move(token), std::nullopt);
}
// The answer is decoded as a whole CloudMe, just as in fetchMe(). The ports go out as given, so
// the caller sees to their range.
QCoro::Task<Result<CloudMe>> CloudAPI::updateProxy(QString token, qint64 socksPort, qint64 httpPort) const {
  return request<CloudMe>(d_, "/api/me/proxy", "PUT", std::move(token), cloudProxyPortsJson(socksPort, httpPort));
}
QCoro::Task<Result<CloudSubscriptionAccess>> CloudAPI::fetchSubscriptionAccess(QString token) const {
  return request<CloudSubscriptionAccess>(d_, "/api/vpn/subscription", "GET", std::move(token), std::nullopt);
}
// Sends no token, so it works without a signed-in account.
QCoro::Task<Result<CloudUpdateInfo>> CloudAPI::fetchUpdateInfo() const {
  return request<CloudUpdateInfo>(d_, "/api/update", "GET", std::nullopt, std::nullopt);
}

}  // namespace mirevo
