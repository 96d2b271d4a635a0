/*
 * Builds the bytes a SOCKS5 client sends and checks those it gets back, leaving all socket work to
 * the caller. Requests and UDP headers are written through one address encoder, and replies and
 * relayed datagrams are read through one decoder, so both directions share the same layout. A
 * caller sends the greeting and request, checks the method reply, sizes the reply from its first
 * five bytes, then parses it whole.
 */
#include "netstack/socks5.hpp"

#include <algorithm>

namespace velarin::netstack::socks5 {
namespace {

// Counts the bytes between the type byte and the port. A name's own length byte is included, so a
// 9-byte name gives 10; 0 means an unknown type.
std::size_t addressSize(std::uint8_t type, std::uint8_t firstByte) {
  switch (type) {
    case 1: return 4;
    case 4: return 16;
    case 3: return 1 + std::size_t(firstByte);
    default: return 0;
  }
}

void putAddress(std::vector<std::uint8_t>& out, const Address& a) {
  out.push_back(a.type);
  if (a.type == 3) out.push_back(static_cast<std::uint8_t>(a.bytes.size()));
  out.insert(out.end(), a.bytes.begin(), a.bytes.end());
  out.push_back(static_cast<std::uint8_t>(a.port >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port));
}

// Reads ATYP ADDR PORT at p; returns bytes used or 0.
std::size_t readAddress(Bytes p, Address& a) {
  if (p.size() < 2) return 0;
  std::size_t n = addressSize(p[0], p[1]);
  if (n == 0 || p.size() < 1 + n + 2) return 0;
  a.type = p[0];
  if (a.type == 3) {
    if (n == 1) return 0;  // empty name
    // Skips the length byte, which is not kept in bytes: for a 3-byte name n is 4, the name is at
    // 2 to 4 and the port at 5 and 6.
    a.bytes.assign(p.begin() + 2, p.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  } else {
    a.bytes.assign(p.begin() + 1, p.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  }
  a.port = static_cast<std::uint16_t>(p[1 + n] << 8 | p[2 + n]);
  return 1 + n + 2;
}

const char* replyText(std::uint8_t code) {
  switch (code) {
    case 1: return "general server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "ttl expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

}  // namespace

Address Address::ipv4(std::uint32_t addr, std::uint16_t port) {
  return Address{1,
                 {static_cast<std::uint8_t>(addr >> 24), static_cast<std::uint8_t>(addr >> 16),
                  static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr)},
                 port};
}

Address Address::of(const Addr& addr, std::uint16_t port) {
  if (addr.isV4()) return ipv4(addr.v4(), port);
  return Address{4, {addr.bytes.begin(), addr.bytes.end()}, port};
}

bool Address::unspecified() const {
  return type != 3 && std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::array<std::uint8_t, 3> greeting() { return {5, 1, 0}; }

std::optional<std::string> checkMethodReply(Bytes r) {
  if (r.size() != 2 || r[0] != 5) return "socks5: bad method reply";
  if (r[1] != 0) return "socks5: server requires authentication";
  return std::nullopt;
}

std::vector<std::uint8_t> request(std::uint8_t cmd, const Address& dst) {
  std::vector<std::uint8_t> out{5, cmd, 0};
  putAddress(out, dst);
  return out;
}

// The fifth byte is needed because a name's length sits there. An IPv4 reply comes to 4 + 4 + 2 =
// 10 bytes.
std::size_t replySize(Bytes head) {
  if (head.size() < 5) return 0;
  std::size_t n = addressSize(head[3], head[4]);
  return n ? 4 + n + 2 : 0;
}

Reply parseReply(Bytes r) {
  Reply out;
  if (r.size() < 4 || r[0] != 5) {
    out.error = "socks5: bad reply";
    return out;
  }
  // Tested before the address, so a failed reply yields its text even when only four bytes are
  // passed.
  if (r[1] != 0) {
    out.error = std::string("socks5: ") + replyText(r[1]);
    return out;
  }
  Address a;
  // The address must fill the rest exactly, 7 of 10 bytes for IPv4; trailing bytes are an error
  // too.
  if (readAddress(r.subspan(3), a) != r.size() - 3) {
    out.error = "socks5: bad reply address";
    return out;
  }
  out.bound = std::move(a);
  return out;
}

void encodeUdp(std::vector<std::uint8_t>& out, const Address& dst, Bytes data) {
  // Replaces what out held, so one buffer can serve many datagrams.
  out.assign({0, 0, 0});
  putAddress(out, dst);
  out.insert(out.end(), data.begin(), data.end());
}

std::optional<UdpDatagram> decodeUdp(Bytes d) {
  if (d.size() < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0) return std::nullopt;
  UdpDatagram u;
  std::size_t n = readAddress(d.subspan(3), u.from);
  if (n == 0) return std::nullopt;
  // A view into d, not a copy: it is valid only while the caller's buffer is unchanged.
  u.data = d.subspan(3 + n);
  return u;
}

}  // namespace velarin::netstack::socks5
