#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "netstack/core.hpp"
#include "netstack/dns.hpp"
#include "netstack/netstack.hpp"
#include "netstack/packet.hpp"
#include "netstack/sniff.hpp"
#include "netstack/socks5.hpp"

namespace velarin::netstack {
namespace {

using namespace std::chrono_literals;
using B = std::vector<std::uint8_t>;

B bytes(std::string_view s) { return B(s.begin(), s.end()); }
B filled(std::size_t n, std::uint8_t seed = 1) {
  B v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}
// Bytes with no period a misplaced copy could line up with.
B noise(std::size_t n, std::uint32_t seed) {
  B v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  return v;
}

const Addr kClient = Addr::fromV4(0x0a000002);  // 10.0.0.2
const Addr kRemote = Addr::fromV4(0x5db8d822);  // 93.184.216.34
const std::uint8_t kClient6Bytes[16] = {0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::uint8_t kRemote6Bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 0x85, 0xa3, 0,    0,
                                        0,    0,    0x8a, 0x2e, 0x03, 0x70, 0x73, 0x34};
const Addr kClient6 = Addr::fromV6(kClient6Bytes);  // fdfe:dcba:9876::1
const Addr kRemote6 = Addr::fromV6(kRemote6Bytes);  // 2001:db8:85a3::8a2e:370:7334

// ---- packet codec -------------------------------------------------------------------------------

TEST(Checksum, SumsMatchTheWorkedExampleAndFoldCarries) {
  // RFC 1071's example: 00 01 f2 03 f4 f5 f6 f7 sums to ddf2.
  B data{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(foldSum(sumBytes(data)), 0xddf2);
  // Odd length pads with a zero byte; every split of the data gives the same sum.
  B odd{0xff, 0xff, 0xff};
  EXPECT_EQ(foldSum(sumBytes(odd)), foldSum(0xffff + 0xff00));
  B big = filled(1501, 9);
  std::uint32_t whole = foldSum(sumBytes(big));
  for (std::size_t cut : {0u, 2u, 8u, 10u, 700u, 1500u}) {
    std::uint32_t parts = sumBytes(std::span(big).subspan(cut), sumBytes(std::span(big).first(cut)));
    EXPECT_EQ(foldSum(parts), whole) << "cut at " << cut;
  }
}

TEST(Checksum, IncrementalUpdateEqualsRecomputation) {
  B pkt;
  TcpOut s{kRemote, kClient, 80, 40000, 12345, 777, kAck, 1000, 0, -1, false, {}};
  buildTcp(pkt, s, bytes("payload"), 9);
  struct Case {
    std::size_t offset;  // of a 16-bit word inside the TCP header
    std::uint16_t value;
  } cases[] = {{14, 0}, {14, 0xffff}, {0, 443}, {2, 1}, {4, 0x8000}};
  for (auto [off, value] : cases) {
    B changed = pkt;
    std::uint8_t* t = changed.data() + 20;
    std::uint16_t old = static_cast<std::uint16_t>(t[off] << 8 | t[off + 1]);
    std::uint16_t sum = static_cast<std::uint16_t>(t[16] << 8 | t[17]);
    t[off] = static_cast<std::uint8_t>(value >> 8), t[off + 1] = static_cast<std::uint8_t>(value);
    std::uint16_t inc = adjustChecksum(sum, old, value);
    t[16] = static_cast<std::uint8_t>(inc >> 8), t[17] = static_cast<std::uint8_t>(inc);
    auto ip = parseIpv4(changed);
    ASSERT_TRUE(ip);
    EXPECT_TRUE(parseTcp(*ip)) << "word at " << off << " set to " << value;
  }
}

B validIpv4(std::uint8_t proto = kProtoTcp) {
  B pkt;
  if (proto == kProtoTcp)
    buildTcp(pkt, TcpOut{kClient, kRemote, 40000, 80, 1, 0, kSyn, 1000, 1460, 7, true, {}}, {}, 1);
  else
    buildUdp(pkt, kClient, 5353, kRemote, 53, bytes("query"), 1);
  return pkt;
}

void refreshIpChecksum(B& p) {
  p[10] = p[11] = 0;
  std::uint16_t c = static_cast<std::uint16_t>(~foldSum(sumBytes(std::span(p).first((p[0] & 15) * 4))));
  p[10] = static_cast<std::uint8_t>(c >> 8), p[11] = static_cast<std::uint8_t>(c);
}

TEST(Ipv4, RejectsWhatTheStackCannotTake) {
  struct Case {
    const char* name;
    std::function<void(B&)> spoil;
    std::string_view why;
  } cases[] = {
      {"empty", [](B& p) { p.clear(); }, "empty packet"},
      {"ipv6", [](B& p) { p[0] = 0x60; }, "not ipv4"},
      {"version 5", [](B& p) { p[0] = 0x55; }, "not ipv4"},
      {"short", [](B& p) { p.resize(19); }, "short ipv4 header"},
      {"header length 16", [](B& p) { p[0] = 0x44; }, "bad header length"},
      {"total beyond data", [](B& p) { p[3] += 1; refreshIpChecksum(p); }, "bad total length"},
      {"checksum", [](B& p) { p[8] ^= 1; }, "bad header checksum"},
      {"more fragments", [](B& p) { p[6] = 0x20; refreshIpChecksum(p); }, "fragment"},
      {"fragment offset", [](B& p) { p[7] = 0x10; refreshIpChecksum(p); }, "fragment"},
  };
  for (auto& c : cases) {
    B p = validIpv4();
    c.spoil(p);
    Reject r;
    EXPECT_FALSE(parseIpv4(p, &r)) << c.name;
    EXPECT_EQ(r.why, c.why) << c.name;
  }
}

TEST(Ipv4, TrailingBytesBeyondTotalLengthAreIgnored) {
  B p = validIpv4(kProtoUdp);
  p.push_back(0xaa);
  auto ip = parseIpv4(p);
  ASSERT_TRUE(ip);
  auto u = parseUdp(*ip);
  ASSERT_TRUE(u);
  EXPECT_EQ(B(u->data.begin(), u->data.end()), bytes("query"));
}

TEST(Tcp, ParsesOptionsAndChecksSum) {
  B p = validIpv4();
  auto ip = parseIpv4(p);
  ASSERT_TRUE(ip);
  auto t = parseTcp(*ip);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->mss, 1460);
  EXPECT_EQ(t->wscale, 7);
  EXPECT_EQ(t->flags, kSyn);
  EXPECT_EQ(t->sport, 40000);
  p[24] ^= 0x40;  // flip a bit in the sequence number
  refreshIpChecksum(p);
  Reject r;
  EXPECT_FALSE(parseTcp(*parseIpv4(p), &r));
  EXPECT_EQ(r.why, "bad tcp checksum");
}

TEST(Udp, ZeroChecksumMeansNoneAndBadLengthIsRefused) {
  B p = validIpv4(kProtoUdp);
  p[26] = p[27] = 0;
  EXPECT_TRUE(parseUdp(*parseIpv4(p)));
  p[24] = 0, p[25] = 200;  // length beyond the packet
  Reject r;
  EXPECT_FALSE(parseUdp(*parseIpv4(p), &r));
  EXPECT_EQ(r.why, "bad udp length");
}

// Packets worked out by hand (an independent one's-complement sum over the RFC 8200 pseudo-header).
const B kUdp6Answer = {  // 2001:db8:85a3::8a2e:370:7334 port 53 -> fdfe:dcba:9876::1 port 5353, "answer"
    0x60, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x11, 0x40, 0x20, 0x01, 0x0d, 0xb8, 0x85, 0xa3, 0x00, 0x00, 0x00, 0x00,
    0x8a, 0x2e, 0x03, 0x70, 0x73, 0x34, 0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x35, 0x14, 0xe9, 0x00, 0x0e, 0x88, 0xfb, 0x61, 0x6e, 0x73, 0x77, 0x65, 0x72};
const B kTcp6Syn = {  // fdfe:dcba:9876::1 port 40000 -> 2001:db8:85a3::8a2e:370:7334 port 443, SYN
    0x60, 0x00, 0x00, 0x00, 0x00, 0x20, 0x06, 0x40, 0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x20, 0x01, 0x0d, 0xb8, 0x85, 0xa3, 0x00, 0x00, 0x00, 0x00, 0x8a, 0x2e,
    0x03, 0x70, 0x73, 0x34, 0x9c, 0x40, 0x01, 0xbb, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x80, 0x02,
    0xff, 0xff, 0xa5, 0xc3, 0x00, 0x00, 0x02, 0x04, 0x05, 0xa0, 0x01, 0x03, 0x03, 0x07, 0x01, 0x01, 0x04, 0x02};

TEST(Ipv6, BuildsAndParsesTheWorkedPackets) {
  B udp;
  buildUdp(udp, kRemote6, 53, kClient6, 5353, bytes("answer"), 7);
  EXPECT_EQ(udp, kUdp6Answer);
  B syn;
  buildTcp(syn, TcpOut{kClient6, kRemote6, 40000, 443, 0x01020304, 0, kSyn, 65535, 1440, 7, true, {}}, {}, 7);
  EXPECT_EQ(syn, kTcp6Syn);

  auto ip = parseIp(kTcp6Syn);
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->v6());
  EXPECT_EQ(ip->src, kClient6);
  EXPECT_EQ(ip->dst, kRemote6);
  EXPECT_EQ(ip->ttl, 64);
  auto t = parseTcp(*ip);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sport, 40000);
  EXPECT_EQ(t->seq, 0x01020304u);
  EXPECT_EQ(t->mss, 1440);
  EXPECT_EQ(t->wscale, 7);
  EXPECT_TRUE(t->sackOk);
  auto u = parseUdp(*parseIp(kUdp6Answer));
  ASSERT_TRUE(u);
  EXPECT_EQ(B(u->data.begin(), u->data.end()), bytes("answer"));
  EXPECT_EQ(u->dport, 5353);

