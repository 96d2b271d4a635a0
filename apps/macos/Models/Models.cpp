#include "Models/Models.hpp"

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

namespace mirevo {

namespace {

// Reads the fields of one JSON object; the first failure sticks and later reads are no-ops.
class ObjectReader {
 public:
  ObjectReader(const QJsonValue& v, QString what) : what_(std::move(what)) {
    if (!v.isObject()) {
      fail({}, v.isNull() || v.isUndefined() ? QStringLiteral("expected an object, got null")
                                              : QStringLiteral("expected an object"));
    } else {
      obj_ = v.toObject();
    }
  }

  bool ok() const { return !error_; }
  DecodeError error() const { return *error_; }

  QString text(const QString& key) { return required<QString>(key, &ObjectReader::asText); }
  qint64 integer(const QString& key) { return required<qint64>(key, &ObjectReader::asInteger); }
  bool boolean(const QString& key) { return required<bool>(key, &ObjectReader::asBool); }
  VPNMode mode(const QString& key) { return required<VPNMode>(key, &ObjectReader::asMode); }

  std::optional<QString> optText(const QString& key) { return optional<QString>(key, &ObjectReader::asText); }
  std::optional<qint64> optInteger(const QString& key) { return optional<qint64>(key, &ObjectReader::asInteger); }
  std::optional<bool> optBool(const QString& key) { return optional<bool>(key, &ObjectReader::asBool); }
  std::optional<VPNMode> optMode(const QString& key) { return optional<VPNMode>(key, &ObjectReader::asMode); }

  // The raw value of a key for nested records; undefined when absent or when reading failed.
  QJsonValue value(const QString& key) const { return error_ ? QJsonValue(QJsonValue::Undefined) : obj_.value(key); }

  void nested(const QString& key, const DecodeError& e) {
    if (!error_) error_ = DecodeError{join(key, e.path), e.reason};
  }

  void fail(const QString& key, const QString& reason) {
    if (!error_) error_ = DecodeError{key, reason};
  }

 private:
  template <class T>
  using Conv = std::optional<T> (ObjectReader::*)(const QJsonValue&, const QString&);

  template <class T>
  T required(const QString& key, Conv<T> conv) {
    if (error_) return T{};
    QJsonValue v = obj_.value(key);
    if (v.isUndefined() || v.isNull()) {
      fail(key, v.isNull() ? QStringLiteral("required value is null") : QStringLiteral("required key is missing"));
      return T{};
    }
    return (this->*conv)(v, key).value_or(T{});
  }

  template <class T>
  std::optional<T> optional(const QString& key, Conv<T> conv) {
    if (error_) return std::nullopt;
    QJsonValue v = obj_.value(key);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    return (this->*conv)(v, key);
  }

  std::optional<QString> asText(const QJsonValue& v, const QString& key) {
    if (!v.isString()) return mismatch<QString>(key, "a string");
    return v.toString();
  }
  std::optional<qint64> asInteger(const QJsonValue& v, const QString& key) {
    if (!v.isDouble()) return mismatch<qint64>(key, "an integer");
    // toInteger gives its default unless the number is a whole number that fits in 64 bits.
    constexpr qint64 a = std::numeric_limits<qint64>::min(), b = std::numeric_limits<qint64>::max();
    qint64 x = v.toInteger(a), y = v.toInteger(b);
    if (x != y) return mismatch<qint64>(key, "an integer");
    return x;
  }
  std::optional<bool> asBool(const QJsonValue& v, const QString& key) {
    if (!v.isBool()) return mismatch<bool>(key, "a boolean");
    return v.toBool();
  }
  std::optional<VPNMode> asMode(const QJsonValue& v, const QString& key) {
    if (!v.isString()) return mismatch<VPNMode>(key, "a mode text");
    auto m = vpnModeFromText(v.toString());
    if (!m) fail(key, QStringLiteral("unknown mode \"%1\"").arg(v.toString()));
    return m;
  }

  template <class T>
  std::optional<T> mismatch(const QString& key, const char* expected) {
    fail(key, QStringLiteral("expected %1").arg(QLatin1String(expected)));
    return std::nullopt;
  }

  static QString join(const QString& a, const QString& b) {
    if (b.isEmpty()) return a;
    if (b.startsWith('[')) return a + b;
    return a + "." + b;
  }

