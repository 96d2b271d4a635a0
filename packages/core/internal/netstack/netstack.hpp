#pragma once
// Userspace TCP/IP stack behind a TUN device: every TCP connection and UDP flow that enters the
// device is terminated here and carried to its original destination through a SOCKS5 upstream
// (CONNECT for TCP, UDP ASSOCIATE for UDP, or DNS over TCP where the upstream has no UDP), or,
// as Options::decide says, directly by a socket pinned to the uplink, or refused. Where the
// upstream is an engine of the same process (Options::upstream), TCP is handed to it directly.
//
// Order of use (the TUN manager's view):
//   auto proxy = ParseProxy("socks5://127.0.0.1:1080");       // error: bad URL
//   auto dev   = OpenDevice("utun198", 1500);                  // error: cause of the failed open
//   auto stack = CreateStack(**dev, {.proxy = *proxy, ...});   // error: cause of the failed start
//   ... dev->Name() is the interface actually created ...
//   stack->Close(); stack->Wait(2s); dev->Close();
//
// Every function here is thread-safe; nothing throws.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace velarin::netutil {
class Upstream;
}

namespace velarin::netstack {

// The upstream SOCKS5 proxy.
struct Proxy {
  std::string host;  // IP literal or name, without brackets
  std::uint16_t port = 0;