  // Each address byte is covered by the pseudo-header: a changed one fails the transport checksum.
  for (std::size_t at : {8u, 23u, 24u, 39u}) {
    B p = kTcp6Syn;
    p[at] ^= 0x10;
    Reject r;
    EXPECT_FALSE(parseTcp(*parseIp(p), &r)) << "byte " << at;
    EXPECT_EQ(r.why, "bad tcp checksum");
    B q = kUdp6Answer;
    q[at] ^= 0x10;
    EXPECT_FALSE(parseUdp(*parseIp(q), &r)) << "byte " << at;
    EXPECT_EQ(r.why, "bad udp checksum");
  }
}

TEST(Ipv6, UdpChecksumIsMandatoryAndAnAllOnesOneIsKept) {
  B p = kUdp6Answer;
  p[46] = p[47] = 0;
  Reject r;
  EXPECT_FALSE(parseUdp(*parseIp(p), &r));
  EXPECT_EQ(r.why, "zero udp checksum");
  // A datagram whose sum comes out as zero is sent with 0xffff, which is the same sum.
  for (std::uint16_t port = 1; port; ++port) {
    B out;
    buildUdp(out, kRemote6, port, kClient6, 5353, bytes("answer"), 0);
    if (out[46] == 0xff && out[47] == 0xff) {
      EXPECT_TRUE(parseUdp(*parseIp(out)));
      return;
    }
  }
  ADD_FAILURE() << "no port gives a zero sum";
}

// An extension header of `len` bytes (a multiple of 8) with next header `next`; `body` follows
// the two fixed bytes, the rest is zero.
B extension(std::uint8_t next, std::size_t len, B body = {}) {
  B h(len, 0);
  h[0] = next;
  h[1] = static_cast<std::uint8_t>(len / 8 - 1);
  std::copy(body.begin(), body.end(), h.begin() + 2);
  return h;
}

// kTcp6Syn with `headers` between the IPv6 header and TCP; the first header's type is `first`.
B withExtensions(std::uint8_t first, const std::vector<B>& headers) {
  B p(kTcp6Syn.begin(), kTcp6Syn.begin() + 40);
  std::size_t added = 0;
  for (auto& h : headers) {
    p.insert(p.end(), h.begin(), h.end());
    added += h.size();
  }
  p.insert(p.end(), kTcp6Syn.begin() + 40, kTcp6Syn.end());
  std::size_t payload = 32 + added;
  p[4] = static_cast<std::uint8_t>(payload >> 8), p[5] = static_cast<std::uint8_t>(payload);
  p[6] = first;
  return p;
}

TEST(Ipv6, ExtensionHeadersAreSkippedOrThePacketRefused) {
  constexpr std::uint8_t kHop = 0, kRouting = 43, kFragment = 44, kDest = 60, kEsp = 50;
  const B padN = {1, 4, 0, 0, 0, 0};          // PadN filling a short header
  const B routerAlert = {5, 2, 0, 0, 1, 0};   // type 00xxxxxx: skip when unknown
  const B jumbo = {0xc2, 4, 0, 1, 0, 0};      // type 11xxxxxx: discard when unknown
  const B badLength = {1, 9, 0, 0, 0, 0};     // runs past the header
  struct Case {
    const char* name;
    B packet;
    std::string_view why;  // empty: accepted, with TCP after the headers
  } cases[] = {
      {"hop-by-hop", withExtensions(kHop, {extension(kProtoTcp, 8, padN)}), ""},
      {"destination options", withExtensions(kDest, {extension(kProtoTcp, 8, padN)}), ""},
      {"unknown option to skip", withExtensions(kDest, {extension(kProtoTcp, 8, routerAlert)}), ""},
      {"pad1 only", withExtensions(kDest, {extension(kProtoTcp, 8)}), ""},
      {"routing, no segments left", withExtensions(kRouting, {extension(kProtoTcp, 24, {4, 0})}), ""},
      {"all three in order",
       withExtensions(kHop, {extension(kDest, 8, padN), extension(kRouting, 8, padN), extension(kProtoTcp, 16)}),
       ""},
      {"routing, segments left", withExtensions(kRouting, {extension(kProtoTcp, 24, {4, 1})}),
       "routing header with segments left"},
      {"fragment", withExtensions(kFragment, {extension(kProtoTcp, 8)}), "fragment"},
      {"fragment after options", withExtensions(kDest, {extension(kFragment, 8), extension(kProtoTcp, 8)}),
       "fragment"},
      {"hop-by-hop not first", withExtensions(kDest, {extension(kHop, 8), extension(kProtoTcp, 8)}),
       "misplaced hop-by-hop header"},
      {"option to discard", withExtensions(kDest, {extension(kProtoTcp, 8, jumbo)}), "unsupported extension option"},
      {"option past the end", withExtensions(kHop, {extension(kProtoTcp, 8, badLength)}),
       "unsupported extension option"},
      {"header past the payload", withExtensions(kDest, {extension(kProtoTcp, 8)}), "short extension header"},
      {"nine headers", withExtensions(kDest, std::vector<B>(9, extension(kDest, 8))), "too many extension headers"},
  };
  // The header that claims more than the payload holds.
  cases[12].packet[41] = 8;
  for (auto& c : cases) {
    Reject r;
    auto ip = parseIpv6(c.packet, &r);
    if (!c.why.empty()) {
      EXPECT_FALSE(ip) << c.name;
      EXPECT_EQ(r.why, c.why) << c.name;
      continue;
    }
    ASSERT_TRUE(ip) << c.name << ": " << r.why;
    EXPECT_EQ(ip->proto, kProtoTcp) << c.name;
    // The pseudo-header counts the TCP segment alone, whatever headers came before it.
    auto t = parseTcp(*ip, &r);
    ASSERT_TRUE(t) << c.name << ": " << r.why;
    EXPECT_EQ(t->seq, 0x01020304u) << c.name;
  }
  // Other next headers end the walk; what they are is the stack's business.
  auto esp = parseIpv6(withExtensions(kEsp, {extension(kProtoTcp, 8)}));
  ASSERT_TRUE(esp);
  EXPECT_EQ(esp->proto, kEsp);
}

TEST(Ipv6, RejectsMalformedHeadersAndAddressesItCannotAnswer) {
  struct Case {
    const char* name;
    std::function<void(B&)> spoil;
    std::string_view why;
  } cases[] = {
      {"empty", [](B& p) { p.clear(); }, "empty packet"},
      {"ipv4 version", [](B& p) { p[0] = 0x45; }, "not ipv6"},
      {"short", [](B& p) { p.resize(39); }, "short ipv6 header"},
      {"payload beyond data", [](B& p) { p[5] += 1; }, "bad payload length"},
      {"ipv4-mapped source", [](B& p) { std::fill(p.begin() + 8, p.begin() + 18, 0), p[18] = p[19] = 0xff; },
       "ipv4-mapped address"},
      {"ipv4-mapped destination", [](B& p) { std::fill(p.begin() + 24, p.begin() + 34, 0), p[34] = p[35] = 0xff; },
       "ipv4-mapped address"},
      {"multicast source", [](B& p) { p[8] = 0xff, p[9] = 0x02; }, "multicast source"},
      {"multicast destination", [](B& p) { p[24] = 0xff, p[25] = 0x02; }, "multicast destination"},
  };
  for (auto& c : cases) {
    B p = kTcp6Syn;
    c.spoil(p);
    Reject r;
    EXPECT_FALSE(parseIpv6(p, &r)) << c.name;
    EXPECT_EQ(r.why, c.why) << c.name;
  }
  Reject r;
  EXPECT_FALSE(parseIp(B{0x50, 0, 0, 0}, &r));
  EXPECT_EQ(r.why, "not ipv4 or ipv6");
  // Bytes beyond the payload length are link padding.
  B padded = kUdp6Answer;
  padded.insert(padded.end(), 6, 0xee);
  auto u = parseUdp(*parseIp(padded));
  ASSERT_TRUE(u);
  EXPECT_EQ(B(u->data.begin(), u->data.end()), bytes("answer"));
}

TEST(Ipv6, OffloadedSegmentsCarryTheIpv6PseudoHeaderSum) {
  // A link that completes the checksum adds the segment's bytes to the field's partial sum.
  B data = filled(3000);
  TcpOut s{kRemote6, kClient6, 443, 40000, 5, 6, kAck, 100, 0, -1, false, {}};
  s.partialChecksum = true;
  B partial;
  buildTcp(partial, s, data, 0);
  std::uint8_t* t = partial.data() + 40;
  std::uint16_t field = static_cast<std::uint16_t>(t[16] << 8 | t[17]);
  t[16] = t[17] = 0;
  std::uint16_t done = static_cast<std::uint16_t>(~foldSum(sumBytes({t, partial.size() - 40}, field)));
  t[16] = static_cast<std::uint8_t>(done >> 8), t[17] = static_cast<std::uint8_t>(done);
  EXPECT_TRUE(parseTcp(*parseIp(partial)));
}

// ---- upstream URL and SOCKS5 --------------------------------------------------------------------

