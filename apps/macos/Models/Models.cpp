#include "Models/Models.hpp"

#include "Models/JsonReader.hpp"
#include "Models/NodeModels.hpp"

#include <QJsonArray>
#include <QJsonDocument>


namespace mirevo {

namespace {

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
template Decoded<QList<NodeTestResult>> listFromJson<NodeTestResult>(const QJsonValue&);
template Decoded<QList<SubscriptionUsage>> listFromJson<SubscriptionUsage>(const QJsonValue&);

Decoded<Profile> Profile::fromJson(const QJsonValue& v) {
  JsonReader r(v);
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
  return r.finish(std::move(p));
}

Decoded<Subscription> Subscription::fromJson(const QJsonValue& v) {
  JsonReader r(v);
  Subscription s;
  s.id = r.text("id");
  s.name = r.text("name");
  s.url = r.text("url");
  s.lastSyncAt = r.optText("lastSyncAt");
  s.nodeCount = r.integer("nodeCount");
  s.lastError = r.optText("lastError");
  s.autoUpdate = r.boolean("autoUpdate");
  return r.finish(std::move(s));
}

Decoded<Settings> Settings::fromJson(const QJsonValue& v) {
  JsonReader r(v);
  Settings s;
  s.activeProfileId = r.optText("activeProfileId").value_or(s.activeProfileId);
  s.localPort = r.optInteger("localPort").value_or(s.localPort);
  s.httpPort = r.optInteger("httpPort").value_or(s.httpPort);
  s.mode = r.optMode("mode").value_or(s.mode);
  s.tunDevice = r.optText("tunDevice").value_or(s.tunDevice);
  s.dns = r.optText("dns").value_or(s.dns);
  s.bypassLAN = r.optBool("bypassLAN").value_or(s.bypassLAN);
  return r.finish(std::move(s));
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
  JsonReader r(v);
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
  return r.finish(std::move(s));
}

Decoded<ConfigStore> ConfigStore::fromJson(const QJsonValue& v) {
  JsonReader r(v);
  ConfigStore c;
  c.profiles = r.list<Profile>("profiles", false).value_or(QList<Profile>{});
  c.subscriptions = r.list<Subscription>("subscriptions", false);
  if (auto s = r.record<Settings>("settings", true)) c.settings = std::move(*s);
  return r.finish(std::move(c));
}

Decoded<SubscriptionImportResult> SubscriptionImportResult::fromJson(const QJsonValue& v) {
  JsonReader r(v);
  SubscriptionImportResult res;
  if (auto s = r.record<Subscription>("subscription", true)) res.subscription = std::move(*s);
  if (auto p = r.list<Profile>("profiles", true)) res.profiles = std::move(*p);
  res.count = r.integer("count");
  return r.finish(std::move(res));
}

Decoded<APIErrorBody> APIErrorBody::fromJson(const QJsonValue& v) {
  JsonReader r(v);
  APIErrorBody b;
  b.error = r.text("error");
  return r.finish(std::move(b));
}

Decoded<PrivilegeInfo> PrivilegeInfo::fromJson(const QJsonValue& v) {
  JsonReader r(v);
  PrivilegeInfo p;
  p.elevated = r.boolean("elevated");
  return r.finish(std::move(p));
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
