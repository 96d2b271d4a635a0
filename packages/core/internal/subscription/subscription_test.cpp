/*
 * Runs the subscription module on literal links, bodies and headers and compares the answers with
 * fixed expectations, so no download takes place. Parsed nodes are flattened by brief and briefs
 * into one string per node, which lets a single comparison cover field values, order and dropped
 * duplicates. The YAML tests also hold the reader that works in pieces to the answer of the
 * whole-document reader. ASSERT stands before a result is dereferenced because a failed ASSERT
 * leaves the test, while a failed EXPECT lets the remaining cases run.
 */
#include "subscription/subscription.hpp"

#include <gtest/gtest.h>

#include "subscription/subscription_internal.hpp"

namespace velarin::subscription {
namespace {

using config::Profile;

// One node as "name|server|port|method|password|protocol|sni|insecure".
std::string brief(const Profile& p) {
  // ID and SubscriptionID are left out because StampProfiles assigns them after parsing, so two
  // strings can be equal although the stamped nodes differ. An empty SNI shows as two bars in a
  // row, as in "A|h1|1|AES-128-GCM|pw|shadowsocks||0".
  return p.Name + "|" + p.Server + "|" + std::to_string(p.Port) + "|" + p.Method + "|" + p.Password + "|" +
         p.Protocol + "|" + p.SNI + "|" + (p.Insecure ? "1" : "0");
}

// Keeps the order of the nodes, so a comparison of two lists also fails when the same nodes come
// out in another order.
std::vector<std::string> briefs(const std::vector<Profile>& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(brief(p));
  return out;
}

using Briefs = std::vector<std::string>;

TEST(SubscriptionURL, Recognised) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/sub", true},
      {"  HTTP://example.com  ", true},
      {"sub://anything", true},
      {"http://:80/x", true},  // a port alone still makes a host part
      {"https:///list", false},
      {"ftp://example.com/list", false},
      {"ss://aes-128-gcm:pw@h:1", false},
      {"example.com/sub", false},
      {"http://exa mple.com/%zz", false},
      {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IsSubscriptionURL(in), want) << in;
}

TEST(SubscriptionURL, Normalise) {
  const std::pair<const char*, const char*> good[] = {
      {" https://example.com/api/sub?token=a&b=1 ", "https://example.com/api/sub?token=a&b=1"},
      {"HTTPS://Example.com/Sub", "https://Example.com/Sub"},
      {"sub://aHR0cHM6Ly9leGFtcGxlLmNvbS9hcGkvc3ViP3Rva2VuPWEmYj0x/",
       "https://example.com/api/sub?token=a&b=1"},
      {"sub://aHR0cHM6Ly9leGFtcGxlLmNvbS9hcGkvc3ViP3Rva2VuPWEmYj0x///",
       "https://example.com/api/sub?token=a&b=1"},
      {"http://example.com/a b", "http://example.com/a%20b"},
  };
  for (const auto& [in, want] : good) {
    auto n = NormalizeURL(in);
    ASSERT_TRUE(n) << in << ": " << n.error().message;
    EXPECT_EQ(*n, want);
  }
  // The whole message is compared, so rewording an error in NormalizeURL breaks these cases. A
  // link without a scheme gets the same message as a wrong scheme, with nothing after "got ". An
  // invalid escape such as %zz is refused, not passed on as written.
  const std::pair<const char*, const char*> bad[] = {
      {"   ", "empty subscription url"},
      {"sub://!!!", "invalid sub:// payload: unable to decode base64"},
      {"ftp://192.0.2.1/list", "subscription url must be http(s), got ftp"},
      {"example.com/list", "subscription url must be http(s), got "},
      {"https:///list", "invalid subscription url"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& [in, want] : bad) {
    auto n = NormalizeURL(in);
    ASSERT_FALSE(n) << in;
    EXPECT_EQ(n.error().message, want);
  }
}

TEST(SubscriptionIDs, SubscriptionAndNodes) {
  // Pins the hash to a literal value. A change in how the ID is derived would give an already
  // known subscription a new ID, and this line would show it.
  EXPECT_EQ(MakeID("http://192.0.2.1/sub"), "sub-8d61d3c82575b0cf");

  auto body = ParseBody("ss://aes-128-gcm:pw@h:1#A\nanytls://pw@h:2#B\n");
  ASSERT_TRUE(body);
  auto a = StampProfiles("sub-1", *body);
  // Stamping the same parsed nodes a second time must give the same IDs, so the result cannot
  // depend on a counter, the time or a random value.
  auto b = StampProfiles("sub-1", *body);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].ID, b[0].ID);
  // Five characters for "node-" and twenty for the part that tells nodes apart.
  EXPECT_EQ(a[0].ID.size(), 5u + 20u);
  EXPECT_TRUE(a[0].ID.starts_with("node-"));
  EXPECT_NE(a[0].ID, a[1].ID);
  EXPECT_EQ(a[0].SubscriptionID, "sub-1");

