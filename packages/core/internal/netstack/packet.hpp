#pragma once
// IPv4, TCP and UDP wire formats as pure functions over bytes. Addresses and ports are kept in host
// byte order everywhere above this file.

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

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct Ipv4 {
  std::uint32_t src = 0, dst = 0;
  std::uint8_t proto = 0;
  std::uint8_t ttl = 0;
  Bytes payload;  // transport header and data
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

// Parses and validates the IPv4 header: version, header length, total length, header checksum.
// Fragments (MF set or a non-zero offset) and IPv6 are rejected.
std::optional<Ipv4> parseIpv4(Bytes packet, Reject* why = nullptr);
// Parses the TCP header of `ip` and checks its checksum (over the pseudo-header).
std::optional<Tcp> parseTcp(const Ipv4& ip, Reject* why = nullptr);
// Parses the UDP header of `ip`; a zero checksum means "not computed" and is accepted.
std::optional<Udp> parseUdp(const Ipv4& ip, Reject* why = nullptr);

// One's-complement arithmetic (RFC 1071): partial sums are 32-bit accumulators folded at the end.
std::uint32_t sumBytes(Bytes data, std::uint32_t acc = 0);
std::uint16_t foldSum(std::uint32_t acc);
std::uint32_t pseudoHeaderSum(std::uint32_t src, std::uint32_t dst, std::uint8_t proto, std::uint16_t length);
// RFC 1624: the checksum after one 16-bit word of the covered data changes from `from` to `to`.
std::uint16_t adjustChecksum(std::uint16_t checksum, std::uint16_t from, std::uint16_t to);

// Segment to write: options MSS and window scale are added when given (SYN segments).
struct TcpOut {
  std::uint32_t src = 0, dst = 0;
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
std::vector<SackBlock> sackBlocks(const Ipv4& ip);

// Writes a complete IPv4 packet into `out` (resized to fit). `id` is the IPv4 identification.
void buildTcp(std::vector<std::uint8_t>& out, const TcpOut& seg, Bytes data, std::uint16_t id);
// The same into a buffer of at least tcpPacketSize() bytes; returns the packet's size.
std::size_t tcpPacketSize(const TcpOut& seg, std::size_t dataSize);
std::size_t buildTcp(std::span<std::uint8_t> out, const TcpOut& seg, Bytes data, std::uint16_t id);
void buildUdp(std::vector<std::uint8_t>& out, std::uint32_t src, std::uint16_t sport, std::uint32_t dst,
              std::uint16_t dport, Bytes data, std::uint16_t id);

}  // namespace velarin::netstack
