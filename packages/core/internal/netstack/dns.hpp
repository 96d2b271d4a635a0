#pragma once
// What the tunnel needs of DNS messages (RFC 1035) to answer UDP queries over a TCP-only upstream:
// the size a UDP answer may have and the truncated form of one that is larger. Pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "netstack/packet.hpp"

namespace velarin::netstack::dns {

constexpr std::size_t kHeader = 12;
constexpr std::size_t kClassicUdp = 512;  // the UDP size every client accepts (RFC 1035, 4.2.1)

// The question section of a query: nullopt for anything that is not a well-formed query (too
// short, QR set, a name running past the end).
std::optional<Bytes> question(Bytes query);

// The largest UDP answer the client of `query` takes: 512 bytes, or the payload size of the
// query's EDNS0 OPT record when larger (RFC 6891, 6.2.5), never more than `room` (what fits the
// link unfragmented).
std::size_t udpLimit(Bytes query, std::size_t room);

// `answer` as it goes back over UDP: unchanged when it fits `limit`; otherwise its header with TC
// set and no records, followed by the query's question, so that the client asks again over TCP
// (RFC 7766, 5). Empty when `query` is no well-formed query.
std::vector<std::uint8_t> fitUdp(Bytes query, Bytes answer, std::size_t limit);

// A SERVFAIL answer to `query` (id, opcode, RD and question kept); empty for a malformed query.
std::vector<std::uint8_t> serverFailure(Bytes query);

}  // namespace velarin::netstack::dns
