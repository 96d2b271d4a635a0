// The rules: and rule-providers: sections of a Clash document. Only those two top-level blocks
// are cut out of the body and read, so a document of tens of thousands of proxies is not read a
// second time.

#include <yaml-cpp/yaml.h>

#include "subscription/subscription.hpp"

namespace velarin::subscription {

namespace {

// The text of the top-level block under key (the key line included), or empty.
std::string topLevelBlock(std::string_view body, std::string_view key) {
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    size_t end = nl == std::string_view::npos ? body.size() : nl + 1;
    std::string_view line = body.substr(pos, end - pos);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      size_t stop = end;
      while (stop < body.size()) {
        size_t n2 = body.find('\n', stop);
        size_t e2 = n2 == std::string_view::npos ? body.size() : n2 + 1;
        std::string_view l2 = body.substr(stop, e2 - stop);
        char c = l2.empty() ? '\n' : l2[0];
        // A block goes on with indented lines, blank lines, comments and a sequence written at
        // the key's own indentation.
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#' || c == '-')) break;
        if (c == '-' && l2.starts_with("---")) break;
        stop = e2;
      }
      return std::string(body.substr(pos, stop - pos));
    }
    pos = end;
  }
  return {};
}

std::string scalar(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  return v && v.IsScalar() ? v.Scalar() : std::string();
}

}  // namespace

ClashRouting ReadClashRouting(std::string_view body) {
  ClashRouting out;
  std::string rules = topLevelBlock(body, "rules");
  if (rules.empty()) return out;
  try {
    YAML::Node doc = YAML::Load(rules);
    YAML::Node list = doc["rules"];
    if (!list || !list.IsSequence()) return out;
    out.present = true;
    out.rules.reserve(list.size());
    for (const auto& e : list)
      if (e.IsScalar()) out.rules.push_back(e.Scalar());
  } catch (const YAML::Exception&) {
    return ClashRouting{};
  }
  std::string providers = topLevelBlock(body, "rule-providers");
  if (providers.empty()) return out;
  try {
    YAML::Node doc = YAML::Load(providers);
    YAML::Node map = doc["rule-providers"];
    if (!map || !map.IsMap()) return out;
    for (const auto& kv : map) {
      if (!kv.first.IsScalar() || !kv.second.IsMap()) continue;
      if (scalar(kv.second, "type") != "http") continue;
      RuleProvider p;
      p.name = kv.first.Scalar();
      p.url = scalar(kv.second, "url");
      p.behavior = scalar(kv.second, "behavior");
      if (std::string f = scalar(kv.second, "format"); !f.empty()) p.format = f;
      try {
        if (auto iv = kv.second["interval"]; iv && iv.IsScalar()) p.interval = iv.as<int64_t>();
      } catch (const YAML::Exception&) {
        p.interval = 0;
      }
      if (p.interval < 0) p.interval = 0;
      if (p.url.empty() || p.name.empty()) continue;
      out.providers.push_back(std::move(p));
    }
  } catch (const YAML::Exception&) {
  }
  return out;
}

}  // namespace velarin::subscription
