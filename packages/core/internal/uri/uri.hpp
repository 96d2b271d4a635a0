#pragma once
// The small URL toolkit shared by the link parsers and the subscription fetcher: generic URL
// parsing (RFC 3986, Boost.URL behind the door), query and form decoding, Base64 in both
// alphabets, and the text helpers they all need.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace velarin::uri {

// One parsed URL. Userinfo and fragment are percent-decoded once; everything else is kept as
// written except the scheme, which is lower-cased.
struct URL {
  std::string scheme;  // lower case
  bool hasUserinfo = false;
  std::string user;      // decoded; the userinfo up to its first ':'
  bool hasPassword = false;
  std::string password;  // decoded; the userinfo after its first ':'
  std::string hostport;  // the authority's host part as written (brackets kept) plus ":port"
  std::string host;      // decoded, without the brackets of an IP literal
  bool hasPort = false;  // a ':' follows the host (the port text may still be empty)
  std::string port;      // all digits or empty
  std::string path;      // as written
  bool hasQuery = false;
  std::string rawQuery;  // as written, without '?'
  bool hasFragment = false;
  std::string fragment;  // decoded
  std::string text;      // the URL written back out (lower-case scheme, unsafe bytes escaped)
};

// Parses text as a generic URL. Fails on a control character, a malformed percent escape
// anywhere, a port that is not all digits and any other break of the URL syntax. Bytes that
// RFC 3986 never allows (blanks, non-ASCII, ", <, >, \, ^, `, {, |, } and a second '#') are
// taken as if they had been percent-escaped.
Result<URL> Parse(std::string_view text);

// Decodes a form-encoded query component: '+' is a blank, %XX its byte. Fails on a '%' that is
// not followed by two hex digits.
std::optional<std::string> QueryUnescape(std::string_view s);

// First value of key in a raw query. Pairs are separated by '&' only; a pair holding a raw ';'
// or a malformed escape is skipped, as is an empty pair.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key);

// Base64 decoding of one alphabet and padding rule. CR and LF anywhere are skipped. Unpadded
// input must not contain '='; padded input must be a whole number of 4-character groups.
enum class Alphabet { Standard, URLSafe };
std::optional<std::string> Base64Decode(std::string_view s, Alphabet a, bool padded);

// Splits "host:port" at its last ':'; an IPv6 host is written in brackets, which are removed.
// Errors name the address: "address <addr>: missing port in address", "... too many colons
// in address", "... missing ']' in address", "... unexpected '[' in address" and
// "... unexpected ']' in address".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// host:port, the host in brackets when it contains a colon: the inverse of SplitHostPort.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

// Strips leading and trailing white space (ASCII and the Unicode space characters, in UTF-8).
std::string_view TrimSpace(std::string_view s);
std::string ASCIILower(std::string_view s);
std::string ASCIIUpper(std::string_view s);
bool AllDigits(std::string_view s);  // non-empty and only 0-9
// Decimal integer of an all-digit text; nullopt when empty, not digits or out of range.
std::optional<int64_t> ParseDecimal(std::string_view s);

}  // namespace velarin::uri
