// Pieces both HTTP clients share: a direct, stateless QNetworkAccessManager, the JSON request, the
// sending by method, the two time limits and the reading of the answer.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QUrl;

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

// A JSON request to `url` that keeps no state.
QNetworkRequest jsonRequest(const QUrl& url);

// A reply its caller owns; it goes once its signals are done.
struct ReplyDeleter {
  void operator()(QNetworkReply* reply) const;
};
using OwnedReply = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Sends `req` with `method`: GET and DELETE without a body, the others with `body` (empty when absent).
OwnedReply send(QNetworkAccessManager& nam, const QNetworkRequest& req, const QByteArray& method,
                const std::optional<QByteArray>& body);

// What a finished reply answered: its HTTP status and body.
struct HttpAnswer {
  int status = 0;
  QByteArray body;
  bool succeeded() const { return status >= 200 && status <= 299; }
};
// Nothing when no HTTP answer came (the reply's error tells why, if it has one).
std::optional<HttpAnswer> httpAnswer(QNetworkReply& reply);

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
