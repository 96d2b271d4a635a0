/*
 * Checks the link parser against tables of links and expected results, from the whole link down to
 * its single text steps. Parse is run over accepted links in both forms and over rejected ones,
 * where the exact error text counts. The internal steps, Base64 decoding, method and ID spelling
 * and IPv6 bracketing, are then called directly, so a failing link can be traced to the step that
 * changed. The tests share no state and may run in any order; a new case is one more table row.
 */
#include "sip002/sip002.hpp"

#include <gtest/gtest.h>

#include "sip002/sip002_internal.hpp"

namespace velarin::sip002 {
namespace {

// One accepted link and the profile expected from it. The rows are positional, so a new field must
// go into both tables in the same place.
struct Good {
  const char* link;
  // Built from the host without brackets, the port and the method in the link's own spelling,
  // lower-cased. Changing how it is formed changes the identity of profiles.
  const char* id;
  // Without a usable fragment the name falls back to host:port, again without brackets, so an IPv6
  // host gives "2001:db8::1:8388".
  const char* name;
  const char* server;
  // Wide enough for 99999, which the parser accepts although it lies above the 16-bit port range.
  // Twenty nines overflow 64 bits as well, and that row in Errors expects "invalid port".
  int64_t port;
  const char* password;
  const char* method;
  // Filled only when the ';' inside the query value is escaped: "obfs-local%3Bobfs%3Dhttp" arrives
  // whole, while the row with a bare ';' expects an empty plugin and still a valid profile.
  const char* plugin;
};

TEST(Sip002Parse, SIP002Form) {
  const Good cases[] = {
      // Userinfo as URL-safe Base64, unpadded, padded, and in the standard alphabet.
      {"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#My+Node%20A", "1.2.3.4-8388-aes-256-gcm",
       "My Node A", "1.2.3.4", 8388, "pass", "AES-256-GCM", ""},
      {"ss://YWVzLTI1Ni1nY206cGFzcw==@1.2.3.4:8388", "1.2.3.4-8388-aes-256-gcm", "1.2.3.4:8388",
       "1.2.3.4", 8388, "pass", "AES-256-GCM", ""},
      {"ss://YWVzLTEyOC1nY206Pj4+@h:1", "h-1-aes-128-gcm", "h:1", "h", 1, ">>>", "AES-128-GCM", ""},
      {"ss://YWVzLTEyOC1nY206Pj4-@h:1", "h-1-aes-128-gcm", "h:1", "h", 1, ">>>", "AES-128-GCM", ""},
      // The password keeps every ':' after the first.
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTphOmI@h:443", "h-443-chacha20-ietf-poly1305", "h:443", "h",
       443, "a:b", "CHACHA20-IETF-POLY1305", ""},
      // Plain method:password, taken as it is; percent escapes decoded once.
      {"ss://aes-128-gcm:s%40cret@example.com:8443/?plugin=obfs-local%3Bobfs%3Dhttp#x",
       "example.com-8443-aes-128-gcm", "x", "example.com", 8443, "s@cret", "AES-128-GCM",
       "obfs-local;obfs=http"},
      {"ss://aes-128-gcm:pw@h:1/?plugin=obfs-local;obfs=http", "h-1-aes-128-gcm", "h:1", "h", 1, "pw",
       "AES-128-GCM", ""},
      {"  \t ss://aes-128-gcm:pw@h:1#n \n", "h-1-aes-128-gcm", "n", "h", 1, "pw", "AES-128-GCM", ""},
      {"ss://aes-256-gcm:pw@[2001:db8::1]:8388", "2001:db8::1-8388-aes-256-gcm", "2001:db8::1:8388",
       "2001:db8::1", 8388, "pw", "AES-256-GCM", ""},
      // The fragment is decoded twice: once as a URL part, once as a form value.
      {"ss://aes-256-gcm:pw@h:1#%2541", "h-1-aes-256-gcm", "A", "h", 1, "pw", "AES-256-GCM", ""},
      {"ss://aes-256-gcm:pw@h:1#100%25", "h-1-aes-256-gcm", "h:1", "h", 1, "pw", "AES-256-GCM", ""},
      {"ss://aes-256-gcm:pw@h:1#香港 01", "h-1-aes-256-gcm", "香港 01", "h", 1, "pw", "AES-256-GCM", ""},
      // The ID keeps the method as given, the stored method is normalised.
      {"ss://QUVBRF9DSEFDSEEyMF9QT0xZMTMwNTpwdw@h:1", "h-1-aead-chacha20-poly1305", "h:1", "h", 1, "pw",
       "CHACHA20-IETF-POLY1305", ""},
      {"ss://2022-blake3-aes-128-gcm:k@h:1", "h-1-2022-blake3-aes-128-gcm", "h:1", "h", 1, "k",
       "2022-BLAKE3-AES-128-GCM", ""},
      {"ss://m:p@h:99999", "h-99999-m", "h:99999", "h", 99999, "p", "M", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto p = Parse(c.link);
    // Must be fatal: the checks below dereference p, which holds no profile after an error.
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->ID, c.id);
    EXPECT_EQ(p->Name, c.name);
    EXPECT_EQ(p->Server, c.server);
    EXPECT_EQ(p->Port, c.port);
    EXPECT_EQ(p->Password, c.password);
    EXPECT_EQ(p->Method, c.method);
    EXPECT_EQ(p->Plugin, c.plugin);
    EXPECT_EQ(p->Protocol, "shadowsocks");
    // A link of this kind carries none of these three settings, so they must keep their neutral
    // values.
    EXPECT_EQ(p->SNI, "");
    EXPECT_FALSE(p->Insecure);
    EXPECT_EQ(p->SubscriptionID, "");
  }
}

// Here the fragment is decoded once, so "100%25" names the profile "100%". In the SIP002 form a
// second decoding meets the bare '%', fails, and the name falls back to host:port. A query after
// the payload is cut off before decoding and does not reach Plugin, as the row with "plugin=x"
// shows.
TEST(Sip002Parse, WholeBase64Form) {
  const Good cases[] = {
      {"ss://YWVzLTI1Ni1nY206cGFzc0AxLjIuMy40OjgzODg=#My+Node%20A", "1.2.3.4-8388-aes-256-gcm",
       "My Node A", "1.2.3.4", 8388, "pass", "AES-256-GCM", ""},
      {"ss://YWVzLTI1Ni1nY206cGFzc0AxLjIuMy40OjgzODg#100%25", "1.2.3.4-8388-aes-256-gcm", "100%",
       "1.2.3.4", 8388, "pass", "AES-256-GCM", ""},
      {"ss://YWVzLTI1Ni1nY206cGFzc0AxLjIuMy40OjgzODg?plugin=x#n", "1.2.3.4-8388-aes-256-gcm", "n",
       "1.2.3.4", 8388, "pass", "AES-256-GCM", ""},
      // Unbracketed IPv6 with a port, and a password holding ':' and '@'.
      {"ss://YWVzLTI1Ni1nY206cGE6c3NAd0AyMDAxOmRiODo6MTo4Mzg4", "2001:db8::1-8388-aes-256-gcm",
       "2001:db8::1:8388", "2001:db8::1", 8388, "pa:ss@w", "AES-256-GCM", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto p = Parse(c.link);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->ID, c.id);
    EXPECT_EQ(p->Name, c.name);
    EXPECT_EQ(p->Server, c.server);
    EXPECT_EQ(p->Port, c.port);
    EXPECT_EQ(p->Password, c.password);
    EXPECT_EQ(p->Method, c.method);
    EXPECT_EQ(p->Plugin, c.plugin);
    EXPECT_EQ(p->Protocol, "shadowsocks");
  }
}

TEST(Sip002Parse, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"SS://aes-128-gcm:pw@h:1", "not an ss:// URI"},
      {"anytls://pw@h:1", "not an ss:// URI"},
      {"", "not an ss:// URI"},
      // SIP002 form.
      {"ss://bm9jb2xvbg@h:1", "incomplete ss URI"},     // Base64 of a text without ':'
      {"ss://OnBhc3M@h:1", "incomplete ss URI"},        // Base64 of ":pass"
      {"ss://plainmethod@h:1", "incomplete ss URI"},
      {"ss://:pw@h:1", "incomplete ss URI"},
      {"ss://%20%09:pw@h:1", "incomplete ss URI"},  // blanks only: nothing left once normalised
      {"ss://m:pw@:1", "incomplete ss URI"},
      {"ss://m:pw@h:0", "incomplete ss URI"},
      {"ss://m:pw@h", "invalid port"},
      {"ss://m:pw@h:", "invalid port"},
      {"ss://m:pw@h:99999999999999999999", "invalid port"},
      {"ss://m:pw@h:1#100%", "parse \"ss://m:pw@h:1#100%\": invalid URL escape \"%\""},
      {"ss://m:pw@h:x1", "parse \"ss://m:pw@h:x1\": invalid port \":x1\" after host"},
      // Whole-Base64 form.
      {"ss://", "invalid legacy ss URI"},
      {"ss://!!!", "invalid base64 payload: unable to decode"},
      {"ss://YWVzLTI1Ni1nY206cGFzcw", "invalid legacy ss URI"},  // no '@'
      {"ss://YWVzLTI1Ni1nY20tcGFzc0AxLjIuMy40OjgzODg", "invalid credentials in ss URI"},
      {"ss://bTpwQDEuMi4zLjQ", "address 1.2.3.4: missing port in address"},
      {"ss://bTpwQFs6OjE", "address [::1: missing ']' in address"},
      {"ss://bTpwQFs6OjFdOjg6ODA", "address [::1]:8:80: too many colons in address"},
      {"ss://bTpwQGFbYjo4MA", "address a[b:80: unexpected '[' in address"},
      {"ss://bTpwQGFdYjo4MA", "address a]b:80: unexpected ']' in address"},
      {"ss://bTpwQGg6YWJj", "invalid port"},
      {"ss://bTpwQDo4MA", "incomplete ss URI"},
  };
  for (const auto& [link, want] : cases) {
    auto p = Parse(link);
    ASSERT_FALSE(p) << link;
    EXPECT_EQ(p.error().message, want) << link;
  }
}

