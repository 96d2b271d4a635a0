// The daemon's records of node tests, of the automatic choice and of the subscriptions' usage.
#pragma once

#include "Models/Models.hpp"

namespace mirevo {

// One node's answer of POST /api/profiles/test: a latency or the daemon's error text.
struct NodeTestResult {
  QString id;
  std::optional<qint64> latencyMs;
  std::optional<QString> error;

  static Decoded<NodeTestResult> fromJson(const QJsonValue& v);
  bool operator==(const NodeTestResult&) const = default;
};

// GET/POST /api/selection, without its results (the app shows its own test's).
struct Selection {
  bool autoSelect = false;
  qint64 intervalSec = 300;
  qint64 toleranceMs = 50;

  static Decoded<Selection> fromJson(const QJsonValue& v);
  // {"auto","intervalSec","toleranceMs"}: the test URL keeps the daemon's value.
  QByteArray toJson() const;
  bool operator==(const Selection&) const = default;
};

// One subscription's quota as its provider last sent it (bytes; expire in Unix seconds).
struct SubscriptionUsage {
  QString id;
  std::optional<qint64> upload;
  std::optional<qint64> download;
  std::optional<qint64> total;
  std::optional<qint64> expire;

  static Decoded<SubscriptionUsage> fromJson(const QJsonValue& v);
  // Whether the provider sent any of the traffic figures.
  bool known() const { return upload || download || total; }
  bool operator==(const SubscriptionUsage&) const = default;
};

}  // namespace mirevo
