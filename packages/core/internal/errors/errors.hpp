#pragma once
// Errors are values: every operation that can fail returns Result<T>, whose error carries the
// message text that the control API and the start-up lines print unchanged.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velarin {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  explicit Error(const char* msg) : message(msg) {}

  friend bool operator==(const Error&, const Error&) = default;
};

// wrap("resolve server", cause) -> "resolve server: <cause>"
inline Error wrap(std::string_view prefix, const Error& cause) {
  std::string s;
  s.reserve(prefix.size() + 2 + cause.message.size());
  s.append(prefix).append(": ").append(cause.message);
  return Error(std::move(s));
}

template <class T = void>
using Result = std::expected<T, Error>;

// The one spelling for returning an error: return fail("text") or fail(wrap("step", cause)).
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Text of an errno value as the C library writes it ("No such file or directory").
std::string errnoText(int err);

}  // namespace velarin