// An empty optional marks input that must fail, which keeps it apart from "", a successful
// decoding to no bytes. A lone "a" carries only 6 bits, too few for one byte. "-+8" fails since
// neither alphabet has both signs, and a blank is refused although a line break is skipped.
TEST(Sip002Internal, DecodeBase64) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"aGk", "hi"},
      {"aGk===", "hi"},      // every trailing '=' goes
      {"-_8", "\xfb\xff"},   // URL-safe
      {"+/8", "\xfb\xff"},   // standard
      {"aG\nk", "hi"},       // line breaks inside are skipped
      {"", ""},
      {"a", std::nullopt},
      {"-+8", std::nullopt},  // mixed alphabets
      {"aG k", std::nullopt},
      {"a=Gk", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = decodeBase64(in);
    if (want) {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(*got, *want) << in;
    } else {
      ASSERT_FALSE(got) << in;
      EXPECT_EQ(got.error().message, "unable to decode");
    }
  }
}

// The two functions treat outer blanks differently: normalizeMethod trims them before looking up
// the alias, sanitizeID turns each into '-'. An inner blank survives normalising, so "Rc4 Md5"
// becomes "RC4 MD5" but "rc4-md5" in an ID.
TEST(Sip002Internal, MethodForms) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // input, normalizeMethod, sanitizeID
      {"aes-128-gcm", "AES-128-GCM", "aes-128-gcm"},
      {"AEAD_AES_128_GCM", "AES-128-GCM", "aead-aes-128-gcm"},
      {"aead_aes_256_gcm", "AES-256-GCM", "aead-aes-256-gcm"},
      {" AEAD_CHACHA20_POLY1305 ", "CHACHA20-IETF-POLY1305", "-aead-chacha20-poly1305-"},
      {"chacha20-ietf-poly1305", "CHACHA20-IETF-POLY1305", "chacha20-ietf-poly1305"},
      {"2022-blake3-aes-128-gcm", "2022-BLAKE3-AES-128-GCM", "2022-blake3-aes-128-gcm"},
      {"Rc4 Md5", "RC4 MD5", "rc4-md5"},
  };
  for (const auto& [in, norm, id] : cases) {
    EXPECT_EQ(normalizeMethod(in), norm) << in;
    EXPECT_EQ(sanitizeID(in), id) << in;
  }
}

// Two or more colons without brackets are enough to trigger the change, and the last colon starts
// the port: "a:b:c" becomes "[a:b]:c" with no check that the host is real IPv6. One colon or none
// leaves the text alone.
TEST(Sip002Internal, EnsureBracketed) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:db8::1:8388", "[2001:db8::1]:8388"},
      {"[::1]:80", "[::1]:80"},
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"host", "host"},
      {"a:b:c", "[a:b]:c"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ensureBracketed(in), want) << in;
}

}  // namespace
}  // namespace velarin::sip002
