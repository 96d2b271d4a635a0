// The compiled rule table: hash maps of names and of networks per prefix length, each entry
// holding the index of the first rule that put it there, so that one probe per label and per
// prefix length finds the first match among tens of thousands of rules.

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "routing/internal.hpp"
#include "routing/routing.hpp"

namespace velarin::routing {

namespace {

// Stands for "no rule". Being the largest value, it loses every std::min against a real index.
constexpr std::uint32_t kNone = UINT32_MAX;

// is_transparent lets the map be probed with a string_view, so trying each suffix of a name
// allocates no string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameMap = std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>>;

std::uint32_t find(const NameMap& m, std::string_view k) {
  if (m.empty()) return kNone;
  auto it = m.find(k);
  return it == m.end() ? kNone : it->second;
}

// First rule of any kind, and first rule without no-resolve (the ones a resolved name may meet).
struct Hit {
  // If rule 3 has no-resolve and rule 7 does not, both for the same network, all is 3 and
  // resolving is 7: a literal address gets rule 3, an address found by resolving a name gets rule
  // 7.
  std::uint32_t all = kNone, resolving = kNone;
  void add(std::uint32_t idx, bool noResolve) {
    all = std::min(all, idx);
    if (!noResolve) resolving = std::min(resolving, idx);
  }
  std::uint32_t get(bool all_) const { return all_ ? all : resolving; }
};

struct Key6 {
  std::uint64_t hi = 0, lo = 0;
  bool operator==(const Key6&) const = default;
};
struct Key6Hash {
  // Without the multiplication, two keys with hi and lo exchanged would hash alike.
  size_t operator()(const Key6& k) const noexcept { return std::hash<std::uint64_t>{}(k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo); }
};

std::uint32_t v4Key(const std::array<std::uint8_t, 16>& b, unsigned bits) {
  std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined. For /8 the shift is
  // 24 and the mask 0xff000000.
  return bits == 0 ? 0 : v & (~std::uint32_t{0} << (32 - bits));
}

std::uint32_t trigram(std::string_view s, size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 8) | static_cast<unsigned char>(s[at + 2]);
}

// Masks the address to its first bits bits, so that a network and an address inside it give the
// same key. Up to /64 the low half is cleared whole; a /128 keeps everything.
Key6 v6Key(const std::array<std::uint8_t, 16>& b, unsigned bits) {
  Key6 k;
  for (int i = 0; i < 8; ++i) k.hi = (k.hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) k.lo = (k.lo << 8) | b[i];
  if (bits <= 64) {
    k.lo = 0;
    k.hi = bits == 0 ? 0 : k.hi & (~std::uint64_t{0} << (64 - bits));
  } else if (bits < 128) {
    k.lo &= ~std::uint64_t{0} << (128 - bits);
  }
  return k;
}

}  // namespace

struct Table::Impl {
  std::vector<Policy> policies;  // by rule index
  // For example.com, suffix matches the name and all below it, strict only what lies below, and
  // oneLevel only names with exactly one more label.
  NameMap exact, suffix, strict, oneLevel;
  std::vector<std::pair<std::string, std::uint32_t>> keywords;  // in rule order
  // Keywords of three or more characters by their first three: a name is probed once per
  // position instead of once per keyword. Shorter ones stay in the list.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> byTrigram;  // -> positions in keywords
  std::vector<std::uint32_t> shortKeywords;
  std::vector<std::pair<unsigned, std::unordered_map<std::uint32_t, Hit>>> v4;  // by prefix length
  std::vector<std::pair<unsigned, std::unordered_map<Key6, Hit, Key6Hash>>> v6;
  struct Geo {
    std::string country;
    std::uint32_t idx;
    bool noResolve;
  };
  std::vector<Geo> geos;
  std::shared_ptr<const GeoDB> geo;
  std::uint32_t match = kNone;
  std::uint32_t firstResolving = kNone;  // first IP rule a name-only target resolves for

