#include "netstack/dns.hpp"

#include <algorithm>

namespace velarin::netstack::dns {
namespace {

std::uint16_t be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

// Offset just past the name at `at`, or nullopt when it runs past the end or has a reserved label
// type. A compression pointer ends the name.
std::optional<std::size_t> skipName(Bytes m, std::size_t at) {
  while (at < m.size()) {
    std::uint8_t len = m[at];
    if (len == 0) return at + 1;
    if ((len & 0xc0) == 0xc0) return at + 2 <= m.size() ? std::optional(at + 2) : std::nullopt;
    if (len & 0xc0) return std::nullopt;
    at += 1 + std::size_t{len};
  }
  return std::nullopt;
}

// Offset just past the resource record at `at`; `type` and `klass` receive its fields.
std::optional<std::size_t> skipRecord(Bytes m, std::size_t at, std::uint16_t& type, std::uint16_t& klass) {
  auto end = skipName(m, at);
  if (!end || *end + 10 > m.size()) return std::nullopt;
  type = be16(m, *end);
  klass = be16(m, *end + 2);
  std::size_t next = *end + 10 + be16(m, *end + 8);
  if (next > m.size()) return std::nullopt;
  return next;
}

// The header of `reply` (QR set) with no records, then the query's question.
std::vector<std::uint8_t> headerAndQuestion(Bytes query, Bytes q, std::uint8_t flags1, std::uint8_t flags2) {
  std::vector<std::uint8_t> out(kHeader + q.size());
  std::copy(query.begin(), query.begin() + 6, out.begin());  // id, flags, QDCOUNT
  out[2] = flags1;
  out[3] = flags2;
  std::copy(q.begin(), q.end(), out.begin() + kHeader);  // ANCOUNT, NSCOUNT, ARCOUNT stay 0
  return out;
}

}  // namespace

std::optional<Bytes> question(Bytes query) {
  if (query.size() < kHeader || (query[2] & 0x80)) return std::nullopt;
  std::size_t at = kHeader;
  for (std::uint16_t i = 0, n = be16(query, 4); i < n; ++i) {
    auto end = skipName(query, at);
    if (!end || *end + 4 > query.size()) return std::nullopt;
    at = *end + 4;
  }
  return query.subspan(kHeader, at - kHeader);
}

std::size_t udpLimit(Bytes query, std::size_t room) {
  std::size_t limit = kClassicUdp;
  if (auto q = question(query)) {
    std::size_t at = kHeader + q->size();
    std::size_t records = std::size_t{be16(query, 6)} + be16(query, 8) + be16(query, 10);
    for (std::size_t i = 0; i < records; ++i) {
      std::uint16_t type = 0, klass = 0;
      auto next = skipRecord(query, at, type, klass);
      if (!next) break;
      if (type == 41) limit = std::max<std::size_t>(limit, klass);  // OPT: CLASS is the UDP size
      at = *next;
    }
  }
  return std::min(limit, room);
}

std::vector<std::uint8_t> fitUdp(Bytes query, Bytes answer, std::size_t limit) {
  auto q = question(query);
  if (!q) return {};
  if (answer.size() <= limit) return {answer.begin(), answer.end()};
  // An answer too short for a header cannot be larger than any limit, so it has one here.
  return headerAndQuestion(query, *q, static_cast<std::uint8_t>(answer[2] | 0x02), answer[3]);
}

std::vector<std::uint8_t> serverFailure(Bytes query) {
  auto q = question(query);
  if (!q) return {};
  // QR, the opcode and RD of the query; RA; RCODE 2.
  return headerAndQuestion(query, *q, static_cast<std::uint8_t>(0x80 | (query[2] & 0x79)), 0x82);
}

}  // namespace velarin::netstack::dns
