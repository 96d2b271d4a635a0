// The tunnel: the protocol engine on one of the stack's threads, fed from one queue of the
// device, with every TCP connection carried by a SOCKS5 CONNECT, or handed to the engine of this
// process where there is one, and every UDP flow by a SOCKS5 UDP ASSOCIATE. Where the upstream
// has no UDP, DNS queries go as DNS over TCP and other datagrams are refused.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "netstack/core.hpp"
#include "netstack/dns.hpp"
#include "netstack/netstack.hpp"
#include "netstack/outbound.hpp"
#include "netstack/sniff.hpp"
#include "netstack/socks5.hpp"
#include "netutil/netutil.hpp"
#include "uri/uri.hpp"

namespace velarin::netstack {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadChunk = 256 * 1024;
// A read from an in-process stream starts this small and grows to kReadChunk while reads fill
// their room: the send buffer grows by what arrives, not by a whole chunk.
constexpr std::size_t kFirstRead = 16 * 1024;
constexpr std::size_t kUdpQueue = 64;
constexpr int kBurst = 256;  // packets read from the device before deferred ACKs go out
constexpr int kVirtioHeader = 10;
// DNS over TCP in place of UDP: how long one exchange may take (a resolver's first retry comes
// after about 5 seconds), how many run at once, and how many refused destinations are remembered
// so that each is logged once.
constexpr auto kDnsWait = std::chrono::seconds(4);
constexpr std::size_t kDnsMax = 64;
constexpr std::size_t kRefusedKept = 1024;
// A direct connection that gets no answer is given up after this, as the client would.
constexpr auto kDirectDialWait = std::chrono::seconds(15);

// struct virtio_net_hdr, in host byte order as the TUN driver takes it.
struct VirtioHeader {
  std::uint8_t flags;
  std::uint8_t gsoType;
  std::uint16_t hdrLen;
  std::uint16_t gsoSize;
  std::uint16_t csumStart;
  std::uint16_t csumOffset;
};
static_assert(sizeof(VirtioHeader) == kVirtioHeader);

struct AtomicStats {
  std::atomic<std::uint64_t> packetsIn{0}, packetsOut{0}, dropped{0}, tcpOpen{0}, tcpTotal{0}, udpOpen{0},
      retransmits{0}, udpSendErrors{0}, direct{0}, rejected{0};
};

// A waitable flag: wait() suspends until notify(); a notify without a waiter is not kept, so
// callers test their condition before waiting.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(nothrow);
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct Session {
  Session(asio::io_context& io, ConnId id) : id(id), sock(io), readable(io.get_executor()), writable(io.get_executor()) {}
  ConnId id;
  tcp::socket sock;
  Signal readable, writable;
  bool closed = false;     // the connection is gone; coroutines end at their next step
  std::optional<tcp::endpoint> mark;  // our source towards the proxy, marked decided
  bool upDone = false;     // client -> upstream finished (FIN passed on)
  bool downDone = false;   // upstream -> client finished (FIN queued)
  // Handed to the engine of this process: its stream in place of sock. A stream has no
  // half-close: once the client has finished, the engine's answer is given the grace the
  // engine's own relay gives, then cut with a FIN.
  std::shared_ptr<netutil::Stream> up;
  std::unique_ptr<asio::steady_timer> grace;
  bool cut = false;        // the grace is over: up was closed on purpose
};

struct Flow {
  Flow(asio::io_context& io, FlowKey k) : key(k), ctrl(io), sock(io) {}
  FlowKey key;
  tcp::socket ctrl;
  udp::socket sock;
  Route route = Route::Proxy;
  std::optional<tcp::endpoint> ctrlMark;  // sources towards the proxy, marked decided
  std::optional<udp::endpoint> mark;
  bool ready = false;
  bool closed = false;
  std::deque<std::vector<std::uint8_t>> queue;
  Time last;
};

// One DNS query carried over TCP for a client that asked over UDP.
struct DnsExchange {
  DnsExchange(asio::io_context& io, FlowKey k, Bytes q) : key(k), query(q.begin(), q.end()), sock(io), timer(io) {}
  FlowKey key;
  std::vector<std::uint8_t> query;
  tcp::socket sock;
  asio::steady_timer timer;
  std::optional<tcp::endpoint> mark;
  bool closed = false;
};

template <class Endpoint>
void unmark(std::optional<Endpoint>& mark, bool udp) {
  if (!mark) return;
  netutil::UnmarkDecided(mark->address(), mark->port(), udp);
  mark.reset();
}

asio::ip::address toAsio(const Addr& a) {
  if (a.isV4()) return asio::ip::address_v4(a.v4());
  asio::ip::address_v6::bytes_type raw;
  std::copy(a.bytes.begin(), a.bytes.end(), raw.begin());
  return asio::ip::address_v6(raw);
}

std::string endpointText(const Endpoint& e) {
  return uri::JoinHostPort(toAsio(e.addr).to_string(), e.port);
}

bool isLoopback(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

// The endpoint of an address literal and port as the core names it; nullopt for an empty host.
std::optional<Endpoint> endpointOf(const std::string& host, std::uint16_t port) {
  error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return Endpoint{Addr::fromV4(a.to_v4().to_uint()), port};
  auto b = a.to_v6().to_bytes();
  return Endpoint{Addr::fromV6(b.data()), port};
}

// What the stack's threads share: lines logged once whichever thread meets the case first, and
// the number of DNS exchanges running over TCP.
class Shared {
 public:
  bool firstRefusal(const std::string& dst) {
    std::lock_guard lock(mu_);
    if (refusedLogged_.size() >= kRefusedKept) refusedLogged_.clear();
    return refusedLogged_.insert(dst).second;
  }
  bool firstPinFailure() { return !pinFailureLogged_.exchange(true); }
  std::atomic<std::size_t> dnsRunning{0};

 private:
  std::mutex mu_;
  std::unordered_set<std::string> refusedLogged_;
  std::atomic<bool> pinFailureLogged_{false};
};

class Tunnel final : public Handler {
 public:
  Tunnel(asio::io_context& io, int fd, int frameHeader, int mtu, const Options& opt, tcp::endpoint proxy,
         AtomicStats& stats, Shared& shared)
      : io_(io),
        shared_(shared),
        dev_(io, fd),
        frameHeader_(frameHeader),
        mtu_(mtu),
        opt_(opt),
        proxy_(proxy),
        stats_(stats),
        node_(endpointOf(opt.nodeAddress, opt.nodePort)),
        ticker_(io),
        core_(makeConfig(mtu, frameHeader, opt), *this, [this](Bytes p) { writePacket(p); }, [] { return Clock::now(); }) {
    rbuf_.resize(static_cast<std::size_t>(mtu) + 4 + 64);
    core_.setGather([this](Bytes headers, Bytes payload) { writePacket(headers, payload); });
  }

  void start() {
    netutil::Spawn(io_.get_executor(), "netstack", readDevice());
    netutil::Spawn(io_.get_executor(), "netstack", runTimers());
  }

  // Ends all work; runs on the io thread.
  void shutdown() {
    closing_ = true;
    core_.abortAll();
    for (auto& [id, s] : sessions_) dropSession(*s, true);
    sessions_.clear();
    for (auto& [k, f] : flows_) dropFlow(*f);
    flows_.clear();
    for (auto& x : dns_) dropDns(*x);
    shared_.dnsRunning -= dns_.size();
    dns_.clear();
    error_code ec;
    ticker_.cancel();
    dev_.close(ec);
    publish();
  }

  // Runs on the io thread.
  void setNode(std::optional<Endpoint> node) { node_ = node; }

  // Handler ---------------------------------------------------------------------------------------

  void wake() {
    if (tickerIdle_) ticker_.cancel();
  }

  void tcpOpen(ConnId id, const FlowKey& key) override {
    wake();
    if (closing_ || key.dst == node_) {
      core_.refuse(id);
      return;
    }
    auto s = std::make_shared<Session>(io_, id);
    sessions_[id] = s;
    // To read a name the connection must be open before it is decided, and so before the
    // upstream is reached.
    bool sniffing = opt_.decide && opt_.wantsDomain && opt_.wantsDomain();
    if (sniffing) core_.accept(id);
    netutil::Spawn(io_.get_executor(), "netstack", runSession(s, key, sniffing), [this, s] { failSession(s); });
  }

  void tcpReadable(ConnId id) override {
    if (auto s = session(id)) s->readable.notify();
  }

  void tcpWritable(ConnId id) override {
    if (auto s = session(id)) s->writable.notify();
  }

  void tcpClosed(ConnId id) override {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    dropSession(*it->second, true);
    sessions_.erase(it);
  }

  void udpPacket(const FlowKey& key, Bytes data, Bytes packet) override {
    if (closing_) return;
    if (key.dst == node_) {
      ++nodeDrops_;
      return;
    }
    auto it = flows_.find(key);
    std::shared_ptr<Flow> f;
    if (it == flows_.end()) {
      Route route = decide(key, {}, true);
      if (route == Route::Proxy && !opt_.upstreamUdp) {
        withoutUdp(key, data, packet);
        return;
      }
      wake();
      f = std::make_shared<Flow>(io_, key);
      f->route = route;
      f->last = Clock::now();
      flows_[key] = f;
      stats_.udpOpen = flows_.size();
      // A rejected flow is kept, without sockets, so that its datagrams are dropped undecided
      // until it has been idle for the flow lifetime.
      if (route != Route::Reject)
        netutil::Spawn(io_.get_executor(), "netstack", route == Route::Direct ? runDirectFlow(f) : runFlow(f),
                       [this, f] { closeFlow(f); });
    } else {
      f = it->second;
    }
    f->last = Clock::now();
    if (f->route == Route::Reject) {
      ++rejectDrops_;
      return;
    }
    if (!f->ready) {
      if (f->queue.size() < kUdpQueue) f->queue.emplace_back(data.begin(), data.end());
      return;
    }
    if (f->route == Route::Direct) sendDirect(*f, data);
    else sendUdp(*f, data);
  }

 private:
  static CoreConfig makeConfig(int mtu, int frameHeader, const Options& opt) {
    CoreConfig c;
    c.mtu = mtu;
    c.moderateReceiveBuffer = opt.moderateReceiveBuffer;
    // The IPv4 total length limit, which leaves room in IPv6's payload length as well.
    if (frameHeader == kVirtioHeader) c.offloadMax = 65535 - 20 - 60;
    return c;
  }

  std::shared_ptr<Session> session(ConnId id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }

  void dropSession(Session& s, bool reset) {
    s.closed = true;
    unmark(s.mark, false);
    if (auto up = std::move(s.up)) {
      if (reset) up->Abort();
      else up->Close();
    }
    if (s.grace) s.grace->cancel();
    error_code ec;
    if (reset && s.sock.is_open()) s.sock.set_option(asio::socket_base::linger(true, 0), ec);
    s.sock.close(ec);
    s.readable.notify();
    s.writable.notify();
  }

  void dropFlow(Flow& f) {
    f.closed = true;
    unmark(f.ctrlMark, false);
    unmark(f.mark, true);
    error_code ec;
    f.ctrl.close(ec);
    f.sock.close(ec);
  }

  void endSession(const std::shared_ptr<Session>& s) {
    auto it = sessions_.find(s->id);
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }

  bool dropHook(std::uint64_t& counter) {
    if (opt_.dropEveryNth <= 0) return false;
    if (++counter % static_cast<std::uint64_t>(opt_.dropEveryNth) != 0) return false;
    ++hookDrops_;
    return true;
  }

  // One packet to the device: `p` and then `payload` (a segment's data where it lies in the send
  // buffer; empty for a packet built whole).
  void writePacket(Bytes p, Bytes payload = {}) {
    if (dropHook(outCount_)) return;
    int fd = dev_.native_handle();
    if (fd < 0) return;
    ssize_t n;
    bool v6 = (p[0] >> 4) == 6;
    iovec body[2] = {{const_cast<std::uint8_t*>(p.data()), p.size()},
                     {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    int parts = payload.empty() ? 1 : 2;
    if (frameHeader_ == 4) {
      std::uint8_t family[4] = {0, 0, 0, static_cast<std::uint8_t>(v6 ? AF_INET6 : AF_INET)};  // big-endian
      iovec iov[3] = {{family, 4}, body[0], body[1]};
      n = ::writev(fd, iov, 1 + parts);
    } else if (frameHeader_ == kVirtioHeader) {
      VirtioHeader h{};
      if (std::uint16_t split = core_.splitSize()) {
        std::uint16_t ipLen = v6 ? 40 : 20;
        h.flags = 1;                     // VIRTIO_NET_HDR_F_NEEDS_CSUM
        h.gsoType = v6 ? 4 : 1;          // VIRTIO_NET_HDR_GSO_TCPV6, _TCPV4
        h.hdrLen = static_cast<std::uint16_t>(ipLen + (p[ipLen + 12] >> 4) * 4);
        h.gsoSize = split;
        h.csumStart = ipLen;
        h.csumOffset = 16;
      }
      iovec iov[3] = {{&h, sizeof(h)}, body[0], body[1]};
      n = ::writev(fd, iov, 1 + parts);
    } else {
      n = ::writev(fd, body, parts);
    }
    if (n < 0) ++writeDrops_;
  }

  asio::awaitable<void> readDevice() {
    int fd = dev_.native_handle();
    while (!closing_) {
      auto [ec] = co_await dev_.async_wait(asio::posix::descriptor_base::wait_read, nothrow);
      if (ec || closing_) break;
      for (int i = 0; i < kBurst && !closing_; ++i) {
        ssize_t n = ::read(fd, rbuf_.data(), rbuf_.size());
        if (n <= 0) break;
        if (n <= frameHeader_) continue;
        if (dropHook(inCount_)) continue;
        core_.input(Bytes{rbuf_.data() + frameHeader_, static_cast<std::size_t>(n - frameHeader_)});
      }
      core_.flush();
      if (tickerIdle_) publish();  // the counters of what came in while no timer runs
    }
  }

  // The core's timers run every 10 ms while there is a connection or flow; an idle tunnel (most
  // of the stack's threads, most of the time) wakes once a second, or at once for new work: every
  // wake-up sets the timer again, which costs more than the tick itself.
  asio::awaitable<void> runTimers() {
    Time lastSweep = Clock::now();
    while (!closing_) {
      tickerIdle_ = core_.connectionCount() == 0 && flows_.empty() && dns_.empty();
      ticker_.expires_after(tickerIdle_ ? Millis(1000) : Millis(10));
      co_await ticker_.async_wait(nothrow);  // cancelled: new work, or closing
      tickerIdle_ = false;
      if (closing_) break;
      core_.tick();
      Time now = Clock::now();
      if (now - lastSweep >= std::chrono::seconds(1)) {
        lastSweep = now;
        sweepFlows(now);
      }
      publish();
    }
  }

  void publish() {
    const CoreStats& c = core_.stats();
    stats_.packetsIn = c.packetsIn;
    stats_.packetsOut = c.packetsOut;
    stats_.dropped = c.dropped + hookDrops_ + writeDrops_ + nodeDrops_ + dnsDrops_ + rejectDrops_;
    stats_.tcpOpen = c.tcpOpen;
    stats_.tcpTotal = c.tcpTotal;
    stats_.retransmits = c.retransmits;
    stats_.udpOpen = flows_.size();
  }

  // Opens a socket to the proxy, bound to the physical interface unless the proxy is local.
  error_code openTo(tcp::socket& sock, const tcp::endpoint& to) {
    error_code ec;
    sock.open(to.protocol(), ec);
    if (ec) return ec;
    prepareOutbound(sock.native_handle(), to.address(), to.protocol().family());
    sock.set_option(tcp::no_delay(true), ec);
    return {};
  }

  void prepareOutbound(int fd, const asio::ip::address& to, int family) {
    if (opt_.interfaceIndex > 0 && !isLoopback(to)) (void)bindToInterface(fd, family, opt_.interfaceIndex);
  }

  // Routing ---------------------------------------------------------------------------------------

  Route decide(const FlowKey& key, std::string domain, bool udp) {
    if (!opt_.decide) return Route::Proxy;
    RouteTarget t;
    t.domain = std::move(domain);
    t.address = toAsio(key.dst.addr).to_string();
    t.port = key.dst.port;
    t.udp = udp;
    Route r = opt_.decide(t);
    if (r == Route::Direct) ++stats_.direct;
    if (r == Route::Reject) ++stats_.rejected;
    return r;
  }

  // A TCP connection to the proxy. Where the stack decides and the proxy is on this machine, its
  // source is marked decided once connected: before the first byte is written, so before the
  // proxy can have read a request to decide.
  asio::awaitable<error_code> connectProxy(tcp::socket& sock, std::optional<tcp::endpoint>& mark) {
    error_code ec = openTo(sock, proxy_);
    if (ec) co_return ec;
    std::tie(ec) = co_await sock.async_connect(proxy_, nothrow);
    if (ec || !opt_.decide || !isLoopback(proxy_.address())) co_return ec;
    tcp::endpoint local = sock.local_endpoint(ec);
    if (ec) co_return ec;
    netutil::MarkDecided(local.address(), local.port(), false);
    mark = local;
    co_return error_code{};
  }

  // Pins a socket of a direct connection or flow to the uplink, so that it cannot come back
  // through the device: the uplink the engines use while it is named, else the interface given.
  Result<void> pinDirect(int fd, const asio::ip::address& to) {
    if (!netutil::Uplink().empty()) return netutil::BindUplink(fd, to);
    if (opt_.interfaceIndex > 0 && !isLoopback(to))
      return bindToInterface(fd, to.is_v6() ? AF_INET6 : AF_INET, opt_.interfaceIndex);
    return {};
  }

  void logPinFailure(const Error& e) {
    if (!shared_.firstPinFailure()) return;
    std::fprintf(stderr, "netstack: direct connection not made: %s\n", e.message.c_str());
  }

  asio::awaitable<error_code> connectDirect(std::shared_ptr<Session> s, const FlowKey& key) {
    tcp::endpoint to(toAsio(key.dst.addr), key.dst.port);
    error_code ec;
    s->sock.open(to.protocol(), ec);
    if (ec) co_return ec;
    if (auto pinned = pinDirect(s->sock.native_handle(), to.address()); !pinned) {
      logPinFailure(pinned.error());
      co_return asio::error::network_unreachable;
    }
    s->sock.set_option(tcp::no_delay(true), ec);
    asio::steady_timer timer(io_);
    timer.expires_after(kDirectDialWait);
    timer.async_wait([s](error_code e) {
      error_code ignored;
      if (!e) s->sock.close(ignored);
    });
    auto [cec] = co_await s->sock.async_connect(to, nothrow);
    timer.cancel();
    co_return cec;
  }

  // The name in the client's first bytes, or empty once they show none, the client sends nothing
  // more, or the wait is over.
  asio::awaitable<std::string> sniffName(std::shared_ptr<Session> s) {
    Time deadline = Clock::now() + opt_.sniffWait;
    asio::steady_timer timer(io_);
    timer.expires_at(deadline);
    timer.async_wait([s](error_code e) {
      if (!e) s->readable.notify();
    });
    while (!s->closed) {
      Bytes head = core_.readable(s->id);
      sniff::Outcome o = sniff::ServerName(head);
      if (o.status == sniff::Status::Found) co_return o.name;
      if (o.status == sniff::Status::None || core_.peerFinished(s->id) || Clock::now() >= deadline) break;
      co_await s->readable.wait();
    }
    co_return std::string();
  }

  // SOCKS5 negotiation on a connected socket; returns the reply or an error text.
  asio::awaitable<socks5::Reply> negotiate(tcp::socket& sock, std::uint8_t cmd, const socks5::Address& dst) {
    socks5::Reply r;
    auto hello = socks5::greeting();
    auto req = socks5::request(cmd, dst);
    // Greeting and request in one write: the server reads them in turn.
    std::vector<std::uint8_t> first(hello.begin(), hello.end());
    first.insert(first.end(), req.begin(), req.end());
    auto [ec1, n1] = co_await asio::async_write(sock, asio::buffer(first), nothrow);
    if (ec1) {
      r.error = "socks5: " + ec1.message();
      co_return r;
    }
    std::uint8_t method[2];
    auto [ec2, n2] = co_await asio::async_read(sock, asio::buffer(method), nothrow);
    if (ec2) {
      r.error = "socks5: " + ec2.message();
      co_return r;
    }
    if (auto bad = socks5::checkMethodReply(Bytes{method, 2})) {
      r.error = *bad;
      co_return r;
    }
    std::uint8_t reply[4 + 1 + 255 + 2];
    auto [ec3, n3] = co_await asio::async_read(sock, asio::buffer(reply, 5), nothrow);
    if (ec3) {
      r.error = "socks5: " + ec3.message();
      co_return r;
    }
    std::size_t total = socks5::replySize(Bytes{reply, 5});
    if (total == 0) {
      r.error = reply[1] ? socks5::parseReply(Bytes{reply, 4}).error : "socks5: bad reply address";
      co_return r;
    }
    auto [ec4, n4] = co_await asio::async_read(sock, asio::buffer(reply + 5, total - 5), nothrow);
    if (ec4) {
      r.error = "socks5: " + ec4.message();
      co_return r;
    }
    co_return socks5::parseReply(Bytes{reply, total});
  }

  asio::awaitable<void> runSession(std::shared_ptr<Session> s, FlowKey key, bool sniffing) {
    std::string name;
    if (sniffing) name = co_await sniffName(s);
    if (s->closed) co_return;
    Route route = decide(key, std::move(name), false);
    error_code ec;
    socks5::Reply reply;
    if (route == Route::Reject) {
      ec = asio::error::connection_refused;
    } else if (route == Route::Direct) {
      ec = co_await connectDirect(s, key);
    } else if (opt_.upstream) {
      ec = co_await openInProcess(s, key);
    } else {
      ec = co_await connectProxy(s->sock, s->mark);
      if (s->closed) co_return;
      if (!ec) reply = co_await negotiate(s->sock, socks5::kConnect, socks5::Address::of(key.dst.addr, key.dst.port));
    }
    if (s->closed) co_return;
    if (ec || !reply.error.empty()) {
      // Refused, or unreachable: the client sees its SYN refused, or, once the connection was
      // accepted to read the name, a reset.
      if (sniffing) {
        failSession(s);
        co_return;
      }
      core_.refuse(s->id);
      dropSession(*s, false);
      endSession(s);
      co_return;
    }
    if (!sniffing) core_.accept(s->id);
    if (s->up) {
      netutil::Spawn(io_.get_executor(), "netstack", engineToClient(s), [this, s] { failSession(s); });
      co_await clientToEngine(s);
      co_return;
    }
    s->sock.non_blocking(true, ec);
    netutil::Spawn(io_.get_executor(), "netstack", upstreamToClient(s), [this, s] { failSession(s); });
    co_await clientToUpstream(s);
  }

  // The connection handed to the engine of this process, with the client's bytes read so far
  // (while reading the name) as its first.
  asio::awaitable<error_code> openInProcess(std::shared_ptr<Session> s, const FlowKey& key) {
    netutil::Address target{key.dst.addr.isV4() ? netutil::kAtypIPv4 : netutil::kAtypIPv6,
                            toAsio(key.dst.addr).to_string(), key.dst.port};
    Bytes head = core_.readable(s->id);
    std::vector<std::uint8_t> early(head.begin(), head.end());
    std::size_t taken = early.size();
    auto up = co_await opt_.upstream->Open(io_.get_executor(), std::move(target), std::move(early));
    if (!up) co_return asio::error::connection_refused;
    if (s->closed) {
      (*up)->Close();
      co_return asio::error::operation_aborted;
    }
    if (taken) core_.consume(s->id, taken);
    s->up = std::move(*up);
    co_return error_code{};
  }

  asio::awaitable<void> clientToEngine(std::shared_ptr<Session> s) {
    while (!s->closed) {
      Bytes data = core_.readable(s->id);
      if (!data.empty()) {
        // The core's bytes stay valid only until its next call, and a write may wait: the
        // stream writes from a copy, and the client's window opens by what was copied.
        std::size_t n = std::min(data.size(), netutil::kRelayReadSize);
        netutil::Buffer buf;
        std::memcpy(buf.data(), data.data(), n);
        core_.consume(s->id, n);
        auto up = s->up;
        error_code ec = co_await up->WriteAll(std::span<const std::uint8_t>(buf.data(), n));
        if (s->closed) co_return;
        if (ec) {
          failSession(s);
          co_return;
        }
        continue;
      }
      if (core_.peerFinished(s->id)) {
        s->upDone = true;
        if (s->downDone) {
          finishHalf(s);
          co_return;
        }
        s->grace = std::make_unique<asio::steady_timer>(io_, netutil::kRelayGrace);
        s->grace->async_wait([s](error_code e) {
          if (e || s->closed || s->downDone || !s->up) return;
          s->cut = true;
          s->up->Close();
        });
        co_return;
      }
      co_await s->readable.wait();
    }
  }

  asio::awaitable<void> engineToClient(std::shared_ptr<Session> s) {
    auto up = s->up;
    std::size_t want = kFirstRead;
    bool carried = false, again = false;
    while (!s->closed) {
      if (core_.sendSpace(s->id) == 0) {
        co_await s->writable.wait();
        continue;
      }
      error_code ec;
      if (!again) ec = co_await up->WaitReadable();
      again = false;
      int i = 0;
      for (; i < 8 && !ec && !s->closed; ++i) {
        auto room = core_.prepareSend(s->id, want);
        if (room.empty()) break;
        std::size_t n = 0;
        std::tie(ec, n) = up->TryReadSome(room);
        core_.commitSend(s->id, n);
        carried = carried || n > 0;
        if (ec == asio::error::would_block) {
          ec = {};
          want = kFirstRead;
          break;
        }
        // A read that filled its room will likely find more at once.
        again = n == room.size();
        want = again ? kReadChunk : kFirstRead;
        if (!again) break;
      }
      if (s->closed) co_return;
      if (!ec) {
        // Reads that never wait never suspend: let the device and the other connections run.
        if (i == 8) co_await asio::post(io_.get_executor(), asio::use_awaitable);
        continue;
      }
      // As the engine's own relay does: a node that ends before it has sent a byte could not
      // reach the target, and the client is reset; the end of the grace is a FIN.
      if (s->cut || (carried && ec == asio::error::eof)) {
        core_.shutdown(s->id);
        s->downDone = true;
        finishHalf(s);
      } else {
        failSession(s);
      }
      co_return;
    }
  }

  void finishHalf(const std::shared_ptr<Session>& s) {
    if (s->closed || !s->upDone || !s->downDone) return;
    core_.close(s->id);
    dropSession(*s, false);
    endSession(s);
  }

  void failSession(const std::shared_ptr<Session>& s) {
    if (s->closed) return;
    core_.abort(s->id);
    dropSession(*s, true);
    endSession(s);
  }

  asio::awaitable<void> clientToUpstream(std::shared_ptr<Session> s) {
    while (!s->closed) {
      Bytes data = core_.readable(s->id);
      if (!data.empty()) {
        error_code ec;
        std::size_t n = s->sock.write_some(asio::buffer(data.data(), data.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          co_await s->sock.async_wait(tcp::socket::wait_write, nothrow);
          continue;
        }
        if (ec) {
          failSession(s);
          co_return;
        }
        core_.consume(s->id, n);
        continue;
      }
      if (core_.peerFinished(s->id)) {
        error_code ec;
        s->sock.shutdown(tcp::socket::shutdown_send, ec);
        s->upDone = true;
        finishHalf(s);
        co_return;
      }
      co_await s->readable.wait();
    }
  }

  asio::awaitable<void> upstreamToClient(std::shared_ptr<Session> s) {
    while (!s->closed) {
      if (core_.sendSpace(s->id) == 0) {
        co_await s->writable.wait();
        continue;
      }
      auto [wec] = co_await s->sock.async_wait(tcp::socket::wait_read, nothrow);
      if (s->closed) co_return;
      if (wec) {
        failSession(s);
        co_return;
      }
      for (int i = 0; i < 8 && !s->closed; ++i) {
        // Grow the send buffer by what is there, not by a whole chunk: idle and closing
        // connections then hold no more memory than their data.
        error_code aec;
        std::size_t ready = s->sock.available(aec);
        auto room = core_.prepareSend(s->id, std::clamp<std::size_t>(ready, 1, kReadChunk));
        if (room.empty()) break;
        error_code ec;
        std::size_t n = s->sock.read_some(asio::buffer(room.data(), room.size()), ec);
        core_.commitSend(s->id, ec ? 0 : n);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec == asio::error::eof) {
          core_.shutdown(s->id);
          s->downDone = true;
          finishHalf(s);
          co_return;
        }
        if (ec) {
          failSession(s);
          co_return;
        }
      }
    }
  }

  // UDP -------------------------------------------------------------------------------------------

  void sendUdp(Flow& f, Bytes data) {
    socks5::encodeUdp(ubuf_, socks5::Address::of(f.key.dst.addr, f.key.dst.port), data);
    error_code ec;
    f.sock.send(asio::buffer(ubuf_), 0, ec);  // a full socket buffer drops the datagram, as UDP may
    if (ec) ++stats_.udpSendErrors;
  }

  asio::awaitable<void> runFlow(std::shared_ptr<Flow> f) {
    error_code ec = co_await connectProxy(f->ctrl, f->ctrlMark);
    socks5::Reply reply;
    if (!ec && !f->closed) reply = co_await negotiate(f->ctrl, socks5::kUdpAssociate, socks5::Address::ipv4(0, 0));
    if (f->closed) co_return;
    udp::endpoint relay;
    if (!ec && reply.error.empty() && reply.bound) {
      const auto& b = *reply.bound;
      if (b.unspecified() || b.type == 3) {
        relay = udp::endpoint(proxy_.address(), b.port);
      } else if (b.type == 1) {
        asio::ip::address_v4::bytes_type raw;
        std::copy(b.bytes.begin(), b.bytes.end(), raw.begin());
        relay = udp::endpoint(asio::ip::address_v4(raw), b.port);
      } else {
        asio::ip::address_v6::bytes_type raw;
        std::copy(b.bytes.begin(), b.bytes.end(), raw.begin());
        relay = udp::endpoint(asio::ip::address_v6(raw), b.port);
      }
      f->sock.open(relay.protocol(), ec);
      if (!ec) {
        prepareOutbound(f->sock.native_handle(), relay.address(), relay.protocol().family());
        f->sock.connect(relay, ec);
      }
      if (!ec && opt_.decide && isLoopback(relay.address())) {
        udp::endpoint local = f->sock.local_endpoint(ec);
        if (!ec) {
          netutil::MarkDecided(local.address(), local.port(), true);
          f->mark = local;
        }
      }
      if (!ec) f->sock.non_blocking(true, ec);
    } else if (!ec) {
      ec = asio::error::connection_refused;
    }
    if (ec) {
      closeFlow(f);
      co_return;
    }
    f->ready = true;
    for (auto& d : f->queue) sendUdp(*f, d);
    f->queue.clear();
    netutil::Spawn(io_.get_executor(), "netstack", watchControl(f), [this, f] { closeFlow(f); });
    // Replies that would not fit the device unfragmented are dropped anyway, so a datagram
    // buffer of about one packet (plus the SOCKS5 header) is enough; it is per flow.
    std::vector<std::uint8_t> buf(rbuf_.size() + 512);
    while (!f->closed) {
      auto [rec, n] = co_await f->sock.async_receive(asio::buffer(buf), nothrow);
      if (f->closed) co_return;
      if (rec) {
        if (rec == asio::error::connection_refused) continue;  // ICMP from the relay; keep listening
        closeFlow(f);
        co_return;
      }
      auto d = socks5::decodeUdp(Bytes{buf.data(), n});
      if (!d) continue;
      f->last = Clock::now();
      core_.sendUdp(f->key, d->data);  // written back from the flow's original destination
    }
  }

  void sendDirect(Flow& f, Bytes data) {
    error_code ec;
    f.sock.send(asio::buffer(data.data(), data.size()), 0, ec);
    if (ec) ++stats_.udpSendErrors;
  }

  asio::awaitable<void> runDirectFlow(std::shared_ptr<Flow> f) {
    udp::endpoint to(toAsio(f->key.dst.addr), f->key.dst.port);
    error_code ec;
    f->sock.open(to.protocol(), ec);
    if (!ec) {
      if (auto pinned = pinDirect(f->sock.native_handle(), to.address()); !pinned) {
        logPinFailure(pinned.error());
        ec = asio::error::network_unreachable;
      }
    }
    if (!ec) f->sock.connect(to, ec);
    if (!ec) f->sock.non_blocking(true, ec);
    if (ec || f->closed) {
      closeFlow(f);
      co_return;
    }
    f->ready = true;
    for (auto& d : f->queue) sendDirect(*f, d);
    f->queue.clear();
    // As for relayed replies, about one packet: a datagram that fills the buffer may have been
    // cut, and is dropped rather than passed on short.
    std::vector<std::uint8_t> buf(rbuf_.size() + 512);
    while (!f->closed) {
      auto [rec, n] = co_await f->sock.async_receive(asio::buffer(buf), nothrow);
      if (f->closed) co_return;
      if (rec) {
        if (rec == asio::error::connection_refused) continue;  // ICMP from the destination
        closeFlow(f);
        co_return;
      }
      if (n == buf.size()) continue;
      f->last = Clock::now();
      core_.sendUdp(f->key, Bytes{buf.data(), n});
    }
  }

  // The association lives as long as its TCP control connection.
  asio::awaitable<void> watchControl(std::shared_ptr<Flow> f) {
    std::uint8_t b[64];
    for (;;) {
      auto [ec, n] = co_await f->ctrl.async_read_some(asio::buffer(b), nothrow);
      if (ec || f->closed) break;
    }
    closeFlow(f);
  }

  // UDP without a UDP upstream -----------------------------------------------------------------

  void withoutUdp(const FlowKey& key, Bytes data, Bytes packet) {
    if (key.dst.port == 53) {
      if (shared_.dnsRunning >= kDnsMax || !dns::question(data)) {
        ++dnsDrops_;  // the client asks again, as over a lossy link
        return;
      }
      wake();
      auto x = std::make_shared<DnsExchange>(io_, key, data);
      dns_.insert(x);
      ++shared_.dnsRunning;
      netutil::Spawn(io_.get_executor(), "netstack", runDns(x), [this, x] {
        dropDns(*x);
        forgetDns(x);
      });
      return;
    }
    // Logged before the refusal goes out: whoever sees the refusal finds the line already there.
    if (std::string dst = endpointText(key.dst); shared_.firstRefusal(dst))
      std::fprintf(stderr, "netstack: udp to %s refused: the node carries no udp (only dns on port 53 goes over tcp)\n",
                   dst.c_str());
    core_.refuseUdp(packet);
  }

  void forgetDns(const std::shared_ptr<DnsExchange>& x) {
    if (dns_.erase(x)) --shared_.dnsRunning;
  }

  void dropDns(DnsExchange& x) {
    x.closed = true;
    unmark(x.mark, false);
    error_code ec;
    x.sock.close(ec);
    x.timer.cancel();
  }

  // The query with its two-byte length in front (RFC 7766, 8) over a CONNECT to the server the
  // client asked; the answer goes back as the server's UDP reply, cut to what the client takes.
  asio::awaitable<bool> exchangeDns(const std::shared_ptr<DnsExchange>& x, std::vector<std::uint8_t>& answer) {
    error_code ec = co_await connectProxy(x->sock, x->mark);
    if (ec || x->closed) co_return false;
    auto reply = co_await negotiate(x->sock, socks5::kConnect, socks5::Address::of(x->key.dst.addr, x->key.dst.port));
    if (!reply.error.empty() || x->closed) co_return false;
    std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(x->query.size() >> 8),
                                     static_cast<std::uint8_t>(x->query.size())};
    framed.insert(framed.end(), x->query.begin(), x->query.end());
    auto [wec, wn] = co_await asio::async_write(x->sock, asio::buffer(framed), nothrow);
    if (wec || x->closed) co_return false;
    std::uint8_t len[2];
    auto [lec, ln] = co_await asio::async_read(x->sock, asio::buffer(len), nothrow);
    if (lec || x->closed) co_return false;
    answer.resize(std::size_t{len[0]} << 8 | len[1]);
    auto [aec, an] = co_await asio::async_read(x->sock, asio::buffer(answer), nothrow);
    // A message of another id is no answer to this query.
    co_return !aec && !x->closed && answer.size() >= dns::kHeader && answer[0] == x->query[0] &&
        answer[1] == x->query[1];
  }

  asio::awaitable<void> runDns(std::shared_ptr<DnsExchange> x) {
    x->timer.expires_after(kDnsWait);
    x->timer.async_wait([x](error_code ec) {
      if (ec) return;
      error_code ignored;
      x->sock.close(ignored);  // ends the pending step with an error
    });
    std::vector<std::uint8_t> answer;
    bool ok = co_await exchangeDns(x, answer);
    if (x->closed) co_return;
    dropDns(*x);
    forgetDns(x);
    std::size_t room = static_cast<std::size_t>(mtu_) - ipHeaderSize(x->key.dst.addr) - 8;
    // A failed or timed-out exchange is answered SERVFAIL: the client learns of it, not by silence.
    auto out = ok ? dns::fitUdp(x->query, answer, dns::udpLimit(x->query, room)) : dns::serverFailure(x->query);
    if (!out.empty()) core_.sendUdp(x->key, out);
  }

  void closeFlow(const std::shared_ptr<Flow>& f) {
    if (f->closed) return;
    dropFlow(*f);
    auto it = flows_.find(f->key);
    if (it != flows_.end() && it->second == f) flows_.erase(it);
    stats_.udpOpen = flows_.size();
  }

  void sweepFlows(Time now) {
    std::vector<std::shared_ptr<Flow>> idle;
    for (auto& [k, f] : flows_)
      if (now - f->last >= opt_.udpTimeout) idle.push_back(f);
    for (auto& f : idle) closeFlow(f);
  }

  asio::io_context& io_;
  Shared& shared_;
  asio::posix::stream_descriptor dev_;
  int frameHeader_;
  int mtu_;
  Options opt_;
  tcp::endpoint proxy_;
  AtomicStats& stats_;
  std::optional<Endpoint> node_;  // flows there are refused
  asio::steady_timer ticker_;
  Core core_;
  bool closing_ = false;
  bool tickerIdle_ = false;  // the ticker waits its long idle interval
  std::vector<std::uint8_t> rbuf_, ubuf_;
  std::unordered_map<ConnId, std::shared_ptr<Session>> sessions_;
  std::unordered_map<FlowKey, std::shared_ptr<Flow>, FlowKeyHash> flows_;
  std::unordered_set<std::shared_ptr<DnsExchange>> dns_;
  std::uint64_t inCount_ = 0, outCount_ = 0, hookDrops_ = 0, writeDrops_ = 0, dnsDrops_ = 0, nodeDrops_ = 0,
      rejectDrops_ = 0;
};

// The stack on several threads: one Tunnel (its own Core, sessions and flows) per device queue,
// each on an io_context and thread of its own, so that nothing is shared between them but the
// counters. The kernel keeps each flow on one queue, and so on one thread for its life.
class StackImpl final : public Stack {
 public:
  StackImpl(const std::vector<int>& fds, int frameHeader, int mtu, const Options& opt, tcp::endpoint proxy) {
    for (int fd : fds) {
      auto sh = std::make_unique<Shard>();
      sh->tunnel = std::make_unique<Tunnel>(sh->io, fd, frameHeader, mtu, opt, proxy, sh->stats, shared_);
      shards_.push_back(std::move(sh));
    }
    for (auto& sh : shards_) {
      sh->tunnel->start();
      Shard* p = sh.get();
      sh->thread = std::thread([this, p] {
        p->io.run();
        std::lock_guard lock(mu_);
        ++done_;
        cv_.notify_all();
      });
    }
  }

  ~StackImpl() override {
    Close();
    for (auto& sh : shards_)
      if (sh->thread.joinable()) sh->thread.join();
    // Every tunnel lets its options go (the in-process upstream among them, which may keep
    // objects on each shard's io_context) before the first io_context goes.
    for (auto& sh : shards_) sh->tunnel.reset();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& sh : shards_) {
      Shard* p = sh.get();
      asio::post(p->io, [p] {
        p->tunnel->shutdown();
        p->io.stop();
      });
    }
  }

  bool Wait(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return done_ == shards_.size(); });
  }

