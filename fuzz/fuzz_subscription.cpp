// FUZZ_DEPS: subscription sip002 anytlsuri uri config jsonio errors
// Any body through the subscription reader, and the stamping of what it found: no crash, no
// duplicate within one body, every node complete, stamped IDs of the documented shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "subscription/subscription.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto list = velarin::subscription::ParseBody(body);
  if (!list) {
    if (list.error().message != "empty subscription body") std::abort();
    return 0;
  }
  std::set<std::string> keys;
  for (const auto& p : *list) {
    if (p.Server.empty() || p.Password.empty() || p.Port < 0) std::abort();
    if (p.Protocol != "shadowsocks" && p.Protocol != "anytls") std::abort();
    std::string key = p.Protocol + "|" + p.Server + "|" + std::to_string(p.Port) + "|" + p.Method + "|" +
                      p.Password + "|" + p.Name;
    if (!keys.insert(key).second) std::abort();
  }
  auto stamped = velarin::subscription::StampProfiles("sub-0123456789abcdef", std::move(*list));
  for (const auto& p : stamped) {
    if (p.ID.size() != 25 || p.ID.rfind("node-", 0) != 0 || p.Name.empty()) std::abort();
    if (p.SubscriptionID != "sub-0123456789abcdef") std::abort();
  }
  (void)velarin::subscription::IsSubscriptionURL(body);
  (void)velarin::subscription::NormalizeURL(body);
  return 0;
}