  // Every field of the node key moves the ID: subscription, password, name.
  auto other = StampProfiles("sub-2", *body);
  EXPECT_NE(other[0].ID, a[0].ID);
  // The parsed list is copied and then restored from body before the next change, so a differing
  // ID can come only from the one field altered since. StampProfiles takes its list by value,
  // which leaves body itself untouched.
  auto changed = *body;
  changed[0].Password = "pw2";
  EXPECT_NE(StampProfiles("sub-1", changed)[0].ID, a[0].ID);
  changed = *body;
  changed[0].Name = "A2";
  EXPECT_NE(StampProfiles("sub-1", changed)[0].ID, a[0].ID);
  // The ID is taken from the cleaned name: a prefix does not change it.
  changed = *body;
  changed[0].Name = "Mirevo- A";
  EXPECT_EQ(StampProfiles("sub-1", changed)[0].ID, a[0].ID);
}

TEST(SubscriptionStamp, Names) {
  // One leading prefix is removed, together with its "-" or space and the spaces around the name.
  // It is matched with its capitals, so "mirevo-x" stays whole, and it is not removed repeatedly:
  // "Mirevo-Velarin-X" keeps its second prefix. A name that is empty after cleaning gets a
  // numbered placeholder.
  const std::pair<const char*, const char*> cases[] = {
      {"Mirevo-  HK 01", "HK 01"},
      {"Mirevo JP", "JP"},
      {"Velarin-US", "US"},
      {" Velarin SG ", "SG"},
      {"Mirevo-Velarin-X", "Velarin-X"},
      {"mirevo-x", "mirevo-x"},
      {"Velarin-", "节点 1"},
      {"  ", "节点 1"},
      {"香港 01", "香港 01"},
  };
  for (const auto& [in, want] : cases) {
    Profile p;
    p.Name = in;
    EXPECT_EQ(StampProfiles("s", {p})[0].Name, want) << in;
  }
  Profile named, blank;
  named.Name = "x";
  // The placeholder number is the node's position in the list counted from 1, not a count of
  // unnamed nodes: the only blank node here stands second and gets number 2.
  auto l = StampProfiles("s", {named, blank, named});
  EXPECT_EQ(l[1].Name, "节点 2");
}

