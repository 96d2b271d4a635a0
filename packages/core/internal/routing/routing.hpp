#pragma once
// Rule routing: which connections leave directly, which go through the node and which are
// refused. Rule lines in the Clash form ("DOMAIN-SUFFIX,example.com,DIRECT") are parsed into
// Rules, compiled with the rule sets they name into a Table, and installed process-wide; every
// engine asks Decide for each new connection (or UDP datagram target). Installing swaps one
// snapshot pointer, so new rules apply to the next decision without a reconnect.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace velarin::routing {

enum class Policy { Direct, Proxy, Reject };

struct Target {
  std::string domain;   // lower case, no trailing dot; empty when only an address is known
  std::string address;  // IP literal ("1.2.3.4", "2001:db8::1"); empty when only a name is known
  std::uint16_t port = 0;
  bool udp = false;
};

// The decision for a new connection under the installed rules: Proxy in global mode. Counts it
// in Counts(). An IP rule met before any other match resolves a name-only target (answers are
// cached for a short time) unless the rule says no-resolve.
Policy Decide(const Target&);
// Whether Decide(t) may look a name up (not in the cache yet): callers on an io thread then
// decide on a thread that may block.
bool MayResolve(const Target& t);
// Whether rules mode is on and some rule in force looks at domain names (RULE-SET domain and
// classical sets included): only then is it worth finding the name of a connection.
bool WantsDomain();

// host as a SOCKS5 request or a Host header carries it: an IP literal (brackets allowed) goes
// to address, anything else to domain, lower-cased, without a trailing dot.
Target TargetOf(std::string_view host, std::uint16_t port, bool udp = false);

struct Counters {
  std::uint64_t direct = 0, proxy = 0, reject = 0;
};
Counters Counts();

// ---------------------------------------------------------------------------------------------
// Rules

enum class Kind { Domain, DomainSuffix, DomainKeyword, IPCIDR, GeoIP, RuleSet, Match };

struct Rule {
  Kind kind = Kind::Match;
  std::string value;  // domain (lower case), keyword, CIDR text, country code (upper) or set name
  Policy policy = Policy::Proxy;
  bool noResolve = false;
  // IPCIDR: network bytes (IPv4 in the first 4), prefix length, family
  std::array<std::uint8_t, 16> net{};
  std::uint8_t bits = 0;
  bool v6 = false;
};

// Policy of a policy name: DIRECT, REJECT, anything else (a group, PROXY, a node) through the node.
Policy PolicyOf(std::string_view name);

// One line. withPolicy false reads the policy-less lines of a classical rule set. Errors read
// "unknown type FOO", "bad cidr 10.0.0/33", "missing policy", ...; unsupported is set for
// types that exist elsewhere but are not handled here (PROCESS-NAME, SRC-IP-CIDR, ...).
struct LineError {
  std::string message;
  bool unsupported = false;
};
std::expected<Rule, LineError> ParseLine(std::string_view line, bool withPolicy = true);

// A custom list: every line must parse ("rule 3: unknown type FOO", counted from 1).
Result<std::vector<Rule>> ParseCustom(const std::vector<std::string>& lines);

// A subscription's list: lines of unsupported types are skipped and counted, as are lines that
// do not parse; the lines kept are returned as written.
struct Parsed {
  std::vector<Rule> rules;
  std::vector<std::string> lines;
  std::int64_t skipped = 0;
};
Parsed ParseSubscription(const std::vector<std::string>& lines);

// The built-in list: private and special ranges and local names direct, GEOIP,CN,DIRECT when a
// country database is loaded, everything else through the node.
std::vector<std::string> DefaultRules(bool geoip);

// ---------------------------------------------------------------------------------------------
// Rule sets (the entries of a rule provider)

enum class Behavior { Domain, IPCIDR, Classical };
Result<Behavior> BehaviorOf(std::string_view name);  // "domain", "ipcidr", "classical"

// The entries of a provider body: format "yaml" (a payload: list) or "text" (one per line, #
// comments). Errors name the format's problem.
Result<std::vector<std::string>> ParsePayload(std::string_view body, std::string_view format);

struct RuleSetData {
  Behavior behavior = Behavior::Domain;
  std::vector<std::string> entries;
};
using RuleSets = std::map<std::string, RuleSetData, std::less<>>;

// ---------------------------------------------------------------------------------------------
// Country database (MaxMind format)

class GeoDB {
 public:
  static Result<std::shared_ptr<GeoDB>> Open(const std::string& path);
  ~GeoDB();
  GeoDB(const GeoDB&) = delete;
  GeoDB& operator=(const GeoDB&) = delete;
  // ISO country code (upper case) of an address, empty when unknown.
  std::string Country(std::string_view ip) const;

  struct Impl;

 private:
  explicit GeoDB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Compiled rules

// Resolves a host name to IP literals; empty when it does not resolve.
using Resolver = std::function<std::vector<std::string>(const std::string& name)>;

class Table {
 public:
  // Rules in order; RULE-SET rules take their entries from sets (a set not there matches
  // nothing); GEOIP rules match nothing without geo.
  static std::shared_ptr<const Table> Compile(const std::vector<Rule>& rules, const RuleSets& sets,
                                              std::shared_ptr<const GeoDB> geo);
  ~Table();
  // First match wins; no match goes through the node. target.domain must be normalised.
  Policy Match(const Target& target, const Resolver& resolve) const;
  bool HasDomainRules() const;
  // Whether some IP rule without no-resolve may make Match look a name up.
  bool ResolvesNames() const;

  struct Impl;

 private:
  explicit Table(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What Decide uses from now on: rules mode with table, or global mode (table null).
void Install(std::shared_ptr<const Table> table);
// Replaces the name resolution Decide uses (tests); null restores the system's, cached.
void SetResolver(Resolver r);
// The system resolver with its short-lived cache, as Decide uses it by default.
std::vector<std::string> ResolveCached(const std::string& name);
// Whether ResolveCached holds a fresh answer for name.
bool Cached(const std::string& name);

}  // namespace velarin::routing
