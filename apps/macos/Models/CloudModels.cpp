#include "Models/CloudModels.hpp"

#include <QJsonDocument>
#include <QJsonObject>

#include <limits>

namespace mirevo {

namespace {

// Reads the members of one object; the first failure sticks and later reads give defaults.
class Fields {
 public:
  explicit Fields(const QJsonValue& v) {
    if (v.isObject()) obj_ = v.toObject();
    else fail({}, QStringLiteral("expected an object"));
  }

  QString text(const QString& key) { return required(key, &Fields::asText); }
  qint64 integer(const QString& key) { return required(key, &Fields::asInteger); }
  std::optional<QString> optText(const QString& key) { return optional(key, &Fields::asText); }
  std::optional<qint64> optInteger(const QString& key) { return optional(key, &Fields::asInteger); }

  // A nested record; nothing when the member is missing or null (a failure if it is required).
  template <class T>
  std::optional<T> record(const QString& key, bool required) {
    if (error_) return std::nullopt;
    const QJsonValue v = obj_.value(key);
    if (v.isUndefined() || v.isNull()) {
      if (required) fail(key, QStringLiteral("required member is missing"));
      return std::nullopt;
    }
    auto r = T::fromJson(v);
    if (!r) {
      fail(r.error().path.isEmpty() ? key : key + "." + r.error().path, r.error().reason);
      return std::nullopt;
    }
    return std::move(*r);
  }

  template <class T>
  Decoded<T> finish(T value) const {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  template <class T>
  using Conv = std::optional<T> (Fields::*)(const QJsonValue&, const QString&);

  template <class T>
  T required(const QString& key, Conv<T> conv) {
    if (error_) return T{};
    const QJsonValue v = obj_.value(key);
    if (v.isUndefined() || v.isNull()) {
      fail(key, QStringLiteral("required member is missing"));
      return T{};
    }
    return (this->*conv)(v, key).value_or(T{});
  }

  template <class T>
  std::optional<T> optional(const QString& key, Conv<T> conv) {
    if (error_) return std::nullopt;
    const QJsonValue v = obj_.value(key);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    return (this->*conv)(v, key);
  }

  std::optional<QString> asText(const QJsonValue& v, const QString& key) {
    if (v.isString()) return v.toString();
    fail(key, QStringLiteral("expected a string"));
    return std::nullopt;
  }

  std::optional<qint64> asInteger(const QJsonValue& v, const QString& key) {
    // toInteger gives its default unless the number is whole and fits in 64 bits.
    constexpr qint64 lo = std::numeric_limits<qint64>::min(), hi = std::numeric_limits<qint64>::max();
    if (v.isDouble() && v.toInteger(lo) == v.toInteger(hi)) return v.toInteger();
    fail(key, QStringLiteral("expected an integer"));
    return std::nullopt;
  }

  void fail(const QString& key, const QString& reason) {
    if (!error_) error_ = DecodeError{key, reason};
  }

  QJsonObject obj_;
  std::optional<DecodeError> error_;
};

}  // namespace

Decoded<CloudUser> CloudUser::fromJson(const QJsonValue& v) {
  Fields f(v);
  CloudUser u;
  u.id = f.text("id");
  u.email = f.text("email");
  return f.finish(std::move(u));
}

Decoded<CloudSubscription> CloudSubscription::fromJson(const QJsonValue& v) {
  Fields f(v);
  CloudSubscription s;
  s.trafficGbMonthly = f.optInteger("trafficGbMonthly");
  s.trafficLimitBytes = f.optInteger("trafficLimitBytes");
  s.trafficUsedBytes = f.optInteger("trafficUsedBytes");
  s.trafficRemainingBytes = f.optInteger("trafficRemainingBytes");
  return f.finish(std::move(s));
}

Decoded<CloudProxySettings> CloudProxySettings::fromJson(const QJsonValue& v) {
  Fields f(v);
  CloudProxySettings p;
  if (auto host = f.optText("host")) p.host = *host;
  if (auto socks = f.optInteger("socksPort")) p.socksPort = *socks;
  if (auto http = f.optInteger("httpPort")) p.httpPort = *http;
  return f.finish(std::move(p));
}

Decoded<CloudMe> CloudMe::fromJson(const QJsonValue& v) {
  Fields f(v);
  CloudMe me;
  if (auto user = f.record<CloudUser>("user", true)) me.user = std::move(*user);
  if (auto sub = f.record<CloudSubscription>("subscription", true)) me.subscription = std::move(*sub);
  if (auto proxy = f.record<CloudProxySettings>("proxy", false)) me.proxy = std::move(*proxy);
  me.downloadUrl = f.text("downloadUrl");
  me.latestVersion = f.text("latestVersion");
  return f.finish(std::move(me));
}

Decoded<CloudAuthResponse> CloudAuthResponse::fromJson(const QJsonValue& v) {
  Fields f(v);
  CloudAuthResponse r;
  r.token = f.text("token");
  if (auto me = f.record<CloudMe>("me", true)) r.me = std::move(*me);
  return f.finish(std::move(r));
}

Decoded<CloudUpdateInfo> CloudUpdateInfo::fromJson(const QJsonValue& v) {
  Fields f(v);
  CloudUpdateInfo u;
  u.version = f.text("version");
  u.downloadUrl = f.text("downloadUrl");
  u.notes = f.optText("notes");
  return f.finish(std::move(u));
}

Decoded<CloudSubscriptionAccess> CloudSubscriptionAccess::fromJson(const QJsonValue& v) {
  Fields f(v);
  CloudSubscriptionAccess a;
  a.url = f.text("url");
  a.expiresAt = f.text("expiresAt");
  return f.finish(std::move(a));
}

Decoded<CloudErrorBody> CloudErrorBody::fromJson(const QJsonValue& v) {
  Fields f(v);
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
