#pragma once
// The subscription module's internal steps, kept apart so that the tests can reach them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "errors/errors.hpp"
#include "subscription/subscription.hpp"

namespace velarin::subscription {

inline constexpr const char* kUserAgents[] = {"Mirevo/1.0", "v2rayN/6.23", "ClashMeta/1.18.0"};
inline constexpr size_t kMaxBody = 8 * 1024 * 1024;

// One entry of a Clash document's proxies list.
struct ClashProxy {
  std::string name, type, server, password, cipher, method, sni;
  int64_t port = 0;
  bool skipCertVerify = false;
  bool udp = false;
};

bool looksLikeClashYAML(std::string_view text);
bool containsProxyURI(std::string_view text);
Result<std::vector<config::Profile>> parseClashYAML(std::string_view text);
// The two readers behind parseClashYAML: the whole document on one thread, and the proxies list
// cut into pieces read on several threads (nullopt when the document's layout does not allow it
// or a piece fails, so that the whole-document reader decides).
Result<std::vector<config::Profile>> parseClashYAMLSequential(std::string_view text);
std::optional<Result<std::vector<config::Profile>>> parseClashYAMLParallel(std::string_view text, size_t pieces);
std::optional<config::Profile> clashProxyToProfile(const ClashProxy& p);
std::string profileKey(const config::Profile& p);

// Keys are remembered by their hash and the index of the kept node; a hash seen before is
// compared against that node's whole key, so a hash collision never drops a node.
class Seen {
 public:
  explicit Seen(size_t n) { byHash_.reserve(n); }
  // True when p is the first of its key; kept[index] is where p will be kept.
  bool First(const config::Profile& p, const std::vector<config::Profile>& kept, size_t index) {
    std::string key = profileKey(p);
    size_t h = hash_(key);
    for (auto [it, last] = byHash_.equal_range(h); it != last; ++it)
      if (profileKey(kept[it->second]) == key) return false;
    byHash_.emplace(h, index);
    return true;
  }

 private:
  std::unordered_multimap<size_t, size_t> byHash_;
  std::hash<std::string> hash_;
};


// The nodes of all parts in order, each duplicate (by profileKey) after its first dropped.
std::vector<config::Profile> dropDuplicates(std::vector<std::vector<config::Profile>> parts);
std::string displayNodeName(std::string_view name);
// Lines split at CR LF, CR and LF; views into text.
std::vector<std::string_view> splitLines(std::string_view text);
Result<std::string> decodeBase64(std::string_view s);

// One GET of url with the given user agent, parsed. fetchWithUA's transport is libcurl.
class HTTPClient;
Result<Fetched> fetchWithUA(HTTPClient& client, const std::string& url, std::string_view userAgent);

}  // namespace velarin::subscription
