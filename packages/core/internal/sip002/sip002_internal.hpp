#pragma once
// The link parser's internal steps, kept apart so that the tests can reach them.

#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace velarin::sip002 {

// Trailing '=' removed, then URL-safe unpadded, standard unpadded, URL-safe padded, standard
// padded; the first that succeeds wins. Error "unable to decode".
Result<std::string> decodeBase64(std::string_view s);
// Upper case, with the AEAD_* aliases mapped onto the usual cipher names.
std::string normalizeMethod(std::string_view m);
// Lower case, '_' and ' ' replaced by '-'.
std::string sanitizeID(std::string_view m);
// An unbracketed IPv6 literal with a port gets its brackets: "::1:80" -> "[::1]:80".
std::string ensureBracketed(std::string_view addr);

}  // namespace velarin::sip002
