// Frame codec, key=value text, padding scheme and record shaping: no I/O here.
#include <charconv>
#include <cstdlib>
#include <mutex>

#include <openssl/evp.h>

#include "anytls/anytls.hpp"

namespace velarin::anytls {

namespace {

void putHeader(std::string& out, uint8_t cmd, uint32_t sid, std::size_t len) {
  char h[kHeaderSize] = {static_cast<char>(cmd),
                         static_cast<char>(sid >> 24),
                         static_cast<char>(sid >> 16),
                         static_cast<char>(sid >> 8),
                         static_cast<char>(sid),
                         static_cast<char>(len >> 8),
                         static_cast<char>(len)};
  out.append(h, kHeaderSize);
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::optional<int> parseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void appendFrame(std::string& out, uint8_t cmd, uint32_t sid, std::string_view data) {
  if (data.size() > kMaxFrameData) data = data.substr(0, kMaxFrameData);
  putHeader(out, cmd, sid, data.size());
  out.append(data);
}

void appendPSH(std::string& out, uint32_t sid, std::string_view data) {
  while (!data.empty()) {
    auto n = std::min(data.size(), kMaxFrameData);
    appendFrame(out, cmdPSH, sid, data.substr(0, n));
    data.remove_prefix(n);
  }
}

std::string wasteFrame(std::size_t n) {
  n = std::min(n, kMaxFrameData);
  std::string out;
  out.reserve(kHeaderSize + n);
  putHeader(out, cmdWaste, 0, n);
  out.append(n, '\0');
  return out;
}

void FrameParser::feed(std::string_view bytes) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<Frame> FrameParser::next() {
  if (buf_.size() - pos_ < kHeaderSize) return std::nullopt;
  auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  std::size_t len = (std::size_t{p[5]} << 8) | p[6];
  if (buf_.size() - pos_ < kHeaderSize + len) return std::nullopt;
  Frame f{p[0], be32(p + 1), buf_.substr(pos_ + kHeaderSize, len)};
  pos_ += kHeaderSize + len;
  return f;
}

std::map<std::string, std::string> parseStringMap(std::string_view text) {
  std::map<std::string, std::string> m;
  while (true) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    auto eq = line.find('=');
    if (eq != std::string_view::npos) m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return m;
}

std::string formatStringMap(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out.push_back('\n');
    out.append(k).append("=").append(v);
  }
  return out;
}

std::string md5Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

const std::string_view kDefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

Result<PaddingScheme> PaddingScheme::Parse(std::string_view text) {
  auto m = parseStringMap(text);
  auto it = m.find("stop");
  if (it == m.end()) return fail("padding scheme has no stop line");
  auto stop = parseInt(it->second);
  if (!stop || *stop <= 0) return fail("padding scheme has a bad stop line");
  PaddingScheme s;
  s.raw_ = std::string(text);
  s.md5_ = md5Hex(text);
  s.stop_ = static_cast<uint32_t>(*stop);
  for (const auto& [k, v] : m) {
    auto idx = parseInt(k);
    if (!idx || *idx < 0 || *idx >= *stop) continue;
    std::vector<SizeRange> items;
    std::string_view rest = v;
    while (true) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      if (item == "c") {
        items.push_back({kCheck, kCheck});
      } else if (auto dash = item.find('-'); dash != std::string_view::npos) {
        auto a = parseInt(item.substr(0, dash)), b = parseInt(item.substr(dash + 1));
        if (a && b && *a > 0 && *b > 0) items.push_back({std::min(*a, *b), std::max(*a, *b)});
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    s.rules_[static_cast<uint32_t>(*idx)] = std::move(items);
  }
  return s;
}

const PaddingScheme& PaddingScheme::Default() {
  static const PaddingScheme s = *Parse(kDefaultPaddingScheme);
  return s;
}

const std::vector<SizeRange>* PaddingScheme::Rule(uint32_t packet) const {
  if (packet >= stop_) return nullptr;
  auto it = rules_.find(packet);
  return it == rules_.end() ? nullptr : &it->second;
}

std::vector<int> PaddingScheme::Sizes(uint32_t packet, std::mt19937_64& rng) const {
  std::vector<int> out;
  const auto* rule = Rule(packet);
  if (!rule) return out;
  for (const auto& r : *rule) {
    if (r.lo == kCheck) {
      out.push_back(kCheck);
    } else if (r.lo == r.hi) {
      out.push_back(r.lo);
    } else {
      out.push_back(std::uniform_int_distribution<int>(r.lo, r.hi - 1)(rng));
    }
  }
  return out;
}

namespace {
std::mutex schemeMu;
std::shared_ptr<const PaddingScheme>& schemeSlot() {
  static std::shared_ptr<const PaddingScheme> s = std::make_shared<PaddingScheme>(PaddingScheme::Default());
  return s;
}
}  // namespace

std::shared_ptr<const PaddingScheme> CurrentPaddingScheme() {
  std::lock_guard lk(schemeMu);
  return schemeSlot();
}

void SetPaddingScheme(std::shared_ptr<const PaddingScheme> s) {
  std::lock_guard lk(schemeMu);
  schemeSlot() = std::move(s);
}

std::vector<std::string> shapePacket(std::string_view payload, const std::vector<int>& sizes) {
  std::vector<std::string> out;
  if (sizes.empty()) {
    out.emplace_back(payload);
    return out;
  }
  for (int item : sizes) {
    if (item == kCheck) {
      if (payload.empty()) break;
      continue;
    }
    auto size = static_cast<std::size_t>(item);
    if (payload.size() > size) {
      out.emplace_back(payload.substr(0, size));
      payload.remove_prefix(size);
    } else if (!payload.empty()) {
      std::string rec(payload);
      payload = {};
      if (size > rec.size() + kHeaderSize) rec += wasteFrame(size - rec.size() - kHeaderSize);
      out.push_back(std::move(rec));
    } else {
      out.push_back(wasteFrame(size));
    }
  }
  if (!payload.empty()) out.emplace_back(payload);
  return out;
}

namespace {
bool envOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}
}  // namespace

bool debugPool() {
  static const bool on = envOne("CLIENT_DEBUG_SESSION_POOL");
  return on;
}

bool debugPadding() {
  static const bool on = envOne("CLIENT_DEBUG_PADDING_SCHEME");
  return on;
}

}  // namespace velarin::anytls
