// Start/Stop, the TCP accept loop with handleTCP, and the UDP loop with its associations.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>

#include "netutil/netutil.hpp"
#include "ssaead/ssaead.hpp"
#include "sslocal/sslocal.hpp"

namespace velarin::sslocal {

namespace asio = boost::asio;
using netutil::error_code;
using netutil::tcp;
using udp = asio::ip::udp;
using Member = netutil::TaskGroup::Member;

namespace {
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr auto kHandshakeDeadline = std::chrono::seconds(30);
constexpr auto kDialTimeout = std::chrono::seconds(10);
// Serves three limits: silence on a node association, silence on a direct socket, and the age at
// which a flow's decision is made anew.
constexpr auto kAssocIdle = std::chrono::seconds(60);

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> a) { netutil::Spawn(ex, "sslocal", std::move(a)); }
}  // namespace

// The node new connections go to: its cipher, host:port and profile ID.
struct Node {
  std::shared_ptr<const ssaead::Cipher> cipher;
  std::string addr;
  std::string id;
};

// The result is immutable and shared, so connections can go on using it after SetNode has put
// another in its place. A cipher name that is not supported is reported here, before anything is
// opened.
Result<std::shared_ptr<const Node>> makeNode(const config::Profile& p) {
  auto cipher = ssaead::Cipher::Pick(p.Method, p.Password);
  if (!cipher) return fail(wrap("cipher", cipher.error()));
  return std::make_shared<const Node>(Node{*cipher, p.ServerAddr(), p.ID});
}

// One client endpoint's path to the node. Both the assocs map and the assocReader coroutine hold
// it, so removing it from the map does not pull the socket from under a pending receive.
struct Assoc {
  Assoc(asio::any_io_executor ex, std::shared_ptr<const Node> n, udp::endpoint to)
      : sock(std::move(ex)), node(std::move(n)), nodeEp(to) {}
  udp::socket sock;  // upstream socket towards the node
  std::shared_ptr<const Node> node;  // the node it was made to, kept for its life
  udp::endpoint nodeEp;
  // Tells the reader to drop a datagram that was received just before the socket was closed.
  bool cancelled = false;
  std::uint64_t uplink = netutil::UplinkGeneration();  // the uplink its socket is pinned to
};

// The datagrams of one client that rules send straight to their targets, from sockets of the
// daemon's own (one per address family), and the replies that come back to them.
struct DirectAssoc {
  explicit DirectAssoc(asio::any_io_executor ex) : v4(ex), v6(ex) {}
  udp::socket v4, v6;
};

// A UDP flow's decision, made for its first datagram and kept while the flow is in use.
struct FlowRoute {
  routing::Policy policy = routing::Policy::Proxy;
  udp::endpoint target;  // Direct: where the datagrams go
  // Refreshed by each datagram of the flow; after kAssocIdle without one the entry no longer
  // counts.
  std::chrono::steady_clock::time_point used;
};

// The state of one Start. Each coroutine holds it by shared_ptr, so it outlives the moment when
// Stop clears run_.
struct Client::Run {
  std::mutex nodeMu;
  std::shared_ptr<const Node> node;  // guarded by nodeMu; replaced whole by SetNode
  std::function<void(const std::string&, bool)> report;  // the engine's dial observer
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // one per pool thread, same port
  std::unique_ptr<udp::socket> udpConn;
  netutil::TaskGroup group;
  std::mutex assocMu;
  std::map<std::string, std::shared_ptr<Assoc>> assocs;
  std::shared_ptr<std::atomic<std::uint64_t>> udpSendErrors;

  // Copies the pointer under the lock. A caller that keeps the result sees one consistent node,
  // even when SetNode replaces it meanwhile.
  std::shared_ptr<const Node> current() {
    std::lock_guard lk(nodeMu);
    return node;
  }

  // Touched on the UDP loop's thread only.
  std::map<std::string, std::shared_ptr<DirectAssoc>> directs;  // by client endpoint
  std::map<std::string, FlowRoute> flows;                       // by client endpoint and target
};

