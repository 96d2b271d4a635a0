/*
 * Holds the URL toolkit to exact results: URL parsing, query lookup, form decoding, Base64,
 * trimming, decimal text and host:port splitting. Most tests walk a table of inputs and compare
 * the outcome field by field or as an optional, where nullopt stands for a refused or absent
 * value. The failure rows for Parse and SplitHostPort compare the whole message, so rewording an
 * error breaks them. The tests share no state and can run in any order.
 */
#include "uri/uri.hpp"

#include <gtest/gtest.h>

namespace velarin::uri {
namespace {

// One input and the parts expected from it. An absent part and an empty one both read as "" here,
// so this table cannot tell them apart; PresenceFlags checks that difference.
struct ParseCase {
  const char* in;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  const char* port;
  const char* fragment;
  const char* text;
};

// The single decoding pass shows in "x%2520y": %25 becomes '%', giving "x%20y", and a second pass
// would turn that into "x y". The text column keeps the escapes as written, because it is built
// from the escaped input and not from the decoded parts.
TEST(URIParse, DecodesUserinfoAndFragmentOnce) {
  const ParseCase cases[] = {
      {"HTTP://Example.com/a", "http", "", "", "Example.com", "", "", "http://Example.com/a"},
      {"ss://a%2Bb:p%40ss@h:80#x%2520y", "ss", "a+b", "p@ss", "h", "80", "x%20y",
       "ss://a%2Bb:p%40ss@h:80#x%2520y"},
      {"anytls://[2001:db8::1]:443/?sni=a", "anytls", "", "", "2001:db8::1", "443", "",
       "anytls://[2001:db8::1]:443/?sni=a"},
      {"anytls://pw@h:", "anytls", "pw", "", "h", "", "", "anytls://pw@h:"},
      // Bytes a URL never holds raw come back escaped in the written-out form.
      {"ss://m:p@h:1#香港 01", "ss", "m", "p", "h", "1", "香港 01",
       "ss://m:p@h:1#%E9%A6%99%E6%B8%AF%2001"},
      {"ss://m:p@h:1#a#b", "ss", "m", "p", "h", "1", "a#b", "ss://m:p@h:1#a%23b"},
      {"ss://m:p@ss@h:1", "ss", "m", "p@ss", "h", "1", "", "ss://m:p%40ss@h:1"},
      {"example.com/sub", "", "", "", "", "", "", "example.com/sub"},
  };
  for (const auto& c : cases) {
    // Names the input in any failure below, since the field comparisons print only the two values.
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->text, c.text);
  }
}

// The trailing '#' has nothing after it, yet hasFragment must be true: the flags record the
// delimiter, not the content.
TEST(URIParse, PresenceFlags) {
  auto u = Parse("ss://user@host:8388/?plugin=x#");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->hasUserinfo);
  EXPECT_FALSE(u->hasPassword);
  EXPECT_TRUE(u->hasPort);
  EXPECT_TRUE(u->hasQuery);
  EXPECT_EQ(u->rawQuery, "plugin=x");
  EXPECT_TRUE(u->hasFragment);
  EXPECT_EQ(u->hostport, "host:8388");

  // Without delimiters the flags must stay false, although the matching strings are empty in both
  // situations.
  auto bare = Parse("ss://host");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->hasUserinfo);
  EXPECT_FALSE(bare->hasPort);
  EXPECT_FALSE(bare->hasQuery);
  EXPECT_FALSE(bare->hasFragment);
}

TEST(URIParse, Rejects) {
  const std::pair<const char*, const char*> cases[] = {
      {"ss://m:p@h:1#100%", "parse \"ss://m:p@h:1#100%\": invalid URL escape \"%\""},
      {"ss://m:p@h:1/%zz", "parse \"ss://m:p@h:1/%zz\": invalid URL escape \"%zz\""},
      {"ss://m%4:p@h:1", "parse \"ss://m%4:p@h:1\": invalid URL escape \"%4:\""},
      {"ss://m:p@h:8x", "parse \"ss://m:p@h:8x\": invalid port \":8x\" after host"},
      {"ss://m:p@[::1]x", "parse \"ss://m:p@[::1]x\": invalid port \"x\" after host"},
      {"ss://m:p@[::1", "parse \"ss://m:p@[::1\": missing ']' in host"},
      {"ss://m:p@h\t:1", "parse \"ss://m:p@h\t:1\": invalid control character in URL"},
      {"ss://m:p@a%2Fb:1", "parse \"ss://m:p@a%2Fb:1\": invalid URL escape \"%2F\""},
      {"ss://m:p@[zz::1]:1", "parse \"ss://m:p@[zz::1]:1\": invalid URL syntax"},
      {"http://a:b:80/", "parse \"http://a:b:80/\": invalid URL syntax"},
  };
  for (const auto& [in, want] : cases) {
    auto u = Parse(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().message, want);
  }
}

