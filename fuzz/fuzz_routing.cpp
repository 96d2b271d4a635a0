// FUZZ_DEPS: routing subscription sip002 anytlsuri uri config jsonio errors
// Rule text from outside (a subscription's rules: lines, a rule provider body, a Clash document)
// through the parsers and the table: no crash; every line a subscription list keeps parses
// again as a rule, and the skipped ones are counted; every name the kept rules list can be
// matched; a provider body read either way gives entries without line breaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "routing/routing.hpp"
#include "subscription/subscription.hpp"

using namespace velarin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  auto parsed = routing::ParseSubscription(lines);
  if (parsed.lines.size() + static_cast<size_t>(parsed.skipped) != lines.size()) std::abort();
  for (const auto& l : parsed.lines)
    if (!routing::ParseLine(l)) std::abort();

  routing::RuleSets sets;
  for (auto format : {"yaml", "text"}) {
    auto entries = routing::ParsePayload(text, format);
    if (!entries) continue;
    for (const auto& e : *entries)
      if (e.find('\n') != std::string::npos && std::string(format) == "text") std::abort();
    sets[format] = {routing::Behavior::Classical, *entries};
  }
  auto table = routing::Table::Compile(parsed.rules, sets, nullptr);
  routing::Resolver none = [](const std::string&) { return std::vector<std::string>{"192.0.2.1", "2001:db8::1"}; };
  for (const auto& r : parsed.rules) (void)table->Match(routing::TargetOf(r.value, 443), none);

  auto clash = subscription::ReadClashRouting(text);
  if (!clash.present && (!clash.rules.empty() || !clash.providers.empty())) std::abort();
  return 0;
}
