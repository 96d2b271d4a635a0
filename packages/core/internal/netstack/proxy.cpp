// Upstream URL parsing.
#include <charconv>

#include "netstack/netstack.hpp"
#include "uri/uri.hpp"

namespace velarin::netstack {

std::string Proxy::Address() const {
  return uri::JoinHostPort(host, port);
}

// Splits the text step by step into scheme, host and port, and returns an error at the first part
// that does not fit. The host is kept without brackets and is not checked beyond being non-empty.
Result<Proxy> ParseProxy(std::string_view url) {
  constexpr std::string_view scheme = "socks5://";
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("invalid proxy url \"" + std::string(url) + "\": missing scheme");
  // The comparison is exact, so an upper-case scheme is refused.
  if (url.substr(0, sep + 3) != scheme)
    return fail("unsupported proxy scheme \"" + std::string(url.substr(0, sep)) + "\"");
  std::string_view rest = url.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos)
    return fail("invalid proxy url \"" + std::string(url) + "\": only host:port is allowed");
  std::string_view host, port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return fail("invalid proxy url \"" + std::string(url) + "\": bad bracketed host");
    // For [::1]:1080 the bracket closes at 4, giving the host ::1 and the port from position 6.
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    // Exactly one colon is accepted here, so an IPv6 address without brackets fails instead of
    // being split at its last group.
    if (colon == std::string_view::npos || rest.find(':') != colon)
      return fail("invalid proxy url \"" + std::string(url) + "\": missing port");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return fail("invalid proxy url \"" + std::string(url) + "\": missing host");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so comparing end refuses a port like 80x, while a
  // number too large for unsigned sets ec.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return fail("invalid proxy url \"" + std::string(url) + "\": bad port \"" + std::string(port) + "\"");
  return Proxy{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace velarin::netstack