namespace {

using Run = Client::Run;

asio::awaitable<void> handleTCP(std::shared_ptr<Run> run, std::shared_ptr<Member> memberParam,
                                std::shared_ptr<netutil::TcpStream> client) {
  // Moved into a local because a coroutine's parameters live until its frame is destroyed, while a
  // local ends with the body. The membership is thus given up as soon as the work is done.
  auto member = std::move(memberParam);
  auto ex = client->Executor();
  netutil::Deadline deadline(ex);
  // Covers the SOCKS5 handshake and, for UDP ASSOCIATE, the whole life of the control connection.
  // A client that stalls is closed after 30 seconds.
  deadline.ArmClose(kHandshakeDeadline, client);
  auto req = co_await netutil::ServeSocks5Handshake(client->Socket(), true, true);
  if (!req) {
    client->Close();
    co_return;
  }
  if (req->command == netutil::kCmdUDPAssociate) {
    // The control connection stays open until the client closes it or the deadline fires.
    uint8_t b;
    // The bytes read are thrown away; the read serves just to notice the end of the connection.
    for (;;) {
      auto [ec, n] = co_await client->ReadSome(std::span<uint8_t>(&b, 1));
      if (ec) break;
    }
    client->Close();
    co_return;
  }
  // From here on the connection may live long, and an armed deadline would cut it 30 seconds after
  // it began.
  deadline.Clear();
  // True means the connection was dealt with outside the node path, so nothing is left to do here.
  if (co_await netutil::RouteConnect(client, *req, member.get())) co_return;
  // Taken once, so that the address dialled, the ID reported and the cipher all belong to the same
  // node.
  auto target = run->current();
  auto node = co_await netutil::DialTCP(ex, target->addr, kDialTimeout, member.get());
  run->report(target->id, node.has_value());
  if (!node) {
    client->Close();
    co_return;
  }
  auto up = target->cipher->WrapStream(std::move(*node));  // DialTCP set TCP_NODELAY
  member->Watch(up);
  // The target address in its SOCKS5 encoding is the first plaintext of the stream; the node reads
  // it to learn where to connect. It has to go out before any data from the client.
  if (auto ec = co_await up->WriteAll(req->addr)) {
    up->Close();
    client->Close();
    co_return;
  }
  // Shadowsocks has no failure reply: a node that cannot reach the target just closes, and the
  // client is reset at once so that it can try another address.
  co_await netutil::Relay(client, up, netutil::kRelayGrace, true);
  up->Close();
  client->Close();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Run> run, std::shared_ptr<Member> memberParam,
                                 tcp::acceptor* acceptor) {
  auto member = std::move(memberParam);
  // Each connection is served on the thread of the listener that took it.
  co_await netutil::AcceptLoop(*acceptor, run->acceptors.size() == 1, run->group, "sslocal",
                               [&run](std::shared_ptr<Member> m, std::shared_ptr<netutil::TcpStream> c) {
                                 // The reference to run is good because the awaited loop ends
                                 // before this coroutine does. handleTCP takes a copy of its own.
                                 return handleTCP(run, std::move(m), std::move(c));
                               });
}

// Gives no value for a malformed address, a bad port or a failed lookup. A literal IP skips the
// resolver, and of several results the first is used.
asio::awaitable<std::optional<udp::endpoint>> resolveUDP(asio::any_io_executor ex, const std::string& addr) {
  auto hp = uri::SplitHostPort(addr);
  if (!hp) co_return std::nullopt;
  auto port = netutil::ParsePort(hp->port);
  if (!port) co_return std::nullopt;
  if (auto ip = netutil::LiteralIP(hp->host)) co_return udp::endpoint(*ip, *port);
  udp::resolver r(ex);
  auto [ec, res] = co_await r.async_resolve(hp->host, hp->port, tok);
  if (ec || res.empty()) co_return std::nullopt;
  co_return res.begin()->endpoint();
}

void dropAssoc(Run& run, const std::string& key, const std::shared_ptr<Assoc>& a) {
  std::lock_guard lk(run.assocMu);
  auto it = run.assocs.find(key);
  // The key may by now belong to a newer association, since udpLoop replaces one whose uplink or
  // node has changed. Comparing the pointers keeps a late reader from removing its successor.
  if (it != run.assocs.end() && it->second == a) run.assocs.erase(it);
  a->cancelled = true;
  error_code ignored;
  a->sock.close(ignored);
}

asio::awaitable<void> assocReader(std::shared_ptr<Run> run, std::shared_ptr<Member> memberParam,
                                  std::shared_ptr<Assoc> a, std::string key,
                                  udp::endpoint clientEp) {
  auto member = std::move(memberParam);
  auto ex = co_await asio::this_coro::executor;
  // The hook holds a weak pointer, so it does not keep the association alive. Closing the socket
  // makes the pending receive return with an error, which ends the loop.
  member->OnClose([w = std::weak_ptr<Assoc>(a)] {
    if (auto p = w.lock()) {
      p->cancelled = true;
      error_code ignored;
      p->sock.close(ignored);
    }
  });
  std::vector<uint8_t> buf(ssaead::kUDPBufferSize);
  netutil::Deadline deadline(ex);
  for (;;) {
    // Armed anew before each receive, so it measures silence from the node alone. Datagrams sent
    // by the client do not extend it.
    deadline.Arm(kAssocIdle, [w = std::weak_ptr<Assoc>(a)] {
      if (auto p = w.lock()) {
        error_code ignored;
        p->sock.close(ignored);
      }
    });
    udp::endpoint from;
    auto [ec, n] = co_await a->sock.async_receive_from(asio::buffer(buf), from, tok);
    if (ec || a->cancelled) break;
    auto plain = a->node->cipher->OpenPacket(std::span<const uint8_t>(buf.data(), n));
    if (!plain) break;
    // Three zero bytes form the start of the SOCKS5 UDP header, reserved and fragment. The opened
    // plaintext already begins with the sender's address, so it follows unchanged.
    std::vector<uint8_t> reply(3 + plain->size());
    std::copy(plain->begin(), plain->end(), reply.begin() + 3);
    auto [sec, sn] = co_await run->udpConn->async_send_to(asio::buffer(reply), clientEp, tok);
    if (sec) ++*run->udpSendErrors;
    (void)sn;
  }
  deadline.Clear();
  dropAssoc(*run, key, a);
}

// Upper bound for Run::flows, which would otherwise grow with each new target a client names.
constexpr size_t kMaxFlows = 4096;

// Replies to a client's direct datagrams, framed as SOCKS5 UDP replies from their sender.
asio::awaitable<void> directReader(std::shared_ptr<Run> run, std::shared_ptr<Member> memberParam,
                                   std::shared_ptr<DirectAssoc> d, udp::socket* sock, std::string key,
                                   udp::endpoint clientEp) {
  // The raw sock pointer is a member of d, which this coroutine holds to its end. The hooks below
  // lock a weak pointer to d before they touch the socket, for the same reason.
  auto member = std::move(memberParam);
  auto ex = co_await asio::this_coro::executor;
  member->OnClose([w = std::weak_ptr<DirectAssoc>(d), sock] {
    if (auto p = w.lock()) {
      error_code ignored;
      sock->close(ignored);
    }
  });
  std::vector<uint8_t> buf(ssaead::kUDPBufferSize);
  netutil::Deadline deadline(ex);
  for (;;) {
    deadline.Arm(kAssocIdle, [w = std::weak_ptr<DirectAssoc>(d), sock] {
      if (auto p = w.lock()) {
        error_code ignored;
        sock->close(ignored);
      }
    });
    udp::endpoint from;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, tok);
    if (ec) break;
    // A direct target sends bare data, so the address has to be built from the sender. For IPv4 it
    // takes 7 bytes, and 100 bytes of data become a reply of 3 + 7 + 100 = 110.
    auto head = netutil::EncodeEndpoint(from.address(), from.port());
    std::vector<uint8_t> reply(3 + head.size() + n);
    std::copy(head.begin(), head.end(), reply.begin() + 3);
    std::copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), reply.begin() + 3 + static_cast<std::ptrdiff_t>(head.size()));
    auto [sec, sn] = co_await run->udpConn->async_send_to(asio::buffer(reply), clientEp, tok);
    if (sec) ++*run->udpSendErrors;
    (void)sn;
  }
  deadline.Clear();
  error_code ignored;
  sock->close(ignored);
  // The two address families have separate readers on one DirectAssoc. The entry goes only when
  // both sockets are closed, so the first reader to finish leaves the other's socket in place.
  if (auto it = run->directs.find(key); it != run->directs.end() && it->second == d && !d->v4.is_open() &&
                                        !d->v6.is_open())
    run->directs.erase(it);
}

