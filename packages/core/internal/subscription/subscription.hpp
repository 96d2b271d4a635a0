#pragma once
// Subscription links: normalising the link (http(s) or sub://<Base64>), downloading the body,
// reading it (Clash-style YAML, a Base64-wrapped list or a plain list of ss:// and anytls://
// links) and stamping the nodes with stable IDs for one subscription. Stores nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "errors/errors.hpp"

namespace velarin::subscription {

// True for sub://... and for http(s) URLs with a host.
bool IsSubscriptionURL(std::string_view text);

// The http(s) URL that is fetched and stored, sub:// payloads decoded.
Result<std::string> NormalizeURL(std::string_view text);

// Downloads the subscription, trying each user agent in turn, and reads its nodes. A body
// without usable nodes gives an empty list and no error.
Result<std::vector<config::Profile>> Fetch(std::string_view url);

// What a provider says of an account in the subscription-userinfo header: bytes sent and
// received, the quota in bytes and the expiry as Unix seconds. A member it did not send (or
// sent unreadable) is absent.
struct Usage {
  std::optional<std::uint64_t> upload, download, total, expire;
  bool operator==(const Usage&) const = default;
};

// Reads "upload=1; download=2; total=3; expire=4" leniently: members in any order, spaces
// anywhere, unknown or unreadable members skipped. nullopt when no member could be read.
std::optional<Usage> ParseUserInfo(std::string_view header);

// The hours of a profile-update-interval header; nullopt unless a positive whole number.
std::optional<std::int64_t> ParseUpdateInterval(std::string_view header);

// The routing part of a Clash document: its rules: lines as written and its http
// rule-providers. present is false when the body has no rules: list.
struct RuleProvider {
  std::string name, url, behavior;
  std::string format = "yaml";  // "yaml" or "text"
  int64_t interval = 0;         // seconds between refreshes; 0: only when fetched anew
  friend bool operator==(const RuleProvider&, const RuleProvider&) = default;
};
struct ClashRouting {
  bool present = false;
  std::vector<std::string> rules;
  std::vector<RuleProvider> providers;
};
ClashRouting ReadClashRouting(std::string_view body);

// Fetch, with what else the answer whose nodes were taken says: the routing part of a Clash
// body, read while the body is at hand, and the provider's headers.
struct Fetched {
  std::vector<config::Profile> profiles;
  ClashRouting routing;
  std::optional<Usage> usage;
  std::optional<std::int64_t> updateIntervalHours;
};
Result<Fetched> FetchWithRouting(std::string_view url);

// Downloads one http(s) document as the subscription fetcher does (its first user agent, the
// same limits); a status other than 2xx is an error ("http 404").
Result<std::string> FetchText(std::string_view url);

// Reads the nodes of one subscription body; duplicates within the body are dropped.
Result<std::vector<config::Profile>> ParseBody(std::string_view body);

// "sub-" and 16 hex digits of the SHA-1 of the normalised URL.
std::string MakeID(std::string_view normalizedURL);

// Gives every node the subscription's ID, a cleaned display name and its own stable node ID.
std::vector<config::Profile> StampProfiles(std::string_view subscriptionID,
                                           std::vector<config::Profile> profiles);

}  // namespace velarin::subscription
