#include "routing/routing.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace velarin::routing {
namespace {

using P = Policy;

std::shared_ptr<const Table> compile(const std::vector<std::string>& lines, const RuleSets& sets = {}) {
  auto rules = ParseCustom(lines);
  EXPECT_TRUE(rules) << rules.error().message;
  return Table::Compile(rules ? *rules : std::vector<Rule>{}, sets, nullptr);
}

Policy match(const Table& t, std::string_view host, const Resolver& r = nullptr) {
  return t.Match(TargetOf(host, 443), r);
}

TEST(RuleLines, ParseEachType) {
  struct Case {
    const char* line;
    Kind kind;
    const char* value;
    P policy;
    bool noResolve;
  } cases[] = {
      {"DOMAIN,Example.COM.,DIRECT", Kind::Domain, "example.com", P::Direct, false},
      {"DOMAIN-SUFFIX,.example.com,REJECT", Kind::DomainSuffix, "example.com", P::Reject, false},
      {" domain-keyword , goo , Proxies ", Kind::DomainKeyword, "goo", P::Proxy, false},
      {"IP-CIDR,10.1.2.3/8,DIRECT,no-resolve", Kind::IPCIDR, "10.1.2.3/8", P::Direct, true},
      {"IP-CIDR6,2001:db8::/32,🚀 节点", Kind::IPCIDR, "2001:db8::/32", P::Proxy, false},
      {"GEOIP,cn,DIRECT", Kind::GeoIP, "CN", P::Direct, false},
      {"RULE-SET,ads,REJECT", Kind::RuleSet, "ads", P::Reject, false},
      {"MATCH,DIRECT", Kind::Match, "", P::Direct, false},
      {"FINAL,PROXY", Kind::Match, "", P::Proxy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParseLine(c.line);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->policy, c.policy);
    EXPECT_EQ(r->noResolve, c.noResolve);
  }
}

TEST(RuleLines, BadLinesAreNamedAndCustomListsNumberThem) {
  struct Case {
    const char* line;
    const char* error;
    bool unsupported;
  } cases[] = {
      {"FOO,x,DIRECT", "unknown type FOO", false},
      {"IP-CIDR,10.0.0/33,DIRECT", "bad cidr 10.0.0/33", false},
      {"IP-CIDR,10.0.0.0/33,DIRECT", "bad cidr 10.0.0.0/33", false},
      {"IP-CIDR,10.0.0.0,DIRECT", "bad cidr 10.0.0.0", false},
      {"IP-CIDR6,::/129,DIRECT", "bad cidr ::/129", false},
      {"DOMAIN,example.com", "missing policy", false},
      {"DOMAIN,,DIRECT", "missing value", false},
      {"MATCH", "missing policy", false},
      {"DOMAIN,a.com,DIRECT,sometimes", "unknown option sometimes", false},
      {"", "empty rule", false},
      {"PROCESS-NAME,curl,DIRECT", "unsupported type PROCESS-NAME", true},
      {"SRC-IP-CIDR,10.0.0.0/8,DIRECT", "unsupported type SRC-IP-CIDR", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParseLine(c.line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().unsupported, c.unsupported);
  }
  auto custom = ParseCustom({"DOMAIN,a.com,DIRECT", "MATCH,PROXY", "FOO,x,y"});
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().message, "rule 3: unknown type FOO");
  auto sub = ParseSubscription({"DOMAIN,a.com,DIRECT", "PROCESS-NAME,x,DIRECT", "FOO,x,y", "MATCH,PROXY"});
  EXPECT_EQ(sub.skipped, 2);
  EXPECT_EQ(sub.lines, (std::vector<std::string>{"DOMAIN,a.com,DIRECT", "MATCH,PROXY"}));
}

TEST(Matching, FirstMatchWins) {
  auto t = compile({
      "DOMAIN-KEYWORD,ads,REJECT",
      "DOMAIN,www.example.com,PROXY",
      "DOMAIN-SUFFIX,example.com,DIRECT",
      "IP-CIDR,10.0.0.0/8,REJECT",
      "IP-CIDR,10.1.0.0/16,DIRECT",
      "DOMAIN-SUFFIX,late.example.org,REJECT",
      "MATCH,DIRECT",
      "DOMAIN,after.match,REJECT",
  });
  struct Case {
    const char* host;
    P want;
  } cases[] = {
      {"ads.example.com", P::Reject},  // the keyword comes first
      {"www.example.com", P::Proxy},   // the exact name before its suffix
      {"a.www.example.com", P::Direct},
      {"example.com", P::Direct},
      {"10.1.2.3", P::Reject},  // the wider network is listed first
      {"late.example.org", P::Reject},
      {"after.match", P::Direct},  // nothing after MATCH is reached
      {"other.net", P::Direct},
  };
  for (const auto& c : cases) EXPECT_EQ(match(*t, c.host), c.want) << c.host;
  EXPECT_EQ(match(*compile({"DOMAIN,a.com,DIRECT"}), "b.com"), P::Proxy) << "no match goes through the node";
}

TEST(Matching, SuffixKeywordAndCase) {
  auto t = compile({"DOMAIN-SUFFIX,Example.com,DIRECT", "DOMAIN-KEYWORD,tracker,REJECT", "DOMAIN,Exact.Org,DIRECT",
                    "DOMAIN-KEYWORD,qq,REJECT", "DOMAIN-KEYWORD,xyz,DIRECT", "DOMAIN-KEYWORD,xya,REJECT",
                    "MATCH,PROXY"});
  struct Case {
    const char* host;
    P want;
  } cases[] = {
      {"example.com", P::Direct},      {"a.b.example.com", P::Direct}, {"EXAMPLE.COM.", P::Direct},
      {"badexample.com", P::Proxy},    {"example.com.cn", P::Proxy},   {"com", P::Proxy},
      {"mytracker.io", P::Reject},     {"TRACKER", P::Reject},         {"exact.org", P::Direct},
      {"sub.exact.org", P::Proxy},     {"xexact.org", P::Proxy},       {"aqq.net", P::Reject},
      {"xyxyz.net", P::Direct},        {"xy.net", P::Proxy},           {"a.xyab", P::Reject},
      {"xyzxya", P::Direct},  // both keywords occur: the first listed wins
  };
  for (const auto& c : cases) EXPECT_EQ(match(*t, c.host), c.want) << c.host;
}

TEST(Matching, IPv4AndIPv6Networks) {
  auto t = compile({"IP-CIDR,192.168.0.0/16,DIRECT", "IP-CIDR,0.0.0.0/0,REJECT,no-resolve",
                    "IP-CIDR6,fc00::/7,DIRECT", "IP-CIDR6,2001:db8:1::/48,REJECT", "IP-CIDR6,::1/128,DIRECT",
                    "MATCH,PROXY"});
  struct Case {
    const char* host;
    P want;
  } cases[] = {
      {"192.168.255.1", P::Direct},   {"192.169.0.1", P::Reject},      {"::ffff:192.168.1.1", P::Direct},
      {"fd12::1", P::Direct},          {"[fdff:ffff::1]", P::Direct},   {"fe00::1", P::Proxy},
      {"2001:db8:1:ffff::9", P::Reject}, {"2001:db8:2::1", P::Proxy},  {"::1", P::Direct},
      {"::2", P::Proxy},
  };
  for (const auto& c : cases) EXPECT_EQ(match(*t, c.host), c.want) << c.host;
}

TEST(Matching, NamesResolveOnlyForAnIPRuleReachedWithoutNoResolve) {
  std::atomic<int> lookups{0};
  Resolver r = [&](const std::string& name) {
    ++lookups;
    return name == "intra.corp" ? std::vector<std::string>{"10.9.9.9"} : std::vector<std::string>{"203.0.113.5"};
  };
  struct Case {
    std::vector<std::string> rules;
    const char* host;
    P want;
    int lookups;
  } cases[] = {
      // no-resolve: the name-only target never meets the network
      {{"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,PROXY"}, "intra.corp", P::Proxy, 0},
      {{"IP-CIDR,10.0.0.0/8,DIRECT", "MATCH,PROXY"}, "intra.corp", P::Direct, 1},
      {{"IP-CIDR,10.0.0.0/8,DIRECT", "MATCH,PROXY"}, "public.example", P::Proxy, 1},
      // a domain rule before it matched: no lookup
      {{"DOMAIN-SUFFIX,corp,REJECT", "IP-CIDR,10.0.0.0/8,DIRECT"}, "intra.corp", P::Reject, 0},
      // a domain rule after it: the network decides first
      {{"IP-CIDR,10.0.0.0/8,DIRECT", "DOMAIN-SUFFIX,corp,REJECT"}, "intra.corp", P::Direct, 1},
      // an address needs no lookup, and no-resolve does not stop an address from matching
      {{"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,PROXY"}, "10.1.1.1", P::Direct, 0},
      // a resolved name only meets the rules that allow resolving
      {{"IP-CIDR,10.0.0.0/8,REJECT,no-resolve", "IP-CIDR,10.9.0.0/16,DIRECT"}, "intra.corp", P::Direct, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules.front() + " / " + c.host);
    lookups = 0;
    EXPECT_EQ(match(*compile(c.rules), c.host, r), c.want);
    EXPECT_EQ(lookups, c.lookups);
  }
}

TEST(RuleSets, PayloadFormatsAndBehaviours) {
  auto yaml = ParsePayload("payload:\n  - '+.ads.example'\n  - \"tracker.io\"\n  - '*.one.level'\n", "yaml");
  ASSERT_TRUE(yaml) << yaml.error().message;
  EXPECT_EQ(*yaml, (std::vector<std::string>{"+.ads.example", "tracker.io", "*.one.level"}));
  auto text = ParsePayload("# nets\n10.0.0.0/8\r\n\n  2001:db8::/32\n192.0.2.7\n", "text");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32", "192.0.2.7"}));
  EXPECT_FALSE(ParsePayload("rules: []", "yaml"));
  EXPECT_FALSE(ParsePayload("payload: [", "yaml"));
  EXPECT_FALSE(ParsePayload("x", "json"));

  RuleSets sets;
  sets["ads"] = {Behavior::Domain, *yaml};
  sets["nets"] = {Behavior::IPCIDR, *text};
  sets["mixed"] = {Behavior::Classical, {"DOMAIN-SUFFIX,mixed.example", "IP-CIDR,198.51.100.0/24,no-resolve",
                                         "PROCESS-NAME,x", "nonsense"}};
  auto t = compile({"RULE-SET,ads,REJECT", "RULE-SET,nets,DIRECT,no-resolve", "RULE-SET,mixed,DIRECT",
                    "RULE-SET,absent,REJECT", "MATCH,PROXY"},
                   sets);
  EXPECT_TRUE(t->HasDomainRules());
  struct Case {
    const char* host;
    P want;
  } cases[] = {
      {"ads.example", P::Reject},   {"x.y.ads.example", P::Reject}, {"tracker.io", P::Reject},
      {"a.tracker.io", P::Proxy},   {"a.one.level", P::Reject},     {"a.b.one.level", P::Proxy},
      {"one.level", P::Proxy},      {"10.2.3.4", P::Direct},        {"192.0.2.7", P::Direct},
      {"192.0.2.8", P::Proxy},      {"2001:db8::5", P::Direct},     {"q.mixed.example", P::Direct},
      {"198.51.100.9", P::Direct},  {"absent.example", P::Proxy},
  };
  for (const auto& c : cases) EXPECT_EQ(match(*t, c.host), c.want) << c.host;
  EXPECT_FALSE(compile({"RULE-SET,nets,DIRECT", "MATCH,PROXY"}, sets)->HasDomainRules());
}

TEST(Decide, GlobalUnlessInstalledAndCounted) {
  SetResolver([](const std::string&) { return std::vector<std::string>{}; });
  Install(nullptr);
  auto before = Counts();
  EXPECT_EQ(Decide(TargetOf("example.com", 80)), P::Proxy);
  EXPECT_FALSE(WantsDomain());
  Install(compile({"DOMAIN-SUFFIX,example.com,DIRECT", "IP-CIDR,192.0.2.0/24,REJECT", "MATCH,PROXY"}));
  EXPECT_TRUE(WantsDomain());
  EXPECT_EQ(Decide(TargetOf("WWW.Example.Com.", 80)), P::Direct);
  EXPECT_EQ(Decide(Target{"", "192.0.2.1", 53, true}), P::Reject);
  EXPECT_EQ(Decide(TargetOf("other.org", 80)), P::Proxy);
  Install(compile({"IP-CIDR,192.0.2.0/24,REJECT"}));
  EXPECT_FALSE(WantsDomain()) << "IP rules only";
  auto after = Counts();
  EXPECT_EQ(after.direct - before.direct, 1u);
  EXPECT_EQ(after.reject - before.reject, 1u);
  EXPECT_EQ(after.proxy - before.proxy, 2u);
  Install(nullptr);
  SetResolver(nullptr);
}

TEST(Decide, DefaultRules) {
  SetResolver([](const std::string&) { return std::vector<std::string>{"198.51.100.1"}; });
  auto rules = ParseCustom(DefaultRules(false));
  ASSERT_TRUE(rules);
  auto t = Table::Compile(*rules, {}, nullptr);
  for (const char* direct : {"10.0.0.1", "172.31.255.255", "192.168.1.1", "127.0.0.1", "169.254.1.1", "100.127.0.1",
                             "::1", "fd00::1", "fe80::1", "localhost", "printer.local"})
    EXPECT_EQ(match(*t, direct), P::Direct) << direct;
  for (const char* proxied : {"172.32.0.1", "100.128.0.1", "8.8.8.8", "2001:db8::1", "example.com", "local.example"})
    EXPECT_EQ(match(*t, proxied), P::Proxy) << proxied;
  EXPECT_EQ(DefaultRules(true).end()[-2], "GEOIP,CN,DIRECT");
  SetResolver(nullptr);
}

}  // namespace
}  // namespace velarin::routing
