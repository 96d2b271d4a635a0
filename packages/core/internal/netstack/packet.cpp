/*
 * Turns raw IP packets into addresses, ports and payload views, and builds TCP, UDP and
 * port-unreachable packets, keeping no state between calls. On the way in, parseIp picks the
 * parser by version and its Ip result feeds parseTcp, sackBlocks or parseUdp; payload views point
 * into the caller's packet, which must outlive them. On the way out, a builder writes the IP
 * header, then the transport header with a zero checksum field, and fills that field last. Both
 * directions share the same one's-complement helpers, so a change to the summing affects
 * validation and output alike.
 */
#include "netstack/packet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velarin::netstack {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before shifting, since p[0] << 24 on a promoted int could
  // reach the sign bit. Reading byte by byte also needs no alignment.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

template <class T>
std::optional<T> reject(Reject* why, std::string_view text) {
  // Only a view is stored, so the text must outlive the caller's Reject; the callers here pass
  // string literals.
  if (why) why->why = text;
  return std::nullopt;
}

void putIpv4Header(std::uint8_t* p, std::uint16_t total, std::uint16_t id, std::uint8_t proto, std::uint32_t src,
                   std::uint32_t dst) {
  // Version 4 and a header length of 5 words, 5 * 4 = 20 bytes, so no options are written.
  p[0] = 0x45;
  p[1] = 0;
  put16(p + 2, total);
  put16(p + 4, id);
  put16(p + 6, 0x4000);  // don't fragment
  p[8] = 64;
  p[9] = proto;
  // The checksum field has to be zero while the header is summed, and the addresses must be in
  // place before the sum is taken.
  put16(p + 10, 0);
  put32(p + 12, src);
  put32(p + 16, dst);
  put16(p + 10, static_cast<std::uint16_t>(~foldSum(sumBytes({p, 20}))));
}

void putIpv6Header(std::uint8_t* p, std::uint16_t payload, std::uint8_t proto, const Addr& src, const Addr& dst) {
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  // Unlike the IPv4 total length, this count leaves out the 40 header bytes. IPv6 has no header
  // checksum to fill in.
  put16(p + 4, payload);
  p[6] = proto;
  p[7] = 64;
  std::memcpy(p + 8, src.bytes.data(), 16);
  std::memcpy(p + 24, dst.bytes.data(), 16);
}

// Writes the IP header for a transport payload of `l4` bytes; returns the header's size.
std::size_t putIpHeader(std::uint8_t* p, std::size_t l4, std::uint16_t id, std::uint8_t proto, const Addr& src,
                        const Addr& dst) {
  if (src.isV4()) {
    // Both length fields are 16 bits wide and the casts drop higher bits, so callers must keep 20
    // + l4 within 65535 for IPv4 and l4 within it for IPv6.
    putIpv4Header(p, static_cast<std::uint16_t>(20 + l4), id, proto, src.v4(), dst.v4());
    return 20;
  }
  putIpv6Header(p, static_cast<std::uint16_t>(l4), proto, src, dst);
  return 40;
}

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The options of a hop-by-hop or destination options header (RFC 8200, 4.2): Pad1 and PadN, and
// unknown options whose two high type bits say "skip over".
bool optionsSkippable(Bytes opts) {
  for (std::size_t i = 0; i < opts.size();) {
    std::uint8_t type = opts[i];
    // Pad1 is a lone byte without a length, so it must be handled before a length byte is read.
    if (type == 0) {
      ++i;
      continue;
    }
    // The length byte must exist before it is used, and the option must end inside the header.
    // With 6 bytes of options, a PadN of length 4 at 0 ends at 0 + 2 + 4 = 6 and just fits.
    if (i + 1 >= opts.size() || i + 2 + opts[i + 1] > opts.size()) return false;
    if (type != 1 && (type >> 6) != 0) return false;
    i += 2 + std::size_t(opts[i + 1]);
  }
  return true;
}

}  // namespace