// The route of a client's datagram to the target at the start of payload (a SOCKS5 address).
// A client the TUN stack marked decided has had its flow decided there: it goes to the node.
asio::awaitable<const FlowRoute*> routeDatagram(Run& run, const std::string& client,
                                                std::span<const uint8_t> payload, bool decided) {
  auto now = std::chrono::steady_clock::now();
  // Receives the number of bytes the address takes up; the key below and the routing decision use
  // exactly that part of the payload.
  size_t len = 0;
  auto target = netutil::DecodeAddr(payload, &len);
  if (!target) co_return nullptr;
  // Uses the raw address bytes, so one host reached by name and by IP counts as two flows, each
  // with its own decision.
  std::string key = client + "|" + std::string(reinterpret_cast<const char*>(payload.data()), len);
  // For a client marked decided a kept entry counts only if it says Proxy. Any other is passed
  // over and overwritten below.
  if (auto it = run.flows.find(key); it != run.flows.end() && now - it->second.used < kAssocIdle &&
                                      (!decided || it->second.policy == routing::Policy::Proxy)) {
    it->second.used = now;
    co_return &it->second;
  }
  FlowRoute r;
  r.used = now;
  // Without this call the policy keeps its initial value, Proxy, which is what a decided client
  // needs.
  if (!decided) r.policy = co_await netutil::DecideAddress(payload.first(len), true);
  if (r.policy == routing::Policy::Direct) {
    if (auto ip = netutil::LiteralIP(target->host)) {
      r.target = udp::endpoint(*ip, target->port);
    } else {
      udp::resolver res(co_await asio::this_coro::executor);
      auto [ec, found] = co_await res.async_resolve(target->host, std::to_string(target->port), tok);
      // Nothing is stored on a failed lookup, so the flow's next datagram tries again.
      if (ec || found.empty()) co_return nullptr;
      r.target = found.begin()->endpoint();
    }
  }
  // Room is made in two steps: entries idle for 60 seconds go first, and if 4096 are still in use
  // the whole map is cleared. Clearing loses no data, the flows are simply decided again.
  if (run.flows.size() >= kMaxFlows)
    std::erase_if(run.flows, [&](const auto& e) { return now - e.second.used >= kAssocIdle; });
  if (run.flows.size() >= kMaxFlows) run.flows.clear();
  // The pointer leads into the map and holds until an entry is erased, which happens in a later
  // call of this function. udpLoop handles one datagram at a time and is done with it by then.
  co_return &(run.flows[key] = r);
}

