/*
 * Checks the link parser against tables of links. Accepted links are compared field by field with
 * the expected profile, and refused links by the full text of the error, so a changed wording in
 * the parser or in the uri helpers beneath it shows up here. Separate tests cover the spellings of
 * the insecure flag and what the ID depends on.
 */
#include "anytlsuri/anytlsuri.hpp"

#include <gtest/gtest.h>

namespace velarin::anytlsuri {
namespace {

struct Good {
  const char* link;
  const char* id;
  const char* name;
  const char* server;
  int64_t port;
  const char* password;
  const char* sni;
  bool insecure;
};

// The table also fixes the edge cases: outer white space is trimmed, port 0 is accepted, the first
// of two sni values wins, and an sni value with a semicolon is dropped while the insecure flag
// after it still counts. The name "100%25" cannot be unescaped a second time, so host:port takes
// its place.
TEST(AnyTLSParse, Forms) {
  const Good cases[] = {
      {"anytls://secret@1.2.3.4", "anytls-1.2.3.4-443", "1.2.3.4:443", "1.2.3.4", 443, "secret", "", false},
      {"anytls://secret@1.2.3.4:", "anytls-1.2.3.4-443", "1.2.3.4:443", "1.2.3.4", 443, "secret", "", false},
      {"anytls://secret@[2001:db8::1]", "anytls-2001:db8::1-443", "[2001:db8::1]:443", "2001:db8::1", 443,
       "secret", "", false},
      {"anytls://p%40ss@h.example:8443/?sni=cdn.example&insecure=1#My+Node%20A", "anytls-h.example-8443",
       "My Node A", "h.example", 8443, "p@ss", "cdn.example", true},
      {" anytls://pw@h:0#n\n", "anytls-h-0", "n", "h", 0, "pw", "", false},
      // user:secret takes the user; :secret takes the secret.
      {"anytls://user:secret@h:1", "anytls-h-1", "h:1", "h", 1, "user", "", false},
      {"anytls://:secret@h:1", "anytls-h-1", "h:1", "h", 1, "secret", "", false},
      {"anytls://pw@h:1?sni=a%2Eb&sni=c", "anytls-h-1", "h:1", "h", 1, "pw", "a.b", false},
      {"anytls://pw@h:1?sni=x;y&insecure=1", "anytls-h-1", "h:1", "h", 1, "pw", "", true},
      {"anytls://pw@h:1#100%25", "anytls-h-1", "h:1", "h", 1, "pw", "", false},
      {"anytls://pw@h:1#%E9%A6%99%E6%B8%AF", "anytls-h-1", "香港", "h", 1, "pw", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto p = Parse(c.link);
    // Stops the test on a failed parse, because the lines below read the profile through p.
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->ID, c.id);
    EXPECT_EQ(p->Name, c.name);
    EXPECT_EQ(p->Server, c.server);
    EXPECT_EQ(p->Port, c.port);
    EXPECT_EQ(p->Password, c.password);
    EXPECT_EQ(p->SNI, c.sni);
    EXPECT_EQ(p->Insecure, c.insecure);
    EXPECT_EQ(p->Method, "anytls");
    EXPECT_EQ(p->Protocol, "anytls");
    // A link supplies neither a plugin nor a subscription, so both must stay empty.
    EXPECT_EQ(p->Plugin, "");
    EXPECT_EQ(p->SubscriptionID, "");
  }
}

// Only "1" and "true" in whatever letter case switch the flag on; "yes" and "11" count as false.
TEST(AnyTLSParse, InsecureValues) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {"TRUE", true}, {"true", true}, {"True", true},
      {"yes", false}, {"0", false}, {"false", false}, {"", false}, {"11", false},
  };
  for (const auto& [v, want] : cases) {
    auto p = Parse(std::string("anytls://pw@h?insecure=") + v);
    ASSERT_TRUE(p) << v;
    EXPECT_EQ(p->Insecure, want) << v;
  }
}

// Two links to the same host and port must share an ID, so that storing the second replaces the
// first instead of adding a twin.
TEST(AnyTLSParse, IDIgnoresPasswordAndName) {
  auto a = Parse("anytls://one@h:9#A");
  auto b = Parse("anytls://two@h:9#B");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ID, b->ID);
  EXPECT_NE(a->Password, b->Password);
}

// The scheme is matched in lower case only. A port too large for the number type passes the URI
// split and fails in the decimal step, while "1x" already fails in the split, whose message is
// passed on unchanged.
TEST(AnyTLSParse, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"ANYTLS://pw@h:1", "not an anytls:// URI"},
      {"ss://pw@h:1", "not an anytls:// URI"},
      {"anytls://h:1", "anytls password missing"},
      {"anytls://@h:1", "anytls password missing"},
      {"anytls://:@h:1", "anytls password missing"},
      {"anytls://pw@:1", "anytls host missing"},
      {"anytls://pw@", "anytls host missing"},
      {"anytls://pw@h:99999999999999999999", "invalid anytls port"},
      {"anytls://pw@h:1x", "parse \"anytls://pw@h:1x\": invalid port \":1x\" after host"},
      {"anytls://pw@h:1#%zz", "parse \"anytls://pw@h:1#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& [link, want] : cases) {
    auto p = Parse(link);
    ASSERT_FALSE(p) << link;
    EXPECT_EQ(p.error().message, want) << link;
  }
}

}  // namespace
}  // namespace velarin::anytlsuri
