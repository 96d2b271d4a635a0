// Rule lines and rule-set bodies, as pure functions over text.

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <yaml-cpp/yaml.h>

#include "routing/routing.hpp"
#include "routing/internal.hpp"

namespace velarin::routing {

namespace {

// Strips spaces, tabs and carriage returns only, so a line cut from CRLF text loses its trailing
// \r. The result is a view into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Splits at each comma and trims each piece. Empty pieces are kept so that positions stay fixed:
// "DOMAIN,,DIRECT" gives three fields with an empty second. There is at least one field even for
// empty input, which is why ParseLine may read f[0] unchecked. The views point into line and must
// not outlive its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = line.find(',');
    out.push_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return out;
}

// Types other rule dialects know that are not handled here.
constexpr std::string_view kUnsupported[] = {
    "PROCESS-NAME", "PROCESS-PATH", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX", "SRC-IP-CIDR",
    "SRC-PORT", "DST-PORT", "IN-PORT", "IN-TYPE", "IN-USER", "IN-NAME", "SRC-GEOIP", "IP-ASN",
    "SRC-IP-ASN", "GEOSITE", "DOMAIN-REGEX", "DOMAIN-WILDCARD", "IP-SUFFIX", "SRC-IP-SUFFIX",
    "NETWORK", "UID", "AND", "OR", "NOT", "SUB-RULE", "SCRIPT", "USER-AGENT", "URL-REGEX",
    "PROTOCOL", "DSCP", "IP-CIDR6-SRC", "SRC-IP", "PROCESS-PATH-WILDCARD"};

std::unexpected<LineError> bad(std::string msg, bool unsupported = false) {
  return std::unexpected(LineError{std::move(msg), unsupported});
}

}  // namespace

// Brings a name to the one spelling that the table's maps are keyed by: "Example.COM." becomes
// "example.com". Only ASCII letters are folded; other bytes pass through unchanged.
std::string NormalizeDomain(std::string_view d) {
  d = trim(d);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  std::string out(d);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Writes the address in network byte order. IPv4 fills the first four bytes and leaves the rest
// zero, IPv6 fills all sixteen. Brackets around the text are accepted and dropped.
bool ParseIP(std::string_view text, std::array<std::uint8_t, 16>& out, bool& v6) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 45) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  out.fill(0);
  if (::inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
    v6 = false;
    return true;
  }
  // A zone such as the "%eth0" in "fe80::1%eth0" is cut off because inet_pton does not accept it,
  // so rules ignore the zone.
  if (s.find('%') != std::string::npos) s.resize(s.find('%'));
  if (::inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return false;
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped, mapped + 12, out.begin())) {
    std::copy(out.begin() + 12, out.end(), out.begin());
    std::fill(out.begin() + 4, out.end(), 0);
    v6 = false;
    return true;
  }
  v6 = true;
  return true;
}

// Fills r.net, r.v6 and r.bits. The slash is required, so a bare address returns false. On failure
// r may already be partly written, so the caller must not use it.
bool ParseCIDR(std::string_view text, Rule& r) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view ip = text.substr(0, slash), len = text.substr(slash + 1);
  unsigned bits = 0;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // The number has to reach the end of the text: "/24x" and "/" both fail.
  if (ec != std::errc() || p != len.data() + len.size() || len.empty()) return false;
  if (!ParseIP(ip, r.net, r.v6)) return false;
  // An IPv4-mapped IPv6 network is the IPv4 network it maps.
  if (!r.v6 && ip.find(':') != std::string_view::npos) {
    if (bits < 96) return false;
    bits -= 96;
  }
  if (bits > (r.v6 ? 128u : 32u)) return false;
  r.bits = static_cast<std::uint8_t>(bits);
  for (unsigned i = 0; i < 16; ++i) {
    unsigned keep = bits > i * 8 ? std::min(8u, bits - i * 8) : 0;
    r.net[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
  return true;
}

// Every name other than the direct and reject ones, whatever its spelling, counts as Proxy, so
// this cannot fail.
Policy PolicyOf(std::string_view name) {
  std::string u = upper(name);
  if (u == "DIRECT") return Policy::Direct;
  if (u == "REJECT" || u == "REJECT-DROP") return Policy::Reject;
  return Policy::Proxy;
}

// Reads type, value, policy and options by position. With withPolicy false, as for the entries of
// a classical rule set, options follow the value directly, and a policy there is refused as an
// unknown option.
std::expected<Rule, LineError> ParseLine(std::string_view line, bool withPolicy) {
  auto f = fields(trim(line));
  std::string type = upper(f[0]);
  if (type.empty()) return bad("empty rule");
  Rule r;
  size_t valueAt = 1;
  if (type == "MATCH" || type == "FINAL") {
    r.kind = Kind::Match;
    // These types carry no value, so the policy is looked for in field 1 instead of field 2.
    valueAt = 0;
  } else if (type == "DOMAIN") {
    r.kind = Kind::Domain;
  } else if (type == "DOMAIN-SUFFIX") {
    r.kind = Kind::DomainSuffix;
  } else if (type == "DOMAIN-KEYWORD") {
    r.kind = Kind::DomainKeyword;
  } else if (type == "IP-CIDR" || type == "IP-CIDR6") {
    r.kind = Kind::IPCIDR;
  } else if (type == "GEOIP") {
    r.kind = Kind::GeoIP;
  } else if (type == "RULE-SET") {
    r.kind = Kind::RuleSet;
  } else if (std::find(std::begin(kUnsupported), std::end(kUnsupported), type) != std::end(kUnsupported)) {
    // The flag lets a caller tell a type known from other dialects from a misspelt one.
    return bad("unsupported type " + type, true);
  } else {
    return bad("unknown type " + std::string(f[0]));
  }
  if (valueAt == 1) {
    if (f.size() < 2 || f[1].empty()) return bad("missing value");
    std::string_view v = f[1];
    switch (r.kind) {
      case Kind::Domain:
        r.value = NormalizeDomain(v);
        break;
      case Kind::DomainSuffix:
        while (!v.empty() && v.front() == '.') v.remove_prefix(1);
        r.value = NormalizeDomain(v);
        break;
      case Kind::DomainKeyword:
        r.value = NormalizeDomain(v);
        break;
      case Kind::IPCIDR:
        if (!ParseCIDR(v, r)) return bad("bad cidr " + std::string(v));
        r.value = std::string(v);
        break;
      case Kind::GeoIP:
        // Country codes are compared by plain equality later, so "cn" and "CN" must be stored
        // alike.
        r.value = upper(v);
        break;
      default:
        r.value = std::string(v);
        break;
    }
    // Checked again after normalising, since a value made only of dots shrinks to nothing. An
    // empty keyword would be found in every name.
    if (r.value.empty()) return bad("missing value");
  }
  size_t at = valueAt + 1;
  if (withPolicy) {
    if (f.size() <= at || f[at].empty()) return bad("missing policy");
    r.policy = PolicyOf(f[at]);
    ++at;
  }
  for (; at < f.size(); ++at) {
    std::string opt = upper(f[at]);
    if (opt == "NO-RESOLVE") r.noResolve = true;
    else if (!opt.empty()) return bad("unknown option " + std::string(f[at]));
  }
  return r;
}

// All or nothing: the first bad line fails the whole list, and the message counts from one, so
// lines[0] is "rule 1".
Result<std::vector<Rule>> ParseCustom(const std::vector<std::string>& lines) {
  std::vector<Rule> out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    auto r = ParseLine(lines[i]);
    if (!r) return fail("rule " + std::to_string(i + 1) + ": " + r.error().message);
    out.push_back(std::move(*r));
  }
  return out;
}

