#pragma once
// Shadowsocks share links (ss://, the SIP002 form and the older whole-Base64 form) turned into
// one Profile. A pure function over text.

#include <string_view>

#include "config/config.hpp"
#include "errors/errors.hpp"

namespace velarin::sip002 {

// The profile of one ss:// link, Protocol "shadowsocks" and ID "<host>-<port>-<method>".
Result<config::Profile> Parse(std::string_view link);

}  // namespace velarin::sip002
