// FUZZ_DEPS: httpproxy netutil errors
// The HTTP bridge's request-head parsing and its rewrite for the origin.
#include <cstdlib>
#include <string_view>

#include "httpproxy/httpproxy.hpp"

using namespace velarin::httpproxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t end = FindHeadEnd(in);
  if (end == std::string_view::npos) return 0;
  if (end > in.size()) abort();
  auto head = ParseRequestHead(in.substr(0, end));
  if (!head) return 0;
  Plan p = PlanRequest(*head, "fuzz/1");
  if (p.kind == Plan::Kind::Forward) {
    // The rewritten head is itself one well-formed head: no header can be smuggled in.
    if (FindHeadEnd(p.head) != p.head.size()) abort();
    auto again = ParseRequestHead(p.head);
    if (!again) abort();
    if (again->method != head->method || again->headers.empty()) abort();
  }
  if (p.kind != Plan::Kind::BadRequest && p.target.empty()) abort();
  return 0;
}
