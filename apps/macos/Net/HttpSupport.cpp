#include "Net/HttpSupport.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace mirevo {

void makeDirect(QNetworkAccessManager& nam) {
  nam.setProxy(QNetworkProxy::NoProxy);
  nam.setCache(nullptr);
  nam.setAutoDeleteReplies(false);
}

void keepNoState(QNetworkRequest& req) {
  req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
}

QNetworkRequest jsonRequest(const QUrl& url) {
  QNetworkRequest req(url);
  req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  keepNoState(req);
  return req;
}

void ReplyDeleter::operator()(QNetworkReply* reply) const { reply->deleteLater(); }

OwnedReply send(QNetworkAccessManager& nam, const QNetworkRequest& req, const QByteArray& method,
                const std::optional<QByteArray>& body) {
  const QByteArray data = body.value_or(QByteArray());
  if (method == "GET") return OwnedReply(nam.get(req));
  if (method == "DELETE") return OwnedReply(nam.deleteResource(req));
  if (method == "POST") return OwnedReply(nam.post(req, data));
  if (method == "PUT") return OwnedReply(nam.put(req, data));
  return OwnedReply(nam.sendCustomRequest(req, method, data));
}

std::optional<HttpAnswer> httpAnswer(QNetworkReply& reply) {
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return std::nullopt;
  return HttpAnswer{status.toInt(), reply.readAll()};
}

ReplyLimits::ReplyLimits(QNetworkReply* reply, Timeouts limits) {
  idle_.setSingleShot(true);
  total_.setSingleShot(true);
  // A limit is a promise to the user: coarse timers may fire up to 5 % early.
  idle_.setTimerType(Qt::PreciseTimer);
  total_.setTimerType(Qt::PreciseTimer);
  auto expire = [this, reply] {
    expired_ = true;
    reply->abort();
  };
  QObject::connect(&idle_, &QTimer::timeout, reply, expire);
  QObject::connect(&total_, &QTimer::timeout, reply, expire);
  auto progress = [this, limits] { idle_.start(limits.idle); };
  QObject::connect(reply, &QNetworkReply::readyRead, &idle_, progress);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, &idle_, progress);
  QObject::connect(reply, &QNetworkReply::uploadProgress, &idle_, progress);
  idle_.start(limits.idle);
  total_.start(limits.total);
}

bool ReplyLimits::finish() {
  idle_.stop();
  total_.stop();
  return expired_;
}

std::optional<QJsonValue> parseJson(const QByteArray& body) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &err);
  if (err.error != QJsonParseError::NoError || doc.array().size() != 1) return std::nullopt;
  return doc.array().at(0);
}

}  // namespace mirevo
