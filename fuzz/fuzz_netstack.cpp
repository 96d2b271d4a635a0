// FUZZ_DEPS: netstack errors
// Arbitrary IPv4 and IPv6 packets into the stack's protocol engine, with a handler that accepts
// every connection, drains what arrives and answers with data, and a clock that moves between
// packets. Also feeds the SOCKS5 reply and UDP decoders and the upstream URL parser. No crash, no
// unbounded growth, and every packet the stack writes is one its own parser accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "netstack/core.hpp"
#include "netstack/dns.hpp"
#include "netstack/netstack.hpp"
#include "netstack/socks5.hpp"

namespace ns = velarin::netstack;

namespace {

struct Busy final : ns::Handler {
  ns::Core* core = nullptr;
  void tcpOpen(ns::ConnId id, const ns::FlowKey& key) override {
    if (key.dst.port % 5 == 1)
      core->refuse(id);
    else
      core->accept(id);
  }
  void tcpReadable(ns::ConnId id) override {
    auto d = core->readable(id);
    std::uint8_t first = d.empty() ? 0 : d[0];
    core->consume(id, d.size() / 2 + 1);
    // The first byte of what arrived steers the handler: let go, reset, or carry on.
    if (first == 'A') return core->abort(id);
    if (first == 'C') return core->close(id);
    if (core->peerFinished(id)) {
      core->shutdown(id);
      if (id % 2) core->close(id);
    }
  }
  void tcpWritable(ns::ConnId id) override {
    static const std::uint8_t reply[3000] = {1, 2, 3};
    core->send(id, {reply, sizeof(reply)});
  }
  void tcpClosed(ns::ConnId) override {}
  void udpPacket(const ns::FlowKey& key, ns::Bytes data, ns::Bytes packet) override {
    // The datagram as a DNS query and as its own oversized answer.
    auto fitted = ns::dns::fitUdp(data, data, ns::dns::udpLimit(data, data.size() / 2 + 12));
    core->sendUdp(key, fitted.empty() ? data : ns::Bytes(fitted));
    core->refuseUdp(packet);
  }
};

void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8), at[1] = static_cast<std::uint8_t>(v);
}

// The transport header at `t` (`l4` bytes of protocol `proto`) gets its length and checksum
// repaired; with `relativeAck`, a TCP segment's acknowledgment number counts from the sequence
// number of the stack's latest segment, so handshakes and ACKs of sent data are within reach.
void repairTransport(std::uint8_t* t, std::size_t l4, std::uint8_t proto, const ns::Addr& src, const ns::Addr& dst,
                     bool relativeAck, std::uint32_t lastSeq) {
  std::size_t at;
  if (proto == ns::kProtoTcp && l4 >= 20) {
    at = 16;
    if (relativeAck) {
      std::uint8_t* a = t + 8;
      std::uint32_t ack = lastSeq + (std::uint32_t(a[2]) << 8 | a[3]);
      a[0] = static_cast<std::uint8_t>(ack >> 24), a[1] = static_cast<std::uint8_t>(ack >> 16);
      a[2] = static_cast<std::uint8_t>(ack >> 8), a[3] = static_cast<std::uint8_t>(ack);
    }
  } else if (proto == ns::kProtoUdp && l4 >= 8) {
    at = 6;
    put16(t + 4, static_cast<std::uint16_t>(l4));
  } else {
    return;
  }
  put16(t + at, 0);
  std::uint32_t sum = ns::pseudoHeaderSum(src, dst, proto, static_cast<std::uint32_t>(l4));
  std::uint16_t c = static_cast<std::uint16_t>(~ns::foldSum(ns::sumBytes({t, l4}, sum)));
  put16(t + at, proto == ns::kProtoUdp && c == 0 ? 0xffff : c);
}