// Sends one direct datagram from the client's own socket of the target's family.
asio::awaitable<void> sendDirect(std::shared_ptr<Run> run, const std::string& client, udp::endpoint clientEp,
                                 const udp::endpoint& to, std::span<const uint8_t> data) {
  auto ex = co_await asio::this_coro::executor;
  auto& d = run->directs[client];
  if (!d) d = std::make_shared<DirectAssoc>(ex);
  // A copy of its own, since the reader may erase the map entry, and with it the reference d,
  // while this coroutine is suspended.
  auto dir = d;
  udp::socket& sock = to.address().is_v4() ? dir->v4 : dir->v6;
  // An open socket already has a reader. One is opened and given its reader only on the first
  // datagram of a family, or after the idle deadline has closed it.
  if (!sock.is_open()) {
    error_code ec;
    sock.open(to.protocol(), ec);
    // A failed uplink binding becomes an ordinary error code, so the steps after it share one way
    // out.
    if (!ec && !netutil::BindUplink(sock.native_handle(), to.address())) ec = asio::error::network_down;
    if (!ec) sock.bind(udp::endpoint(to.protocol(), 0), ec);
    auto m = ec ? nullptr : run->group.Join(ex);
    if (!m) {
      // Left closed, so that the next datagram starts again from the beginning; this one is
      // dropped.
      sock.close(ec);
      co_return;
    }
    spawn(ex, directReader(run, std::move(m), dir, &sock, client, clientEp));
  }
  auto [sec, sn] = co_await sock.async_send_to(asio::buffer(data.data(), data.size()), to, tok);
  if (sec) ++*run->udpSendErrors;
  (void)sn;
}

