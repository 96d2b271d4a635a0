// Client of the daemon's loopback control API.
#pragma once

#include "Models/Models.hpp"
#include "Models/NodeModels.hpp"
#include "Models/Error.hpp"
#include "Net/HttpSupport.hpp"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace QCoro {
template <typename T>
class Task;
}
class QNetworkAccessManager;

namespace mirevo {

// The reply of /api/profiles/import: one profile for a share link, or a subscription import
// result for a subscription link.
struct LinkImportResult {
  qint64 nodes = 0;
  static Decoded<LinkImportResult> fromJson(const QJsonValue& v);
};

namespace CoreAPIError {
// http: the daemon answered with an error status (httpStatus) and its text; privilege: the same
// for a mode switch the daemon refused for want of privilege (the only one it tells in its text).
enum class Kind { http, invalidURL, decoding, empty, timeout, privilege };
inline constexpr auto kDomain = "CoreAPIError";
Error make(Kind kind, int httpStatus = 0, const QString& message = {});
bool is(const Error& e, Kind kind);
}  // namespace CoreAPIError

struct CoreHealth {
  struct Features {
    std::optional<bool> httpProxy;
    static Decoded<Features> fromJson(const QJsonValue& v);
  };
  QString status;
  std::optional<Features> features;

  static Decoded<CoreHealth> fromJson(const QJsonValue& v);
};

// The counter every change of the daemon's store bumps (GET /api/revision).
struct StoreRevision {
  qint64 revision = 0;
  static Decoded<StoreRevision> fromJson(const QJsonValue& v);
};

// The daemon's rule routing (GET/POST /api/routing), the members the app uses: the mode ("global"
// or "rules"), where the rules come from ("custom", "subscription" or "default") and the lines.
struct RoutingRecord {
  QString mode;
  QString source;
  QStringList rules;

  bool rulesMode() const { return mode == QLatin1String("rules"); }
  bool operator==(const RoutingRecord&) const = default;
  static Decoded<RoutingRecord> fromJson(const QJsonValue& v);
};

// The acknowledgement the daemon sends ({"ok":true}); its content is not used.
struct Acknowledgement {
  static Decoded<Acknowledgement> fromJson(const QJsonValue& v);
};

class CoreAPI {
 public:
  static constexpr Timeouts kQuick{std::chrono::seconds(6), std::chrono::seconds(8)};
  static constexpr Timeouts kRegular{std::chrono::seconds(45), std::chrono::seconds(60)};

  explicit CoreAPI(QString baseURL);
  // Tests inject shorter limits.
  CoreAPI(QString baseURL, Timeouts quick, Timeouts regular);

  const QString& baseURL() const;

  QCoro::Task<Result<CoreHealth>> health() const;
  QCoro::Task<Result<VPNStatus>> status() const;
  QCoro::Task<Result<ConfigStore>> config() const;
  // Quick; an older daemon without the route answers 404.
  QCoro::Task<Result<StoreRevision>> revision() const;
  QCoro::Task<Result<QList<Profile>>> profiles() const;
  QCoro::Task<Result<QList<Subscription>>> subscriptions() const;
  QCoro::Task<Result<PrivilegeInfo>> privilege() const;
  QCoro::Task<Result<>> setActiveProfile(QString id) const;
  QCoro::Task<Result<>> deleteProfile(QString id) const;
  QCoro::Task<Result<>> deleteSubscription(QString id) const;
  QCoro::Task<Result<SubscriptionImportResult>> importSubscription(QString url, QString name) const;
  // One share link or subscription link through /api/profiles/import: how many nodes came in.
  QCoro::Task<Result<LinkImportResult>> importLink(QString uri) const;
  QCoro::Task<Result<Settings>> updateSettings(Settings settings) const;
  QCoro::Task<Result<VPNStatus>> connect() const;
  QCoro::Task<Result<VPNStatus>> disconnect() const;
  QCoro::Task<Result<VPNStatus>> switchMode(VPNMode mode) const;
  QCoro::Task<Result<>> shutdown() const;
  // The real test of the given nodes through the daemon (its selection's test URL, its time limit);
  // the answer lists them in that order. Regular limits: a test takes up to a few seconds per node.
  QCoro::Task<Result<QList<NodeTestResult>>> testProfiles(QStringList ids) const;
  // The automatic choice; an older daemon without the routes answers 404.
  QCoro::Task<Result<Selection>> selection() const;
  QCoro::Task<Result<Selection>> setSelection(Selection selection) const;
  // Every subscription's quota, null members where the provider sent none (404 on an older daemon).
  QCoro::Task<Result<QList<SubscriptionUsage>>> subscriptionUsage() const;
  // Quick; an older daemon without the route answers 404. Empty `rules` are left out of the
  // request, which the daemon reads as "no custom list".
  QCoro::Task<Result<RoutingRecord>> routing() const;
  QCoro::Task<Result<RoutingRecord>> setRouting(QString mode, QStringList rules) const;
  // The two probes never fail.
  QCoro::Task<bool> supportsHttpProxy() const;
  QCoro::Task<bool> supportsModeSwitch() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> d_;
};

// "?id=" value: every byte outside RFC 3986's unreserved set percent-encoded, upper-case hex.
QByteArray encodeQueryValue(const QString& value);

// The message of an HTTP error reply: the daemon's error body, else the body as UTF-8 text,
// else "HTTP <status>".
QString httpErrorMessage(int status, const QByteArray& body);

}  // namespace mirevo
