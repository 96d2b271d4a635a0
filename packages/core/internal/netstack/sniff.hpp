#pragma once
// The name a TCP client is after, read from its first bytes: the server_name of a TLS ClientHello
// (RFC 8446 4.1.2, RFC 6066 3) or the Host header of an HTTP/1.x request. Pure functions over a
// prefix of the stream; they never read past the bytes given, whatever the lengths inside say.

#include <string>

#include "netstack/packet.hpp"

namespace velarin::netstack::sniff {

enum class Status {
  More,   // the bytes so far are the start of a ClientHello or request: more may name it
  Found,  // name holds the host name
  None,   // not TLS or HTTP, malformed, or carrying no usable name
};

struct Outcome {
  Status status = Status::None;
  std::string name;  // lower case, without a trailing dot or a port
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// A ClientHello may span several handshake records; a request head is looked at up to this size.
constexpr std::size_t kMaxHead = 16 * 1024;

Outcome TlsServerName(Bytes head);
Outcome HttpHost(Bytes head);
// Either of the above, by the first byte.
Outcome ServerName(Bytes head);

}  // namespace velarin::netstack::sniff