asio::awaitable<void> udpLoop(std::shared_ptr<Run> run, std::shared_ptr<Member> memberParam) {
  auto member = std::move(memberParam);
  auto ex = co_await asio::this_coro::executor;
  // The node's address, looked up once per node: a switch of node gives new associations the
  // new one, while those already made keep theirs.
  std::shared_ptr<const Node> resolvedFor;
  std::optional<udp::endpoint> nodeEp;
  std::vector<uint8_t> buf(ssaead::kUDPBufferSize);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await run->udpConn->async_receive_from(asio::buffer(buf), from, tok);
    if (ec) {
      // A receive error does not have to mean the end of the socket. Only a closed socket, as left
      // by the OnClose hook, ends the loop.
      if (!run->udpConn->is_open()) break;
      continue;
    }
    // Shorter than the SOCKS5 UDP header's reserved and fragment bytes, which are cut off below;
    // without the check n - 3 would wrap around.
    if (n < 3) continue;
    std::string key = uri::JoinHostPort(from.address().to_string(), from.port());
    // Compares pointers, and SetNode creates a new Node each time, so choosing the same profile
    // again also leads to a fresh lookup.
    if (auto now = run->current(); now != resolvedFor) {
      resolvedFor = now;
      nodeEp = co_await resolveUDP(ex, now->addr);
    }
    auto datagram = std::span<const uint8_t>(buf.data() + 3, n - 3);
    const FlowRoute* route =
        co_await routeDatagram(*run, key, datagram, netutil::Decided(from.address(), from.port(), true));
    // A rejected or undecodable datagram is dropped without a reply to the client.
    if (!route || route->policy == routing::Policy::Reject) continue;
    if (route->policy == routing::Policy::Direct) {
      size_t len = 0;
      (void)netutil::DecodeAddr(datagram, &len);
      // The target wants the bare data, so the address is cut off; for IPv4 that is 7 bytes.
      co_await sendDirect(run, key, from, route->target, datagram.subspan(len));
      continue;
    }
    std::shared_ptr<Assoc> a;
    {
      // Nothing in this block suspends, so the mutex is not held across a co_await.
      std::lock_guard lk(run->assocMu);
      auto it = run->assocs.find(key);
      // An association made over an uplink that has since changed is pinned to the old one; one
      // made to a node that is no longer chosen goes too.
      if (it != run->assocs.end() &&
          (it->second->uplink != netutil::UplinkGeneration() || it->second->node != resolvedFor)) {
        // Set before the close, so the old reader stops even if a datagram had already reached it.
        it->second->cancelled = true;
        error_code ignored;
        it->second->sock.close(ignored);
        run->assocs.erase(it);
        it = run->assocs.end();
      }
      if (it != run->assocs.end()) {
        a = it->second;
      } else {
        if (!nodeEp) continue;
        auto fresh = std::make_shared<Assoc>(ex, resolvedFor, *nodeEp);
        error_code oec;
        fresh->sock.open(nodeEp->protocol(), oec);
        if (!oec && !netutil::BindUplink(fresh->sock.native_handle(), nodeEp->address())) continue;
        if (!oec) fresh->sock.bind(udp::endpoint(nodeEp->protocol(), 0), oec);
        if (oec) continue;
        auto m = run->group.Join(ex);
        // No membership means the group takes no new work, so the whole loop is left and the
        // cleanup below runs.
        if (!m) break;
        // Entered in the map before its reader starts, so the reader finds its entry when it comes
        // to remove it.
        run->assocs.emplace(key, fresh);
        a = fresh;
        spawn(ex, assocReader(run, std::move(m), fresh, key, from));
      }
    }
    // A Shadowsocks datagram carries the address and the data just as the client framed them, less
    // the three header bytes. Cipher and endpoint both come from the association, so they match
    // even if the current node changed during an await.
    auto sealed = a->node->cipher->SealPacket(std::span<const uint8_t>(buf.data() + 3, n - 3));
    auto [sec, sn] = co_await a->sock.async_send_to(asio::buffer(sealed), a->nodeEp, tok);
    if (sec) ++*run->udpSendErrors;
    (void)sn;
  }
  std::map<std::string, std::shared_ptr<Assoc>> all;
  {
    std::lock_guard lk(run->assocMu);
    // Takes the map out under the lock and closes the sockets after releasing it.
    all.swap(run->assocs);
  }
  // Closing only queues the readers' completions. They run after this loop, so none of them erases
  // from directs during the iteration.
  for (auto& [k, d] : run->directs) {
    error_code ignored;
    d->v4.close(ignored);
    d->v6.close(ignored);
  }
  for (auto& [k, a] : all) {
    a->cancelled = true;
    error_code ignored;
    a->sock.close(ignored);
  }
}

