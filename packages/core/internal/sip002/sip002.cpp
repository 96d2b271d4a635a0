#include "sip002/sip002.hpp"

#include <fmt/format.h>

#include "sip002/sip002_internal.hpp"
#include "uri/uri.hpp"

namespace velarin::sip002 {

// Accepts either alphabet, padded or not. Any padding is stripped first and then recomputed: 22
// characters get "==", 23 get "=". The first attempt that succeeds is returned.
Result<std::string> decodeBase64(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::string padded(s);
  if (s.size() % 4 == 2) padded += "==";
  if (s.size() % 4 == 3) padded += "=";
  using uri::Alphabet;
  if (auto d = uri::Base64Decode(s, Alphabet::URLSafe, false)) return *d;
  if (auto d = uri::Base64Decode(s, Alphabet::Standard, false)) return *d;
  if (auto d = uri::Base64Decode(padded, Alphabet::URLSafe, true)) return *d;
  if (auto d = uri::Base64Decode(padded, Alphabet::Standard, true)) return *d;
  return fail("unable to decode");
}

// Maps the three AEAD_ names to the usual cipher names; any other method is just trimmed and put
// in upper case, without checking that it exists.
std::string normalizeMethod(std::string_view m) {
  std::string u = uri::ASCIIUpper(uri::TrimSpace(m));
  if (u == "AEAD_AES_128_GCM") return "AES-128-GCM";
  if (u == "AEAD_AES_256_GCM") return "AES-256-GCM";
  if (u == "AEAD_CHACHA20_POLY1305") return "CHACHA20-IETF-POLY1305";
  return u;
}

std::string sanitizeID(std::string_view m) {
  std::string s = uri::ASCIILower(m);
  for (char& c : s)
    if (c == '_' || c == ' ') c = '-';
  return s;
}

std::string ensureBracketed(std::string_view addr) {
  if (addr.starts_with('[')) return std::string(addr);
  size_t colons = 0;
  for (char c : addr) colons += c == ':';
  // Fewer than two colons means a host name or IPv4 address. Otherwise the last colon is taken to
  // start the port: "::1:8388" is host ::1 and port 8388.
  if (colons < 2) return std::string(addr);
  size_t last = addr.rfind(':');
  return uri::JoinHostPort(addr.substr(0, last), addr.substr(last + 1));
}

namespace {

struct Parts {
  std::string method, password, host, name, plugin;
  int64_t port = 0;
};

Result<Parts> fromSIP002(const uri::URL& u) {
  Parts p;
  p.method = u.user;
  p.password = u.password;
  // No password means that the user part may be base64 of "method:password". If it does not decode
  // to that, the fields stay as they are and Parse refuses the link as incomplete.
  if (p.password.empty() && !p.method.empty()) {
    if (auto d = decodeBase64(p.method)) {
      // Split at the first colon, so a password may itself contain colons.
      size_t colon = d->find(':');
      if (colon != std::string::npos && colon > 0) {
        p.password = d->substr(colon + 1);
        p.method = d->substr(0, colon);
      }
    }
  }
  p.host = u.host;
  auto port = uri::ParseDecimal(u.port);
  if (!port) return fail("invalid port");
  p.port = *port;
  p.name = uri::QueryUnescape(u.fragment).value_or("");
  p.plugin = uri::QueryValue(u.rawQuery, "plugin").value_or("");
  return p;
}

Result<Parts> fromWholeBase64(std::string_view text) {
  std::string_view rest = text.substr(5);  // after "ss://"
  std::string_view fragment;
  // The fragment is cut before the query, so a "?" inside the name does not end the payload early.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  auto decoded = decodeBase64(rest);
  if (!decoded) return fail(wrap("invalid base64 payload", decoded.error()));
  const std::string& d = *decoded;
  size_t at = d.rfind('@');
  if (at == std::string::npos) return fail("invalid legacy ss URI");
  std::string_view cred = std::string_view(d).substr(0, at);
  size_t colon = cred.find(':');
  if (colon == std::string_view::npos) return fail("invalid credentials in ss URI");
  Parts p;
  p.method = cred.substr(0, colon);
  p.password = cred.substr(colon + 1);
  auto hp = uri::SplitHostPort(ensureBracketed(std::string_view(d).substr(at + 1)));
  if (!hp) return fail(hp.error());
  p.host = hp->host;
  auto port = uri::ParseDecimal(hp->port);
  if (!port) return fail("invalid port");
  p.port = *port;
  // A name that cannot be unescaped becomes empty, and Parse then falls back to host:port.
  p.name = uri::QueryUnescape(fragment).value_or("");
  return p;
}

}  // namespace

Result<config::Profile> Parse(std::string_view link) {
  std::string_view text = uri::TrimSpace(link);
  if (!text.starts_with("ss://")) return fail("not an ss:// URI");
  auto u = uri::Parse(text);
  if (!u) return fail(u.error());
  auto parts = u->hasUserinfo ? fromSIP002(*u) : fromWholeBase64(text);
  if (!parts) return fail(parts.error());
  Parts& p = *parts;
  // A method of blanks alone would be stored empty once normalised.
  if (uri::TrimSpace(p.method).empty() || p.password.empty() || p.host.empty() || p.port <= 0)
    return fail("incomplete ss URI");

  config::Profile out;
  // Built from the method as the link spells it, not from the normalised one. ID and Name must be
  // made before p.host is moved into Server.
  out.ID = fmt::format("{}-{}-{}", p.host, p.port, sanitizeID(p.method));
  out.Name = p.name.empty() ? fmt::format("{}:{}", p.host, p.port) : std::move(p.name);
  out.Server = std::move(p.host);
  out.Port = p.port;
  out.Password = std::move(p.password);
  out.Method = normalizeMethod(p.method);
  out.Plugin = std::move(p.plugin);
  out.Protocol = config::kProtocolShadowsocks;
  return out;
}

}  // namespace velarin::sip002