TEST(ParseProxy, AcceptsHostPortAndNamesWhatIsWrong) {
  struct Case {
    std::string_view url;
    std::string host;
    int port;  // 0 = error expected
    std::string_view error;
  } cases[] = {
      {"socks5://127.0.0.1:1080", "127.0.0.1", 1080, ""},
      {"socks5://[::1]:7890/", "::1", 7890, ""},
      {"socks5://localhost:65535", "localhost", 65535, ""},
      {"http://127.0.0.1:1080", "", 0, "unsupported proxy scheme \"http\""},
      {"127.0.0.1:1080", "", 0, "missing scheme"},
      {"socks5://127.0.0.1", "", 0, "missing port"},
      {"socks5://127.0.0.1:0", "", 0, "bad port"},
      {"socks5://127.0.0.1:70000", "", 0, "bad port"},
      {"socks5://:1080", "", 0, "missing host"},
      {"socks5://u:p@h:1", "", 0, "only host:port"},
      {"socks5://[::1:1080", "", 0, "bad bracketed host"},
  };
  for (auto& c : cases) {
    auto r = ParseProxy(c.url);
    if (c.port) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message;
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  EXPECT_EQ((Proxy{"::1", 80}).Address(), "[::1]:80");
}

TEST(Socks5, RequestAndReplies) {
  EXPECT_EQ(socks5::request(socks5::kConnect, socks5::Address::of(kRemote, 443)),
            (B{5, 1, 0, 1, 93, 184, 216, 34, 1, 187}));
  EXPECT_FALSE(socks5::checkMethodReply(B{5, 0}));
  EXPECT_EQ(*socks5::checkMethodReply(B{5, 0xff}), "socks5: server requires authentication");
  struct Case {
    B reply;
    std::string error;
    std::size_t size;
  } cases[] = {
      {{5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}, "", 10},
      {{5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, "", 22},
      {{5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80}, "", 10},
      {{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "socks5: connection refused", 10},
      {{5, 4, 0, 1, 0, 0, 0, 0, 0, 0}, "socks5: host unreachable", 10},
      {{4, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "socks5: bad reply", 10},
      {{5, 0, 0, 1, 0, 0, 0, 0, 0}, "socks5: bad reply address", 10},
  };
  for (auto& c : cases) {
    EXPECT_EQ(socks5::replySize(c.reply), c.size);
    auto r = socks5::parseReply(c.reply);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bound.has_value(), c.error.empty());
  }
  EXPECT_EQ(socks5::replySize(B{5, 0, 0, 9, 0}), 0u);
}

TEST(Socks5, Ipv6DestinationsAreSentAsType4) {
  B want{5, 1, 0, 4};
  want.insert(want.end(), std::begin(kRemote6Bytes), std::end(kRemote6Bytes));
  want.insert(want.end(), {1, 187});
  EXPECT_EQ(socks5::request(socks5::kConnect, socks5::Address::of(kRemote6, 443)), want);
  B out;
  socks5::encodeUdp(out, socks5::Address::of(kRemote6, 53), bytes("dns"));
  B udp{0, 0, 0, 4};
  udp.insert(udp.end(), std::begin(kRemote6Bytes), std::end(kRemote6Bytes));
  udp.insert(udp.end(), {0, 53, 'd', 'n', 's'});
  EXPECT_EQ(out, udp);
  auto d = socks5::decodeUdp(out);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->from, socks5::Address::of(kRemote6, 53));
  EXPECT_EQ(B(d->data.begin(), d->data.end()), bytes("dns"));
  EXPECT_FALSE(socks5::decodeUdp(B(out.begin(), out.begin() + 20)));  // address cut short
}

TEST(Socks5, UdpHeaderRoundTripsAndRefusesFragments) {
  B out;
  socks5::encodeUdp(out, socks5::Address::of(kRemote, 53), bytes("dns"));
  EXPECT_EQ(out, (B{0, 0, 0, 1, 93, 184, 216, 34, 0, 53, 'd', 'n', 's'}));
  auto d = socks5::decodeUdp(out);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->from, socks5::Address::of(kRemote, 53));
  EXPECT_EQ(B(d->data.begin(), d->data.end()), bytes("dns"));
  out[2] = 1;
  EXPECT_FALSE(socks5::decodeUdp(out));
  EXPECT_FALSE(socks5::decodeUdp(B{0, 0, 0, 1, 1, 2}));
}

// ---- refusing UDP: ICMP port unreachable ----------------------------------------------------------

TEST(PortUnreachable, QuotesTheDatagramWithinTheLimitOfItsFamily) {
  const Addr bcast = Addr::fromV4(0xffffffff), mcast = Addr::fromV4(0xe00000fb), any = Addr::fromV4(0);
  struct Case {
    const char* name;
    Addr src, dst;
    std::size_t payload, trailer, mtu;
    bool sent;
    std::size_t quoted;  // bytes of the original packet carried after the ICMP header
  } cases[] = {
      {"small ipv4", kClient, kRemote, 13, 0, 1500, true, 20 + 8 + 13},
      {"large ipv4 stops at 576", kClient, kRemote, 1400, 0, 1500, true, 576 - 28},
      {"bytes past the ipv4 length are not the datagram", kClient, kRemote, 13, 5, 1500, true, 20 + 8 + 13},
      {"small ipv6", kClient6, kRemote6, 13, 0, 1500, true, 40 + 8 + 13},
      {"large ipv6 stops at 1280", kClient6, kRemote6, 1400, 0, 1500, true, 1280 - 48},
      {"and at a smaller link", kClient6, kRemote6, 1400, 0, 1000, true, 1000 - 48},
      {"to broadcast", kClient, bcast, 13, 0, 1500, false, 0},
      {"to multicast", kClient, mcast, 13, 0, 1500, false, 0},
      {"from nowhere", any, kRemote, 13, 0, 1500, false, 0},
  };
  for (const auto& c : cases) {
    B pkt;
    buildUdp(pkt, c.src, 40000, c.dst, 9999, filled(c.payload), 7);
    pkt.resize(pkt.size() + c.trailer, 0xee);
    auto ip = parseIp(pkt);
    ASSERT_TRUE(ip) << c.name;
    B out{1, 2, 3};
    EXPECT_EQ(buildPortUnreachable(out, *ip, pkt, 9, c.mtu), c.sent) << c.name;
    if (!c.sent) {
      EXPECT_EQ(out, (B{1, 2, 3})) << c.name;
      continue;
    }
    auto icmp = parseIp(out);
    ASSERT_TRUE(icmp) << c.name << ": bad IP header";
    bool v6 = icmp->v6();
    EXPECT_EQ(icmp->proto, v6 ? kProtoIcmp6 : kProtoIcmp) << c.name;
    EXPECT_EQ(icmp->src, c.dst) << c.name;
    EXPECT_EQ(icmp->dst, c.src) << c.name;
    B m(icmp->payload.begin(), icmp->payload.end());
    ASSERT_EQ(m.size(), 8 + c.quoted) << c.name;
    EXPECT_EQ(B(m.begin(), m.begin() + 8), (B{std::uint8_t(v6 ? 1 : 3), std::uint8_t(v6 ? 4 : 3), m[2], m[3], 0, 0, 0, 0}))
        << c.name;
    std::uint32_t pseudo = v6 ? pseudoHeaderSum(icmp->src, icmp->dst, kProtoIcmp6, std::uint32_t(m.size())) : 0;
    EXPECT_EQ(foldSum(sumBytes(m, pseudo)), 0xffff) << c.name << ": bad ICMP checksum";
    EXPECT_EQ(B(m.begin() + 8, m.end()), B(pkt.begin(), pkt.begin() + c.quoted)) << c.name;
  }
}

// ---- DNS over TCP for UDP clients -----------------------------------------------------------------

// A query for `name` (A, class IN, RD), with an EDNS0 OPT record of that UDP size when given,
// after `before` other additional records whose owner name is a pointer to the question's.
B dnsQuery(std::string_view name, std::uint16_t edns = 0, int before = 0) {
  B q{0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, std::uint8_t((edns ? 1 : 0) + before)};
  for (std::size_t at = 0; at <= name.size();) {
    std::size_t dot = std::min(name.find('.', at), name.size());
    q.push_back(std::uint8_t(dot - at));
    q.insert(q.end(), name.begin() + at, name.begin() + dot);
    at = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  for (int i = 0; i < before; ++i) q.insert(q.end(), {0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 1, 'x'});  // TXT
  if (edns) q.insert(q.end(), {0, 0, 41, std::uint8_t(edns >> 8), std::uint8_t(edns), 0, 0, 0, 0, 0, 0});
  return q;
}

// The answer to `query` with `records` A records, RA and AA set, and its own OPT record.
B dnsAnswer(const B& query, int records) {
  auto q = dns::question(query);
  B a(query.begin(), query.begin() + 12);
  a[2] = 0x85, a[3] = 0x80;
  a[6] = 0, a[7] = std::uint8_t(records), a[8] = a[9] = 0, a[10] = 0, a[11] = 1;
  a.insert(a.end(), q->begin(), q->end());
  for (int i = 0; i < records; ++i) a.insert(a.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, std::uint8_t(i)});
  a.insert(a.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  return a;
}

TEST(Dns, AnswersTooLargeForTheClientAreCutToHeaderAndQuestion) {
  const std::size_t room = 1500 - 28;
  struct Case {
    const char* name;
    B query;
    std::size_t room;
    std::size_t limit;
  } cases[] = {
      {"no EDNS0: 512", dnsQuery("a.example"), room, 512},
      {"EDNS0 size", dnsQuery("a.example", 1232), room, 1232},
      {"EDNS0 below 512 counts as 512", dnsQuery("a.example", 100), room, 512},
      {"EDNS0 beyond the link", dnsQuery("a.example", 4096), room, room},
      {"OPT after other records", dnsQuery("a.example", 1232, 2), room, 1232},
      {"a small link", dnsQuery("a.example"), 500, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dns::udpLimit(c.query, c.room), c.limit) << c.name;
    auto q = dns::question(c.query);
    ASSERT_TRUE(q) << c.name;
    for (int records = 0; records < 100; ++records) {
      B answer = dnsAnswer(c.query, records);
      B out = dns::fitUdp(c.query, answer, c.limit);
      if (answer.size() <= c.limit) {
        EXPECT_EQ(out, answer) << c.name << ", " << records << " records";
        continue;
      }
      B want(answer.begin(), answer.begin() + 12);
      want[2] |= 0x02;                         // TC
      want[7] = want[11] = 0;                  // no records; QDCOUNT stays 1
      want.insert(want.end(), q->begin(), q->end());
      EXPECT_EQ(out, want) << c.name << ", " << records << " records";
    }
  }
}

TEST(Dns, MalformedQueriesAreNotAnswered) {
  B good = dnsQuery("a.example", 1232);
  B answer = dnsAnswer(good, 40);
  B isAnswer = good;
  isAnswer[2] |= 0x80;
  B runsOff(good.begin(), good.begin() + 16);
  B badLabel = good;
  badLabel[12] = 0x80;
  for (const B& q : {B{}, B(good.begin(), good.begin() + 11), isAnswer, runsOff, badLabel}) {
    EXPECT_FALSE(dns::question(q));
    EXPECT_TRUE(dns::fitUdp(q, answer, 512).empty());
    EXPECT_TRUE(dns::serverFailure(q).empty());
    EXPECT_EQ(dns::udpLimit(q, 1472), 512u);
  }
  // An OPT record cut short is not read.
  EXPECT_EQ(dns::udpLimit(B(good.begin(), good.end() - 1), 1472), 512u);
}

TEST(Dns, ServerFailureKeepsIdOpcodeAndQuestion) {
  B q = dnsQuery("a.example", 1232);
  q[2] = 0x29;  // opcode 5, RD
  B want(q.begin(), q.begin() + 12);
  want[2] = 0xa9, want[3] = 0x82, want[11] = 0;
  auto question = dns::question(q);
  want.insert(want.end(), question->begin(), question->end());
  EXPECT_EQ(dns::serverFailure(q), want);
}

// ---- names from a client's first bytes ----------------------------------------------------------

void put16(B& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// A ClientHello as browsers send it: a session id, several suites, extensions before and after
// server_name. `sni` empty leaves the extension out.
B clientHello(std::string_view sni, std::uint8_t nameType = 0) {
  B exts;
  put16(exts, 0x000a), put16(exts, 4), put16(exts, 2), put16(exts, 0x001d);  // supported_groups
  if (!sni.empty()) {
    put16(exts, 0), put16(exts, sni.size() + 5), put16(exts, sni.size() + 3);
    exts.push_back(nameType);
    put16(exts, sni.size());
    exts.insert(exts.end(), sni.begin(), sni.end());
  }
  put16(exts, 0x0010), put16(exts, 5), put16(exts, 3), exts.push_back(2), exts.push_back('h'), exts.push_back('2');
  B body = {0x03, 0x03};
  B random = filled(32, 9);
  body.insert(body.end(), random.begin(), random.end());
  body.push_back(32);
  B sid = filled(32, 3);
  body.insert(body.end(), sid.begin(), sid.end());
  put16(body, 6), put16(body, 0x1301), put16(body, 0x1302), put16(body, 0xc02f);
  body.push_back(1), body.push_back(0);
  put16(body, exts.size());
  body.insert(body.end(), exts.begin(), exts.end());
  B hs = {1, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  return hs;
}

// Handshake bytes in records of at most `most` bytes each.
B records(const B& hs, std::size_t most = 16384) {
  B out;
  for (std::size_t at = 0; at < hs.size(); at += most) {
    std::size_t n = std::min(most, hs.size() - at);
    out.push_back(0x16), out.push_back(3), out.push_back(1), put16(out, n);
    out.insert(out.end(), hs.begin() + static_cast<std::ptrdiff_t>(at), hs.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

sniff::Outcome found(std::string name) { return {sniff::Status::Found, std::move(name)}; }
const sniff::Outcome kMore{sniff::Status::More, {}};
const sniff::Outcome kNone{sniff::Status::None, {}};

TEST(Sniff, ServerNameOfAClientHelloInOneOrSeveralRecords) {
  struct Case {
    const char* what;
    B head;
    sniff::Outcome want;
  } cases[] = {
      {"one record", records(clientHello("www.Example.COM.")), found("www.example.com")},
      {"split across records", records(clientHello("split.example"), 40), found("split.example")},
      {"data after the hello", [] { B b = records(clientHello("a.example")); b.push_back(0x17); return b; }(),
       found("a.example")},
      {"no server_name", records(clientHello("")), kNone},
      {"name type other than host_name", records(clientHello("a.example", 1)), kNone},
      {"IPv4 literal as the name", records(clientHello("192.0.2.1")), kNone},
      {"bad characters", records(clientHello("a b.example")), kNone},
      {"empty label", records(clientHello("a..example")), kNone},
      {"two trailing dots", records(clientHello("a.example..")), kNone},
      {"another handshake message", [] { B h = clientHello("a.example"); h[0] = 2; return records(h); }(), kNone},
      {"application data record", [] { B b = records(clientHello("a.example")); b[0] = 0x17; return b; }(), kNone},
      {"record of length zero", B{0x16, 3, 1, 0, 0}, kNone},
      {"nothing yet", B{}, kMore},
      {"record header only", B{0x16, 3, 1}, kMore},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff::ServerName(c.head), c.want) << c.what;
}

TEST(Sniff, EveryPrefixOfAHelloAsksForMoreUntilTheNameIsIn) {
  for (std::size_t most : {std::size_t{16384}, std::size_t{50}}) {
    B full = records(clientHello("prefix.example"), most);
    std::size_t firstFound = full.size() + 1;
    for (std::size_t n = 0; n <= full.size(); ++n) {
      auto got = sniff::ServerName(Bytes{full.data(), n});
      if (got.status == sniff::Status::Found) {
        EXPECT_EQ(got.name, "prefix.example") << n;
        firstFound = std::min(firstFound, n);
      } else {
        EXPECT_EQ(got, kMore) << most << " " << n;
        EXPECT_GT(firstFound, n) << "found, then lost again at " << n;
      }
    }
    if (most == 16384) {  // in one record, the name is known with its last byte
      std::string_view name = "prefix.example";
      auto at = std::search(full.begin(), full.end(), name.begin(), name.end());
      EXPECT_EQ(firstFound, static_cast<std::size_t>(at - full.begin()) + name.size());
    }
    EXPECT_LE(firstFound, full.size());
  }
}

TEST(Sniff, LengthsThatOverrunTheirParentMakeTheHelloMalformed) {
  B hs = clientHello("a.example");
  // Offsets in the handshake message: 4 header, 2 version, 32 random, 1+32 session id,
  // 2+6 suites, 1+1 compression, then the extensions' length.
  const std::size_t sid = 4 + 2 + 32, suites = sid + 33, exts = suites + 8 + 2;
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  } cases[] = {
      {"session id beyond 32", sid, 33},
      {"odd cipher suites length", suites + 1, 5},
      {"extensions beyond the hello", exts, 0xff},
      {"extension beyond the extensions", exts + 2 + 3, 0xff},   // supported_groups length
      {"name list beyond its extension", exts + 2 + 8 + 5, 0xff},  // server_name list length
  };
  for (const auto& c : cases) {
    B bad = hs;
    bad[c.at] = c.value;
    EXPECT_EQ(sniff::ServerName(records(bad)), kNone) << c.what;
  }
  // A hello claiming to be longer than its records ever bring is still read as far as it goes.
  B longer = hs;
  longer[2] = 0x7f;
  EXPECT_EQ(sniff::ServerName(records(longer)).status, sniff::Status::Found);
}

TEST(Sniff, HostHeaderOfAnHttpRequest) {
  struct Case {
    const char* head;
    sniff::Outcome want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.com\r\n\r\n", found("example.com")},
      {"POST /x HTTP/1.1\r\nUser-Agent: t\r\nhOsT:\t sub.example.org:8080 \r\n\r\n", found("sub.example.org")},
      {"GET / HTTP/1.1\nHost: bare-lf.example\n\n", found("bare-lf.example")},
      {"GET / HTTP/1.1\r\nHost: 192.0.2.7:80\r\n\r\n", kNone},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", kNone},
      {"GET / HTTP/1.1\r\nHost: a.example:http\r\n\r\n", kNone},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: late.example\r\n", kNone},
      {"BREW / HTCPCP/1.0\r\nHost: pot.example\r\n\r\n", kNone},
      {"SSH-2.0-OpenSSH_9.2\r\n", kNone},
      {"GE", kMore},
      {"GET / HTTP/1.1\r\nAccept: */*\r\nHo", kMore},
      {"GET / HTTP/1.1\r\nHost: cut.example", kMore},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff::ServerName(bytes(c.head)), c.want) << c.head;
  // A head that never ends is given up at the size limit.
  std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(sniff::kMaxHead, 'a');
  EXPECT_EQ(sniff::ServerName(bytes(endless)), kNone);
}

// ---- the TCP machine ----------------------------------------------------------------------------

struct Out {
  B raw;
  Tcp tcp;
  Udp udp;
  Ip ip;
  B data() const { return B(tcp.data.begin(), tcp.data.end()); }
};

// Every case runs over IPv4 and over IPv6. The IPv6 link is 20 bytes wider, so that both have the
// same MSS of 1460 and the same segment arithmetic.
class Machine : public ::testing::TestWithParam<int>, public Handler {
 protected:
  void SetUp() override {
    if (GetParam() == 6) {
      client = kClient6;
      remote = kRemote6;
      cfg.mtu = 1520;
    }
    make();
  }

  void make() {
    core = std::make_unique<Core>(
        cfg, *this,
        [this](Bytes p) {
          if (core->splitSize())
            split.emplace_back(B(p.begin(), p.end()), core->splitSize());
          else
            sent.push_back(B(p.begin(), p.end()));
        },
        [this] { return now; });
    if (gather)
      core->setGather([this](Bytes headers, Bytes payload) {
        B p(headers.begin(), headers.end());
        p.insert(p.end(), payload.begin(), payload.end());
        if (core->splitSize())
          split.emplace_back(std::move(p), core->splitSize());
        else
          sent.push_back(std::move(p));
      });
  }

  // Handler: record everything.
  void tcpOpen(ConnId id, const FlowKey& key) override {
    opened.push_back(id);
    lastKey = key;
  }
  void tcpReadable(ConnId id) override { ++readableEvents[id]; }
  void tcpWritable(ConnId id) override { ++writableEvents[id]; }
  void tcpClosed(ConnId id) override { closed.push_back(id); }
  void udpPacket(const FlowKey& key, Bytes data, Bytes packet) override {
    udp.emplace_back(key, B(data.begin(), data.end()));
    udpPackets.emplace_back(packet.begin(), packet.end());
  }

  void in(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, const B& data = {}, std::uint16_t window = 65535,
          std::uint16_t mss = 0, int wscale = -1, std::uint16_t sport = 40000) {
    B pkt;
    bool sack = (flags & kSyn) && offerSack;
    buildTcp(pkt, TcpOut{client, remote, sport, 80, seq, ack, flags, window, mss, wscale, sack, {}}, data, 1);
    core->input(pkt);
  }

  // Everything the stack wrote since the last call, parsed.
  std::vector<Out> take() {
    std::vector<Out> r;
    for (auto& p : sent) {
      Out o;
      o.raw = std::move(p);
      auto ip = parseIp(o.raw);
      EXPECT_TRUE(ip) << "stack wrote a malformed packet";
      if (!ip) continue;
      o.ip = *ip;
      if (ip->proto == kProtoTcp) {
        auto t = parseTcp(*ip);
        EXPECT_TRUE(t) << "stack wrote a bad TCP checksum";
        if (t) o.tcp = *t;
      } else if (ip->proto == kProtoUdp) {
        auto u = parseUdp(*ip);
        EXPECT_TRUE(u) << "stack wrote a bad UDP checksum";
        if (u) o.udp = *u;
      }
      r.push_back(std::move(o));
    }
    sent.clear();
    return r;
  }

  Out one() {
    auto r = take();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Out{} : std::move(r.front());
  }

  // Full handshake with window scaling: returns the id; iss/rcv kept for the segments that follow.
  ConnId connect(std::uint16_t window = 65535, int wscale = 7, Millis rtt = Millis(0)) {
    in(kSyn, cIss, 0, {}, window, 1460, wscale);
    EXPECT_EQ(opened.size(), 1u);
    ConnId id = opened.back();
    core->accept(id);
    now += rtt;
    Out sa = one();
    sIss = sa.tcp.seq;
    cNxt = cIss + 1;
    sNxt = sIss + 1;
    in(kAck, cNxt, sNxt, {}, window);
    take();
    return id;
  }

  void send(const B& data) {  // client data at cNxt
    in(kAck | kPsh, cNxt, sNxt, data, peerWindow);
    cNxt += static_cast<std::uint32_t>(data.size());
  }
  void ackUpTo(std::uint32_t ack, std::uint16_t window = 65535) { in(kAck, cNxt, ack, {}, window); }

  void advance(Millis d) {
    now += d;
    core->tick();
  }

  Addr client = kClient, remote = kRemote;
  CoreConfig cfg;
  Time now = Time{} + std::chrono::hours(1);
  std::unique_ptr<Core> core;
  std::vector<B> sent;
  std::vector<std::pair<B, std::uint16_t>> split;  // large segments for the link to cut, and where
  std::vector<ConnId> opened, closed;
  std::map<ConnId, int> readableEvents, writableEvents;
  std::vector<std::pair<FlowKey, B>> udp;
  std::vector<B> udpPackets;  // the whole IP packet of each
  FlowKey lastKey;
  std::uint32_t cIss = 1000, cNxt = 0, sIss = 0, sNxt = 0;
  std::uint16_t peerWindow = 65535;
  bool offerSack = false;
  bool gather = false;  // segments with data leave as headers and payload apart
};

TEST_P(Machine, SynIsAnsweredOnlyOnceTheUpstreamAccepts) {
  in(kSyn, cIss, 0, {}, 29200, 1400, 7);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(lastKey, (FlowKey{{client, 40000}, {remote, 80}}));
  EXPECT_TRUE(take().empty());
  in(kSyn, cIss, 0, {}, 29200, 1400, 7);  // a retransmitted SYN waits as well
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(opened.size(), 1u);
  core->accept(opened[0]);
  Out sa = one();
  EXPECT_EQ(sa.tcp.flags, kSyn | kAck);
  EXPECT_EQ(sa.tcp.ack, cIss + 1);
  EXPECT_EQ(sa.tcp.mss, 1460);
  EXPECT_EQ(sa.tcp.wscale, 7);
  EXPECT_EQ(sa.ip.src, remote);  // answered from the original destination
  EXPECT_EQ(sa.tcp.sport, 80);
  in(kAck, cIss + 1, sa.tcp.seq + 1);
  EXPECT_EQ(writableEvents[opened[0]], 1);
}

TEST_P(Machine, WithoutWindowScaleFromThePeerNoneIsOffered) {
  in(kSyn, cIss, 0, {}, 65535, 0, -1);
  core->accept(opened[0]);
  Out sa = one();
  EXPECT_EQ(sa.tcp.wscale, -1);
  EXPECT_LE(sa.tcp.window, 65535);
}

TEST_P(Machine, RefusedSynGetsResetAndStrangersGetResets) {
  in(kSyn, cIss, 0);
  core->refuse(opened[0]);
  Out rst = one();
  EXPECT_EQ(rst.tcp.flags, kRst | kAck);
  EXPECT_EQ(rst.tcp.ack, cIss + 1);
  EXPECT_EQ(core->connectionCount(), 0u);

  struct Case {
    std::uint8_t flags;
    std::uint32_t seq, ack;
    B data;
    std::uint8_t wantFlags;
    std::uint32_t wantSeq, wantAck;
  } cases[] = {
      {kAck, 5000, 7000, {}, kRst, 7000, 0},
      {kAck | kPsh, 5000, 7000, bytes("xy"), kRst, 7000, 0},
      {kFin, 5000, 0, bytes("abc"), kRst | kAck, 0, 5004},
      {kSyn | kFin, 5000, 0, {}, kRst | kAck, 0, 5002},
  };
  for (auto& c : cases) {
    in(c.flags, c.seq, c.ack, c.data);
    Out r = one();
    EXPECT_EQ(r.tcp.flags, c.wantFlags);
    EXPECT_EQ(r.tcp.seq, c.wantSeq);
    if (c.wantFlags & kAck) {
      EXPECT_EQ(r.tcp.ack, c.wantAck);
    }
  }
  in(kRst, 5000, 0);  // never answer a reset
  EXPECT_TRUE(take().empty());
}

TEST_P(Machine, InOrderDataIsAckedAtTheEndOfABurstWithTheWindowLeft) {
  ConnId id = connect();
  send(bytes("hello "));
  send(bytes("world"));
  EXPECT_TRUE(take().empty());  // ACKs wait for the end of the burst
  EXPECT_GE(readableEvents[id], 1);
  auto r = core->readable(id);
  EXPECT_EQ(B(r.begin(), r.end()), bytes("hello world"));
  core->flush();
  Out ack = one();
  EXPECT_EQ(ack.tcp.ack, cNxt);
  EXPECT_EQ(std::size_t(ack.tcp.window) << 7, 64 * 1024 - 11 - ((64 * 1024 - 11) % 128));
}

TEST_P(Machine, ReceiveWindowClosesUntilTheUpstreamDrains) {
  cfg.moderateReceiveBuffer = false;
  cfg.receiveBuffer = 8 * 1024;
  make();
  ConnId id = connect();
  B chunk = filled(1024);
  for (int i = 0; i < 8; ++i) send(chunk);
  core->flush();
  Out full = one();
  EXPECT_EQ(full.tcp.window, 0);
  EXPECT_EQ(full.tcp.ack, cNxt);
  // A byte beyond the closed window is not taken; the ACK repeats the same edge.
  in(kAck, cNxt, sNxt, bytes("!"));
  Out again = one();
  EXPECT_EQ(again.tcp.ack, cNxt);
  EXPECT_EQ(core->readable(id).size(), 8 * 1024u);
  in(kAck, cNxt - 1, sNxt);  // the peer's zero-window probe is answered with the current window
  Out probeAck = one();
  EXPECT_EQ(probeAck.tcp.ack, cNxt);
  EXPECT_EQ(probeAck.tcp.window, 0);
  core->consume(id, 4096);  // the upstream took half: the window opens with an update
  Out update = one();
  EXPECT_EQ(std::size_t(update.tcp.window) << 7, 4096u);
  EXPECT_EQ(update.tcp.ack, cNxt);
}

TEST_P(Machine, OutOfOrderSegmentsWaitForTheHole) {
  ConnId id = connect();
  B a = bytes("first-"), b = bytes("second-"), c = bytes("third");
  std::uint32_t base = cNxt;
  in(kAck, base + 13, sNxt, c);  // third arrives first
  Out dup1 = one();
  EXPECT_EQ(dup1.tcp.ack, base);  // immediate duplicate ACK
  in(kAck, base + 6, sNxt, b);
  Out dup2 = one();
  EXPECT_EQ(dup2.tcp.ack, base);
  EXPECT_TRUE(core->readable(id).empty());
  in(kAck, base, sNxt, a);  // the hole fills: everything is delivered at once
  Out ack = one();
  EXPECT_EQ(ack.tcp.ack, base + 18);
  auto r = core->readable(id);
  EXPECT_EQ(std::string(r.begin(), r.end()), "first-second-third");
  // A retransmission of old data is acknowledged, not delivered twice.
  in(kAck, base, sNxt, a);
  EXPECT_EQ(one().tcp.ack, base + 18);
  EXPECT_EQ(core->readable(id).size(), 18u);
}

TEST_P(Machine, SelectiveAcksDescribeTheHolesWhenThePeerAllowsThem) {
  offerSack = true;
  in(kSyn, cIss, 0, {}, 65535, 1460, 7);
  core->accept(opened[0]);
  Out sa = one();
  EXPECT_TRUE(sa.tcp.sackOk);
  sIss = sa.tcp.seq, cNxt = cIss + 1, sNxt = sIss + 1;
  in(kAck, cNxt, sNxt);
  std::uint32_t base = cNxt;
  B ten = filled(10);
  struct Step {
    std::uint32_t at;  // offset of a 10-byte segment
    std::vector<SackBlock> want;
  } steps[] = {
      {20, {{base + 20, base + 30}}},
      {50, {{base + 50, base + 60}, {base + 20, base + 30}}},  // the latest block comes first
      {30, {{base + 20, base + 40}, {base + 50, base + 60}}},  // adjacent blocks merge
      {0, {{base + 20, base + 40}, {base + 50, base + 60}}},   // in order: ACK moves, holes remain
      {10, {{base + 50, base + 60}}},
  };
  for (auto& st : steps) {
    SCOPED_TRACE(st.at);
    in(kAck, base + st.at, sNxt, ten);
    core->flush();
    Out ack = one();
    EXPECT_EQ(sackBlocks(ack.ip), st.want);
  }
  EXPECT_EQ(core->readable(opened[0]).size(), 40u);
}

TEST_P(Machine, OverlappingOutOfOrderSegmentsAreDeliveredOnce) {
  ConnId id = connect();
  std::uint32_t base = cNxt;
  B all = filled(300);
  in(kAck, base + 100, sNxt, B(all.begin() + 100, all.begin() + 250));
  in(kAck, base + 200, sNxt, B(all.begin() + 200, all.end()));
  in(kAck, base, sNxt, B(all.begin(), all.begin() + 120));
  auto r = core->readable(id);
  EXPECT_EQ(B(r.begin(), r.end()), all);
}

TEST_P(Machine, SendingIsSegmentedAndLimitedByThePeerWindow) {
  struct Case {
    std::uint16_t window;
    std::vector<std::size_t> burst;  // segment sizes sent before the first ACK
  } cases[] = {
      {3000, {1460, 1460}},       // the 80-byte rest waits for room (silly window avoidance)
      {1000, {1000}},             // a window below one MSS is still used whole
      {65535, {1460, 1460, 1460, 1460, 1460, 1460, 1240}},  // within the initial congestion window
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.window);
    opened.clear();
    cIss += 100000;
    ConnId id = connect(c.window, 0);
    B data = filled(10000);
    EXPECT_EQ(core->send(id, data), 10000u);
    auto segs = take();
    std::vector<std::size_t> sizes;
    std::uint32_t total = 0;
    for (auto& s : segs) {
      EXPECT_EQ(s.tcp.seq, sNxt + total);
      EXPECT_EQ(s.data(), B(data.begin() + total, data.begin() + total + s.tcp.data.size()));
      sizes.push_back(s.tcp.data.size());
      total += static_cast<std::uint32_t>(s.tcp.data.size());
    }
    EXPECT_EQ(sizes, c.burst);
    // Acknowledging everything with the same window lets the same amount follow.
    ackUpTo(sNxt + total, c.window);
    std::size_t next = 0;
    for (auto& s : take()) next += s.tcp.data.size();
    EXPECT_EQ(next, std::min<std::size_t>(10000 - total, c.burst.size() * c.burst[0]));
    core->abort(id);
    take();
  }
}

TEST_P(Machine, WithOffloadTheWindowGoesOutAsOneLargeSegment) {
  cfg.offloadMax = 60000;
  make();
  ConnId id = connect();
  B data = filled(1460 * 20 + 100);
  core->send(id, data);
  ASSERT_EQ(split.size(), 1u);
  auto& [pkt, mss] = split[0];
  EXPECT_EQ(mss, 1460);
  auto ip = parseIp(pkt);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->payload.size(), 20u + 10 * 1460);  // the initial congestion window, whole pieces
  // The checksum field holds the pseudo-header sum; the link completes it per piece.
  std::size_t at = ipHeaderSize(remote) + 16;
  std::uint16_t field = static_cast<std::uint16_t>(pkt[at] << 8 | pkt[at + 1]);
  EXPECT_EQ(field, foldSum(pseudoHeaderSum(remote, client, kProtoTcp, static_cast<std::uint32_t>(ip->payload.size()))));
  EXPECT_TRUE(B(pkt.begin() + static_cast<std::ptrdiff_t>(ipHeaderSize(remote) + 20), pkt.end()) ==
              B(data.begin(), data.begin() + 10 * 1460));
  EXPECT_TRUE(take().empty());
  // The window has grown: the rest fits and goes whole, its last piece short.
  split.clear();
  ackUpTo(sNxt + 10 * 1460);
  EXPECT_TRUE(take().empty());
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(parseIp(split[0].first)->payload.size(), 20u + 10 * 1460 + 100);
  // Less than two segments' worth goes out as an ordinary packet.
  split.clear();
  core->send(id, filled(2000));
  ackUpTo(sNxt + 20 * 1460 + 100);
  auto rest = take();
  EXPECT_TRUE(split.empty());
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].tcp.data.size(), 1460u);
}

TEST_P(Machine, WithOffloadAShortSegmentWaitsWhileMuchIsInFlight) {
  // Headers and payload written apart, the payload from the send buffer: what the device gets.
  cfg.offloadMax = 60000;
  gather = true;
  make();
  ConnId id = connect();
  // The data comes as an upstream gives it, a piece at a time once the last has gone out (so a
  // held tail holds the next piece back), then the end of the stream.
  B data = filled(500000);
  std::size_t queued = 0;
  B got;  // every payload byte written, in the order written
  auto feed = [&] {
    if (queued == data.size() || got.size() < queued) return;
    queued += core->send(id, Bytes{data.data() + queued, std::min<std::size_t>(200000, data.size() - queued)});
    if (queued == data.size()) core->shutdown(id);
  };
  std::uint32_t acked = sNxt;
  std::size_t whileFull = 0, shortWhileFull = 0;
  bool fin = false;
  auto note = [&](std::uint32_t seq, std::uint8_t flags, Bytes payload) {
    EXPECT_EQ(seq, sNxt + got.size()) << "nothing is lost, so nothing is sent twice";
    if (seq - acked >= 2 * cfg.offloadMax) {
      ++whileFull;
      // Only the end of the stream goes at once, however short.
      if (payload.size() < cfg.offloadMax - 1460 && !(flags & kFin)) ++shortWhileFull;
    }
    fin = fin || (flags & kFin);
    got.insert(got.end(), payload.begin(), payload.end());
  };
  auto drain = [&] {
    for (auto& [p, mss] : split) {
      auto ip = parseIp(p);
      ASSERT_TRUE(ip);
      const std::uint8_t* t = ip->payload.data();
      std::uint32_t seq = std::uint32_t(t[4]) << 24 | std::uint32_t(t[5]) << 16 | std::uint32_t(t[6]) << 8 | t[7];
      note(seq, t[13], ip->payload.subspan(static_cast<std::size_t>(t[12] >> 4) * 4));
    }
    split.clear();
    for (auto& o : take()) note(o.tcp.seq, o.tcp.flags, o.tcp.data);  // whole packets: checksums checked
  };
  feed();
  drain();
  // Slow start, two segments acknowledged at a time, until everything has been acknowledged.
  for (int step = 0; acked - sNxt < data.size(); ++step) {
    ASSERT_LT(step, 10000) << "the transfer stalled";
    acked = std::min<std::uint32_t>(sNxt + static_cast<std::uint32_t>(got.size()), acked + 2 * 1460);
    ackUpTo(acked);
    feed();
    drain();
  }
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(fin);
  EXPECT_GT(whileFull, 0u);
  EXPECT_EQ(shortWhileFull, 0u);
}

TEST_P(Machine, SendBufferIsBoundedAndWritableFollowsAcks) {
  cfg.sendBuffer = 4000;
  make();
  ConnId id = connect();
  EXPECT_EQ(core->send(id, filled(6000)), 4000u);
  EXPECT_EQ(core->sendSpace(id), 0u);
  int before = writableEvents[id];
  auto segs = take();
  ASSERT_FALSE(segs.empty());
  ackUpTo(sNxt + static_cast<std::uint32_t>(segs[0].tcp.data.size()));
  EXPECT_EQ(writableEvents[id], before + 1);
  EXPECT_EQ(core->sendSpace(id), segs[0].tcp.data.size());
}

TEST_P(Machine, SentAndResentBytesMatchTheStreamWhileTheBufferDropsItsFront) {
  // A small send buffer filled in uneven pieces, some only partly committed, drops its
  // acknowledged front and grows many times over; a peer that loses every seventh segment makes
  // the stack resend from it. Every payload, first sent or resent, must be the stream's bytes at
  // its sequence number.
  cfg.sendBuffer = 100000;
  gather = true;
  make();
  ConnId id = connect();
  B data = noise(3'000'000, 12345);
  const std::uint32_t base = sNxt;
  std::size_t queued = 0, received = 0, segments = 0;
  int piece = 0;
  for (int step = 0; received < data.size(); ++step) {
    ASSERT_LT(step, 200000) << "the transfer stalled";
    while (queued < data.size()) {
      std::size_t want = std::min<std::size_t>(1 + (piece * 7919) % 70000, data.size() - queued);
      auto room = core->prepareSend(id, want);
      if (room.empty()) break;
      std::size_t n = (piece++ % 3 == 0) ? room.size() / 2 + 1 : room.size();  // a short read
      std::memcpy(room.data(), data.data() + queued, n);
      core->commitSend(id, n);
      queued += n;
    }
    auto segs = take();
    if (segs.empty()) {
      advance(cfg.minRto + 1ms);  // lost tail: the timer resends it
      continue;
    }
    for (auto& o : segs) {
      std::size_t off = o.tcp.seq - base;
      ASSERT_LE(off + o.tcp.data.size(), data.size());
      ASSERT_TRUE(std::equal(o.tcp.data.begin(), o.tcp.data.end(), data.begin() + static_cast<std::ptrdiff_t>(off)))
          << "wrong bytes at stream offset " << off;
      bool lost = ++segments % 7 == 0;
      if (!lost && off == received) received += o.tcp.data.size();  // in order only, as a simple peer
    }
    ackUpTo(base + static_cast<std::uint32_t>(received));
  }
  EXPECT_GT(core->stats().retransmits, 0u);
}

TEST_P(Machine, ReceivedBytesReachTheAppExactlyWhileTheBufferDropsItsFront) {
  // The client's stream, every fifth segment a step late (so it waits out of order), through a
  // small fixed receive buffer that the app drains in uneven pieces: the buffer drops its
  // delivered front and grows many times over, and the app must get the stream exactly.
  cfg.moderateReceiveBuffer = false;
  cfg.receiveBuffer = 100000;
  make();
  ConnId id = connect();
  B data = noise(3'000'000, 777);
  const std::uint32_t base = cNxt;
  std::size_t acked = 0;  // what the stack acknowledged, as a stream offset
  B out;
  int piece = 0;
  for (int step = 0; out.size() < data.size(); ++step) {
    ASSERT_LT(step, 100000) << "the transfer stalled";
    // Go-back-N from what is acknowledged, within the room the app has left.
    std::size_t room = cfg.receiveBuffer - (acked - out.size());
    std::size_t end = std::min(data.size(), acked + room);
    auto segment = [&](std::size_t at) {
      std::size_t n = std::min<std::size_t>(1460, end - at);
      in(kAck | kPsh, base + static_cast<std::uint32_t>(at), sNxt, B(data.begin() + at, data.begin() + at + n));
    };
    std::vector<std::size_t> late;
    for (std::size_t at = acked, k = 0; at < end; at += 1460, ++k) {
      if (k % 5 == 4)
        late.push_back(at);
      else
        segment(at);
    }
    for (std::size_t at : late) segment(at);
    core->flush();
    auto noteAcks = [&] {
      for (auto& o : take())
        if (o.tcp.flags & kAck) acked = std::max<std::size_t>(acked, o.tcp.ack - base);
    };
    noteAcks();
    Bytes r = core->readable(id);
    std::size_t k = std::min<std::size_t>(r.size(), 1 + (piece++ * 7919) % 90000);
    out.insert(out.end(), r.begin(), r.begin() + static_cast<std::ptrdiff_t>(k));
    core->consume(id, k);
    core->flush();
    noteAcks();
  }
  EXPECT_TRUE(out == data);
}

TEST_P(Machine, RetransmissionTimerBacksOffAndFollowsMeasuredRtt) {
  // The handshake takes 100 ms: srtt 100, rttvar 50, RTO = srtt + 4 * rttvar = 300 ms.
  ConnId id = connect(65535, 7, 100ms);
  core->send(id, bytes("ping"));
  Out first = one();
  advance(299ms);
  EXPECT_TRUE(take().empty());
  advance(2ms);
  Out again = one();
  EXPECT_EQ(again.tcp.seq, first.tcp.seq);
  EXPECT_EQ(again.data(), bytes("ping"));
  advance(500ms);  // backed off to 600 ms
  EXPECT_TRUE(take().empty());
  advance(101ms);
  EXPECT_EQ(one().tcp.seq, first.tcp.seq);
  ackUpTo(sNxt + 4);  // acknowledges a retransmitted segment: no sample (Karn)
  sNxt += 4;
  EXPECT_EQ(core->stats().retransmits, 2u);

  // A clean 20 ms sample: rttvar = 3/4 * 50 + 1/4 * 80 = 57.5, srtt = 7/8 * 100 + 1/8 * 20 = 90,
  // RTO = 90 + 230 = 320 ms.
  core->send(id, bytes("pong"));
  take();
  now += 20ms;
  ackUpTo(sNxt + 4);
  sNxt += 4;
  core->send(id, bytes("more"));
  take();
  advance(310ms);
  EXPECT_TRUE(take().empty());
  advance(15ms);
  EXPECT_EQ(one().data(), bytes("more"));
}

TEST_P(Machine, TimeoutResendsTheFirstSegmentThenSlowStarts) {
  ConnId id = connect();
  core->send(id, filled(1460 * 6));
  ASSERT_EQ(take().size(), 6u);
  advance(cfg.minRto + 1ms);
  Out first = one();  // only the loss window
  EXPECT_EQ(first.tcp.seq, sNxt);
  ackUpTo(sNxt + 1460);  // the window grows by two segments per ACK in slow start
  auto next = take();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].tcp.seq, sNxt + 1460);
  EXPECT_EQ(next[1].tcp.seq, sNxt + 2 * 1460);
}

