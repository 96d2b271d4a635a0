// Host names from a client's first bytes. Every length inside a ClientHello is checked against
// the one around it: a length that overruns its parent makes the hello malformed (None), while
// running out of the bytes received so far only means the rest has not arrived yet (More).
#include "netstack/sniff.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace velarin::netstack::sniff {
namespace {

constexpr std::uint8_t kHandshakeRecord = 0x16;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::size_t kMaxRecord = 16384 + 2048;  // a ciphertext record's limit; plaintext is 2^14

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A DNS host name in the form rules compare: lower case, no trailing dot. IP literals and
// anything with characters outside letters, digits, '-', '_' and '.' are no name.
Outcome named(std::string_view raw) {
  if (!raw.empty() && raw.back() == '.') raw.remove_suffix(1);
  if (raw.empty() || raw.size() > 253 || raw.front() == '.' || raw.back() == '.') return {};
  std::string name;
  name.reserve(raw.size());
  bool onlyDigits = true;
  char prev = 0;
  for (char c : raw) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok || (c == '.' && prev == '.')) return {};
    if (c != '.' && (c < '0' || c > '9')) onlyDigits = false;
    name.push_back(lower(c));
    prev = c;
  }
  if (onlyDigits) return {};  // a dotted IPv4 literal: the destination address says it all
  return {Status::Found, std::move(name)};
}

// Reads a message whose declared size (end) may exceed what has arrived (avail).
class Cursor {
 public:
  enum class Fault { Ok, Short, Bad };
  Cursor(const std::uint8_t* data, std::size_t avail, std::size_t end) : d_(data), avail_(avail), end_(end) {}

  Fault skip(std::size_t n) {
    if (n > end_ - pos_) return Fault::Bad;
    if (n > avail_ - std::min(avail_, pos_)) {
      pos_ += n;
      return Fault::Short;
    }
    pos_ += n;
    return Fault::Ok;
  }
  Fault number(std::size_t width, std::size_t& out) {
    std::size_t at = pos_;
    Fault f = skip(width);
    if (f != Fault::Ok) return f;
    out = 0;
    for (std::size_t i = 0; i < width; ++i) out = out << 8 | d_[at + i];
    return Fault::Ok;
  }
  // The next n bytes as a cursor of their own (its end may not overrun this one's).
  Fault sub(std::size_t n, Cursor& out) {
    if (n > end_ - pos_) return Fault::Bad;
    std::size_t have = avail_ > pos_ ? std::min(n, avail_ - pos_) : 0;
    out = Cursor(have ? d_ + pos_ : d_, have, n);
    pos_ += n;
    return Fault::Ok;
  }
  bool done() const { return pos_ == end_; }
  const std::uint8_t* here() const { return d_ + pos_; }

 private:
  const std::uint8_t* d_;
  std::size_t avail_, end_, pos_ = 0;
};

Outcome fault(Cursor::Fault f) { return {f == Cursor::Fault::Short ? Status::More : Status::None, {}}; }

#define VL_TRY(expr)                                  \
  do {                                                \
    if (auto f_ = (expr); f_ != Cursor::Fault::Ok) \
      return fault(f_);                               \
  } while (0)

Outcome fromServerNameList(Cursor ext) {
  std::size_t listLen = 0;
  VL_TRY(ext.number(2, listLen));
  Cursor list(nullptr, 0, 0);
  VL_TRY(ext.sub(listLen, list));
  while (!list.done()) {
    std::size_t type = 0, len = 0;
    VL_TRY(list.number(1, type));
    VL_TRY(list.number(2, len));
    const std::uint8_t* at = list.here();
    VL_TRY(list.skip(len));
    if (type == 0) return named(std::string_view(reinterpret_cast<const char*>(at), len));
  }
  return {};
}

