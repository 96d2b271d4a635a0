#pragma once
// The client half of SOCKS5 (RFC 1928) as pure functions: no authentication, CONNECT and
// UDP ASSOCIATE, and the UDP relay header.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "netstack/packet.hpp"

namespace velarin::netstack::socks5 {

constexpr std::uint8_t kConnect = 1, kUdpAssociate = 3;

// An address as SOCKS5 carries it: IPv4 (4 bytes), IPv6 (16 bytes) or a host name.
struct Address {
  std::uint8_t type = 1;  // 1 IPv4, 3 name, 4 IPv6
  std::vector<std::uint8_t> bytes;
  std::uint16_t port = 0;
  static Address ipv4(std::uint32_t addr, std::uint16_t port);
  static Address of(const Addr& addr, std::uint16_t port);  // IPv4 (type 1) or IPv6 (type 4)
  bool unspecified() const;  // all-zero IP
  friend bool operator==(const Address&, const Address&) = default;
};

std::array<std::uint8_t, 3> greeting();  // version 5, one method: no authentication
// The server's method choice; nullopt when fine, else the error text.
std::optional<std::string> checkMethodReply(Bytes reply);
// Request for `cmd` to `dst` (UDP ASSOCIATE is sent with 0.0.0.0:0).
std::vector<std::uint8_t> request(std::uint8_t cmd, const Address& dst);
// Size of the whole reply once its first five bytes are known; 0 for an unknown address type.
std::size_t replySize(Bytes head);
// Parses a complete reply: the bound address, or the error text ("connection refused", ...).
struct Reply {
  std::optional<Address> bound;
  std::string error;
};
Reply parseReply(Bytes reply);

// UDP relay datagram: RSV(2) FRAG(1) ATYP ADDR PORT DATA.
void encodeUdp(std::vector<std::uint8_t>& out, const Address& dst, Bytes data);
struct UdpDatagram {
  Address from;
  Bytes data;
};
std::optional<UdpDatagram> decodeUdp(Bytes datagram);  // fragments (FRAG != 0) are refused

}  // namespace velarin::netstack::socks5