TEST_P(Machine, RtoNeverGoesBelowTheFloor) {
  ConnId id = connect();  // a zero round trip, as on a local device
  core->send(id, bytes("x"));
  take();
  advance(cfg.minRto - 1ms);
  EXPECT_TRUE(take().empty());
  advance(2ms);
  EXPECT_EQ(one().data(), bytes("x"));
}

TEST_P(Machine, ThreeDuplicateAcksRetransmitAtOnce) {
  ConnId id = connect();
  core->send(id, filled(1460 * 5));
  auto segs = take();
  ASSERT_EQ(segs.size(), 5u);
  ackUpTo(sNxt + 1460);  // first arrives
  ackUpTo(sNxt + 1460);
  ackUpTo(sNxt + 1460);
  EXPECT_TRUE(take().empty());
  ackUpTo(sNxt + 1460);  // third duplicate
  Out re = one();
  EXPECT_EQ(re.tcp.seq, sNxt + 1460);
  EXPECT_EQ(re.data(), segs[1].data());
  // A partial ACK during recovery sends the next hole at once.
  ackUpTo(sNxt + 2 * 1460);
  auto after = take();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].tcp.seq, sNxt + 2 * 1460);
  EXPECT_EQ(core->stats().retransmits, 2u);
}

TEST_P(Machine, EarlyDuplicateAcksReleaseNewSegments) {
  ConnId id = connect();
  core->send(id, filled(1460 * 14));
  ASSERT_EQ(take().size(), 10u);  // the initial congestion window
  ackUpTo(sNxt);
  Out first = one();  // first duplicate: one new segment (limited transmit)
  EXPECT_EQ(first.tcp.seq, sNxt + 10 * 1460);
  ackUpTo(sNxt);
  EXPECT_EQ(one().tcp.seq, sNxt + 11 * 1460);
  ackUpTo(sNxt);  // third: the first segment again
  auto third = take();
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(third[0].tcp.seq, sNxt);
}

