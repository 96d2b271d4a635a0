#include "uri/uri.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace velarin::uri {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Error parseError(std::string_view text, std::string_view reason) {
  std::string m = "parse \"";
  m.append(text).append("\": ").append(reason);
  return Error(std::move(m));
}

// Bytes that no part of a URL may hold as they are; they are read as their escapes.
bool needsEscape(unsigned char c) {
  if (c >= 0x80) return true;
  switch (c) {
    case ' ': case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Checks what the URL grammar alone would only report as "invalid": control bytes and broken
// escapes. Returns the reason, empty when the text passes.
std::string checkBytes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return "invalid control character in URL";
    if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])))
      return "invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"";
  }
  return {};
}

// Where the authority of s lies: after "scheme://" up to the first '/', '?' or '#'.
// Returns npos when s has none.
std::pair<size_t, size_t> authoritySpan(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return {std::string_view::npos, 0};
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {std::string_view::npos, 0};
  }
  if (s.substr(colon + 1, 2) != "//") return {std::string_view::npos, 0};
  size_t begin = colon + 3;
  size_t end = s.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = s.size();
  return {begin, end};
}

// The text the grammar sees: unsafe bytes escaped, every '#' after the first escaped, and in
// the authority every '@' but the last escaped (it belongs to the userinfo).
std::string escapeUnsafe(std::string_view s) {
  auto [ab, ae] = authoritySpan(s);
  size_t lastAt = std::string_view::npos;
  if (ab != std::string_view::npos) {
    size_t at = s.substr(ab, ae - ab).rfind('@');
    if (at != std::string_view::npos) lastAt = ab + at;
  }
  std::string out;
  out.reserve(s.size() + 16);
  bool inFragment = false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool inAuthority = ab != std::string_view::npos && i >= ab && i < ae;
    if (needsEscape(c) || (c == '#' && inFragment) || (c == '@' && inAuthority && i != lastAt)) {
      appendEscape(out, c);
      continue;
    }
    if (c == '#') inFragment = true;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// A port that follows the host must be digits; says which text broke it.
std::string checkPort(std::string_view s) {
  auto [ab, ae] = authoritySpan(s);
  if (ab == std::string_view::npos) return {};
  std::string_view hp = s.substr(ab, ae - ab);
  if (size_t at = hp.rfind('@'); at != std::string_view::npos) hp.remove_prefix(at + 1);
  std::string_view rest;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    rest = hp.substr(close + 1);
  } else if (size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    rest = hp.substr(colon);
  }
  if (rest.empty()) return {};
  bool ok = rest[0] == ':' && (rest.size() == 1 || AllDigits(rest.substr(1)));
  if (!ok) return "invalid port \"" + std::string(rest) + "\" after host";
  return {};
}

// A registered name may escape only bytes outside ASCII, or the percent sign itself.
std::string checkHostEscapes(std::string_view host) {
  for (size_t i = 0; i + 2 < host.size(); ++i) {
    if (host[i] != '%') continue;
    int v = hexValue(host[i + 1]) * 16 + hexValue(host[i + 2]);
    if (v < 0x80 && v != '%') return "invalid URL escape \"" + std::string(host.substr(i, 3)) + "\"";
  }
  return {};
}

std::string decoded(boost::urls::pct_string_view v) {
  std::string out;
  out.reserve(v.decoded_size());
  for (char c : v.decode()) out.push_back(c);
  return out;
}

}  // namespace

Result<URL> Parse(std::string_view text) {
  if (auto why = checkBytes(text); !why.empty()) return fail(parseError(text, why));
  if (auto why = checkPort(text); !why.empty()) return fail(parseError(text, why));
  std::string escaped = escapeUnsafe(text);
  auto r = boost::urls::parse_uri_reference(escaped);
  if (!r) return fail(parseError(text, "invalid URL syntax"));
  const boost::urls::url_view& v = *r;
  // An authority ends at '/', '?' or '#'; the grammar may stop early inside a port instead.
  if (v.has_authority() && !v.encoded_path().empty() && v.encoded_path().front() != '/')
    return fail(parseError(text, "invalid URL syntax"));
  if (v.host_type() == boost::urls::host_type::name) {
    if (auto why = checkHostEscapes(v.encoded_host()); !why.empty()) return fail(parseError(text, why));
  }

  URL u;
  u.scheme = ASCIILower(v.scheme());
  u.hasUserinfo = v.has_userinfo();
  if (u.hasUserinfo) {
    u.user = decoded(v.encoded_user());
    u.hasPassword = v.has_password();
    u.password = decoded(v.encoded_password());
  }
  u.hostport = decoded(v.encoded_host());
  if (v.has_port()) u.hostport.append(":").append(v.port());
  u.host = decoded(v.encoded_host_address());
  u.hasPort = v.has_port();
  u.port = v.port();
  u.path = v.encoded_path();
  u.hasQuery = v.has_query();
  u.rawQuery = v.encoded_query();
  u.hasFragment = v.has_fragment();
  u.fragment = decoded(v.encoded_fragment());
  u.text = u.scheme;
  u.text.append(escaped, v.scheme().size());
  return u;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto val = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!k || !val) continue;
    if (*k == key) return val;
  }
  return std::nullopt;
}

}  // namespace velarin::uri