  QJsonObject obj_;
  QString what_;
  std::optional<DecodeError> error_;
};

template <class T>
std::expected<T, DecodeError> finish(const ObjectReader& r, T value) {
  if (!r.ok()) return std::unexpected(r.error());
  return value;
}

template <class T>
void combine(size_t& seed, const T& v) {
  seed = ::qHash(v, seed) ^ (seed * 31u + 0x9e3779b9u);
}
template <class T>
void combine(size_t& seed, const std::optional<T>& v) {
  combine(seed, v.has_value());
  if (v) combine(seed, *v);
}

}  // namespace

QString vpnModeText(VPNMode mode) {
  return mode == VPNMode::tun ? QStringLiteral("tun") : QStringLiteral("system_proxy");
}

std::optional<VPNMode> vpnModeFromText(const QString& text) {
  if (text == QLatin1String("system_proxy")) return VPNMode::systemProxy;
  if (text == QLatin1String("tun")) return VPNMode::tun;
  return std::nullopt;
}

template <class T>
Decoded<QList<T>> listFromJson(const QJsonValue& v) {
  if (!v.isArray()) return std::unexpected(DecodeError{{}, QStringLiteral("expected a list")});
  const QJsonArray arr = v.toArray();
  QList<T> out;
  out.reserve(arr.size());
  for (qsizetype i = 0; i < arr.size(); ++i) {
    auto item = T::fromJson(arr.at(i));
    if (!item) {
      DecodeError e = item.error();
      QString idx = QStringLiteral("[%1]").arg(i);
      e.path = e.path.isEmpty() ? idx : idx + (e.path.startsWith('[') ? "" : ".") + e.path;
      return std::unexpected(e);
    }
    out.append(std::move(*item));
  }
  return out;
}

template Decoded<QList<Profile>> listFromJson<Profile>(const QJsonValue&);
template Decoded<QList<Subscription>> listFromJson<Subscription>(const QJsonValue&);

Decoded<Profile> Profile::fromJson(const QJsonValue& v) {
  ObjectReader r(v, "profile");
  Profile p;
  p.id = r.text("id");
  p.name = r.text("name");
  p.server = r.text("server");
  p.port = r.integer("port");
  p.password = r.text("password");
  p.method = r.text("method");
  p.plugin = r.optText("plugin");
  p.protocolName = r.optText("protocol");
  p.sni = r.optText("sni");
  p.insecure = r.optBool("insecure");
  p.subscriptionId = r.optText("subscriptionId");
  return finish(r, std::move(p));
}

Decoded<Subscription> Subscription::fromJson(const QJsonValue& v) {
  ObjectReader r(v, "subscription");
  Subscription s;
  s.id = r.text("id");
  s.name = r.text("name");
  s.url = r.text("url");
  s.lastSyncAt = r.optText("lastSyncAt");
  s.nodeCount = r.integer("nodeCount");
  s.lastError = r.optText("lastError");
  s.autoUpdate = r.boolean("autoUpdate");
  return finish(r, std::move(s));
}

Decoded<Settings> Settings::fromJson(const QJsonValue& v) {
  ObjectReader r(v, "settings");
  Settings s;
  s.activeProfileId = r.optText("activeProfileId").value_or(s.activeProfileId);
  s.localPort = r.optInteger("localPort").value_or(s.localPort);
  s.httpPort = r.optInteger("httpPort").value_or(s.httpPort);
  s.mode = r.optMode("mode").value_or(s.mode);
  s.tunDevice = r.optText("tunDevice").value_or(s.tunDevice);
  s.dns = r.optText("dns").value_or(s.dns);
  s.bypassLAN = r.optBool("bypassLAN").value_or(s.bypassLAN);
  return finish(r, std::move(s));
}

QByteArray Settings::toJson() const {
  QByteArray out;
  out += "{\"activeProfileId\":" + jsonString(activeProfileId);
  out += ",\"localPort\":" + QByteArray::number(localPort);
  out += ",\"httpPort\":" + QByteArray::number(httpPort);
  out += ",\"mode\":" + jsonString(vpnModeText(mode));
  out += ",\"tunDevice\":" + jsonString(tunDevice);
  out += ",\"dns\":" + jsonString(dns);
  out += ",\"bypassLAN\":" + QByteArray(bypassLAN ? "true" : "false");
  out += "}";
  return out;
}

Decoded<VPNStatus> VPNStatus::fromJson(const QJsonValue& v) {
  ObjectReader r(v, "status");
  VPNStatus s;
  s.connected = r.boolean("connected");
  s.mode = r.mode("mode");
  s.localAddr = r.text("localAddr");
  s.httpAddr = r.optText("httpAddr");
  s.profileId = r.text("profileId");
  s.profileName = r.text("profileName");
  s.startedAt = r.optText("startedAt");
  s.error = r.optText("error");
  s.elevated = r.optBool("elevated");
  return finish(r, std::move(s));
}

Decoded<ConfigStore> ConfigStore::fromJson(const QJsonValue& v) {
  ObjectReader r(v, "config");
  ConfigStore c;
  if (QJsonValue p = r.value("profiles"); !p.isUndefined() && !p.isNull()) {
    if (auto list = listFromJson<Profile>(p)) c.profiles = std::move(*list);
    else r.nested("profiles", list.error());
  }
  if (QJsonValue s = r.value("subscriptions"); !s.isUndefined() && !s.isNull()) {
    if (auto list = listFromJson<Subscription>(s)) c.subscriptions = std::move(*list);
    else r.nested("subscriptions", list.error());
  }
  QJsonValue st = r.value("settings");
  if (r.ok() && (st.isUndefined() || st.isNull())) {
    r.fail("settings", st.isNull() ? QStringLiteral("required value is null") : QStringLiteral("required key is missing"));
  } else if (r.ok()) {
    if (auto s = Settings::fromJson(st)) c.settings = std::move(*s);
    else r.nested("settings", s.error());
  }
  return finish(r, std::move(c));
}

Decoded<SubscriptionImportResult> SubscriptionImportResult::fromJson(const QJsonValue& v) {
  ObjectReader r(v, "import result");
  SubscriptionImportResult res;
  if (r.ok()) {
    QJsonValue s = r.value("subscription");
    if (s.isUndefined() || s.isNull()) r.fail("subscription", QStringLiteral("required key is missing"));
    else if (auto sub = Subscription::fromJson(s)) res.subscription = std::move(*sub);
    else r.nested("subscription", sub.error());
  }
  if (r.ok()) {
    QJsonValue p = r.value("profiles");
    if (p.isUndefined() || p.isNull()) r.fail("profiles", QStringLiteral("required key is missing"));
    else if (auto list = listFromJson<Profile>(p)) res.profiles = std::move(*list);
    else r.nested("profiles", list.error());
  }
  res.count = r.integer("count");
  return finish(r, std::move(res));
}

Decoded<APIErrorBody> APIErrorBody::fromJson(const QJsonValue& v) {
  ObjectReader r(v, "error body");
  APIErrorBody b;
  b.error = r.text("error");
  return finish(r, std::move(b));
}

Decoded<PrivilegeInfo> PrivilegeInfo::fromJson(const QJsonValue& v) {
  ObjectReader r(v, "privilege");
  PrivilegeInfo p;
  p.elevated = r.boolean("elevated");
  return finish(r, std::move(p));
}

QByteArray jsonString(const QString& s) {
  QByteArray out;
  out.reserve(s.size() + 2);
  out += '"';
  const QByteArray utf8 = s.toUtf8();
  for (char c : utf8) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

size_t qHash(const Profile& p, size_t seed) noexcept {
  combine(seed, p.id);
  combine(seed, p.name);
  combine(seed, p.server);
  combine(seed, p.port);
  combine(seed, p.password);
  combine(seed, p.method);
  combine(seed, p.plugin);
  combine(seed, p.protocolName);
  combine(seed, p.sni);
  combine(seed, p.insecure);
  combine(seed, p.subscriptionId);
  return seed;
}

size_t qHash(const Settings& s, size_t seed) noexcept {
  combine(seed, s.activeProfileId);
  combine(seed, s.localPort);
  combine(seed, s.httpPort);
  combine(seed, static_cast<int>(s.mode));
  combine(seed, s.tunDevice);
  combine(seed, s.dns);
  combine(seed, s.bypassLAN);
  return seed;
}

size_t qHash(const VPNStatus& s, size_t seed) noexcept {
  combine(seed, s.connected);
  combine(seed, static_cast<int>(s.mode));
  combine(seed, s.localAddr);
  combine(seed, s.httpAddr);
  combine(seed, s.profileId);
  combine(seed, s.profileName);
  combine(seed, s.startedAt);
  combine(seed, s.error);
  combine(seed, s.elevated);
  return seed;
}

}  // namespace mirevo
