/*
 * Text helpers that trim Unicode white space from UTF-8, change ASCII case, parse unsigned
 * decimals, and split or join host and port. They work on bytes and do not depend on the locale.
 * Splitting takes the brackets off a host and joining puts them back when the host holds a colon,
 * so an IPv6 address survives the round trip.
 */
#include <charconv>

#include "uri/uri.hpp"

namespace velarin::uri {
namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the space rune at the front of s, 0 when s does not begin with one.
size_t leadingSpace(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) return isSpaceRune(b(0)) ? 1 : 0;
  // Two-byte form: C2 A0 gives (2 << 6) | 0x20 = 0xA0, the no-break space. A truncated or
  // malformed sequence falls through to 0 and so is never trimmed.
  if ((b(0) & 0xE0) == 0xC0 && s.size() >= 2 && (b(1) & 0xC0) == 0x80) {
    char32_t r = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    return isSpaceRune(r) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && s.size() >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    char32_t r = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return isSpaceRune(r) ? 3 : 0;
  }
  return 0;
}

// Length of the space rune at the end of s, 0 when s does not end with one.
size_t trailingSpace(std::string_view s) {
  // Every space rune is at most three bytes long; find where the last rune starts.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - n]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: the rune starts further back
    // The rune must fill all n bytes: a space followed by a stray 0x80 gives length 1 against n =
    // 2, so nothing is cut.
    return leadingSpace(s.substr(s.size() - n)) == n ? n : 0;
  }
  return 0;
}

}  // namespace

// Returns a view into the caller's memory, which must outlive the result; input of nothing but
// spaces gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through unchanged.
std::string ASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ASCIIUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  // Turns away empty input and the minus sign that from_chars would accept.
  if (!AllDigits(s)) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow ends here: 9223372036854775807 parses, one more gives nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace velarin::uri

namespace velarin::uri {

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto addrErr = [&](std::string_view why) {
    std::string m = "address ";
    m.append(hp).append(": ").append(why);
    return fail(std::move(m));
  };
  // The last colon marks the port; any earlier one must sit inside brackets.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  size_t j = 0, k = 0;  // no '[' may appear from j on, no ']' from k on
  std::string_view host;
  // A colon was found, so hp has a first character.
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons,
    // "[::1]x:80" lacks a port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hp.substr(1, end - 1);
    // The searches below start past the accepted pair, so only a further bracket is an error.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  // The port is not checked: "host:" gives an empty one, and names pass as well as numbers.
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string s;
  s.reserve(host.size() + port.size() + 3);
  // The host must come without brackets, since one such as "[::1]" would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    s.append("[").append(host).append("]");
  } else {
    s.append(host);
  }
  s.append(":").append(port);
  return s;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  return JoinHostPort(host, std::to_string(port));
}

}  // namespace velarin::uri
