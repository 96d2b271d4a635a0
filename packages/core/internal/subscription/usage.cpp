// The headers a provider sends beside a subscription body: the account's usage and the
// refresh interval it asks for.

#include <charconv>

#include "subscription/subscription.hpp"
#include "uri/uri.hpp"

namespace velarin::subscription {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// A count of bytes or seconds: digits, with a fraction some providers add dropped.
std::optional<std::uint64_t> readCount(std::string_view v) {
  // Blanks are trimmed outside and inside one pair of quotes, so `" 42 "` reads as 42. The size
  // test keeps a lone quote from counting as both ends of a pair.
  v = uri::TrimSpace(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = uri::TrimSpace(v.substr(1, v.size() - 2));
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // An unsigned target takes no minus sign, and a number past 64 bits reports an error, so "-1"
  // and overflow both give nullopt and never a wrapped count.
  if (ec != std::errc() || end == v.data()) return std::nullopt;
  std::string_view rest(end, static_cast<size_t>(v.data() + v.size() - end));
  if (!rest.empty()) {
    // "12.7" gives 12; "12.", "12.x" and "12 GB" are refused.
    if (rest.front() != '.' || rest.size() == 1) return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return n;
}

}  // namespace

std::optional<Usage> ParseUserInfo(std::string_view header) {
  Usage u;
  bool any = false;
  while (!header.empty()) {
    size_t cut = header.find_first_of(";,");
    std::string_view item = header.substr(0, cut);
    header = cut == std::string_view::npos ? std::string_view() : header.substr(cut + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(uri::TrimSpace(item.substr(0, eq)));
    auto value = readCount(item.substr(eq + 1));
    // An unreadable value drops only its own item: in "upload=1; expire=; total=9" expire stays
    // unset and the rest is kept. When a key repeats, the last readable value wins.
    if (!value) continue;
    std::optional<std::uint64_t>* slot = key == "upload"     ? &u.upload
                                         : key == "download" ? &u.download
                                         : key == "total"    ? &u.total
                                         : key == "expire"   ? &u.expire
                                                             : nullptr;
    if (!slot) continue;
    *slot = value;
    any = true;
  }
  if (!any) return std::nullopt;
  return u;
}

std::optional<std::int64_t> ParseUpdateInterval(std::string_view header) {
  auto n = readCount(header);
  // The dot is looked for in the raw header because readCount has already dropped the fraction:
  // "1.5" would otherwise pass as 1.
  if (!n || *n == 0 || *n > 100000 || header.find('.') != std::string_view::npos) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

}  // namespace velarin::subscription