// Adds the data to acc as big-endian 16-bit words. Calls can be chained over several pieces, but
// each piece except the last must have an even length, or the bytes after it would land in the
// wrong half of their words.
std::uint32_t sumBytes(Bytes data, std::uint32_t acc) {
  // Sum in native byte order 32 bits at a time and swap once at the end (RFC 1071, section 2(B)).
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t sum = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Adding 32-bit halves into 64 bits leaves the carries in the upper part, where the folding
    // below picks them up.
    sum += (w & 0xffffffff) + (w >> 32);
  }
  std::uint16_t tail = 0;
  for (; n >= 2; p += 2, n -= 2) {
    std::memcpy(&tail, p, 2);
    sum += tail;
  }
  if (n) {
    // An odd last byte is padded with a zero after it, making it the high byte of a network-order
    // word on either kind of machine.
    std::uint8_t last[2] = {p[0], 0};
    std::memcpy(&tail, last, 2);
    sum += tail;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  auto native = static_cast<std::uint16_t>(sum);
  std::uint16_t be;
  if constexpr (std::endian::native == std::endian::little)
    be = static_cast<std::uint16_t>(native << 8 | native >> 8);
  else
    be = native;
  // A carry out of 32 bits is added back at the bottom, as one's-complement addition requires, so
  // a chained sum loses nothing.
  std::uint64_t total = std::uint64_t(acc) + be;
  while (total >> 32) total = (total & 0xffffffff) + (total >> 32);
  return static_cast<std::uint32_t>(total);
}

