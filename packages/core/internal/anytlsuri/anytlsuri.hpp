#pragma once
// AnyTLS share links (anytls://password@host[:port][/?sni=..&insecure=..][#name]) turned into
// one Profile. A pure function over text.

#include <string_view>

#include "config/config.hpp"
#include "errors/errors.hpp"

namespace velarin::anytlsuri {

// The profile of one anytls:// link: Protocol and Method "anytls", ID "anytls-<host>-<port>",
// port 443 when the link names none.
Result<config::Profile> Parse(std::string_view link);

}  // namespace velarin::anytlsuri