  // Each prefix length has its own map, found by a linear search, as there are at most 33 lengths
  // for IPv4 and 129 for IPv6.
  void addCIDR(const Rule& r, std::uint32_t idx, bool noResolve) {
    if (!noResolve) firstResolving = std::min(firstResolving, idx);
    if (r.v6) {
      auto it = std::find_if(v6.begin(), v6.end(), [&](auto& p) { return p.first == r.bits; });
      if (it == v6.end()) it = v6.insert(v6.end(), {r.bits, {}});
      it->second[v6Key(r.net, r.bits)].add(idx, noResolve);
    } else {
      auto it = std::find_if(v4.begin(), v4.end(), [&](auto& p) { return p.first == r.bits; });
      if (it == v4.end()) it = v4.insert(v4.end(), {r.bits, {}});
      it->second[v4Key(r.net, r.bits)].add(idx, noResolve);
    }
  }

  // One rule (or one entry of a set) at index idx.
  void add(const Rule& r, std::uint32_t idx, bool noResolve) {
    switch (r.kind) {
      case Kind::Domain:
        // try_emplace keeps an existing entry. Compile adds rules in rising index order, so the
        // entry kept is the earliest rule for that name.
        exact.try_emplace(r.value, idx);
        break;
      case Kind::DomainSuffix:
        suffix.try_emplace(r.value, idx);
        break;
      case Kind::DomainKeyword:
        keywords.emplace_back(r.value, idx);
        break;
      case Kind::IPCIDR:
        addCIDR(r, idx, noResolve || r.noResolve);
        break;
      case Kind::GeoIP:
        if (!(noResolve || r.noResolve)) firstResolving = std::min(firstResolving, idx);
        geos.push_back({r.value, idx, noResolve || r.noResolve});
        break;
      case Kind::Match:
        match = std::min(match, idx);
        break;
      case Kind::RuleSet:
        break;  // not nested
    }
  }

  void addDomainEntry(std::string_view e, std::uint32_t idx) {
    // "+.example.com" covers the name and everything below, "*.example.com" one label below,
    // ".example.com" any depth below, and a plain entry just the name itself.
    if (e.starts_with("+.")) suffix.try_emplace(NormalizeDomain(e.substr(2)), idx);
    else if (e.starts_with("*.")) oneLevel.try_emplace(NormalizeDomain(e.substr(2)), idx);
    else if (e.starts_with(".")) strict.try_emplace(NormalizeDomain(e.substr(1)), idx);
    else if (!e.empty()) exact.try_emplace(NormalizeDomain(e), idx);
  }

  // All entries share the index of the RULE-SET line, so they take its place in the order and its
  // policy. Entries that do not parse are dropped silently.
  void addSet(const RuleSetData& set, std::uint32_t idx, bool noResolve) {
    for (const auto& e : set.entries) {
      switch (set.behavior) {
        case Behavior::Domain:
          addDomainEntry(e, idx);
          break;
        case Behavior::IPCIDR: {
          Rule r;
          r.kind = Kind::IPCIDR;
          if (ParseCIDR(e, r) || (ParseIP(e, r.net, r.v6) && ((r.bits = r.v6 ? 128 : 32), true)))
            addCIDR(r, idx, noResolve);
          break;
        }
        case Behavior::Classical:
          if (auto r = ParseLine(e, false); r && r->kind != Kind::RuleSet) add(*r, idx, noResolve);
          break;
      }
    }
  }

  // Returns the lower of best and the first rule matching this address. With all false, rules
  // marked no-resolve are left out. Text that is not an address leaves best unchanged.
  std::uint32_t ipBest(std::string_view text, bool all, std::uint32_t best) const {
    std::array<std::uint8_t, 16> b;
    bool isV6 = false;
    if (!ParseIP(text, b, isV6)) return best;
    if (isV6) {
      for (const auto& [bits, m] : v6)
        if (auto it = m.find(v6Key(b, bits)); it != m.end()) best = std::min(best, it->second.get(all));
    } else {
      for (const auto& [bits, m] : v4)
        if (auto it = m.find(v4Key(b, bits)); it != m.end()) best = std::min(best, it->second.get(all));
    }
    // geos is sorted by index, so if its first entry cannot beat best, none can, and the country
    // lookup is saved.
    if (geo && !geos.empty() && geos.front().idx < best) {
      std::string country = geo->Country(text);
      if (!country.empty())
        for (const auto& g : geos) {
          if (g.idx >= best) break;
          if ((all || !g.noResolve) && g.country == country) best = g.idx;
        }
    }
    return best;
  }

