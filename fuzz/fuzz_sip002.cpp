// FUZZ_DEPS: sip002 uri config jsonio errors
// Any text through the ss:// parser: no crash, and every success is a complete profile whose ID
// names its host and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sip002/sip002.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& in : {text, "ss://" + text}) {
    auto p = velarin::sip002::Parse(in);
    if (!p) {
      if (p.error().message.empty()) std::abort();
      continue;
    }
    if (p->Server.empty() || p->Password.empty() || p->Method.empty() || p->Port <= 0 || p->Name.empty())
      std::abort();
    if (p->Protocol != "shadowsocks") std::abort();
    if (p->ID.rfind(p->Server + "-" + std::to_string(p->Port) + "-", 0) != 0) std::abort();
  }
  return 0;
}