TEST_P(Machine, ZeroWindowIsProbedUntilItOpens) {
  ConnId id = connect();
  ackUpTo(sNxt, 0);
  core->send(id, bytes("waiting"));
  EXPECT_TRUE(take().empty());
  advance(1001ms);
  Out probe = one();
  EXPECT_EQ(probe.tcp.seq, sNxt - 1);  // an old sequence number draws the peer's window
  EXPECT_TRUE(probe.tcp.data.empty());
  ackUpTo(sNxt, 100);
  Out data = one();
  EXPECT_EQ(data.data(), bytes("waiting"));
}

TEST_P(Machine, PeerCloseFirstThenOurs) {
  ConnId id = connect();
  send(bytes("bye"));
  in(kAck | kFin, cNxt, sNxt);
  Out ack = one();
  EXPECT_EQ(ack.tcp.ack, cNxt + 1);  // the FIN is acknowledged at once
  EXPECT_FALSE(core->peerFinished(id));  // bytes before the FIN are still unread
  core->consume(id, 3);
  EXPECT_TRUE(core->peerFinished(id));
  // Half-closed: we still send.
  core->send(id, bytes("reply"));
  EXPECT_EQ(one().data(), bytes("reply"));
  core->shutdown(id);
  Out fin = one();
  EXPECT_TRUE(fin.tcp.flags & kFin);
  EXPECT_EQ(fin.tcp.seq, sNxt + 5);
  ackUpTo(sNxt + 6);
  EXPECT_EQ(core->connectionCount(), 1u);  // kept until the handler lets go
  core->close(id);
  EXPECT_EQ(core->connectionCount(), 0u);
  EXPECT_TRUE(closed.empty());
}

