// FUZZ_DEPS: subscription sip002 anytlsuri uri config jsonio errors
// Any body through the subscription reader, and the stamping of what it found: no crash, no
// duplicate within one body, every node complete, stamped IDs of the documented shape. A Clash
// document read in pieces must give what the whole-document reader gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "subscription/subscription.hpp"
#include "subscription/subscription_internal.hpp"

namespace {

std::string brief(const velarin::config::Profile& p) {
  return p.Protocol + "|" + p.Server + "|" + std::to_string(p.Port) + "|" + p.Method + "|" + p.Password + "|" +
         p.Name + "|" + p.SNI + (p.Insecure ? "|1" : "|0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  if (auto pieces = velarin::subscription::parseClashYAMLParallel(body, 2)) {
    auto whole = velarin::subscription::parseClashYAMLSequential(body);
    if (pieces->has_value() != whole.has_value()) std::abort();
    if (whole) {
      if ((*pieces)->size() != whole->size()) std::abort();
      for (size_t i = 0; i < whole->size(); ++i)
        if (brief((**pieces)[i]) != brief((*whole)[i])) std::abort();
    }
  }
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