TEST(SubscriptionBody, Forms) {
  struct Case {
    const char* what;
    std::string body;
    Briefs want;
  };
  // Shadowsocks methods come out in upper case however the link or document wrote them, so
  // aes-128-gcm is expected as AES-128-GCM.
  const std::string ssA = "A|h1|1|AES-128-GCM|pw|shadowsocks||0";
  // An anytls node has no cipher of its own; its method field repeats the protocol name.
  const std::string atB = "B|h2|443|anytls|pw|anytls||0";
  // The body is tried as YAML, as Base64 around a list or a document, and as plain lines that may
  // be Base64 one by one. Lines that are not links, and links with port 0, are skipped without
  // failing the rest. The name belongs to the duplicate key, so the same server under A and Z
  // stays twice. In the YAML case an entry without a name is called server:port,
  // "2001:db8::1:443", and unsupported types, port 0, a missing cipher and the repeated M are
  // dropped.
  const Case cases[] = {
      {"plain list, CRLF, comments, blanks",
       "# comment\r\n\r\n  ss://aes-128-gcm:pw@h1:1#A  \r\nanytls://pw@h2:443#B\rgarbage\n", {ssA, atB}},
      {"malformed ss line skipped", "ss://aes-128-gcm:pw@h1:0#A\nss://aes-128-gcm:pw@h1:1#A", {ssA}},
      {"same link twice", "ss://aes-128-gcm:pw@h1:1#A\nss://aes-128-gcm:pw@h1:1#A\n", {ssA}},
      {"same node under two names", "ss://aes-128-gcm:pw@h1:1#A\nss://aes-128-gcm:pw@h1:1#Z",
       {ssA, "Z|h1|1|AES-128-GCM|pw|shadowsocks||0"}},
      {"whole body Base64", "c3M6Ly9hZXMtMTI4LWdjbTpwd0BoMToxI0EKYW55dGxzOi8vcHdAaDI6NDQzI0IK", {ssA, atB}},
      {"Base64 body with line breaks", "c3M6Ly9hZXMtMTI4LWdjbTpwd0BoMToxI0EKYW55\r\ndGxzOi8vcHdAaDI6NDQzI0IK\n",
       {ssA, atB}},
      {"each line Base64", "c3M6Ly9hZXMtMTI4LWdjbTpwd0BoMToxI0E=\nanytls://pw@h2:443#B", {ssA, atB}},
      {"Base64 of Clash YAML",
       "cHJveGllczoKICAtIHtuYW1lOiBZLCB0eXBlOiBzcywgc2VydmVyOiB5LCBwb3J0OiAyLCBjaXBoZXI6IGFlcy0xMjgtZ2NtLCBwYXNzd29yZDogcH0K",
       {"Y|y|2|AES-128-GCM|p|shadowsocks||0"}},
      {"HTML page", "<html><body>nothing here</body></html>", {}},
      {"Clash YAML",
       "port: 7890\nproxies:\n"
       "  - name: S\n    type: Shadowsocks\n    server: s.example\n    port: 8388\n    cipher: aes-128-gcm\n"
       "    password: pw\n    udp: true\n"
       "  - {name: M, type: ss, server: m, port: 1, method: chacha20-ietf-poly1305, password: q}\n"
       "  - {name: T, type: anytls, server: t, port: 443, password: k, sni: cdn, skip-cert-verify: true}\n"
       "  - {type: anytls, server: '2001:db8::1', port: 443, password: k}\n"
       "  - {name: V, type: vmess, server: v, port: 1, uuid: x}\n"
       "  - {name: S2, type: ss, server: s, port: 0, cipher: x, password: p}\n"
       "  - {name: S3, type: ss, server: s, port: 1, password: p}\n"
       "  - {name: M, type: ss, server: m, port: 1, method: chacha20-ietf-poly1305, password: q}\n"
       "proxy-groups:\n  - {name: g, proxies: [S, M]}\n",
       {"S|s.example|8388|AES-128-GCM|pw|shadowsocks||0", "M|m|1|CHACHA20-IETF-POLY1305|q|shadowsocks||0",
        "T|t|443|anytls|k|anytls|cdn|1", "2001:db8::1:443|2001:db8::1|443|anytls|k|anytls||0"}},
      {"Clash YAML with only skipped entries falls back to the list",
       "proxies:\n  - {name: V, type: vmess, server: v, port: 1}\n# ss://aes-128-gcm:pw@h1:1#A\n", {}},
      {"YAML that is not a document falls back to the list",
       "ss://aes-128-gcm:pw@h1:1#A\nproxies: [\n", {ssA}},
      {"Clash YAML with a quoted port is unreadable, list fallback finds nothing",
       "proxies:\n  - {name: Q, type: ss, server: q, port: '1', cipher: x, password: p}\n", {}},
  };
  for (const auto& c : cases) {
    // Attaches the case's description to failures inside the loop body, including those from the
    // ASSERT below it.
    SCOPED_TRACE(c.what);
    auto r = ParseBody(c.body);
    // A body without usable nodes still succeeds with an empty list, as the HTML page shows. A
    // YAML document that cannot be read is also no error here, because the list reader gets the
    // next try.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(briefs(*r), c.want);
  }
}

