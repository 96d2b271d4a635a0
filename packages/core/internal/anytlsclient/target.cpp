/*
 * Checks and re-encodes the target address a local client asks for, and builds the AnyTLS preface.
 * An address goes from raw bytes through decoding and a host check to a fresh encoding, so a
 * malformed name stops here. The preface joins a 32-byte digest, as passwordDigest makes it, to
 * zero padding sized by the scheme.
 */
#include "target.hpp"

#include <random>

#include <openssl/evp.h>

#include "netutil/netutil.hpp"

namespace velarin::anytlsclient {

bool isDomainName(std::string_view s) {
  auto n = s.size();
  if (n == 0 || n > 254 || (n == 254 && s.back() != '.')) return false;
  if (s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return false;
  bool nonDigit = false;
  std::size_t start = 0;
  // The bound includes s.size() so that "a..", cut to "a." above, still yields an empty last label
  // and fails.
  while (start <= s.size()) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    auto label = s.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      if (!letter && !digit && c != '-' && c != '_') return false;
      if (!digit) nonDigit = true;
    }
    start = dot + 1;
  }
  // A dotted number such as "1.2.3" has no other character in its labels and is refused.
  return nonDigit;
}

Result<std::vector<uint8_t>> targetAddress(std::span<const uint8_t> raw) {
  auto a = netutil::DecodeAddr(raw);
  if (!a) return fail(a.error());
  if (!netutil::LiteralIP(a->host) && !isDomainName(a->host)) return fail("invalid host name " + a->host);
  return netutil::EncodeAddr(a->host, a->port);
}

std::string buildPreface(const std::array<uint8_t, 32>& digest, const anytls::PaddingScheme& scheme) {
  // One generator per thread, seeded once, so calls need no lock.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::size_t pad = 0;
  for (int s : scheme.Sizes(0, rng)) {
    if (s == anytls::kCheck) continue;
    pad = static_cast<std::size_t>(s);
    break;
  }
  // 34 is the digest plus two length bytes, which leaves at most 16350 for padding.
  pad = std::min(pad, kPrefaceBuffer - 34);
  std::string out;
  out.reserve(kPrefaceBuffer);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  // High byte first: 300 is sent as 1, then 44.
  out.push_back(static_cast<char>(pad >> 8));
  out.push_back(static_cast<char>(pad));
  out.append(pad, '\0');
  return out;
}

std::array<uint8_t, 32> passwordDigest(std::string_view password) {
  std::array<uint8_t, 32> d{};
  unsigned n = 0;
  EVP_Digest(password.data(), password.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

}  // namespace velarin::anytlsclient