std::string listenError(const char* net, const std::string& addr, std::string_view op,
                        const error_code& ec) {
  return std::string("listen ") + net + ": listen " + net + " " + addr + ": " + std::string(op) + ": " +
         ec.message();
}

}  // namespace

Client::Client() : udpSendErrors_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// Run::report captures this client, so its run has to be stopped before the object goes away.
Client::~Client() { Stop(); }

Result<void> Client::Start(int64_t localPort, const config::Profile& p) {
  // Held for the whole of Start. Everything is built in a local Run, so a failure on the way
  // leaves run_ and the status as they were.
  std::lock_guard lk(status_.Mutex());
  if (status_.IsRunning()) return fail("already running");
  auto node = makeNode(p);
  if (!node) return fail(node.error());
  std::string want = "127.0.0.1:" + std::to_string(localPort);
  // Checked before the narrowing to 16 bits, where 65536 would turn into 0 and ask for any free
  // port.
  if (localPort < 0 || localPort > 65535)
    return fail("listen tcp: address " + want + ": invalid port");

  auto& pool = netutil::IoPool::Get();
  auto run = std::make_shared<Run>();
  run->node = *node;
  run->report = [this](const std::string& id, bool ok) { reportDial(id, ok); };
  run->udpSendErrors = udpSendErrors_;
  auto& udpCtx = pool.Next();
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  // With port 0 the system picks a number free for TCP; a UDP socket may hold the same number,
  // so a few other numbers are tried before giving up.
  error_code ec;
  uint16_t port = 0;
  for (int attempt = 0;; ++attempt) {
    if (auto bad = netutil::ListenLoopbackGroup(run->acceptors, static_cast<uint16_t>(localPort)))
      return fail(listenError("tcp", want, bad->step, bad->ec));
    port = run->acceptors[0]->local_endpoint(ec).port();

    run->udpConn = std::make_unique<udp::socket>(udpCtx);
    udp::endpoint uep(loopback, port);
    run->udpConn->open(uep.protocol(), ec);
    if (!ec) run->udpConn->bind(uep, ec);
    if (!ec) break;
    error_code ignored;
    // The TCP side is given up as well, since both sockets must share one number. The next attempt
    // fills the vector anew.
    for (auto& a : run->acceptors) a->close(ignored);
    run->acceptors.clear();
    run->udpConn->close(ignored);
    // Another try makes sense only with port 0 and a number already taken for UDP. A fixed port or
    // any other error is reported at once, and attempts 0 to 7 allow eight tries.
    if (localPort != 0 || ec != asio::error::address_in_use || attempt == 7)
      return fail(listenError("udp", "127.0.0.1:" + std::to_string(port), "bind", ec));
  }

  for (auto& a : run->acceptors) {
    auto ex = a->get_executor();
    auto acceptMember = run->group.Join(ex);
    // The raw pointer is good as long as the hook can run: acceptLoop owns the member and also
    // holds run, which owns the acceptor.
    acceptMember->OnClose([a = a.get()] {
      error_code ignored;
      a->close(ignored);
    });
    spawn(ex, acceptLoop(run, std::move(acceptMember), a.get()));
  }
  auto udpMember = run->group.Join(udpCtx.get_executor());
  udpMember->OnClose([r = run.get()] {
    error_code ignored;
    r->udpConn->close(ignored);
  });
  spawn(udpCtx.get_executor(), udpLoop(run, std::move(udpMember)));

  run_ = std::move(run);
  status_.SetRunning("127.0.0.1:" + std::to_string(port));
  return {};
}