TEST_P(Machine, OurCloseFirstKeepsTheOtherDirectionOpen) {
  ConnId id = connect();
  core->send(id, bytes("all"));
  core->shutdown(id);
  auto out = take();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().tcp.flags & kFin);  // FIN rides on the last data
  ackUpTo(sNxt + 4);
  send(bytes("late data"));  // FIN-WAIT-2: the peer may still send
  core->flush();
  take();
  auto r = core->readable(id);
  EXPECT_EQ(std::string(r.begin(), r.end()), "late data");
  core->consume(id, r.size());
  take();
  in(kAck | kFin, cNxt, sNxt + 4);
  EXPECT_EQ(one().tcp.ack, cNxt + 1);
  core->close(id);
  EXPECT_EQ(core->connectionCount(), 1u);  // TIME-WAIT answers a retransmitted FIN
  in(kAck | kFin, cNxt, sNxt + 4);
  EXPECT_EQ(one().tcp.ack, cNxt + 1);
  advance(cfg.timeWait + 1ms);
  EXPECT_EQ(core->connectionCount(), 0u);
}

TEST_P(Machine, ResetsBothWays) {
  ConnId id = connect();
  in(kRst, cNxt + 1000000, 0);  // outside the window: ignored
  EXPECT_TRUE(closed.empty());
  in(kRst, cNxt, 0);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], id);
  EXPECT_EQ(core->connectionCount(), 0u);
  core->send(id, bytes("x"));  // calls on a gone id are ignored
  EXPECT_TRUE(take().empty());

  opened.clear();
  cIss = 9000;
  ConnId second = connect();
  core->abort(second);
  Out rst = one();
  EXPECT_TRUE(rst.tcp.flags & kRst);
  EXPECT_EQ(rst.tcp.seq, sNxt);
  EXPECT_EQ(core->connectionCount(), 0u);
  EXPECT_EQ(closed.size(), 1u);  // abort by the handler is not reported back to it
}

