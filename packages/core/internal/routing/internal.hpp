#pragma once
// Private to the routing module: the text helpers the parser and the matcher share.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "routing/routing.hpp"

namespace velarin::routing {

// Lower case, surrounding blanks and trailing dots gone.
std::string NormalizeDomain(std::string_view d);
// An IPv4 or IPv6 literal (brackets and a zone allowed); IPv4-mapped IPv6 reads as IPv4, which
// is kept in the first 4 bytes.
bool ParseIP(std::string_view text, std::array<std::uint8_t, 16>& out, bool& v6);
// "net/len" into r.net, r.bits and r.v6, host bits cleared.
bool ParseCIDR(std::string_view text, Rule& r);

}  // namespace velarin::routing