// Most records get their lengths and checksums repaired, so mutations reach the TCP machine
// instead of dying at checksum validation; odd clock steps keep the packet as it is.
void repair(std::vector<std::uint8_t>& p, bool relativeAck, std::uint32_t lastSeq) {
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    if (p.size() - 40 > 0xffff) p.resize(40 + 0xffff);
    put16(&p[4], static_cast<std::uint16_t>(p.size() - 40));
    auto ip = ns::parseIpv6(p);  // walks the extension headers to the transport
    if (!ip) return;
    auto* t = const_cast<std::uint8_t*>(ip->payload.data());
    repairTransport(t, ip->payload.size(), ip->proto, ip->src, ip->dst, relativeAck, lastSeq);
    return;
  }
  if (p.size() < 20 || (p[0] >> 4) != 4) return;
  std::size_t ihl = std::size_t(p[0] & 15) * 4;
  if (ihl < 20 || ihl > p.size()) return;
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  p[6] &= 0x40, p[7] = 0;  // no fragments
  p[10] = p[11] = 0;
  put16(&p[10], static_cast<std::uint16_t>(~ns::foldSum(ns::sumBytes({p.data(), ihl}))));
  std::uint32_t src = std::uint32_t(p[12]) << 24 | p[13] << 16 | p[14] << 8 | p[15];
  std::uint32_t dst = std::uint32_t(p[16]) << 24 | p[17] << 16 | p[18] << 8 | p[19];
  repairTransport(p.data() + ihl, p.size() - ihl, p[9], ns::Addr::fromV4(src), ns::Addr::fromV4(dst), relativeAck,
                  lastSeq);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ns::Bytes all{data, size};
  (void)ns::ParseProxy(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)ns::socks5::parseReply(all);
  (void)ns::socks5::replySize(all);
  (void)ns::socks5::decodeUdp(all);

  Busy handler;
  ns::Time now = ns::Time{} + std::chrono::hours(1);
  std::size_t outBytes = 0;
  std::uint32_t lastSeq = 0;
  ns::CoreConfig cfg;
  cfg.maxConnections = 64;
  cfg.issSeed = 0x10000;
  auto out = [&](ns::Bytes p) {
    outBytes += p.size();
    auto ip = ns::parseIp(p);
    if (!ip) std::abort();
    if (ip->proto == ns::kProtoTcp) {
      auto t = ns::parseTcp(*ip);
      if (!t) std::abort();
      lastSeq = t->seq;
    } else if (ip->proto == ns::kProtoIcmp || ip->proto == ns::kProtoIcmp6) {
      // A refusal: its checksum holds (over the pseudo-header for ICMPv6).
      auto len = static_cast<std::uint32_t>(ip->payload.size());
      std::uint32_t pseudo = ip->v6() ? ns::pseudoHeaderSum(ip->src, ip->dst, ns::kProtoIcmp6, len) : 0;
      if (len < 8 || ns::foldSum(ns::sumBytes(ip->payload, pseudo)) != 0xffff) std::abort();
    } else if (!ns::parseUdp(*ip)) {
      std::abort();
    }
  };
  ns::Core core(cfg, handler, out, [&] { return now; });
  handler.core = &core;
  // Input: records of [2-byte length][clock step and flags][packet bytes].
  std::size_t i = 0;
  while (i + 3 <= size) {
    std::size_t len = std::size_t(data[i]) << 8 | data[i + 1];
    now += std::chrono::milliseconds(std::size_t(data[i + 2]) * 40);
    i += 3;
    len = std::min(len, size - i);
    std::vector<std::uint8_t> pkt(data + i, data + i + len);
    if (data[i - 1] % 2 == 0) repair(pkt, data[i - 1] & 2, lastSeq);
    core.input(pkt);
    i += len;
    core.flush();
    core.tick();
    if (core.connectionCount() > cfg.maxConnections) std::abort();
  }
  for (int k = 0; k < 8; ++k) {
    now += std::chrono::seconds(20);
    core.tick();
  }
  core.abortAll();
  if (core.connectionCount() != 0) std::abort();
  return 0;
}