void Client::Stop() {
  // run_ is emptied in the same step that takes the group to stop.
  status_.Stop([this] { netutil::StopGroup(std::exchange(run_, nullptr)->group); });
}

Result<void> Client::SetNode(const config::Profile& p) {
  // Built before the lock is taken, so a bad profile returns an error and leaves the current node
  // in use.
  auto node = makeNode(p);
  if (!node) return fail(node.error());
  std::lock_guard lk(status_.Mutex());
  if (!status_.IsRunning()) return fail("not running");
  std::lock_guard nl(run_->nodeMu);
  // New TCP connections use it from now on, while open ones keep their node. A UDP association is
  // replaced at its client's next datagram.
  run_->node = *node;
  return {};
}

namespace {

asio::awaitable<engine::ProbeResult> probe(std::shared_ptr<const Node> node, std::vector<uint8_t> first,
                                           std::chrono::milliseconds timeout) {
  using engine::ProbeError;
  using engine::ProbeFailure;
  auto ex = co_await asio::this_coro::executor;
  auto start = std::chrono::steady_clock::now();
  auto sock = co_await netutil::DialTCP(ex, node->addr, timeout);
  if (!sock) co_return std::unexpected(engine::DialFailure(sock.error().message));
  auto up = node->cipher->WrapStream(std::move(*sock));
  bool expired = false;
  netutil::Deadline deadline(ex);
  // The timeout covers dialling and the exchange together: with 5 seconds allowed and 1.2 spent on
  // the dial, 3.8 remain. If nothing remains, zero is used instead of a negative duration.
  auto left = timeout - (std::chrono::steady_clock::now() - start);
  // Closing the stream makes a pending write or read return, and the flag records that the
  // deadline was the cause.
  deadline.Arm(std::max<netutil::Duration>(left, netutil::Duration::zero()), [&expired, up] {
    expired = true;
    up->Close();
  });
  error_code ec = co_await up->WriteAll(first);
  uint8_t b = 0;
  std::size_t n = 0;
  // One byte back is enough: it shows that the node understood the request and that the target
  // answered.
  if (!ec) std::tie(ec, n) = co_await up->ReadSome(std::span<uint8_t>(&b, 1));
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  deadline.Clear();
  up->Close();
  // Looked at first, because the close by the deadline also leaves an error in ec, which would
  // otherwise be taken for an unreachable target.
  if (expired) co_return std::unexpected(ProbeError{ProbeFailure::Timeout, "timeout"});
  // Shadowsocks has no failure reply: a node that cannot reach the target, or that cannot
  // read what it was sent, just closes.
  if (ec || n == 0) co_return std::unexpected(ProbeError{ProbeFailure::TargetUnreachable, ec.message()});
  co_return took;
}

}  // namespace