TEST(SubscriptionBody, LongListKeepsFirstOccurrenceOrder) {
  // Long enough to be parsed on several threads; duplicates straddle the thread boundaries.
  std::string body;
  Briefs want;
  for (int i = 0; i < 30000; ++i) {
    // 7919 shares no factor with 9000, so the first 9000 values of i reach each k from 0 to 8999
    // exactly once, in scattered order: 0, 7919, 6838 and so on. The remaining 21000 lines are
    // then all duplicates.
    int k = (i * 7919) % 9000;
    std::string name = "n" + std::to_string(k);
    // Every third line ends in CR LF and is followed by a comment line, so both line endings and
    // skipped lines fall in between the links.
    body += "ss://aes-128-gcm:pw@h" + std::to_string(k) + ":1#" + name + (i % 3 ? "\n" : "\r\n# c\n");
    // The first 9000 links are the first occurrences, so recording them as they are generated
    // gives the expected order without a second deduplication here.
    if (i < 9000) want.push_back(name + "|h" + std::to_string(k) + "|1|AES-128-GCM|pw|shadowsocks||0");
  }
  auto r = ParseBody(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(briefs(*r), want);
}

TEST(SubscriptionBody, DropDuplicatesAcrossParts) {
  Profile a, b, c;
  a.Server = "a";
  b.Server = "b";
  c.Server = "a";
  c.Name = "other name";
  // Duplicates are dropped within a part and across parts, and the empty part does no harm. The
  // third node shares its server with the first but has another name, so it has a key of its own:
  // seven nodes go in, three come out.
  auto out = dropDuplicates({{a, b}, {a, c, b}, {}, {c}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Server, "a");
  EXPECT_EQ(out[1].Server, "b");
  EXPECT_EQ(out[2].Name, "other name");
}

TEST(SubscriptionBody, EmptyIsAnError) {
  // Whitespace alone counts as empty and is an error, unlike a body with text but no nodes.
  for (const char* body : {"", " \r\n\t "}) {
    auto r = ParseBody(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "empty subscription body");
  }
}

TEST(ClashYAML, TypedFields) {
  auto doc = [](const std::string& entry) { return "proxies:\n  - " + entry + "\n"; };
  // Has no port, so that each case can add its own; a case that writes two ports tests the
  // repeated key.
  const std::string base = "name: N, type: ss, server: s, cipher: aes-128-gcm, password: p";
  struct Case {
    std::string text;
    const char* err;  // nullptr: readable
  };
  // Types follow the YAML scalar, not its text: 0x20CC is an integer (8396) and the plain word yes
  // a boolean, but '8388' and 'true' are strings because of their quotes and are refused. One
  // wrongly typed field makes the whole document unreadable instead of dropping its entry.
  const Case cases[] = {
      {doc("{" + base + ", port: 8388}"), nullptr},
      {doc("{" + base + ", port: 0x20CC}"), nullptr},
      {doc("{" + base + ", port: '8388'}"), "port"},
      {doc("{" + base + ", port: \"8388\"}"), "port"},
      {doc("{" + base + ", port: 83.88}"), "port"},
      {doc("{" + base + ", port: [1]}"), "port"},
      {doc("{" + base + ", port: 1, udp: 'true'}"), "udp"},
      {doc("{" + base + ", port: 1, udp: yes}"), nullptr},
      {doc("{" + base + ", port: 1, skip-cert-verify: maybe}"), "skip-cert-verify"},
      {doc("{" + base + ", port: 1, server: {a: b}}"), "server"},
      {doc("{" + base + ", port: 1, port: 2}"), "already defined"},
      {"proxies: 5\n", "not a list"},
      {"proxies:\n  - just text\n", "not a mapping"},
      {"proxies: [\n", "yaml: line "},  // the YAML parser's own error
      {"- a\n- b\nproxies:\n", "not a mapping"},
      {"'just a scalar, proxies:'", "not a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Calls the YAML reader directly, since ParseBody would hide these errors behind its fallback
    // to the plain list.
    auto r = parseClashYAML(c.text);
    if (!c.err) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->size(), 1u);
    } else {
      ASSERT_FALSE(r);
      // Looks for a fragment only, so the wording around the field name or position may change.
      EXPECT_NE(r.error().message.find(c.err), std::string::npos) << r.error().message;
    }
  }
}

TEST(ClashYAML, NoSupportedProxies) {
  // A missing or null list and null entries are treated as nothing to read, in contrast to a list
  // of the wrong type such as "proxies: 5", which has its own error. The outcome is still an
  // error, which is what lets ParseBody go on to the plain list.
  for (const char* text : {"proxies: []\n", "proxies:\n", "other: 1\n",
                           "proxies:\n  - {type: vmess, server: v, port: 1}\n  - ~\n"}) {
    auto r = parseClashYAML(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "clash yaml has no supported proxies");
  }
}

TEST(ClashYAML, AnchorsAliasesAndMerges) {
  const std::string text =
      "base: &b {type: ss, cipher: aes-128-gcm, password: p, port: 1}\n"
      "proxies:\n"
      "  - &first {name: A, type: ss, server: a, port: 1, cipher: aes-128-gcm, password: p}\n"
      "  - *first\n"                                            // a duplicate: dropped
      "  - {<<: *b, name: B, server: b}\n"                      // merged fields
      "  - {name: C, <<: [*b], server: c, port: 2}\n"           // written keys win over merged ones
      "  - {name: &n D, type: ss, server: *n, port: 3, cipher: x, password: *n}\n";
  auto r = parseClashYAML(text);
  ASSERT_TRUE(r) << r.error().message;
  // B takes its port 1 from the merged mapping, while C keeps its own port 2 although the merge is
  // written before it. Anchors work on single values too: D is reused as server and password.
  EXPECT_EQ(briefs(*r), (Briefs{"A|a|1|AES-128-GCM|p|shadowsocks||0", "B|b|1|AES-128-GCM|p|shadowsocks||0",
                                "C|c|2|AES-128-GCM|p|shadowsocks||0", "D|D|3|X|D|shadowsocks||0"}));
}

TEST(ClashYAML, AliasBombIsRefused) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Each letter lists the one before it ten times. With ten values in a, b stands for 100 and j
  // for 10 to the power of 10, from a text of only a few hundred characters. Expanding the aliases
  // in full would exhaust memory, so the reader has to stop early with an error.
  for (char c = 'b'; c <= 'j'; ++c) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
    prev = c;
  }
  text += "proxies:\n  - {name: *j}\n";
  auto r = parseClashYAML(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("excessive aliasing"), std::string::npos) << r.error().message;
}

