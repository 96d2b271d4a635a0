#include "Models/CloudModels.hpp"

#include "Models/JsonReader.hpp"

#include <QJsonDocument>
#include <QJsonObject>

namespace mirevo {

Decoded<CloudUser> CloudUser::fromJson(const QJsonValue& v) {
  JsonReader f(v);
  CloudUser u;
  u.id = f.text("id");
  u.email = f.text("email");
  return f.finish(std::move(u));
}

Decoded<CloudSubscription> CloudSubscription::fromJson(const QJsonValue& v) {
  JsonReader f(v);
  CloudSubscription s;
  s.trafficGbMonthly = f.optInteger("trafficGbMonthly");
  s.trafficLimitBytes = f.optInteger("trafficLimitBytes");
  s.trafficUsedBytes = f.optInteger("trafficUsedBytes");
  s.trafficRemainingBytes = f.optInteger("trafficRemainingBytes");
  return f.finish(std::move(s));
}

Decoded<CloudProxySettings> CloudProxySettings::fromJson(const QJsonValue& v) {
  JsonReader f(v);
  CloudProxySettings p;
  if (auto host = f.optText("host")) p.host = *host;
  if (auto socks = f.optInteger("socksPort")) p.socksPort = *socks;
  if (auto http = f.optInteger("httpPort")) p.httpPort = *http;
  return f.finish(std::move(p));
}

Decoded<CloudMe> CloudMe::fromJson(const QJsonValue& v) {
  JsonReader f(v);
  CloudMe me;
  if (auto user = f.record<CloudUser>("user", true)) me.user = std::move(*user);
  if (auto sub = f.record<CloudSubscription>("subscription", true)) me.subscription = std::move(*sub);
  if (auto proxy = f.record<CloudProxySettings>("proxy", false)) me.proxy = std::move(*proxy);
  me.downloadUrl = f.text("downloadUrl");
  me.latestVersion = f.text("latestVersion");
  return f.finish(std::move(me));
}

Decoded<CloudAuthResponse> CloudAuthResponse::fromJson(const QJsonValue& v) {
  JsonReader f(v);
  CloudAuthResponse r;
  r.token = f.text("token");
  if (auto me = f.record<CloudMe>("me", true)) r.me = std::move(*me);
  return f.finish(std::move(r));
}

Decoded<CloudUpdateInfo> CloudUpdateInfo::fromJson(const QJsonValue& v) {
  JsonReader f(v);
  CloudUpdateInfo u;
  u.version = f.text("version");
  u.downloadUrl = f.text("downloadUrl");
  u.notes = f.optText("notes");
  return f.finish(std::move(u));
}

Decoded<CloudSubscriptionAccess> CloudSubscriptionAccess::fromJson(const QJsonValue& v) {
  JsonReader f(v);
  CloudSubscriptionAccess a;
  a.url = f.text("url");
  a.expiresAt = f.text("expiresAt");
  return f.finish(std::move(a));
}

Decoded<CloudErrorBody> CloudErrorBody::fromJson(const QJsonValue& v) {
  JsonReader f(v);
  CloudErrorBody b;
  b.error = f.text("error");
  return f.finish(std::move(b));
}

QByteArray cloudCredentialsJson(const QString& email, const QString& password) {
  return "{\"email\":" + jsonString(email) + ",\"password\":" + jsonString(password) + "}";
}

QByteArray cloudProxyPortsJson(qint64 socksPort, qint64 httpPort) {
  return "{\"socksPort\":" + QByteArray::number(socksPort) + ",\"httpPort\":" + QByteArray::number(httpPort) + "}";
}

}  // namespace mirevo