  std::string Address() const;  // "host:port", IPv6 hosts in brackets
  friend bool operator==(const Proxy&, const Proxy&) = default;
};

// Parses "socks5://host:port" (IPv6 hosts in brackets). Errors name what is wrong with the URL.
Result<Proxy> ParseProxy(std::string_view url);

// An open TUN device: Linux /dev/net/tun (IFF_TUN | IFF_NO_PI), macOS utun (4-byte family header).
class Device {
 public:
  virtual ~Device() = default;
  virtual std::string Name() const = 0;  // interface name the system actually gave
  virtual int Mtu() const = 0;
  virtual int Fd() const = 0;            // -1 once closed
  // Bytes in front of each packet on the descriptor: 0 for bare packets; 4 on macOS (the protocol
  // family, big-endian); 10 on Linux when the device carries a virtio-net header, which lets the
  // stack hand the kernel large TCP segments to split (segmentation offload).
  virtual int FrameHeader() const { return 0; }
  // Another queue of the same interface (Linux multi-queue TUN): a new non-blocking descriptor,
  // owned by the caller, on which the system hands over its share of the flows, each flow on one
  // queue (the one its replies are written to). -1 where the device has a single queue.
  virtual int OpenQueue() { return -1; }
  virtual void Close() = 0;              // idempotent; the interface goes away with the last user
};

// Opens (creating when needed) the TUN interface `name` with the given MTU. An empty name lets the
// system choose. The error carries the system's reason, e.g. "open /dev/net/tun: Permission denied".
Result<std::unique_ptr<Device>> OpenDevice(std::string_view name, int mtu);

// How a new connection or flow leaves the machine.
enum class Route {
  Proxy,   // through the upstream SOCKS5 proxy
  Direct,  // by a socket of the stack's own, pinned to the uplink (netutil::BindUplink)
  Reject,  // TCP: reset; UDP: dropped
};

// What is known of a new connection or flow when it is decided.
struct RouteTarget {
  std::string domain;   // the name the client sent (TLS server_name, HTTP Host); empty if none
  std::string address;  // the destination's IP literal
  std::uint16_t port = 0;
  bool udp = false;
};

struct Options {
  Proxy proxy;                                 // where every connection and flow is carried
  // The engine in this process behind proxy, when there is one: each TCP connection decided
  // Proxy is handed to it directly rather than by a SOCKS5 CONNECT over loopback. UDP flows
  // still go through proxy. Null: everything goes through proxy.
  std::shared_ptr<netutil::Upstream> upstream;
  int interfaceIndex = 0;                      // bind outbound sockets to it; 0 = no binding
                                               // (sockets to loopback addresses are never bound)
  bool moderateReceiveBuffer = true;           // autotune each connection's receive buffer
  std::chrono::seconds udpTimeout{60};         // idle lifetime of a UDP flow
  // Whether the upstream relays UDP (UDP ASSOCIATE). Without it, a UDP query to port 53 is
  // carried as DNS over TCP (a CONNECT to the same address and port) and answered by the stack;
  // any other datagram is answered with ICMP "port unreachable", logged once per destination.
  bool upstreamUdp = true;
  int dropEveryNth = 0;                        // test hook: drop every n-th packet each way; 0 = off
  // The node's IP literal and port: flows there can only be the engine's own connections come
  // back through the device (a loop), so TCP is refused and UDP dropped. Empty = no such guard.
  std::string nodeAddress;
  std::uint16_t nodePort = 0;
  // Decides each new TCP connection and UDP flow; null: everything goes through the proxy.
  // Runs on the stack's threads, on several at once, and must not block. Flows it sends through the proxy are marked
  // decided (netutil::MarkDecided) for the engine behind it.
  std::function<Route(const RouteTarget&)> decide;
  // Asked for each new TCP connection: whether the decision may depend on a name. Then the
  // connection is accepted at once and the name read from the client's first bytes, waiting at
  // most sniffWait for them; a partial ClientHello or request head is waited for within that
  // time as well. Null: never (the decision is on the address alone, before the SYN is answered).
  std::function<bool()> wantsDomain;
  std::chrono::milliseconds sniffWait{250};
  // Threads the connections and flows are spread over, each on one thread for its life (by the
  // device's queue it comes in on); 0 = one per core, at most 8. A device with a single queue
  // runs on one thread.
  int threads = 0;
};

// Counters for tests and benchmarks; a snapshot.
struct Stats {
  std::uint64_t packetsIn = 0;       // read from the device
  std::uint64_t packetsOut = 0;      // written to the device
  std::uint64_t packetsDropped = 0;  // malformed, unsupported (ICMP, fragments), hook-dropped, or
                                     // DNS queries beyond the exchanges a UDP-less upstream may run
  std::uint64_t tcpOpen = 0;         // TCP connections alive now
  std::uint64_t tcpTotal = 0;        // TCP connections accepted since start
  std::uint64_t udpOpen = 0;         // UDP flows alive now
  std::uint64_t retransmits = 0;     // segments sent again (timeout or fast retransmit)
  std::uint64_t udpSendErrors = 0;   // datagrams to the relay the socket would not take
  std::uint64_t direct = 0;          // TCP connections and UDP flows decided Direct
  std::uint64_t rejected = 0;        // TCP connections and UDP flows decided Reject
  std::uint64_t threads = 0;         // threads the stack runs on
  std::uint64_t threadsUsed = 0;     // of them, those that have accepted a TCP connection
};

// A running stack attached to a device. It reads a duplicate of the device's descriptor, so the
// device may be closed after the stack without a race on the descriptor.
class Stack {
 public:
  virtual ~Stack() = default;  // closes and joins when the work has ended
  // Ends all work: connections are reset, flows dropped, upstream sockets closed. Idempotent.
  virtual void Close() = 0;
  // True once all work has ended; waits at most `limit`.
  virtual bool Wait(std::chrono::milliseconds limit) = 0;
  virtual Stats Counters() const = 0;
  // The node's address and port from now on (Options::nodeAddress, an IP literal): flows there
  // are refused. A stack without that guard ignores it.
  virtual void SetNode(const std::string& address, std::uint16_t port) {
    (void)address;
    (void)port;
  }
};

// Starts the stack on its own threads (Options::threads). Errors: the device is closed, options out of range.
Result<std::unique_ptr<Stack>> CreateStack(Device& device, const Options& options);

}  // namespace velarin::netstack
