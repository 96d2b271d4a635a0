// Failures of the application's operations, as values.
#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace mirevo {

// One failure: where it comes from, its code there, and the text the user sees.
//   domain "CoreAPIError": code is a CoreAPIError::Kind, httpStatus set for Kind::http;
//   domain "Mirevo": the launcher's codes 1 to 5 and 7;
//   domain "MirevoRule": a rule of the application's own (AppRule::Kind), no request made;
//   domain "QNetworkReply": a transport failure passed through (code: QNetworkReply::NetworkError);
//   other domains: platform failures passed through (process start, files).
struct Error {
  QString domain;
  int code = 0;
  QString description;
  int httpStatus = 0;

  bool operator==(const Error&) const = default;
};

// The application's own rules that stop an operation before any request.
namespace AppRule {
enum class Kind {
  signInRequired = 1,    // "请先登录"
  httpProxyMissing = 2,  // connected, but the daemon reports no HTTP proxy listening
};
inline constexpr auto kDomain = "MirevoRule";
inline bool is(const Error& e, Kind kind) { return e.domain == QLatin1String(kDomain) && e.code == int(kind); }
inline Error make(Kind kind) {
  QString text;
  switch (kind) {
    case Kind::signInRequired: text = QStringLiteral("请先登录"); break;
    case Kind::httpProxyMissing: text = QStringLiteral("HTTP 代理未启动，请完全退出 Mirevo 后重新打开再连接"); break;
  }
  return Error{QString::fromLatin1(kDomain), int(kind), text, 0};
}
}  // namespace AppRule

struct Failure {
  Error error;
};
inline Failure fail(Error e) { return Failure{std::move(e)}; }

// A value or the Error that stopped it. (libstdc++ 12's std::expected cannot be the result of a
// QCoro task: its unconstrained operator== recurses when QCoro compares coroutine handles.)
template <class T = void>
class Result {
 public:
  Result() = default;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Failure f) : e_(std::move(f.error)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

}  // namespace mirevo