// Entries e0..e{n-1}, in block or flow style, at the given indentation.
std::string entries(int n, const std::string& ind, bool flow, int dupEvery = 0) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // With dupEvery set, entries 0, 7, 14 and so on all become e0. For 50 entries and a step of 7
    // that makes eight copies of e0, spread over the whole list, and 43 distinct nodes.
    int k = dupEvery && i % dupEvery == 0 ? 0 : i;
    std::string name = "e" + std::to_string(k), server = "s" + std::to_string(k);
    if (flow) {
      out += ind + "- {name: " + name + ", type: ss, server: " + server + ", port: 1, cipher: aes-128-gcm, password: p}\n";
    } else {
      // The comment and the blank line sit inside the entry, so a cut placed at either of them
      // would tear an entry apart.
      out += ind + "- name: " + name + "\n" + ind + "  type: ss\n" + ind + "  server: " + server + "\n" + ind +
             "  port: 1\n" + ind + "  cipher: aes-128-gcm\n" + ind + "  # a comment\n\n" + ind + "  password: p\n";
    }
  }
  return out;
}

TEST(ClashYAML, PiecesReadLikeTheWholeDocument) {
  struct Case {
    const char* what;
    std::string text;
    bool pieces;  // the layout allows reading in pieces
  };
  // Pieces are allowed only where cutting cannot change the meaning. An alias needs an anchor from
  // elsewhere in the document, a quoted scalar opened earlier can turn the proxies: line or a
  // later entry into mere text, and a broken line outside the list makes the document invalid
  // although the list itself reads well. In such cases the reader in pieces must give up rather
  // than return nodes.
  const Case cases[] = {
      {"block entries", "port: 1\nproxies:\n" + entries(40, "  ", false) + "rules:\n  - MATCH,DIRECT\n", true},
      {"flow entries, duplicates across pieces", "proxies: # list\n" + entries(50, "  ", true, 7), true},
      {"list at column 0", "a: 1\nproxies:\n" + entries(30, "", false) + "b: [x]\n", true},
      {"CRLF", "proxies:\r\n" + entries(30, "    ", true) + "x: 1\r\n", true},
      {"an entry of the wrong type", "proxies:\n" + entries(30, "  ", true) + "  - {name: q, port: '1'}\n", false},
      {"a broken rest", "x: [\nproxies:\n" + entries(30, "  ", true), false},
      {"aliases", "b: &b {type: ss}\nproxies:\n" + entries(30, "  ", true) + "  - {<<: *b, name: m}\n", false},
      {"the key inside a quoted scalar",
       "a: \"x\nproxies:\n" + entries(30, "  ", true) + "b: y\"\n", false},
      {"a quoted scalar running past the list",
       "proxies:\n" + entries(30, "  ", true) + "  - {name: \"n\nz: 1\", type: ss}\n", false},
      {"a plain scalar running into the next key",
       "x: 1\nproxies:\n" + entries(3, "  ", true) + "  - name: B\n    port: 2\n    p \"q\"}\nrules:\n  - MATCH\n", false},
      // Pieces that a reader on its own would take differently from the whole document.
      {"a quoted scalar opened inside a block entry",
       "x: 1\nproxies:\n" + entries(3, "  ", true) + "  - name: B\n    'ype: anytls\n    server]: b\n\\", false},
      {"a quoted scalar swallowing the next entry",
       "proxies:\n  - a: \"k\n  - name: T\n    type: anytls\n    password: \"k\"\n" + entries(3, "  ", true), false},
      {"two proxies keys", "proxies:\n" + entries(30, "  ", true) + "proxies:\n" + entries(30, "  ", true), false},
      {"a document marker", "---\nproxies:\n" + entries(30, "  ", true), false},
      {"fewer entries than pieces", "proxies:\n" + entries(2, "  ", true), false},
      {"one entry a piece", "proxies:\n" + entries(3, "  ", true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto whole = parseClashYAMLSequential(c.text);
    // Asks for three pieces, so a list of two entries is refused and a list of three is the
    // smallest one accepted.
    auto pieces = parseClashYAMLParallel(c.text, 3);
    // Checked in both directions: giving up on a layout that can be cut fails the test just as
    // reading one that cannot.
    EXPECT_EQ(pieces.has_value(), c.pieces);
    if (pieces) {
      ASSERT_TRUE(whole) << whole.error().message;
      ASSERT_TRUE(*pieces) << pieces->error().message;
      EXPECT_EQ(briefs(**pieces), briefs(*whole));
    }
    // Whichever reader runs, the answer is the whole-document one.
    auto r = parseClashYAML(c.text);
    // When the whole-document reader fails, parseClashYAML has to fail too; the error texts are
    // not compared.
    ASSERT_EQ(r.has_value(), whole.has_value());
    if (r) {
      EXPECT_EQ(briefs(*r), briefs(*whole));
    }
  }
}

TEST(ClashYAML, EntryConversion) {
  ClashProxy ss;
  ss.type = "SS";
  ss.server = "::1";
  ss.password = "p";
  ss.method = "aes-256-gcm";
  // SNI and the certificate setting apply to anytls only; the shadowsocks node below comes out
  // with an empty SNI and 0 although both are set here.
  ss.sni = "ignored";
  ss.port = 9;
  ss.skipCertVerify = true;
  auto p = clashProxyToProfile(ss);
  ASSERT_TRUE(p);
  // The unnamed entry is called "::1:9", server and port joined without brackets around the IPv6
  // address. The cipher was given under method alone, which is enough.
  EXPECT_EQ(brief(*p), "::1:9|::1|9|AES-256-GCM|p|shadowsocks||0");
  EXPECT_EQ(p->ID, "");

  ClashProxy at;
  at.name = "T";
  at.type = "AnyTLS";
  at.server = "t";
  at.password = "k";
  at.sni = "s";
  at.port = 443;
  at.skipCertVerify = true;
  p = clashProxyToProfile(at);
  ASSERT_TRUE(p);
  EXPECT_EQ(brief(*p), "T|t|443|anytls|k|anytls|s|1");

  // Starts again from a complete entry each time, so a refusal can be due only to the field just
  // cleared or spoiled.
  ClashProxy missing = at;
  missing.password = "";
  EXPECT_FALSE(clashProxyToProfile(missing));
  missing = at;
  missing.port = -1;
  EXPECT_FALSE(clashProxyToProfile(missing));
  missing = ss;
  missing.method = "";
  EXPECT_FALSE(clashProxyToProfile(missing));
  missing = ss;
  missing.server = "";
  EXPECT_FALSE(clashProxyToProfile(missing));
}

TEST(SubscriptionInternal, SplitLinesAndBase64) {
  EXPECT_EQ(splitLines("a\r\nb\rc\nd"), (std::vector<std::string_view>{"a", "b", "c", "d"}));
  // A CR directly before LF counts as one break with it, so CR, CR LF are two breaks and give
  // three empty lines. Text without a break, even empty text, is one line.
  EXPECT_EQ(splitLines("\r\r\n"), (std::vector<std::string_view>{"", "", ""}));
  EXPECT_EQ(splitLines(""), (std::vector<std::string_view>{""}));

  // Line breaks may stand inside the text and padding may be missing, but a space inside is
  // refused. Both the standard and the URL alphabet are read, though not mixed: "-/8" takes one
  // character from each and fails.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  aGk=\n", "hi"}, {"a\nG\r\nk", "hi"}, {"-_8", "\xfb\xff"}, {"+/8=", "\xfb\xff"},
      {"aG k", std::nullopt}, {"a", std::nullopt}, {"-/8", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = decodeBase64(in);
    if (want) {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got) << in;
      EXPECT_EQ(got.error().message, "unable to decode base64");
    }
  }
}

TEST(SubscriptionFetch, ErrorsBeforeAnyRequest) {
  auto r = Fetch("ftp://192.0.2.1/list");
  ASSERT_FALSE(r);
  // The same message as from NormalizeURL, so the link is refused there before a user agent is
  // tried.
  EXPECT_EQ(r.error().message, "subscription url must be http(s), got ftp");
}

}  // namespace
}  // namespace velarin::subscription

