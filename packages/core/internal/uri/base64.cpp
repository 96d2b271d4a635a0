/*
 * Decodes standard or URL-safe Base64 through two lookup tables built at compile time. Each
 * character becomes a six-bit value shifted into an accumulator, which gives up three bytes for
 * every four characters; leftovers and padding are judged after the loop. CR and LF are skipped
 * anywhere, and any other character outside the chosen alphabet yields nullopt.
 */
#include <array>

#include "uri/uri.hpp"

namespace velarin::uri {
namespace {

constexpr int kBad = -1;

constexpr std::array<int8_t, 256> table(Alphabet a) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kBad;
  const char* chars = a == Alphabet::Standard
                          ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kStd = table(Alphabet::Standard);
constexpr auto kURL = table(Alphabet::URLSafe);

}  // namespace

std::optional<std::string> Base64Decode(std::string_view s, Alphabet a, bool padded) {
  const auto& t = a == Alphabet::Standard ? kStd : kURL;
  std::string out;
  out.reserve(s.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;    // sextets in acc
  size_t n = 0;    // significant characters seen (data and padding)
  int pad = 0;     // '=' seen
  for (char ch : s) {
    if (ch == '\r' || ch == '\n') continue;
    ++n;
    if (ch == '=') {
      if (!padded) return std::nullopt;
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    // The cast keeps bytes above 0x7F from becoming negative indexes.
    int v = t[static_cast<unsigned char>(ch)];
    if (v == kBad) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (padded) {
    // Line breaks do not count here: "QQ==" passes with n = 4, pad = 2 and have = 2.
    if (n % 4 != 0 || pad > 2) return std::nullopt;
    if (pad > 0 && have + pad != 4) return std::nullopt;
  }
  switch (have) {
    case 0: break;
    case 1: return std::nullopt;  // a lone sextet carries no whole byte
    // Twelve bits hold one byte and four spare bits: "QQ" gives acc = 16 * 64 + 16 = 1040, and
    // 1040 >> 4 = 65, 'A'.
    case 2: out.push_back(static_cast<char>(acc >> 4)); break;
    case 3:
      out.push_back(static_cast<char>(acc >> 10));
      out.push_back(static_cast<char>(acc >> 2));
      break;
  }
  return out;
}

}  // namespace velarin::uri
