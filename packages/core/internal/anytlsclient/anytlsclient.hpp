#pragma once
// The local SOCKS5 proxy of an AnyTLS node: each CONNECT on 127.0.0.1 becomes one stream of a
// pooled AnyTLS session (a TLS connection to the node). UDP is not offered.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "errors/errors.hpp"

namespace velarin::netutil {
class Upstream;
}

namespace velarin::anytlsclient {

class Client : public engine::Engine {
 public:
  Client();
  ~Client();

  // Opens the listener on 127.0.0.1:localPort; sessions to the node are made on demand.
  // Fails with "already running" when running, "listen tcp: ..." when the port is taken.
  Result<void> Start(int64_t localPort, const config::Profile& p);
  // Closes the listener, every session and the connections still served; returns when they
  // are gone. A no-op when stopped.
  void Stop();
  // New connections go to node p from now on, on the same listener; streams already open stay
  // on their sessions until they end. "not running" when stopped.
  Result<void> SetNode(const config::Profile& p);
  // While running: this run's connections handed over in-process (netutil::Upstream), each a
  // stream to the node of the moment, on sessions pooled per caller executor and made there, so
  // that the caller's thread drives them without a hop. Observed and closed by Stop as those of
  // the SOCKS5 port are. Null when stopped; once stopped, its Open fails "not running". Its
  // holders let it go before the executors it was given are destroyed (the sessions' timers
  // live there).
  std::shared_ptr<netutil::Upstream> InProcess() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A latency test through node p by this engine's dial path (a session of its own); blocks the
// caller (never a pool thread) until it ends.
engine::ProbeResult Probe(const config::Profile& p, const engine::ProbeRequest& req);

// Test seam for the idle cleaner's timing, used by the test driver only (the daemon keeps the
// 30-second defaults). Applies to clients started afterwards.
void SetIdleTimingForTests(std::chrono::milliseconds check, std::chrono::milliseconds timeout);

}  // namespace velarin::anytlsclient
