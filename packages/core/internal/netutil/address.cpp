// Port text and the SOCKS5 address codec.

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "netutil/netutil.hpp"

namespace velarin::netutil {

// Converts ports, IP literals and host:port text, and translates between addresses and their
// SOCKS5 form: a type byte, the address, then the port with its high byte first. Decoding asks
// AddrSize for the full length before DecodeAddr reads past the header. Encoding writes IP
// literals in binary and other hosts as length-prefixed names, without looking them up. Failures
// are returned as Result errors.
Result<uint16_t> ParsePort(std::string_view port) {
  unsigned v = 0;
  if (port.empty() || port.size() > 5) return fail("invalid port");
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // from_chars stops at the first non-digit, so p must have reached the end: "80x" parses 80 but
  // is refused.
  if (ec != std::errc() || p != port.data() + port.size() || v > 65535) return fail("invalid port");
  return static_cast<uint16_t>(v);
}

std::optional<asio::ip::address> LiteralIP(std::string_view host) {
  error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

// Needs only the type byte, plus the length byte for a domain, and doesn't check that the rest is
// present. An 11-character name gives 1 + 1 + 2 + 11 = 15.
Result<std::size_t> AddrSize(std::span<const uint8_t> b) {
  if (b.empty()) return fail("short address");
  switch (b[0]) {
    case kAtypIPv4:
      return std::size_t{1 + 4 + 2};
    case kAtypIPv6:
      return std::size_t{1 + 16 + 2};
    case kAtypDomain:
      if (b.size() < 2) return fail("short address");
      return std::size_t{1 + 1 + 2} + b[1];
    default:
      return fail("unknown atyp");
  }
}

// Bytes after the address are allowed; used, set only on success, tells the caller where they
// begin.
Result<Address> DecodeAddr(std::span<const uint8_t> b, std::size_t* used) {
  auto n = AddrSize(b);
  if (!n) return fail(n.error());
  if (b.size() < *n) return fail("short address");
  Address a;
  a.type = b[0];
  switch (b[0]) {
    case kAtypIPv4: {
      asio::ip::address_v4::bytes_type v4;
      std::copy_n(b.begin() + 1, 4, v4.begin());
      a.host = asio::ip::address_v4(v4).to_string();
      break;
    }
    case kAtypIPv6: {
      asio::ip::address_v6::bytes_type v6;
      std::copy_n(b.begin() + 1, 16, v6.begin());
      a.host = asio::ip::address_v6(v6).to_string();
      break;
    }
    default:
      // Only a domain gets here, since AddrSize has refused unknown types.
      a.host.assign(reinterpret_cast<const char*>(b.data() + 2), b[1]);
  }
  // The port is the last two bytes: 0x01 0xBB gives 443.
  a.port = static_cast<uint16_t>(b[*n - 2] << 8 | b[*n - 1]);
  if (used) *used = *n;
  return a;
}

std::vector<uint8_t> EncodeEndpoint(const asio::ip::address& ip, uint16_t port) {
  std::vector<uint8_t> out;
  asio::ip::address a = ip;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    out.push_back(kAtypIPv4);
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    auto bytes = a.to_v6().to_bytes();
    out.push_back(kAtypIPv6);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

Result<std::vector<uint8_t>> EncodeAddr(std::string_view host, uint16_t port) {
  // A literal with a '%' scope is sent as a name, because the binary form has no room for the
  // scope.
  if (auto ip = LiteralIP(host); ip && host.find('%') == std::string_view::npos) {
    return EncodeEndpoint(*ip, port);
  }
  // The length has to fit in one byte, so 255 is the longest name.
  if (host.size() >= 256) return fail("hostname too long");
  std::vector<uint8_t> out;
  out.reserve(host.size() + 4);
  out.push_back(kAtypDomain);
  out.push_back(static_cast<uint8_t>(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

Result<std::vector<uint8_t>> EncodeAddr(std::string_view hostport) {
  auto hp = uri::SplitHostPort(hostport);
  if (!hp) return fail(hp.error());
  auto port = ParsePort(hp->port);
  // Port 0 parses but is refused here, whereas ParseEndpoint accepts it.
  if (!port || *port == 0) return fail("invalid port");
  return EncodeAddr(hp->host, *port);
}

Result<tcp::endpoint> ParseEndpoint(std::string_view hostport) {
  auto hp = uri::SplitHostPort(hostport);
  if (!hp) return fail(hp.error());
  auto ip = LiteralIP(hp->host);
  if (!ip) return fail("address " + std::string(hostport) + ": not an IP address");
  auto port = ParsePort(hp->port);
  if (!port) return fail(port.error());
  return tcp::endpoint(*ip, *port);
}

}  // namespace velarin::netutil