Outcome fromClientHello(Cursor hello) {
  std::size_t n = 0;
  VL_TRY(hello.skip(2 + 32));  // legacy_version, random
  VL_TRY(hello.number(1, n));  // legacy_session_id
  if (n > 32) return {};
  VL_TRY(hello.skip(n));
  VL_TRY(hello.number(2, n));  // cipher_suites
  if (n == 0 || n % 2) return {};
  VL_TRY(hello.skip(n));
  VL_TRY(hello.number(1, n));  // legacy_compression_methods
  if (n == 0) return {};
  VL_TRY(hello.skip(n));
  if (hello.done()) return {};  // no extensions at all
  VL_TRY(hello.number(2, n));
  Cursor exts(nullptr, 0, 0);
  VL_TRY(hello.sub(n, exts));
  while (!exts.done()) {
    std::size_t type = 0, len = 0;
    VL_TRY(exts.number(2, type));
    VL_TRY(exts.number(2, len));
    Cursor ext(nullptr, 0, 0);
    VL_TRY(exts.sub(len, ext));
    if (type == kServerNameExtension) return fromServerNameList(ext);
  }
  return {};
}

#undef VL_TRY

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != prefix[i]) return false;
  return true;
}

Outcome fromHostValue(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty() || v.front() == '[') return {};  // an IPv6 literal
  if (auto colon = v.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = v.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    v = v.substr(0, colon);
  }
  return named(v);
}

}  // namespace

Outcome TlsServerName(Bytes b) {
  // The handshake bytes of the leading handshake records, joined.
  std::vector<std::uint8_t> hs;
  std::size_t pos = 0;
  while (pos < b.size() && hs.size() < kMaxHead) {
    std::size_t left = b.size() - pos;
    if (b[pos] != kHandshakeRecord || (left > 1 && b[pos + 1] != 3)) return {};
    if (left < 5) break;
    std::size_t len = std::size_t{b[pos + 3]} << 8 | b[pos + 4];
    if (len == 0 || len > kMaxRecord) return {};
    std::size_t have = std::min(len, left - 5);
    hs.insert(hs.end(), b.begin() + static_cast<std::ptrdiff_t>(pos + 5),
              b.begin() + static_cast<std::ptrdiff_t>(pos + 5 + have));
    pos += 5 + len;
    if (have < len) break;
    if (hs.size() >= 4 && hs.size() >= 4 + (std::size_t{hs[1]} << 16 | std::size_t{hs[2]} << 8 | hs[3])) break;
  }
  if (hs.empty()) return {Status::More, {}};
  if (hs[0] != kClientHello) return {};
  if (hs.size() < 4) return {Status::More, {}};
  std::size_t helloLen = std::size_t{hs[1]} << 16 | std::size_t{hs[2]} << 8 | hs[3];
  std::size_t avail = hs.size() - 4;
  Outcome out = fromClientHello(Cursor(hs.data() + 4, std::min(avail, helloLen), helloLen));
  if (out.status == Status::More && hs.size() >= kMaxHead) return {};
  return out;
}

Outcome HttpHost(Bytes b) {
  static constexpr std::array<std::string_view, 9> methods = {"GET ",    "POST ",    "HEAD ",  "PUT ",  "DELETE ",
                                                              "OPTIONS ", "CONNECT ", "PATCH ", "TRACE "};
  std::string_view s(reinterpret_cast<const char*>(b.data()), std::min(b.size(), kMaxHead));
  bool known = false;
  for (std::string_view m : methods) {
    if (s.size() < m.size() && m.starts_with(s)) return {Status::More, {}};
    if (s.starts_with(m)) known = true;
  }
  if (!known) return {};
  std::size_t eol = s.find('\n');
  while (eol != std::string_view::npos) {
    std::size_t start = eol + 1;
    eol = s.find('\n', start);
    if (eol == std::string_view::npos) break;
    std::string_view line = s.substr(start, eol - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {};  // end of the head without a Host header
    if (startsWithNoCase(line, "host:")) return fromHostValue(line.substr(5));
  }
  if (b.size() >= kMaxHead) return {};
  return {Status::More, {}};
}

Outcome ServerName(Bytes b) {
  if (b.empty()) return {Status::More, {}};
  return b[0] == kHandshakeRecord ? TlsServerName(b) : HttpHost(b);
}

}  // namespace velarin::netstack::sniff
