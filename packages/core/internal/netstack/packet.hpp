#pragma once
// IPv4, IPv6, TCP and UDP wire formats as pure functions over bytes. Ports and IPv4 addresses in
// host byte order above this file; IPv6 addresses as their 16 bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velarin::netstack {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoIcmp6 = 58;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// An address of either family. IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d), so one type
// keys the connections of both; an IPv6 packet carrying such an address is refused.
struct Addr {
  std::array<std::uint8_t, 16> bytes{};
  static Addr fromV4(std::uint32_t a);
  static Addr fromV6(const std::uint8_t* sixteen);
  bool isV4() const;
  std::uint32_t v4() const;  // the IPv4 address of an isV4() address
  friend bool operator==(const Addr&, const Addr&) = default;
};

// Size of the IP header the stack writes for packets from `a`: 20 for IPv4, 40 for IPv6.
inline std::size_t ipHeaderSize(const Addr& a) { return a.isV4() ? 20 : 40; }

// A validated IP packet of either version.
struct Ip {
  Addr src, dst;
  std::uint8_t proto = 0;  // transport protocol; for IPv6 the one after the extension headers
  std::uint8_t ttl = 0;    // IPv6: the hop limit
  Bytes payload;           // transport header and data
  bool v6() const { return !src.isV4(); }
};

struct Tcp {
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;   // unscaled, as on the wire
  std::uint16_t mss = 0;      // 0 = option absent
  int wscale = -1;            // -1 = option absent
  bool sackOk = false;        // SACK permitted (RFC 2018)
  Bytes data;
};

struct SackBlock {
  std::uint32_t left = 0, right = 0;  // [left, right) in sequence space
  friend bool operator==(const SackBlock&, const SackBlock&) = default;
};

struct Udp {
  std::uint16_t sport = 0, dport = 0;
  Bytes data;
};

// Why a packet was not accepted; nullptr-free text for counters and tests.
struct Reject {
  std::string_view why;
};

// An IPv4 or IPv6 packet, by its version field.
std::optional<Ip> parseIp(Bytes packet, Reject* why = nullptr);
// Parses and validates the IPv4 header: version, header length, total length, header checksum.
// Fragments (MF set or a non-zero offset) are rejected.
std::optional<Ip> parseIpv4(Bytes packet, Reject* why = nullptr);
// Parses the IPv6 header and walks the extension headers: hop-by-hop (first only), destination
// options and routing headers with no segments left are skipped, provided each option in them is
// Pad1, PadN or one whose type says "skip if unrecognised"; a fragment header or any other
// extension ends in rejection. IPv4-mapped addresses, multicast sources and multicast destinations
// are refused as well.
std::optional<Ip> parseIpv6(Bytes packet, Reject* why = nullptr);
// Parses the TCP header of `ip` and checks its checksum (over the pseudo-header).
std::optional<Tcp> parseTcp(const Ip& ip, Reject* why = nullptr);
// Parses the UDP header of `ip`; a zero checksum means "not computed" and is accepted over IPv4
// only (IPv6 makes it mandatory).
std::optional<Udp> parseUdp(const Ip& ip, Reject* why = nullptr);

// One's-complement arithmetic (RFC 1071): partial sums are 32-bit accumulators folded at the end.
std::uint32_t sumBytes(Bytes data, std::uint32_t acc = 0);
std::uint16_t foldSum(std::uint32_t acc);
// The pseudo-header of IPv4 (RFC 793) or IPv6 (RFC 8200, 8.1), by the family of the addresses.
std::uint32_t pseudoHeaderSum(const Addr& src, const Addr& dst, std::uint8_t proto, std::uint32_t length);
// RFC 1624: the checksum after one 16-bit word of the covered data changes from `from` to `to`.
std::uint16_t adjustChecksum(std::uint16_t checksum, std::uint16_t from, std::uint16_t to);

// Segment to write: options MSS and window scale are added when given (SYN segments).
struct TcpOut {
  Addr src, dst;  // of one family: it picks the IP header
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::uint16_t mss = 0;  // 0 = no option
  int wscale = -1;        // -1 = no option
  bool sackOk = false;
  std::span<const SackBlock> sack;  // at most 4 blocks
  // Leave the checksum field holding the pseudo-header sum, for a link that completes it.
  bool partialChecksum = false;
};

// SACK blocks of a segment (empty when none).
std::vector<SackBlock> sackBlocks(const Ip& ip);

// Writes a complete IP packet into `out` (resized to fit). `id` is the IPv4 identification (IPv6
// has none).
void buildTcp(std::vector<std::uint8_t>& out, const TcpOut& seg, Bytes data, std::uint16_t id);
// The IP and TCP headers alone of the packet buildTcp writes (their checksum covers `data`),
// into a buffer of at least kMaxHeaders bytes; returns their size. The payload follows them.
constexpr std::size_t kMaxHeaders = 40 + 60;
std::size_t buildTcpHeaders(std::span<std::uint8_t> out, const TcpOut& seg, Bytes data, std::uint16_t id);
// The same into a buffer of at least tcpPacketSize() bytes; returns the packet's size.
std::size_t tcpPacketSize(const TcpOut& seg, std::size_t dataSize);
std::size_t buildTcp(std::span<std::uint8_t> out, const TcpOut& seg, Bytes data, std::uint16_t id);
void buildUdp(std::vector<std::uint8_t>& out, const Addr& src, std::uint16_t sport, const Addr& dst,
              std::uint16_t dport, Bytes data, std::uint16_t id);

// "Port unreachable" for the datagram `original` (parsed from `packet`), sent from its destination
// back to its source: ICMP type 3 code 3 over IPv4, ICMPv6 type 1 code 4 over IPv6. It quotes the
// original packet from its IP header on, as much as fits in 576 bytes (RFC 1812, 4.3.2.3) or in
// the IPv6 minimum MTU of 1280 (RFC 4443, 2.4), and never more than `mtu`. Returns false, writing
// nothing, where no error may be sent (RFC 1122, 3.2.2): to an IPv4 broadcast or multicast
// destination, or from an unspecified, broadcast or multicast source.
bool buildPortUnreachable(std::vector<std::uint8_t>& out, const Ip& original, Bytes packet, std::uint16_t id,
                          std::size_t mtu);

}  // namespace velarin::netstack
