#pragma once
// The stack's protocol engine without any I/O: IPv4 and IPv6 packets go in through input(), packets to the
// device come out through the output function, time comes from an injected clock. TCP connections
// to any address are terminated here; their byte streams and all UDP datagrams are handed to a
// Handler (the tunnel), which answers through the calls below. Single-threaded.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "netstack/packet.hpp"

namespace velarin::netstack {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Millis = std::chrono::milliseconds;

struct Endpoint {
  Addr addr;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct FlowKey {
  Endpoint src, dst;  // src = the machine's side (inside the device), dst = the original destination
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept {
    std::uint64_t w[4];
    std::memcpy(w, k.src.addr.bytes.data(), 16);
    std::memcpy(w + 2, k.dst.addr.bytes.data(), 16);
    std::uint64_t a = (w[0] ^ w[2]) * 0xff51afd7ed558ccdull ^ (w[1] << 1 | w[1] >> 63) ^ w[3];
    std::uint64_t b = (std::uint64_t(k.src.port) << 16) | k.dst.port;
    a ^= b * 0x9e3779b97f4a7c15ull;
    a ^= a >> 29;
    return static_cast<std::size_t>(a * 0xbf58476d1ce4e5b9ull);
  }
};

using ConnId = std::uint64_t;

class Handler {
 public:
  virtual ~Handler() = default;
  // A SYN for a new connection; answer with Core::accept or Core::refuse, now or later.
  virtual void tcpOpen(ConnId id, const FlowKey& key) = 0;
  // New in-order bytes (Core::readable) or the peer's FIN (Core::peerFinished) are there.
  virtual void tcpReadable(ConnId id) = 0;
  // Room in the send buffer (Core::sendSpace) has opened.
  virtual void tcpWritable(ConnId id) = 0;
  // The connection is gone (reset by the peer, timed out, or the stack closing); no further
  // calls for this id are made and calls with it are ignored.
  virtual void tcpClosed(ConnId id) = 0;
  // A UDP datagram; `packet` is the whole IP packet it came in, valid for the call only.
  virtual void udpPacket(const FlowKey& key, Bytes data, Bytes packet) = 0;
};

struct CoreConfig {
  int mtu = 1500;
  bool moderateReceiveBuffer = true;
  std::size_t receiveBuffer = 256 * 1024;      // fixed size, or the start size when moderated
  std::size_t receiveBufferMax = 4 * 1024 * 1024;
  std::size_t sendBuffer = 512 * 1024;
  std::size_t maxConnections = 65536;
  Millis initialRto{1000};
  Millis minRto{200};
  Millis maxRto{60000};
  int maxRetries = 12;                           // then the connection is reset
  Millis handshakeTimeout{30000};                // SYN waiting for the upstream / for its ACK
  Millis finWait2Timeout{60000};
  Millis timeWait{5000};
  std::uint32_t issSeed = 0;  // base of initial sequence numbers; 0 = random (tests fix it)
  // Largest TCP payload per written packet when the link splits large segments itself
  // (segmentation offload); 0 = one MSS per packet.
  std::size_t offloadMax = 0;
};

struct CoreStats {
  std::uint64_t packetsIn = 0, packetsOut = 0, dropped = 0;
  std::uint64_t tcpOpen = 0, tcpTotal = 0, retransmits = 0;
};

class Core {
 public:
  using Output = std::function<void(Bytes packet)>;
  using Now = std::function<Time()>;

  Core(CoreConfig config, Handler& handler, Output output, Now now);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Segments with a payload go out through `gather` from then on, as their headers and the
  // payload in place in the send buffer (valid for the call only), so that the device writes both
  // without a copy; every other packet still goes through the output function.
  using Gather = std::function<void(Bytes headers, Bytes payload)>;
  void setGather(Gather gather) { gather_ = std::move(gather); }

  // One packet from the device.
  void input(Bytes packet);
  // End of a burst of input: deferred ACKs and window updates go out now.
  void flush();
  // Runs due timers (retransmission, persist, lifetimes); call often (every 10-50 ms).
  void tick();

  void accept(ConnId id);
  void refuse(ConnId id);  // the SYN is answered with RST

  // Received bytes not yet taken; valid until the next call into the Core.
  Bytes readable(ConnId id) const;
  void consume(ConnId id, std::size_t n);
  bool peerFinished(ConnId id) const;  // FIN received and every byte before it taken

  std::size_t sendSpace(ConnId id) const;
  // Room for up to n bytes at the end of the send buffer; commitSend(k) queues the first k.
  std::span<std::uint8_t> prepareSend(ConnId id, std::size_t n);
  void commitSend(ConnId id, std::size_t n);
  std::size_t send(ConnId id, Bytes data);  // copies as much as fits; returns that count

  void shutdown(ConnId id);  // FIN after the queued bytes
  void close(ConnId id);     // the handler is done; the connection finishes on its own
  void abort(ConnId id);     // RST now
  void abortAll();

  void sendUdp(const FlowKey& key, Bytes data);  // key as received: the reply goes dst -> src
  // Answers the UDP datagram in `packet` (as handed to udpPacket) with "port unreachable".
  void refuseUdp(Bytes packet);

  const CoreStats& stats() const { return stats_; }
  // While the output function runs: the MSS to split the packet at, or 0 for a packet that
  // needs no splitting.
  std::uint16_t splitSize() const { return splitSize_; }
  std::size_t connectionCount() const { return conns_.size(); }

  struct Tcb;

 private:
  Tcb* find(ConnId id) const;
  void onTcp(const Ip& ip, const Tcp& seg);
  void onSegment(Tcb& c, const Tcp& seg);
  void onAck(Tcb& c, const Tcp& seg);
  void onData(Tcb& c, const Tcp& seg);
  void deliverOrdered(Tcb& c);
  void output(Tcb& c);
  void sendSegment(Tcb& c, std::uint32_t seq, std::uint8_t flags, Bytes data, bool options = false);
  void sendAck(Tcb& c);
  std::span<const SackBlock> sackFor(const Tcb& c, SackBlock (&out)[3]) const;
  void sendRstFor(const Ip& ip, const Tcp& seg);
  void retransmitFirst(Tcb& c);
  void onTimers(Tcb& c, Time now);
  void armRto(Tcb& c);
  void finishProtocol(Tcb& c);
  void destroy(ConnId id, bool tellHandler);
  void emit(int kind, ConnId id);
  void dispatch();
  void needAck(Tcb& c);
  std::uint16_t windowField(Tcb& c, bool syn = false);
  void tuneReceiveBuffer(Tcb& c, Time now);
  void trimMemory(Tcb& c);
  Time lastTrim_{};

  CoreConfig cfg_;
  Handler& handler_;
  Output out_;
  Gather gather_;
  Now now_;
  std::unordered_map<FlowKey, ConnId, FlowKeyHash> byKey_;
  std::unordered_map<ConnId, std::unique_ptr<Tcb>> conns_;
  std::vector<ConnId> dirty_;  // connections owing an ACK at flush()
  std::vector<std::pair<int, ConnId>> events_;
  bool dispatching_ = false;
  ConnId nextId_ = 1;
  std::uint16_t ipId_ = 1;
  std::uint32_t issSeed_;
  std::vector<std::uint8_t> buf_;     // packets other than a connection's segments
  std::vector<std::uint8_t> segBuf_;  // a connection's segments: allocated once, never cleared
  std::uint16_t splitSize_ = 0;
  CoreStats stats_;
};

}  // namespace velarin::netstack