TEST_P(Machine, HalfOpenAndClosingLifetimesAreBounded) {
  in(kSyn, cIss, 0);
  advance(cfg.handshakeTimeout + 1ms);  // the upstream never answered
  EXPECT_EQ(closed.size(), 1u);
  Out rst = one();
  EXPECT_EQ(rst.tcp.flags, kRst | kAck);
  EXPECT_EQ(rst.tcp.ack, cIss + 1);

  opened.clear();
  in(kSyn, 7000, 0, {}, 65535, 1460, 7, 40001);
  core->accept(opened[0]);
  take();
  for (int i = 0; i < 40; ++i) advance(1s);  // the SYN-ACK is never acknowledged
  EXPECT_EQ(closed.size(), 2u);
  EXPECT_EQ(core->connectionCount(), 0u);
  auto tries = take();
  ASSERT_FALSE(tries.empty());
  EXPECT_EQ(tries.front().tcp.flags, kSyn | kAck);  // sent again before giving up
  EXPECT_TRUE(tries.back().tcp.flags & kRst);

  opened.clear();
  ConnId id = connect();
  core->shutdown(id);
  ackUpTo(sNxt + 1);  // FIN-WAIT-2, and the peer never closes
  advance(cfg.finWait2Timeout + 1ms);
  EXPECT_EQ(closed.size(), 3u);
  EXPECT_EQ(core->connectionCount(), 0u);
}

