// The application's copies of the daemon's records, read from and written to JSON.
#pragma once

#include "Models/Decoded.hpp"

#include <QHashFunctions>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <expected>
#include <optional>

namespace mirevo {



struct Profile {
  QString id;
  QString name;
  QString server;
  qint64 port = 0;
  QString password;
  QString method;
  std::optional<QString> plugin;
  std::optional<QString> protocolName;
  std::optional<QString> sni;
  std::optional<bool> insecure;
  std::optional<QString> subscriptionId;

  static Decoded<Profile> fromJson(const QJsonValue& v);
  bool operator==(const Profile&) const = default;
};

struct Subscription {
  QString id;
  QString name;
  QString url;
  std::optional<QString> lastSyncAt;
  qint64 nodeCount = 0;
  std::optional<QString> lastError;
  bool autoUpdate = false;

  static Decoded<Subscription> fromJson(const QJsonValue& v);
  bool operator==(const Subscription&) const = default;
};

struct Settings {
  QString activeProfileId;
  qint64 localPort = 1080;
  qint64 httpPort = 1087;
  VPNMode mode = VPNMode::systemProxy;
  QString tunDevice = QStringLiteral("utun198");
  QString dns = QStringLiteral("1.1.1.1");
  bool bypassLAN = true;

  static Decoded<Settings> fromJson(const QJsonValue& v);
  // All seven keys, always, in this order.
  QByteArray toJson() const;
  bool operator==(const Settings&) const = default;
};

struct VPNStatus {
  bool connected = false;
  VPNMode mode = VPNMode::systemProxy;
  QString localAddr;
  std::optional<QString> httpAddr;
  QString profileId;
  QString profileName;
  std::optional<QString> startedAt;
  std::optional<QString> error;
  std::optional<bool> elevated = false;

  static Decoded<VPNStatus> fromJson(const QJsonValue& v);
  bool operator==(const VPNStatus&) const = default;
};

struct ConfigStore {
  QList<Profile> profiles;
  std::optional<QList<Subscription>> subscriptions;
  Settings settings;

  static Decoded<ConfigStore> fromJson(const QJsonValue& v);
  bool operator==(const ConfigStore&) const = default;
};

struct SubscriptionImportResult {
  Subscription subscription;
  QList<Profile> profiles;
  qint64 count = 0;

  static Decoded<SubscriptionImportResult> fromJson(const QJsonValue& v);
  bool operator==(const SubscriptionImportResult&) const = default;
};

struct APIErrorBody {
  QString error;
  static Decoded<APIErrorBody> fromJson(const QJsonValue& v);
};

struct PrivilegeInfo {
  bool elevated = false;
  static Decoded<PrivilegeInfo> fromJson(const QJsonValue& v);
};

// A list of records of one type; one bad element fails the whole list.
template <class T>
Decoded<QList<T>> listFromJson(const QJsonValue& v);

// JSON text of a string value, quotes included.
QByteArray jsonString(const QString& s);

size_t qHash(const Profile& p, size_t seed = 0) noexcept;
size_t qHash(const Settings& s, size_t seed = 0) noexcept;
size_t qHash(const VPNStatus& s, size_t seed = 0) noexcept;

}  // namespace mirevo