// Blocks the calling thread until the coroutine has answered, so it must not be called on the pool
// thread that would have to run it.
engine::ProbeResult Probe(const config::Profile& p, const engine::ProbeRequest& req) {
  auto node = makeNode(p);
  if (!node) return std::unexpected(engine::ProbeError{engine::ProbeFailure::Engine, node.error().message});
  auto first = netutil::EncodeAddr(req.host, req.port);
  if (!first) return std::unexpected(engine::ProbeError{engine::ProbeFailure::Engine, first.error().message});
  // Address and request travel in a single write, so the target gets its data without another
  // round trip.
  first->insert(first->end(), req.payload.begin(), req.payload.end());
  std::promise<engine::ProbeResult> done;
  auto result = done.get_future();
  auto ex = netutil::IoPool::Get().Next().get_executor();
  // A test that fails by an exception (set_value is its last step) answers all the same.
  netutil::Spawn(
      ex, "sslocal",
      [](std::shared_ptr<const Node> n, std::vector<uint8_t> f, std::chrono::milliseconds t,
         std::promise<engine::ProbeResult>& out) -> asio::awaitable<void> {
        // The inputs come as parameters because those live in the coroutine's frame, while
        // captures would vanish with the temporary lambda. The promise can be a reference, as
        // Probe waits below until it is fulfilled.
        out.set_value(co_await probe(std::move(n), std::move(f), t));
      }(*node, std::move(*first), req.timeout, done),
      [&done] { done.set_value(std::unexpected(engine::ProbeError{engine::ProbeFailure::Engine, "test failed"})); });
  return result.get();
}

// Counts over the client's whole life: each Run shares the counter made in the constructor, so a
// restart does not reset it.
std::uint64_t Client::UDPSendErrors() const { return udpSendErrors_->load(); }

namespace {

class InProcessUpstream final : public netutil::Upstream {
 public:
  explicit InProcessUpstream(std::shared_ptr<Run> run) : run_(std::move(run)) {}

  // handleTCP's path after the SOCKS5 handshake, with the route already decided by the caller.
  asio::awaitable<Result<std::shared_ptr<netutil::Stream>>> Open(asio::any_io_executor ex, netutil::Address target,
                                                                 std::vector<uint8_t> early) override {
    // A copy in the frame, so the coroutine does not depend on this object once it is suspended.
    auto run = run_;
    auto member = run->group.Join(ex);
    // Opening fails this way once the run has been stopped, even though this object still holds
    // it.
    if (!member) co_return fail("not running");
    auto first = netutil::EncodeAddr(target.host, target.port);
    if (!first) co_return fail(first.error());
    first->insert(first->end(), early.begin(), early.end());
    auto node = run->current();
    auto sock = co_await netutil::DialTCP(ex, node->addr, kDialTimeout, member.get());
    run->report(node->id, sock.has_value());
    if (!sock) co_return fail(sock.error());
    auto up = node->cipher->WrapStream(std::move(*sock));  // DialTCP set TCP_NODELAY
    member->Watch(up);
    if (auto ec = co_await up->WriteAll(*first)) {
      up->Close();
      co_return fail(ec.message());
    }
    // The membership goes along with the stream instead of ending here, since the caller goes on
    // using the stream after Open returns.
    co_return netutil::HoldMembership(std::move(up), std::move(member));
  }

 private:
  std::shared_ptr<Run> run_;
};

}  // namespace

std::shared_ptr<netutil::Upstream> Client::InProcess() const {
  std::lock_guard lk(status_.Mutex());
  if (!status_.IsRunning()) return nullptr;
  // Tied to the present run: SetNode takes effect on the next Open, but after a Stop and a new
  // Start the caller has to ask again.
  return std::make_shared<InProcessUpstream>(run_);
}

}  // namespace velarin::sslocal
