// FUZZ_DEPS: subscription uri errors
// Any text as the subscription-userinfo and profile-update-interval headers: no crash; what the
// usage reader finds, written back in the plain form, reads back the same; an interval is a
// positive whole number of hours within the reader's bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "subscription/subscription.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto u = velarin::subscription::ParseUserInfo(text)) {
    std::string plain;
    auto put = [&](const char* k, const std::optional<std::uint64_t>& v) {
      if (v) plain += std::string(k) + "=" + std::to_string(*v) + "; ";
    };
    put("upload", u->upload);
    put("download", u->download);
    put("total", u->total);
    put("expire", u->expire);
    if (plain.empty() || velarin::subscription::ParseUserInfo(plain) != u) std::abort();
  }
  if (auto h = velarin::subscription::ParseUpdateInterval(text); h && (*h < 1 || *h > 100000)) std::abort();
  return 0;
}
