/*
 * Turns the body of a subscription into a list of profiles and gives subscriptions and nodes their
 * ids. ParseBody tries a Clash document first, then Base64 around the whole body, and at last
 * parseLines, which reads one link per line and drops duplicates. NormalizeURL reduces the
 * accepted address forms to one http(s) URL, the form MakeID expects. StampProfiles then ties the
 * parsed nodes to a subscription id. Much of the work is done on string views, so the text behind
 * them has to outlive the parsing.
 */
#include "subscription/subscription.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "anytlsuri/anytlsuri.hpp"
#include "sip002/sip002.hpp"
#include "subscription/subscription_internal.hpp"
#include "uri/uri.hpp"

namespace velarin::subscription {
namespace {

// Gives two hex digits for each digest byte, so bytes = 8 yields 16 characters. The loop also
// stops at the digest's own length.
std::string sha1Hex(std::string_view data, size_t bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Fetched once: an implicit fetch on every call costs more than the digest itself.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_Digest(data.data(), data.size(), md, &n, sha1 ? sha1 : EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes && i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Profiles without a Protocol are judged by Method, so one that leaves it out gets the same key
// and id as one that spells it out.
std::string protocolOf(const config::Profile& p) {
  if (!p.Protocol.empty()) return p.Protocol;
  return p.Method == "anytls" ? config::kProtocolAnyTLS : config::kProtocolShadowsocks;
}

bool isProxyLink(std::string_view s) { return s.starts_with("ss://") || s.starts_with("anytls://"); }

}  // namespace

// The first of several equal profiles wins, so the order of parts decides which is kept. Seen is
// given the slot the profile would take in out, so a new one must be appended at once.
std::vector<config::Profile> dropDuplicates(std::vector<std::vector<config::Profile>> parts) {
  std::vector<config::Profile> out;
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  out.reserve(total);
  Seen seen(total);
  for (auto& part : parts) {
    for (auto& p : part)
      if (seen.First(p, out, out.size())) out.push_back(std::move(p));
    part = {};
  }
  return out;
}

namespace {

// One line of a link list: a link, or a line that is the Base64 of one; nullopt otherwise.
std::optional<config::Profile> parseLine(std::string_view line, std::string& scratch) {
  line = uri::TrimSpace(line);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  if (!isProxyLink(line)) {
    // The decoded text moves into scratch because line becomes a view into it; scratch must stay
    // unchanged until the link is parsed.
    auto d = decodeBase64(line);
    if (!d) return std::nullopt;
    scratch = std::move(*d);
    std::string_view t = uri::TrimSpace(scratch);
    if (!isProxyLink(t)) return std::nullopt;
    line = t;
  }
  auto p = line.starts_with("ss://") ? sip002::Parse(line) : anytlsuri::Parse(line);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// The list form of a body: one link per line, each possibly Base64 on its own. Long lists are
// parsed on several threads straight into one slot per line, so the nodes are held once; the
// duplicates are then dropped in place, in order.
std::vector<config::Profile> parseLines(std::string_view text) {
  std::vector<std::string_view> lines = splitLines(text);
  std::vector<config::Profile> all(lines.size());
  // Bytes, not vector<bool>: threads set neighbouring entries at the same time, and packed bits
  // would share memory.
  std::vector<char> present(lines.size(), 0);
  auto parseRange = [&](size_t b, size_t e) {
    std::string scratch;
    for (size_t i = b; i < e; ++i)
      if (auto p = parseLine(lines[i], scratch)) {
        all[i] = std::move(*p);
        present[i] = 1;
      }
  };
  // hardware_concurrency may return 0, hence the lower bound of 1.
  size_t n = lines.size() < 8192 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  // Rounded up so that no line is left over: 10001 lines on 8 threads give 1251 each, and the last
  // range is cut to 1244.
  size_t per = (lines.size() + n - 1) / n;
  try {
    // Declared inside the try so that the jthreads join before anything reads the slots. If
    // starting one throws, those already running are joined before the catch parses everything
    // again, so the two never write together.
    std::vector<std::jthread> workers;
    for (size_t k = 1; k < n; ++k)
      workers.emplace_back([&, k] { parseRange(std::min(k * per, lines.size()), std::min((k + 1) * per, lines.size())); });
    parseRange(0, std::min(per, lines.size()));
  } catch (const std::system_error&) {
    parseRange(0, lines.size());  // no threads to be had
  }
  lines = {};

  Seen seen(all.size());
  size_t kept = 0;
  // Compacts in place; kept never passes i. For the lines A, blank, A, B, A stays in slot 0, B
  // moves from 3 to 1 and the list shrinks to 2.
  for (size_t i = 0; i < all.size(); ++i) {
    if (!present[i] || !seen.First(all[i], all, kept)) continue;
    if (kept != i) all[kept] = std::move(all[i]);
    ++kept;
  }
  all.resize(kept);
  return all;
}

}  // namespace

bool looksLikeClashYAML(std::string_view text) { return text.find("proxies:") != std::string_view::npos; }

bool containsProxyURI(std::string_view text) {
  return text.find("ss://") != std::string_view::npos || text.find("anytls://") != std::string_view::npos;
}

std::string profileKey(const config::Profile& p) {
  return fmt::format("{}|{}|{}|{}|{}|{}", protocolOf(p), p.Server, p.Port, p.Method, p.Password, p.Name);
}

// Removes at most one prefix. A name that is nothing but a dashed prefix becomes empty, which
// StampProfiles handles.
std::string displayNodeName(std::string_view name) {
  name = uri::TrimSpace(name);
  for (std::string_view prefix : {"Mirevo-", "Mirevo ", "Velarin-", "Velarin "}) {
    if (name.starts_with(prefix)) {
      name = uri::TrimSpace(name.substr(prefix.size()));
      break;
    }
  }
  return std::string(name);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    // CRLF counts as one break: "a\r\nb" gives "a" and "b" with no empty line between them.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // The rest is added even when empty, so the result has at least one entry.
  lines.push_back(text.substr(start));
  return lines;
}

Result<std::string> decodeBase64(std::string_view s) {
  s = uri::TrimSpace(s);
  std::string t;
  t.reserve(s.size() + 2);
  for (char c : s)
    if (c != '\n' && c != '\r') t.push_back(c);
  while (!t.empty() && t.back() == '=') t.pop_back();
  using uri::Alphabet;
  if (auto d = uri::Base64Decode(t, Alphabet::URLSafe, false)) return std::move(*d);
  if (auto d = uri::Base64Decode(t, Alphabet::Standard, false)) return std::move(*d);
  // The padding was stripped above, so it is rebuilt from the length: 2 characters over a multiple
  // of 4 need "==", 3 need "=". After the first case the length is a multiple of 4 and the second
  // cannot apply.
  if (t.size() % 4 == 2) t += "==";
  if (t.size() % 4 == 3) t += "=";
  if (auto d = uri::Base64Decode(t, Alphabet::URLSafe, true)) return std::move(*d);
  if (auto d = uri::Base64Decode(t, Alphabet::Standard, true)) return std::move(*d);
  return fail("unable to decode base64");
}

bool IsSubscriptionURL(std::string_view text) {
  text = uri::TrimSpace(text);
  // The payload is not decoded here, so NormalizeURL can still refuse a text accepted by this
  // test.
  if (text.starts_with("sub://")) return true;
  auto u = uri::Parse(text);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->hostport.empty();
}

Result<std::string> NormalizeURL(std::string_view text) {
  text = uri::TrimSpace(text);
  if (text.empty()) return fail("empty subscription url");
  std::string unwrapped;
  if (text.starts_with("sub://")) {
    std::string_view payload = text.substr(6);
    while (!payload.empty() && payload.back() == '/') payload.remove_suffix(1);
    auto d = decodeBase64(payload);
    if (!d) return fail(wrap("invalid sub:// payload", d.error()));
    // text becomes a view of unwrapped, which is why that string is declared outside the block.
    unwrapped = uri::TrimSpace(*d);
    text = unwrapped;
  }
  auto u = uri::Parse(text);
  if (!u) return fail(u.error());
  if (u->scheme != "http" && u->scheme != "https")
    return fail("subscription url must be http(s), got " + u->scheme);
  if (u->hostport.empty()) return fail("invalid subscription url");
  return std::move(u->text);
}

Result<std::vector<config::Profile>> ParseBody(std::string_view body) {
  std::string_view text = uri::TrimSpace(body);
  if (text.empty()) return fail("empty subscription body");
  if (looksLikeClashYAML(text)) {
    // A failed or empty Clash parse is not final: "proxies:" may merely occur in the text, so the
    // other forms are still tried.
    if (auto list = parseClashYAML(text); list && !list->empty()) return std::move(*list);
  }
  std::string decoded;
  if (!containsProxyURI(text)) {
    if (auto d = decodeBase64(text)) {
      decoded = std::move(*d);
      if (looksLikeClashYAML(decoded)) {
        if (auto list = parseClashYAML(decoded); list && !list->empty()) return std::move(*list);
      }
      text = decoded;
    }
  }
  // Lines that hold no readable link are skipped silently, so the result can be an empty list
  // without an error.
  return parseLines(text);
}

std::string MakeID(std::string_view normalizedURL) { return "sub-" + sha1Hex(normalizedURL, 8); }

std::vector<config::Profile> StampProfiles(std::string_view subscriptionID,
                                           std::vector<config::Profile> profiles) {
  size_t n = 0;
  for (config::Profile& p : profiles) {
    ++n;
    p.SubscriptionID = subscriptionID;
    p.Name = displayNodeName(p.Name);
    // The name is cleaned before hashing, so a removed prefix does not affect the id.
    p.ID = "node-" + sha1Hex(fmt::format("{}|{}|{}|{}|{}|{}|{}", subscriptionID, protocolOf(p), p.Server,
                                         p.Port, p.Method, p.Password, p.Name),
                             10);
    // Set after the hash, so the position does not enter the id and reordering nodes leaves ids
    // alone. n counts named nodes too: a nameless third node gets 3.
    if (p.Name.empty()) p.Name = fmt::format("节点 {}", n);
  }
  return profiles;
}

}  // namespace velarin::subscription
