// Client of the cloud account service: sign-in, the account record, its proxy ports and
// subscription link, the update notice.
#pragma once

#include "Models/CloudModels.hpp"
#include "Models/Error.hpp"
#include "Net/HttpSupport.hpp"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace QCoro {
template <typename T>
class Task;
}

namespace mirevo {

namespace CloudAPIError {
enum class Kind { http, network, invalidURL, decoding, redirected, tooLarge };
inline constexpr auto kDomain = "CloudAPIError";
// http: httpStatus is the status (-1 when the answer was not HTTP), the description the message;
// network: the description is the transport message; redirected: the service sent the request to
// another origin, which is not followed; tooLarge: the reply is over kMaxReplyBytes.
Error make(Kind kind, int httpStatus = 0, const QString& message = {});
bool is(const Error& e, Kind kind);
}  // namespace CloudAPIError

// Where the base URL may come from, in the order they are considered.
struct CloudBaseURLSources {
  std::optional<QString> environment;  // VELARIN_API_BASE, even when empty
  std::optional<QString> userDefault;  // QSettings "cloud.apiBaseURL", when it is a string
  std::optional<QString> bundle;       // MirevoAPIBaseURL of the bundle (macOS) or the build (Linux)
  QString builtIn;

  static CloudBaseURLSources current();
};

// The first source present decides; a value that does not parse as a URL gives the built-in default.
QUrl resolveCloudBaseURL(const CloudBaseURLSources& sources);
QUrl resolveCloudBaseURL();
QString builtInCloudBaseURL();

// Standard reason phrase of an HTTP status code.
QString httpReasonPhrase(int status);

class CloudAPI {
 public:
  // 15 s without further data, 20 s for the whole exchange.
  static constexpr Timeouts kLimits{std::chrono::seconds(15), std::chrono::seconds(20)};
  // No reply of the service comes near this; a bigger one is refused before it is read whole.
  static constexpr qint64 kMaxReplyBytes = 1 << 20;

  explicit CloudAPI(QUrl baseURL, Timeouts limits = kLimits);

  const QUrl& baseURL() const;

  QCoro::Task<Result<CloudAuthResponse>> registerAccount(QString email, QString password) const;
  QCoro::Task<Result<CloudAuthResponse>> login(QString email, QString password) const;
  QCoro::Task<Result<CloudMe>> fetchMe(QString token) const;
  QCoro::Task<Result<CloudMe>> updateProxy(QString token, qint64 socksPort, qint64 httpPort) const;
  QCoro::Task<Result<CloudSubscriptionAccess>> fetchSubscriptionAccess(QString token) const;
  QCoro::Task<Result<CloudUpdateInfo>> fetchUpdateInfo() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> d_;
};

}  // namespace mirevo