namespace velarin::subscription {
namespace {

TEST(SubscriptionHeaders, UserInfo) {
  constexpr std::uint64_t T = 1099511627776;  // 1 TiB, beyond 32 bits
  using U = std::optional<std::uint64_t>;
  // Fractions are cut off, 2.75 giving 2, and quotes around a number are ignored. A negative,
  // empty or overflowing value leaves only its own member absent and is never clamped to a limit;
  // the result is nullopt when no member remains.
  const std::pair<const char*, std::optional<Usage>> cases[] = {
      {"upload=1; download=2; total=1099511627776; expire=1700000000", Usage{1, 2, T, 1700000000}},
      {"  expire = 5 ;total=6;download=7;upload=8  ", Usage{8, 7, 6, 5}},
      {"upload=1;download=2;total=3", Usage{1, 2, 3, U{}}},        // no expiry: unlimited
      {"Upload=1; DOWNLOAD=2; plan=gold; total=3", Usage{1, 2, 3, U{}}},  // case, unknown member
      {"upload=1, download=2, total=3, expire=4", Usage{1, 2, 3, 4}},  // commas
      {"upload=10.0; download=2.75; total=\"30\"", Usage{10, 2, 30, U{}}},
      {"upload=abc; download=-5; total=3; expire=", Usage{U{}, U{}, 3, U{}}},
      {"upload=1x; total=99999999999999999999999", std::nullopt},  // garbage, overflow
      {"upload; download; ;;", std::nullopt},
      {"", std::nullopt},
      {"total=3;total=4", Usage{U{}, U{}, 4, U{}}},  // the last one stands
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseUserInfo(in), want) << in;
}

TEST(SubscriptionHeaders, UpdateInterval) {
  // Stricter than the usage header: 1.5 is refused, not cut to 1. The value 99999999999 would fit
  // into 64 bits but is refused as well, so there is an upper limit below it.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"24", 24}, {" 1 ", 1}, {"0", std::nullopt}, {"-3", std::nullopt}, {"1.5", std::nullopt},
      {"12h", std::nullopt}, {"", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseUpdateInterval(in), want) << in;
}

}  // namespace
}  // namespace velarin::subscription

