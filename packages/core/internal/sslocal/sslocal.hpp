#pragma once
// The local SOCKS5 proxy of a Shadowsocks node: TCP CONNECT carried as AEAD streams, UDP
// ASSOCIATE relayed as AEAD datagrams, both on 127.0.0.1 at the local port.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "errors/errors.hpp"

namespace velarin::netutil {
class Upstream;
}

namespace velarin::sslocal {

class Client : public engine::Engine {
 public:
  Client();
  ~Client();

  // Binds TCP and UDP on 127.0.0.1:localPort and returns once both listen.
  // Errors: "already running", "cipher: ...", "listen tcp: ...", "listen udp: ...".
  Result<void> Start(int64_t localPort, const config::Profile& p);
  // Closes the listeners, every relayed connection and every UDP association, and returns
  // when they are gone. A no-op when stopped.
  void Stop();
  // New connections and UDP associations go to node p from now on, on the same listeners;
  // those already made stay with their node until they end. Errors: "not running", "cipher: ...".
  Result<void> SetNode(const config::Profile& p);
  // Datagrams of the UDP relay that a socket would not send, to the node or back to a client,
  // since the client was made.
  std::uint64_t UDPSendErrors() const;
  // While running: this run's connections handed over in-process (netutil::Upstream), to the
  // node of the moment, observed and closed by Stop as those of the SOCKS5 port are. Null when
  // stopped; once stopped, its Open fails "not running".
  std::shared_ptr<netutil::Upstream> InProcess() const;

  struct Run;

 private:
  std::shared_ptr<Run> run_;
  std::shared_ptr<std::atomic<std::uint64_t>> udpSendErrors_;
};

// A latency test through node p by this engine's dial path; blocks the caller (never a pool
// thread) until it ends.
engine::ProbeResult Probe(const config::Profile& p, const engine::ProbeRequest& req);

}  // namespace velarin::sslocal