// Drops and counts bad lines instead of failing. rules and lines grow together, so rules[i] was
// parsed from lines[i].
Parsed ParseSubscription(const std::vector<std::string>& lines) {
  Parsed p;
  for (const auto& l : lines) {
    auto r = ParseLine(l);
    if (!r) {
      ++p.skipped;
      continue;
    }
    p.rules.push_back(std::move(*r));
    p.lines.push_back(l);
  }
  return p;
}

// The first matching rule wins, so order matters here. The address rules carry no-resolve, so they
// never cause a name lookup.
std::vector<std::string> DefaultRules(bool geoip) {
  std::vector<std::string> out = {
      "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",    "IP-CIDR,172.16.0.0/12,DIRECT,no-resolve",
      "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve", "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
      "IP-CIDR,169.254.0.0/16,DIRECT,no-resolve", "IP-CIDR,100.64.0.0/10,DIRECT,no-resolve",
      "IP-CIDR6,::1/128,DIRECT,no-resolve",       "IP-CIDR6,fc00::/7,DIRECT,no-resolve",
      "IP-CIDR6,fe80::/10,DIRECT,no-resolve",     "DOMAIN,localhost,DIRECT",
      "DOMAIN-SUFFIX,local,DIRECT",
  };
  // Has no no-resolve, so a name that nothing above decides gets resolved for it. It must come
  // before MATCH, which would otherwise win.
  if (geoip) out.push_back("GEOIP,CN,DIRECT");
  out.push_back("MATCH,PROXY");
  return out;
}

Result<Behavior> BehaviorOf(std::string_view name) {
  if (name == "domain") return Behavior::Domain;
  if (name == "ipcidr") return Behavior::IPCIDR;
  if (name == "classical") return Behavior::Classical;
  return fail("unknown behavior " + std::string(name));
}

// Returns the raw entries; their syntax is checked when the table is compiled. An empty format
// means yaml. In text form, blank lines and lines starting with # or // are dropped.
Result<std::vector<std::string>> ParsePayload(std::string_view body, std::string_view format) {
  std::vector<std::string> out;
  if (format == "text") {
    while (!body.empty()) {
      size_t nl = body.find('\n');
      std::string_view l = trim(body.substr(0, nl));
      body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
      if (l.empty() || l.front() == '#' || l.starts_with("//")) continue;
      out.emplace_back(l);
    }
    return out;
  }
  if (format != "yaml" && !format.empty()) return fail("unknown format " + std::string(format));
  try {
    YAML::Node doc = YAML::Load(std::string(body));
    YAML::Node payload = doc.IsMap() ? doc["payload"] : YAML::Node();
    // An empty body, a lone scalar or a top-level list ends here too, as none of them is a map
    // with a payload.
    if (!payload || !payload.IsSequence()) return fail("yaml rule set has no payload list");
    out.reserve(payload.size());
    for (const auto& e : payload)
      if (e.IsScalar()) out.push_back(std::string(trim(e.Scalar())));
  } catch (const YAML::Exception& e) {
    return fail("yaml rule set: " + std::string(e.what()));
  }
  return out;
}

}  // namespace velarin::routing
