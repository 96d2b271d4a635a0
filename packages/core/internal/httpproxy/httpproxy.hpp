#pragma once
// A plain HTTP proxy on 127.0.0.1 that carries CONNECT tunnels and absolute- or origin-form
// requests through a local SOCKS5 proxy, or straight to the engine behind it when that runs in
// this process.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "errors/errors.hpp"

namespace velarin::netutil {
class Upstream;
}

namespace velarin::httpproxy {

class Server : public engine::Engine {
 public:
  Server();
  ~Server();

  // Errors: "http proxy already running", "invalid http port", "socks address required",
  // "listen http proxy: ...". upstream (may be null): the engine that serves socksAddr, in this
  // process; proxied requests are then handed to it directly instead of through its SOCKS5 port.
  Result<void> Start(int64_t port, const std::string& socksAddr,
                     std::shared_ptr<netutil::Upstream> upstream = nullptr);
  // Closes the listener and every connection being served; returns when they are gone.
  void Stop();

  struct Run;

 private:
  std::shared_ptr<Run> run_;
  std::string socks;  // the SOCKS5 proxy it carries through while running
};

// --- The request head, as pure functions (also fuzzed) ----------------------------------------

// The longest request line plus headers accepted; a longer head is closed without an answer.
inline constexpr std::size_t kMaxHeadSize = 64 * 1024;

struct Header {
  std::string name;  // as received
  std::string value;
};

struct RequestHead {
  std::string method;
  std::string target;  // request target as received
  std::string proto;   // HTTP/1.1
  std::vector<Header> headers;
  // The first value of a header (case-insensitive name), or "".
  std::string Get(std::string_view name) const;
};

// Where a complete head ends in buf (index just past the blank line), or npos if incomplete.
std::size_t FindHeadEnd(std::string_view buf);
// Parses the request line and headers (the head includes its final blank line).
Result<RequestHead> ParseRequestHead(std::string_view head);

// What serving the request amounts to.
struct Plan {
  enum class Kind { Tunnel, Forward, BadRequest } kind = Kind::BadRequest;
  std::string target;  // host:port to reach through SOCKS5
  std::string head;    // Forward: the rewritten head for the origin, blank line included
};
// userAgent is added when the request carries none.
Plan PlanRequest(const RequestHead& req, std::string_view userAgent);

// Header name in canonical capitalisation ("content-type" -> "Content-Type"); names holding a
// character outside the token set are returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// The SOCKS5 CONNECT request bytes for host:port (05 01 00 address port). Errors as
// dialSOCKS5 reports them: the split error, "invalid port", "hostname too long".
Result<std::vector<uint8_t>> Socks5ConnectRequest(std::string_view target);

// The user agent added to requests that carry none: "velarin-core/<version>".
std::string DefaultUserAgent();

}  // namespace velarin::httpproxy
