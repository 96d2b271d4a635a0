// FUZZ_DEPS: netstack errors
// Host names from a client's first bytes (TLS ClientHello server_name, HTTP Host). No crash and
// no read past the input, a name only of the characters rules compare, and a decision that a
// longer stream never takes back: what a prefix names, the whole input names too.
#include <cstdlib>
#include <string_view>

#include "netstack/sniff.hpp"

namespace sniff = velarin::netstack::sniff;

namespace {

void checkName(const sniff::Outcome& o) {
  if (o.status != sniff::Status::Found) {
    if (!o.name.empty()) abort();
    return;
  }
  if (o.name.empty() || o.name.size() > 253 || o.name.back() == '.') abort();
  for (char c : o.name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velarin::netstack::Bytes all{data, size};
  auto whole = sniff::ServerName(all);
  checkName(whole);
  // The first byte picks the parser; a prefix that already decided must agree with the whole.
  std::size_t cut = size ? data[0] % (size + 1) : 0;
  auto part = sniff::ServerName(all.first(cut));
  checkName(part);
  if (part.status != sniff::Status::More && size <= sniff::kMaxHead && part != whole) abort();
  return 0;
}
