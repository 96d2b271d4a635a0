#pragma once
// Pure helpers of the AnyTLS local client: the stream's target address and the preface.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "anytls/anytls.hpp"
#include "errors/errors.hpp"

namespace velarin::anytlsclient {

// 1 to 253 characters (254 with a trailing dot) of letters, digits, '-', '_' and '.', no empty
// label, labels of at most 63 characters, none starting or ending with '-', not all digits.
bool isDomainName(std::string_view s);

// The SOCKS5 address the local client sent, re-encoded as the stream's first data: IPv4 and
// IPv4-mapped literals in the 4-byte form, other IPv6 literals in the 16-byte form, anything
// else as a host name that must be a valid DNS name.
Result<std::vector<uint8_t>> targetAddress(std::span<const uint8_t> raw);

// SHA-256 digest of the password, the padding length for packet 0 of the scheme, then that many
// zero bytes; the length is kept within the 16,384-byte preface buffer.
inline constexpr std::size_t kPrefaceBuffer = 16384;
std::string buildPreface(const std::array<uint8_t, 32>& digest, const anytls::PaddingScheme& scheme);
std::array<uint8_t, 32> passwordDigest(std::string_view password);

}  // namespace velarin::anytlsclient