  bool hasDomainRules() const {
    return !exact.empty() || !suffix.empty() || !strict.empty() || !oneLevel.empty() || !keywords.empty();
  }
};

Table::Table(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Table::~Table() = default;

// Rule indexes are positions in rules and serve as priority: the lowest matching index wins,
// however specific the other matches are.
std::shared_ptr<const Table> Table::Compile(const std::vector<Rule>& rules, const RuleSets& sets,
                                            std::shared_ptr<const GeoDB> geo) {
  auto m = std::make_unique<Impl>();
  m->geo = std::move(geo);
  m->policies.reserve(rules.size());
  size_t names = 0;
  // The sum bounds the names coming from plain rules in either map, so these cause no rehash;
  // entries from sets may still do so.
  for (const auto& r : rules) names += r.kind == Kind::Domain || r.kind == Kind::DomainSuffix;
  m->exact.reserve(names);
  m->suffix.reserve(names);
  for (std::uint32_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    m->policies.push_back(r.policy);
    if (r.kind == Kind::RuleSet) {
      // A set that is not in sets adds nothing, but its rule still has a policy entry, which keeps
      // policies aligned with the indexes.
      if (auto it = sets.find(r.value); it != sets.end()) m->addSet(it->second, i, r.noResolve);
    } else {
      m->add(r, i, false);
    }
  }
  std::sort(m->geos.begin(), m->geos.end(), [](const auto& a, const auto& b) { return a.idx < b.idx; });
  // Match stops scanning keywords at the first index that cannot improve the result, which is
  // right only in this order. The lists built below inherit it.
  std::sort(m->keywords.begin(), m->keywords.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (std::uint32_t k = 0; k < m->keywords.size(); ++k) {
    const std::string& kw = m->keywords[k].first;
    if (kw.size() >= 3) m->byTrigram[trigram(kw, 0)].push_back(k);
    else m->shortKeywords.push_back(k);
  }
  return std::shared_ptr<const Table>(new Table(std::move(m)));
}

bool Table::HasDomainRules() const { return impl_->hasDomainRules(); }
bool Table::ResolvesNames() const { return impl_->firstResolving != kNone; }

// Starts from the MATCH rule and lets each probe lower the index. The domain must already be
// normalised. If a target has both a name and an address, both are tried.
Policy Table::Match(const Target& t, const Resolver& resolve) const {
  const Impl& m = *impl_;
  std::uint32_t best = m.match;
  const std::string& d = t.domain;
  if (!d.empty()) {
    best = std::min(best, find(m.exact, d));
    std::string_view s = d;
    // For a.b.com the suffixes tried are a.b.com, b.com and com. strict skips the whole name, and
    // oneLevel is asked only for b.com, the name less its first label.
    for (bool whole = true;; whole = false) {
      best = std::min(best, find(m.suffix, s));
      if (!whole) best = std::min(best, find(m.strict, s));
      size_t dot = s.find('.');
      if (dot == std::string_view::npos) break;
      s.remove_prefix(dot + 1);
      if (whole) best = std::min(best, find(m.oneLevel, s));
    }
    for (std::uint32_t k : m.shortKeywords) {
      const auto& [kw, idx] = m.keywords[k];
      if (idx >= best) break;
      if (d.find(kw) != std::string::npos) best = idx;
    }
    if (!m.byTrigram.empty())
      for (size_t at = 0; at + 3 <= d.size(); ++at) {
        auto it = m.byTrigram.find(trigram(d, at));
        if (it == m.byTrigram.end()) continue;
        for (std::uint32_t k : it->second) {
          const auto& [kw, idx] = m.keywords[k];
          if (idx >= best) break;
          if (d.compare(at, kw.size(), kw) == 0) best = idx;
        }
      }
  }
  if (!t.address.empty()) {
    best = m.ipBest(t.address, true, best);
  } else if (!d.empty() && m.firstResolving < best && resolve) {
    // Every answer is tried, and the earliest rule met by any of them wins.
    for (const auto& a : resolve(d)) best = m.ipBest(a, false, best);
  }
  // With no match at all, not even a MATCH rule, the connection is proxied.
  return best == kNone ? Policy::Proxy : m.policies[best];
}

}  // namespace velarin::routing