namespace velarin::subscription {
namespace {

TEST(ClashRoutingPart, RulesAndHttpProvidersOnly) {
  const std::string body =
      "proxies:\n  - {name: a, type: ss, server: 1.2.3.4, port: 1, cipher: aes-128-gcm, password: p}\n"
      "rule-providers:\n"
      "  ads:\n    type: http\n    behavior: domain\n    url: \"http://127.0.0.1:9/ads.yaml\"\n    interval: 3600\n"
      "  # a comment inside the block\n"
      "  lan:\n    type: http\n    behavior: ipcidr\n    format: text\n    url: http://127.0.0.1:9/lan.txt\n"
      "  local:\n    type: file\n    behavior: domain\n    path: ./x.yaml\n"
      "  broken:\n    type: http\n    behavior: domain\n"
      "rules:\n- RULE-SET,ads,REJECT\n- 'DOMAIN-SUFFIX,cn,DIRECT'\n\n- MATCH,Proxies\n"
      "proxy-groups:\n  - {name: Proxies, type: select, proxies: [a]}\n";
  auto r = ReadClashRouting(body);
  ASSERT_TRUE(r.present);
  // Rules keep their order and lose only the YAML quotes around them; the blank line between two
  // of them does not end the list.
  EXPECT_EQ(r.rules, (std::vector<std::string>{"RULE-SET,ads,REJECT", "DOMAIN-SUFFIX,cn,DIRECT", "MATCH,Proxies"}));
  // Two of the four providers remain: local is a file and broken has no url. The format of ads
  // falls back to yaml, and lan without an interval gets 0.
  ASSERT_EQ(r.providers.size(), 2u);
  EXPECT_EQ(r.providers[0], (RuleProvider{"ads", "http://127.0.0.1:9/ads.yaml", "domain", "yaml", 3600}));
  EXPECT_EQ(r.providers[1], (RuleProvider{"lan", "http://127.0.0.1:9/lan.txt", "ipcidr", "text", 0}));

  // Having rules depends on a readable top-level key, not on the text "rules:" occurring
  // somewhere: xrules: ends in the same letters and does not count, and neither does a list that
  // is never closed.
  EXPECT_FALSE(ReadClashRouting("proxies: []\n").present);
  EXPECT_FALSE(ReadClashRouting("ss://YWVzLTEyOC1nY206cA@1.2.3.4:1#x\n").present);
  EXPECT_FALSE(ReadClashRouting("rules: [unclosed\n").present);
  EXPECT_FALSE(ReadClashRouting("xrules:\n  - MATCH,DIRECT\n").present);
}

}  // namespace
}  // namespace velarin::subscription
