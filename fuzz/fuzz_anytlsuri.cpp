// FUZZ_DEPS: anytlsuri uri config jsonio errors
// Any text through the anytls:// parser: no crash; every success has a password, a host and the
// ID anytls-<host>-<port>.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "anytlsuri/anytlsuri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& in : {text, "anytls://" + text}) {
    auto p = velarin::anytlsuri::Parse(in);
    if (!p) {
      if (p.error().message.empty()) std::abort();
      continue;
    }
    if (p->Server.empty() || p->Password.empty() || p->Name.empty() || p->Port < 0) std::abort();
    if (p->Method != "anytls" || p->Protocol != "anytls") std::abort();
    if (p->ID != "anytls-" + p->Server + "-" + std::to_string(p->Port)) std::abort();
  }
  return 0;
}
