// Pieces both HTTP clients share: a direct, stateless QNetworkAccessManager and the two time limits.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QTimer>

#include <chrono>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace mirevo {

// Time-outs of one client profile: without data, and for the whole exchange.
struct Timeouts {
  std::chrono::milliseconds idle;
  std::chrono::milliseconds total;
};

// No proxy of any kind, no cache, replies owned by the caller.
void makeDirect(QNetworkAccessManager& nam);

// Nothing survives the exchange: no cookies, no cache, no stored credentials.
void keepNoState(QNetworkRequest& req);

// Aborts a reply once no data has come for `idle`, or once `total` has passed since construction.
class ReplyLimits {
 public:
  ReplyLimits(QNetworkReply* reply, Timeouts limits);
  ReplyLimits(const ReplyLimits&) = delete;
  ReplyLimits& operator=(const ReplyLimits&) = delete;

  // Stops both timers; true when one of them ran out and aborted the reply.
  bool finish();

 private:
  QTimer idle_;
  QTimer total_;
  bool expired_ = false;
};

// Any single JSON value, scalars and null included, or nothing when the text is not exactly one.
std::optional<QJsonValue> parseJson(const QByteArray& body);

}  // namespace mirevo