TEST_P(Machine, UnansweredDataEventuallyResets) {
  ConnId id = connect();
  core->send(id, bytes("lost"));
  for (int i = 0; i < cfg.maxRetries + 2; ++i) advance(cfg.maxRto);
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], id);
}

TEST_P(Machine, ModeratedReceiveBufferGrowsForAFastSender) {
  ConnId id = connect();
  std::vector<std::uint32_t> w;
  std::uint32_t offered = 65535;
  B chunk = filled(1460);
  for (int round = 0; round < 6; ++round) {
    for (std::uint32_t sent = 0; sent + 1460 <= offered; sent += 1460) {
      send(chunk);
      core->consume(id, chunk.size());
    }
    advance(25ms);
    send(chunk);
    core->consume(id, chunk.size());
    core->flush();
    auto acks = take();
    ASSERT_FALSE(acks.empty());
    offered = std::uint32_t(acks.back().tcp.window) << 7;
    w.push_back(offered);
  }
  EXPECT_GT(w.back(), 16 * w.front()) << "window stayed near " << w.front();
  EXPECT_LE(w.back(), cfg.receiveBufferMax);
}

TEST_P(Machine, FixedReceiveBufferDoesNotGrow) {
  cfg.moderateReceiveBuffer = false;
  make();
  ConnId id = connect();
  B chunk = filled(1460);
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 40; ++i) {
      send(chunk);
      core->consume(id, chunk.size());
    }
    advance(25ms);
  }
  send(chunk);
  core->flush();
  auto acks = take();
  ASSERT_FALSE(acks.empty());
  EXPECT_LE(std::size_t(acks.back().tcp.window) << 7, cfg.receiveBuffer);
}

TEST_P(Machine, UdpIsHandedOverAndRepliesComeFromTheOriginalDestination) {
  B pkt;
  buildUdp(pkt, client, 5353, remote, 53, bytes("question"), 3);
  core->input(pkt);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].first, (FlowKey{{client, 5353}, {remote, 53}}));
  EXPECT_EQ(udp[0].second, bytes("question"));
  core->sendUdp(udp[0].first, bytes("answer"));
  Out r = one();
  EXPECT_EQ(r.ip.src, remote);
  EXPECT_EQ(r.ip.dst, client);
  EXPECT_EQ(r.udp.sport, 53);
  EXPECT_EQ(r.udp.dport, 5353);
  EXPECT_EQ(B(r.udp.data.begin(), r.udp.data.end()), bytes("answer"));
  core->sendUdp(udp[0].first, filled(1500));  // would need fragments: dropped
  EXPECT_TRUE(take().empty());
  // Refused: "port unreachable" from the destination, quoting the datagram as it came.
  core->refuseUdp(udpPackets[0]);
  Out icmp = one();
  EXPECT_EQ(icmp.ip.proto, GetParam() == 6 ? kProtoIcmp6 : kProtoIcmp);
  EXPECT_EQ(icmp.ip.src, remote);
  EXPECT_EQ(icmp.ip.dst, client);
  EXPECT_EQ(B(icmp.ip.payload.begin() + 8, icmp.ip.payload.end()), pkt);
}

TEST_P(Machine, MalformedAndUnsupportedPacketsAreCountedAndDropped) {
  B v6(40, 0);
  v6[0] = 0x60;
  B icmp = validIpv4();
  icmp[9] = 1;
  refreshIpChecksum(icmp);
  B icmp6 = kTcp6Syn;
  icmp6[6] = 58;
  B fragment6 = withExtensions(44, {extension(kProtoTcp, 8)});
  for (const B& p : {B{}, v6, icmp, B{0x45, 0, 0}, icmp6, fragment6}) core->input(p);
  EXPECT_EQ(core->stats().dropped, 6u);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(opened.empty());
}

TEST_P(Machine, MssLeavesRoomForTheHeadersOfTheFamily) {
  cfg.mtu = 1500;
  make();
  std::uint16_t linkMss = GetParam() == 6 ? 1440 : 1460;
  in(kSyn, cIss, 0, {}, 65535, 1460, 7);
  core->accept(opened[0]);
  Out sa = one();
  EXPECT_EQ(sa.tcp.mss, linkMss);
  in(kAck, cIss + 1, sa.tcp.seq + 1);
  core->send(opened[0], filled(5000));
  auto segs = take();
  ASSERT_EQ(segs.size(), 4u);
  for (auto& s : segs) EXPECT_LE(s.raw.size(), 1500u);
  EXPECT_EQ(segs[0].tcp.data.size(), linkMss);
  EXPECT_EQ(segs[0].raw.size(), 1500u);
}

TEST_P(Machine, BothFamiliesShareTheConnectionLimitAndNeverMeet) {
  cfg.maxConnections = 4;
  make();
  Addr other = client == kClient ? kClient6 : kClient, otherRemote = client == kClient ? kRemote6 : kRemote;
  auto syn = [&](const Addr& from, const Addr& to, std::uint16_t sport) {
    B pkt;
    buildTcp(pkt, TcpOut{from, to, sport, 80, cIss, 0, kSyn, 65535, 1460, 7, false, {}}, {}, 1);
    core->input(pkt);
  };
  // The same ports in both families are two connections.
  syn(client, remote, 40000);
  syn(other, otherRemote, 40000);
  syn(client, remote, 40001);
  syn(other, otherRemote, 40001);
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_TRUE(take().empty());
  syn(client, remote, 40002);  // one over the limit: refused at once
  Out rst = one();
  EXPECT_EQ(rst.tcp.flags, kRst | kAck);
  EXPECT_EQ(rst.ip.dst, client);
  EXPECT_EQ(opened.size(), 4u);
  // Answers go back in the family each SYN came in.
  for (ConnId id : opened) core->accept(id);
  auto answers = take();
  ASSERT_EQ(answers.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(answers[i].ip.dst, i % 2 ? other : client) << i;
}

TEST_P(Machine, PortReuseAfterTimeWaitStartsAFreshConnection) {
  ConnId id = connect();
  core->shutdown(id);
  take();
  ackUpTo(sNxt + 1);
  in(kAck | kFin, cNxt, sNxt + 1);
  core->close(id);
  take();
  opened.clear();
  cIss = 50000;
  in(kSyn, cIss, 0, {}, 65535, 1460, 7);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0], id);
}

INSTANTIATE_TEST_SUITE_P(Family, Machine, ::testing::Values(4, 6),
                         [](const ::testing::TestParamInfo<int>& p) { return p.param == 4 ? "Ipv4" : "Ipv6"; });

// ---- device -------------------------------------------------------------------------------------

TEST(Device, OpenErrorsCarryTheReason) {
  auto longName = OpenDevice("a-name-much-too-long-for-any-interface", 1500);
  ASSERT_FALSE(longName);
  EXPECT_NE(longName.error().message.find("too long"), std::string::npos);
  auto mtu = OpenDevice("tun9", 100);
  ASSERT_FALSE(mtu);
  EXPECT_NE(mtu.error().message.find("mtu"), std::string::npos);
}

}  // namespace
}  // namespace velarin::netstack