TEST(URIQuery, FirstValueAmpersandOnly) {
  struct Case {
    const char* query;
    const char* key;
    // nullopt means no usable pair has the key; an empty string means the key is there without a
    // value, as in the row "plugin".
    std::optional<std::string> want;
  };
  // Splitting works on the raw text and decoding comes after it. So "%3B" survives as a ';' inside
  // the value while a raw ';' loses the pair, and "pl%75gin" still matches because the key is
  // decoded before it is compared.
  const Case cases[] = {
      {"plugin=obfs-local%3Bobfs%3Dhttp", "plugin", "obfs-local;obfs=http"},
      {"plugin=obfs-local;obfs=http", "plugin", std::nullopt},  // raw ';' drops the pair
      {"a=1&plugin=x&plugin=y", "plugin", "x"},
      {"&&plugin=a+b", "plugin", "a b"},
      {"plugin", "plugin", ""},
      {"plugin=%zz&plugin=ok", "plugin", "ok"},
      {"pl%75gin=k", "plugin", "k"},
      {"", "plugin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.query, c.key), c.want) << c.query;
}

TEST(URIQuery, Unescape) {
  EXPECT_EQ(QueryUnescape("My+Node%20A"), "My Node A");
  // %25 yields '%', and the "41" behind it is copied as plain text; output is not scanned again,
  // or this would give "A".
  EXPECT_EQ(QueryUnescape("%2541"), "%41");
  EXPECT_EQ(QueryUnescape("100%"), std::nullopt);
  EXPECT_EQ(QueryUnescape("%g1"), std::nullopt);
  EXPECT_EQ(QueryUnescape(""), "");
}

TEST(Base64, AlphabetsAndPadding) {
  using A = Alphabet;
  struct Case {
    const char* in;
    A a;
    bool padded;
    std::optional<std::string> want;
  };
  // "-_8" holds the 6-bit values 62, 63 and 60, whose first 16 bits are FB FF. "aG==" gives "h"
  // although the 4 bits left over are not zero, so leftover bits do not make the input fail.
  const Case cases[] = {
      {"aGk", A::URLSafe, false, "hi"},
      {"aGk=", A::URLSafe, false, std::nullopt},
      {"aGk=", A::Standard, true, "hi"},
      {"aGk", A::Standard, true, std::nullopt},
      {"-_8", A::URLSafe, false, "\xfb\xff"},
      {"-_8", A::Standard, false, std::nullopt},
      {"+/8=", A::Standard, true, "\xfb\xff"},
      {"aG\r\nk=", A::Standard, true, "hi"},
      {"a", A::Standard, false, std::nullopt},
      {"aGk=aGk=", A::Standard, true, std::nullopt},
      {"aG==", A::Standard, true, "h"},
      {"aG k", A::Standard, false, std::nullopt},
      {"", A::Standard, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.in, c.a, c.padded), c.want) << c.in;
}

// Trimming has to match whole UTF-8 characters: U+00A0 is the two bytes C2 A0, so a lone A0 at the
// edge must stay.
TEST(Text, TrimSpaceUnicode) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace("\u3000\u00a0ss://a\u2003\u0085"), "ss://a");
  EXPECT_EQ(TrimSpace("\xe9\xa6\x99"), "\xe9\xa6\x99");  // not a space, kept
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_EQ(TrimSpace("\xa0x"), "\xa0x");  // a stray byte is no space
}

// A sign is not a digit, so "+1" fails, and the twenty nines exceed the int64_t maximum of
// 9223372036854775807.
TEST(Text, Decimal) {
  EXPECT_EQ(ParseDecimal("8388"), 8388);
  EXPECT_EQ(ParseDecimal("0"), 0);
  EXPECT_EQ(ParseDecimal(""), std::nullopt);
  EXPECT_EQ(ParseDecimal("+1"), std::nullopt);
  EXPECT_EQ(ParseDecimal("99999999999999999999"), std::nullopt);
}

TEST(SplitHostPort, FormsAndErrors) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    // Null marks a row that must succeed. In failing rows host and port are null and are not read.
    const char* err;
  };
  // What follows ']' decides the error: "[::1]x:80" counts as a missing port, while "[::1]:8:80"
  // has a colon right after the bracket and so has too many.
  const Case cases[] = {
      {"1.2.3.4:8388", "1.2.3.4", "8388", nullptr},
      {"[2001:db8::1]:8388", "2001:db8::1", "8388", nullptr},
      {"h:", "h", "", nullptr},
      {":80", "", "80", nullptr},
      {"[::1]:", "::1", "", nullptr},
      {"example.com", nullptr, nullptr, "address example.com: missing port in address"},
      {"2001:db8::1:443", nullptr, nullptr, "address 2001:db8::1:443: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"ab]:80", nullptr, nullptr, "address ab]:80: unexpected ']' in address"},
      {"1.2.3.4", nullptr, nullptr, "address 1.2.3.4: missing port in address"},
      {"a:b:80", nullptr, nullptr, "address a:b:80: too many colons in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:8:80", nullptr, nullptr, "address [::1]:8:80: too many colons in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.err);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message;
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
      EXPECT_EQ(JoinHostPort(r->host, r->port), c.in) << "join undoes the split";
    }
  }
  // The uint16_t argument selects the numeric overload; the next line takes the text one. Only the
  // host with a colon gains brackets.
  EXPECT_EQ(JoinHostPort("2001:db8::1", uint16_t{443}), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
}

}  // namespace
}  // namespace velarin::uri
