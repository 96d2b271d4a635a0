// The cloud account service's records, read from its JSON replies.
#pragma once

#include "Models/Models.hpp"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace mirevo {

struct CloudUser {
  QString id;
  QString email;

  static Decoded<CloudUser> fromJson(const QJsonValue& v);
  bool operator==(const CloudUser&) const = default;
};

// Traffic figures; each may be absent.
struct CloudSubscription {
  std::optional<qint64> trafficGbMonthly;
  std::optional<qint64> trafficLimitBytes;
  std::optional<qint64> trafficUsedBytes;
  std::optional<qint64> trafficRemainingBytes;

  static Decoded<CloudSubscription> fromJson(const QJsonValue& v);
  bool operator==(const CloudSubscription&) const = default;
};

// The local proxy ports stored on the account; absent or null members take these defaults.
struct CloudProxySettings {
  QString host = QStringLiteral("127.0.0.1");
  qint64 socksPort = 1080;
  qint64 httpPort = 1087;

  static Decoded<CloudProxySettings> fromJson(const QJsonValue& v);
  bool operator==(const CloudProxySettings&) const = default;
};

struct CloudMe {
  CloudUser user;
  CloudSubscription subscription;
  CloudProxySettings proxy;  // the defaults when the record has none
  QString downloadUrl;
  QString latestVersion;

  static Decoded<CloudMe> fromJson(const QJsonValue& v);
  bool operator==(const CloudMe&) const = default;
};

struct CloudAuthResponse {
  QString token;
  CloudMe me;

  static Decoded<CloudAuthResponse> fromJson(const QJsonValue& v);
  bool operator==(const CloudAuthResponse&) const = default;
};

struct CloudUpdateInfo {
  QString version;
  QString downloadUrl;
  std::optional<QString> notes;

  static Decoded<CloudUpdateInfo> fromJson(const QJsonValue& v);
  bool operator==(const CloudUpdateInfo&) const = default;
};

struct CloudSubscriptionAccess {
  QString url;
  QString expiresAt;  // carried, never interpreted

  static Decoded<CloudSubscriptionAccess> fromJson(const QJsonValue& v);
  bool operator==(const CloudSubscriptionAccess&) const = default;
};

// The body the service sends with an error status.
struct CloudErrorBody {
  QString error;

  static Decoded<CloudErrorBody> fromJson(const QJsonValue& v);
};

// Request bodies, compact JSON with exactly these members.
QByteArray cloudCredentialsJson(const QString& email, const QString& password);
QByteArray cloudProxyPortsJson(qint64 socksPort, qint64 httpPort);

}  // namespace mirevo