// Reduces an accumulator to 16 bits by adding the carries back in: 0x1fffe becomes 0xfffe + 1 =
// 0xffff. The result is not complemented; builders do that, while parsers expect 0xffff from data
// that includes its own checksum.
std::uint16_t foldSum(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

Addr Addr::fromV4(std::uint32_t a) {
  Addr r;
  std::memcpy(r.bytes.data(), kV4MappedPrefix, 12);
  put32(r.bytes.data() + 12, a);
  return r;
}

Addr Addr::fromV6(const std::uint8_t* sixteen) {
  Addr r;
  std::memcpy(r.bytes.data(), sixteen, 16);
  return r;
}

bool Addr::isV4() const { return std::memcmp(bytes.data(), kV4MappedPrefix, 12) == 0; }

std::uint32_t Addr::v4() const { return be32(bytes.data() + 12); }

std::uint32_t pseudoHeaderSum(const Addr& src, const Addr& dst, std::uint8_t proto, std::uint32_t length) {
  // The source alone decides the family, so both addresses must be of the same one. The IPv4 terms
  // are a few 16-bit values and cannot overflow 32 bits.
  if (src.isV4()) {
    std::uint32_t s = src.v4(), d = dst.v4();
    return (s >> 16) + (s & 0xffff) + (d >> 16) + (d & 0xffff) + proto + (length & 0xffff);
  }
  std::uint32_t sum = sumBytes(src.bytes, sumBytes(dst.bytes));
  std::uint64_t total = std::uint64_t(sum) + (length >> 16) + (length & 0xffff) + proto;
  while (total >> 32) total = (total & 0xffffffff) + (total >> 32);
  return static_cast<std::uint32_t>(total);
}

std::uint16_t adjustChecksum(std::uint16_t checksum, std::uint16_t from, std::uint16_t to) {
  // HC' = ~(~HC + ~m + m')
  std::uint32_t sum = static_cast<std::uint16_t>(~checksum);
  sum += static_cast<std::uint16_t>(~from);
  sum += to;
  return static_cast<std::uint16_t>(~foldSum(sum));
}

std::optional<Ip> parseIp(Bytes pkt, Reject* why) {
  if (pkt.empty()) return reject<Ip>(why, "empty packet");
  switch (pkt[0] >> 4) {
    case 4: return parseIpv4(pkt, why);
    case 6: return parseIpv6(pkt, why);
    default: return reject<Ip>(why, "not ipv4 or ipv6");
  }
}

std::optional<Ip> parseIpv4(Bytes pkt, Reject* why) {
  if (pkt.empty()) return reject<Ip>(why, "empty packet");
  if ((pkt[0] >> 4) != 4) return reject<Ip>(why, "not ipv4");
  if (pkt.size() < 20) return reject<Ip>(why, "short ipv4 header");
  // The low nibble counts 32-bit words: 5 gives 20 bytes, the minimum, and 15 gives 60.
  std::size_t ihl = std::size_t(pkt[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > pkt.size()) return reject<Ip>(why, "bad header length");
  std::size_t total = be16(&pkt[2]);
  // Bytes beyond the total length are tolerated, and the payload view below leaves them out.
  if (total < ihl || total > pkt.size()) return reject<Ip>(why, "bad total length");
  if (foldSum(sumBytes(pkt.first(ihl))) != 0xffff) return reject<Ip>(why, "bad header checksum");
  std::uint16_t frag = be16(&pkt[6]);
  // Either the more-fragments bit or a non-zero offset marks a fragment; the don't-fragment bit,
  // 0x4000, is in neither mask.
  if ((frag & 0x2000) || (frag & 0x1fff)) return reject<Ip>(why, "fragment");
  Ip ip;
  ip.ttl = pkt[8];
  ip.proto = pkt[9];
  ip.src = Addr::fromV4(be32(&pkt[12]));
  ip.dst = Addr::fromV4(be32(&pkt[16]));
  ip.payload = pkt.subspan(ihl, total - ihl);
  return ip;
}

std::optional<Ip> parseIpv6(Bytes pkt, Reject* why) {
  if (pkt.empty()) return reject<Ip>(why, "empty packet");
  if ((pkt[0] >> 4) != 6) return reject<Ip>(why, "not ipv6");
  if (pkt.size() < 40) return reject<Ip>(why, "short ipv6 header");
  std::size_t end = 40 + std::size_t(be16(&pkt[4]));
  if (end > pkt.size()) return reject<Ip>(why, "bad payload length");
  Ip ip;
  ip.ttl = pkt[7];
  ip.src = Addr::fromV6(&pkt[8]);
  ip.dst = Addr::fromV6(&pkt[24]);
  // Ip::v6() tells the version from the source address, so a mapped address in an IPv6 packet
  // would pass for IPv4 later on.
  if (ip.src.isV4() || ip.dst.isV4()) return reject<Ip>(why, "ipv4-mapped address");
  if (ip.src.bytes[0] == 0xff) return reject<Ip>(why, "multicast source");
  if (ip.dst.bytes[0] == 0xff) return reject<Ip>(why, "multicast destination");
  std::uint8_t next = pkt[6];
  std::size_t off = 40;
  // Up to eight extension headers are skipped and a ninth is refused, which bounds the walk. Here
  // off never exceeds end, so end - off cannot wrap.
  for (int count = 0;; ++count) {
    if (next != 0 && next != 43 && next != 60) break;
    if (count == 8) return reject<Ip>(why, "too many extension headers");
    if (next == 0 && off != 40) return reject<Ip>(why, "misplaced hop-by-hop header");
    if (end - off < 8) return reject<Ip>(why, "short extension header");
    // The length byte counts 8-byte units beyond the first: 0 means 8 bytes and 1 means 16.
    std::size_t len = (std::size_t(pkt[off + 1]) + 1) * 8;
    if (len > end - off) return reject<Ip>(why, "short extension header");
    if (next == 43) {
      // With segments left the packet is still on its way to the address in the header.
      if (pkt[off + 3] != 0) return reject<Ip>(why, "routing header with segments left");
    } else if (!optionsSkippable(pkt.subspan(off + 2, len - 2))) {
      return reject<Ip>(why, "unsupported extension option");
    }
    next = pkt[off];
    off += len;
  }
  if (next == 44) return reject<Ip>(why, "fragment");
  ip.proto = next;
  ip.payload = pkt.subspan(off, end - off);
  return ip;
}

std::optional<Tcp> parseTcp(const Ip& ip, Reject* why) {
  Bytes p = ip.payload;
  if (p.size() < 20) return reject<Tcp>(why, "short tcp header");
  std::size_t off = std::size_t(p[12] >> 4) * 4;
  if (off < 20 || off > p.size()) return reject<Tcp>(why, "bad tcp data offset");
  if (p.size() > 0xffff) return reject<Tcp>(why, "tcp segment too long");
  // The length in the pseudo-header comes from the IP payload, as TCP carries no length of its
  // own.
  std::uint32_t sum = pseudoHeaderSum(ip.src, ip.dst, kProtoTcp, static_cast<std::uint16_t>(p.size()));
  if (foldSum(sumBytes(p, sum)) != 0xffff) return reject<Tcp>(why, "bad tcp checksum");
  Tcp t;
  t.sport = be16(&p[0]);
  t.dport = be16(&p[2]);
  t.seq = be32(&p[4]);
  t.ack = be32(&p[8]);
  // Keeps the six low flag bits; the two above them are dropped.
  t.flags = p[13] & 0x3f;
  t.window = be16(&p[14]);
  for (std::size_t i = 20; i < off;) {
    std::uint8_t kind = p[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= off) break;
    std::size_t len = p[i + 1];
    if (len < 2 || i + len > off) break;  // malformed options end the list; the segment stays valid
    if (kind == 2 && len == 4) t.mss = be16(&p[i + 2]);
    // A shift above 14 is lowered to 14, the largest that TCP allows.
    if (kind == 3 && len == 3) t.wscale = p[i + 2] > 14 ? 14 : p[i + 2];
    if (kind == 4 && len == 2) t.sackOk = true;
    i += len;
  }
  t.data = p.subspan(off);
  return t;
}

// Walks the options on its own, without the checks of parseTcp: a data offset past the payload is
// cut to its size, and a malformed option ends the walk with the blocks found so far.
std::vector<SackBlock> sackBlocks(const Ip& ip) {
  std::vector<SackBlock> out;
  Bytes p = ip.payload;
  if (p.size() < 20) return out;
  std::size_t off = std::min<std::size_t>(std::size_t(p[12] >> 4) * 4, p.size());
  for (std::size_t i = 20; i < off;) {
    std::uint8_t kind = p[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= off) break;
    std::size_t len = p[i + 1];
    if (len < 2 || i + len > off) break;
    if (kind == 5)
      for (std::size_t b = i + 2; b + 8 <= i + len; b += 8) out.push_back({be32(&p[b]), be32(&p[b + 4])});
    i += len;
  }
  return out;
}

std::optional<Udp> parseUdp(const Ip& ip, Reject* why) {
  Bytes p = ip.payload;
  if (p.size() < 8) return reject<Udp>(why, "short udp header");
  std::size_t len = be16(&p[4]);
  if (len < 8 || len > p.size()) return reject<Udp>(why, "bad udp length");
  // Bytes after the UDP length are cut off first, so they enter neither the checksum nor the data.
  p = p.first(len);
  if (be16(&p[6]) == 0 && ip.v6()) return reject<Udp>(why, "zero udp checksum");
  if (be16(&p[6]) != 0) {
    std::uint32_t sum = pseudoHeaderSum(ip.src, ip.dst, kProtoUdp, static_cast<std::uint16_t>(len));
    if (foldSum(sumBytes(p, sum)) != 0xffff) return reject<Udp>(why, "bad udp checksum");
  }
  Udp u;
  u.sport = be16(&p[0]);
  u.dport = be16(&p[2]);
  u.data = p.subspan(8);
  return u;
}

std::size_t tcpPacketSize(const TcpOut& s, std::size_t dataSize) {
  // Blocks past the fourth are ignored; buildTcpHeaders applies the same cap, and the two must
  // agree for sizes and offsets to match.
  std::size_t blocks = std::min<std::size_t>(s.sack.size(), 4);
  // Each option is padded to a multiple of 4. An IPv4 SYN with MSS, window scale and SACK
  // permitted takes 20 + 20 + 12 = 52 bytes. TCP allows 40 option bytes, and four blocks use 36 of
  // them.
  return ipHeaderSize(s.src) + 20 + (s.mss ? 4 : 0) + (s.wscale >= 0 ? 4 : 0) + (s.sackOk ? 4 : 0) +
         (blocks ? 4 + 8 * blocks : 0) + dataSize;
}

void buildTcp(std::vector<std::uint8_t>& out, const TcpOut& s, Bytes data, std::uint16_t id) {
  out.resize(tcpPacketSize(s, data.size()));
  buildTcp(std::span<std::uint8_t>(out), s, data, id);
}

std::size_t buildTcp(std::span<std::uint8_t> buffer, const TcpOut& s, Bytes data, std::uint16_t id) {
  std::size_t head = buildTcpHeaders(buffer, s, data, id);
  // The headers come first because their size tells where the payload goes. The test keeps a
  // possibly null pointer of an empty span away from memcpy.
  if (!data.empty()) std::memcpy(buffer.data() + head, data.data(), data.size());
  return head + data.size();
}

std::size_t buildTcpHeaders(std::span<std::uint8_t> buffer, const TcpOut& s, Bytes data, std::uint16_t id) {
  std::size_t blocks = std::min<std::size_t>(s.sack.size(), 4);
  std::size_t total = tcpPacketSize(s, data.size());
  std::size_t hdr = total - ipHeaderSize(s.src) - data.size();
  std::uint8_t* p = buffer.data();
  std::uint8_t* t = p + putIpHeader(p, hdr + data.size(), id, kProtoTcp, s.src, s.dst);
  put16(t, s.sport);
  put16(t + 2, s.dport);
  put32(t + 4, s.seq);
  put32(t + 8, s.ack);
  // The upper nibble holds the header size in words: 32 bytes give 8, written as 0x80.
  t[12] = static_cast<std::uint8_t>((hdr / 4) << 4);
  t[13] = s.flags;
  put16(t + 14, s.window);
  put16(t + 16, 0);
  put16(t + 18, 0);
  std::uint8_t* o = t + 20;
  if (s.mss) {
    o[0] = 2, o[1] = 4;
    put16(o + 2, s.mss);
    o += 4;
  }
  // Zero is a real shift and is written; only a negative value leaves the option out. The leading
  // 1 is a no-op that pads three bytes to four.
  if (s.wscale >= 0) {
    o[0] = 1, o[1] = 3, o[2] = 3, o[3] = static_cast<std::uint8_t>(s.wscale);
    o += 4;
  }
  if (s.sackOk) {
    o[0] = 1, o[1] = 1, o[2] = 4, o[3] = 2;
    o += 4;
  }
  if (blocks) {
    // Two no-ops align the blocks to 4 bytes. The length covers kind, length and blocks, so two
    // blocks give 2 + 16 = 18.
    o[0] = 1, o[1] = 1, o[2] = 5, o[3] = static_cast<std::uint8_t>(2 + 8 * blocks);
    o += 4;
    for (std::size_t b = 0; b < blocks; ++b, o += 8) {
      put32(o, s.sack[b].left);
      put32(o + 4, s.sack[b].right);
    }
  }
  std::uint32_t sum = pseudoHeaderSum(s.src, s.dst, kProtoTcp, static_cast<std::uint32_t>(hdr + data.size()));
  if (s.partialChecksum) {
    // Stored without complementing, because the link still has to add the segment's bytes before
    // it finishes the checksum.
    put16(t + 16, foldSum(sum));
    return total - data.size();
  }
  sum = sumBytes({t, hdr}, sum);
  // hdr is a multiple of 4, so the data starts on an even offset and its sum can be chained to the
  // header's.
  sum = sumBytes(data, sum);
  put16(t + 16, static_cast<std::uint16_t>(~foldSum(sum)));
  return total - data.size();
}

void buildUdp(std::vector<std::uint8_t>& out, const Addr& src, std::uint16_t sport, const Addr& dst,
              std::uint16_t dport, Bytes data, std::uint16_t id) {
  out.resize(ipHeaderSize(src) + 8 + data.size());
  std::uint8_t* p = out.data();
  std::uint8_t* u = p + putIpHeader(p, 8 + data.size(), id, kProtoUdp, src, dst);
  put16(u, sport);
  put16(u + 2, dport);
  put16(u + 4, static_cast<std::uint16_t>(8 + data.size()));
  put16(u + 6, 0);
  if (!data.empty()) std::memcpy(u + 8, data.data(), data.size());
  std::uint32_t sum = pseudoHeaderSum(src, dst, kProtoUdp, static_cast<std::uint32_t>(8 + data.size()));
  std::uint16_t c = static_cast<std::uint16_t>(~foldSum(sumBytes({u, 8 + data.size()}, sum)));
  // Zero would mean "no checksum" in UDP, so a computed zero goes out as 0xffff, which is the same
  // value in one's complement.
  put16(u + 6, c == 0 ? 0xffff : c);
}

namespace {

bool mayAnswerWithError(const Ip& ip) {
  if (ip.v6()) return ip.src != Addr{};  // multicast either way is refused by the parser
  auto bad = [](std::uint32_t a) { return a == 0 || a == 0xffffffff || (a >> 28) == 0xe; };
  return !bad(ip.src.v4()) && !bad(ip.dst.v4()) && (ip.dst.v4() >> 28) != 0xf;
}

}  // namespace

// The packet must be the very buffer that the original was parsed from, since the end of the
// datagram is found by pointer distance. The output vector must not own those bytes, as resizing
// it could move them before they are quoted.
bool buildPortUnreachable(std::vector<std::uint8_t>& out, const Ip& original, Bytes packet, std::uint16_t id,
                          std::size_t mtu) {
  if (!mayAnswerWithError(original)) return false;
  const bool v6 = original.v6();
  const std::size_t ipLen = v6 ? 40 : 20;
  const std::size_t limit = std::min<std::size_t>(v6 ? 1280 : 576, mtu);
  // The original datagram ends where its IP length says, not where the read ended.
  const std::size_t whole = static_cast<std::size_t>(original.payload.data() + original.payload.size() - packet.data());
  // For IPv4 with a large mtu the quote is at most 576 - 20 - 8 = 548 bytes. The subtraction is
  // unsigned, so mtu must cover at least the IP header plus 8.
  const std::size_t quote = std::min(whole, limit - ipLen - 8);
  const Addr& src = original.dst;
  const Addr& dst = original.src;
  out.resize(ipLen + 8 + quote);
  std::uint8_t* p = out.data();
  std::uint8_t* m = p + putIpHeader(p, 8 + quote, id, v6 ? kProtoIcmp6 : kProtoIcmp, src, dst);
  m[0] = v6 ? 1 : 3;  // destination unreachable
  m[1] = v6 ? 4 : 3;  // port unreachable
  // Clears the checksum, which must be zero during the sum, and the four unused bytes after it.
  std::memset(m + 2, 0, 6);
  std::memcpy(m + 8, packet.data(), quote);
  // ICMPv6 includes the pseudo-header in its checksum, while ICMP over IPv4 sums the message
  // alone.
  std::uint32_t sum = v6 ? pseudoHeaderSum(src, dst, kProtoIcmp6, static_cast<std::uint32_t>(8 + quote)) : 0;
  put16(m + 2, static_cast<std::uint16_t>(~foldSum(sumBytes({m, 8 + quote}, sum))));
  return true;
}

}  // namespace velarin::netstack