  void SetNode(const std::string& address, std::uint16_t port) override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (auto& sh : shards_) {
      Shard* p = sh.get();
      asio::post(p->io, [p, node = endpointOf(address, port)] { p->tunnel->setNode(node); });
    }
  }

  Stats Counters() const override {
    Stats s;
    s.threads = shards_.size();
    for (auto& sh : shards_) {
      const AtomicStats& a = sh->stats;
      s.packetsIn += a.packetsIn;
      s.packetsOut += a.packetsOut;
      s.packetsDropped += a.dropped;
      s.tcpOpen += a.tcpOpen;
      s.tcpTotal += a.tcpTotal;
      s.udpOpen += a.udpOpen;
      s.retransmits += a.retransmits;
      s.udpSendErrors += a.udpSendErrors;
      s.direct += a.direct;
      s.rejected += a.rejected;
      if (a.tcpTotal) ++s.threadsUsed;
    }
    return s;
  }

 private:
  struct Shard {
    AtomicStats stats;
    asio::io_context io{1};
    std::unique_ptr<Tunnel> tunnel;
    std::thread thread;
  };
  Shared shared_;  // outlives the shards
  std::vector<std::unique_ptr<Shard>> shards_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::size_t done_ = 0;
};

}  // namespace

Result<std::unique_ptr<Stack>> CreateStack(Device& device, const Options& options) {
  int fd = device.Fd();
  if (fd < 0) return fail("device is closed");
  if (options.proxy.host.empty() || options.proxy.port == 0) return fail("no upstream proxy");
  if (options.udpTimeout.count() <= 0) return fail("udp timeout must be positive");
  if (device.Mtu() < 576 || device.Mtu() > 65535) return fail("mtu out of range");
  if (!options.nodeAddress.empty() && !endpointOf(options.nodeAddress, options.nodePort))
    return fail("node address is not an IP address: " + options.nodeAddress);
  // The proxy is normally an address literal; a name is resolved once, here.
  tcp::endpoint proxy;
  error_code ec;
  auto addr = asio::ip::make_address(options.proxy.host, ec);
  if (!ec) {
    proxy = tcp::endpoint(addr, options.proxy.port);
  } else {
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(options.proxy.host, std::to_string(options.proxy.port), ec);
    if (ec || results.empty()) return fail("resolve proxy " + options.proxy.host + ": " + ec.message());
    proxy = results.begin()->endpoint();
  }
  if (options.threads < 0) return fail("threads must not be negative");
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail("dup device: " + errnoText(errno));
  ::fcntl(dup, F_SETFL, ::fcntl(dup, F_GETFL) | O_NONBLOCK);
  std::vector<int> fds{dup};
  int want = options.threads;
  if (want == 0) want = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  while (static_cast<int>(fds.size()) < want) {
    int q = device.OpenQueue();
    if (q < 0) break;  // as many threads as the device has queues
    fds.push_back(q);
  }
  return std::make_unique<StackImpl>(fds, device.FrameHeader(), device.Mtu(), options, proxy);
}

}  // namespace velarin::netstack
