/*
 * Turns the text of one share link into a profile. The link is trimmed, checked for its scheme and
 * split by the uri helpers; then the password, host and port are checked in that order, and the
 * first failure is returned.
 */
#include "anytlsuri/anytlsuri.hpp"

#include <fmt/format.h>

#include "uri/uri.hpp"

namespace velarin::anytlsuri {

namespace {

bool truthy(std::string_view v) { return v == "1" || uri::ASCIILower(v) == "true"; }

}  // namespace

Result<config::Profile> Parse(std::string_view link) {
  std::string_view text = uri::TrimSpace(link);
  if (!text.starts_with("anytls://")) return fail("not an anytls:// URI");
  auto u = uri::Parse(text);
  if (!u) return fail(u.error());

  std::string password = !u->user.empty() ? u->user : u->password;
  if (password.empty()) return fail("anytls password missing");
  if (u->host.empty()) return fail("anytls host missing");
  int64_t port = 443;
  // A bare colon, as in "h:", gives an empty port and keeps 443.
  if (!u->port.empty()) {
    auto p = uri::ParseDecimal(u->port);
    if (!p) return fail("invalid anytls port");
    port = *p;
  }

  config::Profile out;
  out.Name = uri::QueryUnescape(u->fragment).value_or("");
  // A missing name, or one that cannot be unescaped, becomes host:port; an IPv6 host gets its
  // brackets back, as in "[2001:db8::1]:443".
  if (out.Name.empty()) {
    bool v6 = u->host.find(':') != std::string::npos;
    out.Name = v6 ? fmt::format("[{}]:{}", u->host, port) : fmt::format("{}:{}", u->host, port);
  }
  out.ID = fmt::format("anytls-{}-{}", u->host, port);
  out.Server = u->host;
  out.Port = port;
  out.Password = std::move(password);
  out.Method = config::kProtocolAnyTLS;
  out.Protocol = config::kProtocolAnyTLS;
  out.SNI = uri::QueryValue(u->rawQuery, "sni").value_or("");
  out.Insecure = truthy(uri::QueryValue(u->rawQuery, "insecure").value_or(""));
  return out;
}

}  // namespace velarin::anytlsuri
