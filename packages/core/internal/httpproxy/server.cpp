// The bridge's listener, per-connection serving, and the SOCKS5 client.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "httpproxy/httpproxy.hpp"
#include "netutil/netutil.hpp"
#include "routing/routing.hpp"
#include "uri/uri.hpp"

// GCC 12 pairs Asio's recycled frame allocation with the frame's own operator delete once it
// inlines the creation of one coroutine into another, and warns although both are Asio's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velarin::httpproxy {

namespace asio = boost::asio;
using netutil::error_code;
using netutil::tcp;
using Member = netutil::TaskGroup::Member;

namespace {
constexpr auto kClientDeadline = std::chrono::seconds(30);
constexpr auto kSocksDial = std::chrono::seconds(10);
constexpr auto kSocksDeadline = std::chrono::seconds(15);
constexpr std::size_t kReadChunk = 4096;
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> a) {
  netutil::Spawn(ex, "httpproxy", std::move(a));
}
}  // namespace

struct Server::Run {
  std::string socks;
  std::shared_ptr<netutil::Upstream> upstream;  // the engine behind socks, when in this process
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // one per pool thread, same port
  netutil::TaskGroup group;
};

namespace {

using Run = Server::Run;

using StreamPtr = std::shared_ptr<netutil::Stream>;

// SOCKS5 client: no authentication, CONNECT only; each message in one write. The connection
// has been routed here already: its source is marked decided before the first byte, so that our
// own SOCKS5 port carries it to the node without deciding again.
asio::awaitable<Result<StreamPtr>> dialSOCKS5(std::string socksAddr, std::string target,
                                              Member* m) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await netutil::DialTCP(ex, socksAddr, kSocksDial, m);
  if (!conn) co_return fail(conn.error());
  auto s = std::make_shared<netutil::TcpStream>(std::move(*conn));
  m->Watch(s);
  netutil::Deadline deadline(ex);
  deadline.ArmClose(kSocksDeadline, s);
  auto bail = [&](std::string why) -> Result<StreamPtr> {
    s->Close();
    return fail(std::move(why));
  };
  if (auto marked = s->MarkDecided(); !marked) co_return bail(marked.error().message);
  const uint8_t greeting[3] = {0x05, 0x01, 0x00};
  if (auto ec = co_await s->WriteAll(greeting)) co_return bail(ec.message());
  uint8_t rep[4];
  if (auto ec = co_await netutil::ReadFull(*s, std::span<uint8_t>(rep, 2)))
    co_return bail(ec.message());
  if (rep[0] != 0x05 || rep[1] != 0x00) co_return bail("socks auth rejected");
  auto req = Socks5ConnectRequest(target);
  if (!req) co_return bail(req.error().message);
  if (auto ec = co_await s->WriteAll(*req)) co_return bail(ec.message());
  if (auto ec = co_await netutil::ReadFull(*s, std::span<uint8_t>(rep, 4)))
    co_return bail(ec.message());
  if (rep[0] != 0x05 || rep[1] != 0x00)
    co_return bail("socks connect failed: " + std::to_string(rep[1]));
  std::size_t rest = 0;
  switch (rep[3]) {
    case netutil::kAtypIPv4:
      rest = 6;
      break;
    case netutil::kAtypIPv6:
      rest = 18;
      break;
    case netutil::kAtypDomain: {
      uint8_t len;
      if (auto ec = co_await netutil::ReadFull(*s, std::span<uint8_t>(&len, 1)))
        co_return bail(ec.message());
      rest = std::size_t{len} + 2;
      break;
    }
    default:
      co_return bail("unknown atyp");
  }
  uint8_t skip[258];
  if (auto ec = co_await netutil::ReadFull(*s, std::span<uint8_t>(skip, rest)))
    co_return bail(ec.message());
  deadline.Clear();
  co_return s;
}

// The request handed to the engine in this process: what its SOCKS5 port would have been asked
// for, the head of a forwarded request and the client's early bytes in its first write. The
// route was decided here already.
asio::awaitable<Result<StreamPtr>> openInProcess(netutil::Upstream& upstream,
                                                                        asio::any_io_executor ex,
                                                                        const Plan& plan,
                                                                        std::span<const uint8_t> rest) {
  auto hp = uri::SplitHostPort(plan.target);
  if (!hp) co_return fail(hp.error());
  auto port = netutil::ParsePort(hp->port);
  if (!port) co_return fail("invalid port");
  netutil::Address target;
  target.host = hp->host;
  target.port = *port;
  std::vector<uint8_t> early;
  if (plan.kind == Plan::Kind::Forward) early.assign(plan.head.begin(), plan.head.end());
  early.insert(early.end(), rest.begin(), rest.end());
  co_return co_await upstream.Open(std::move(ex), std::move(target), std::move(early));
}

asio::awaitable<void> writeText(netutil::Stream& s, std::string_view text) {
  co_await s.WriteAll(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

asio::awaitable<void> serve(std::shared_ptr<Run> run, std::shared_ptr<Member> memberParam,
                            std::shared_ptr<netutil::TcpStream> client) {
  auto member = std::move(memberParam);
  auto ex = client->Executor();
  netutil::Deadline deadline(ex);
  deadline.ArmClose(kClientDeadline, client);

  // Read until the blank line that ends the head; a head over the bound is closed unanswered.
  std::string buf;
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    if (buf.size() >= kMaxHeadSize + kReadChunk) break;
    std::size_t old = buf.size();
    buf.resize(old + kReadChunk);
    auto [ec, n] = co_await client->ReadSome(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()) + old, kReadChunk));
    buf.resize(old + n);
    if (ec) break;
    headEnd = FindHeadEnd(buf);
  }
  if (headEnd == std::string::npos || headEnd > kMaxHeadSize) {
    client->Close();
    co_return;
  }
  auto head = ParseRequestHead(std::string_view(buf).substr(0, headEnd));
  if (!head) {
    client->Close();
    co_return;
  }
  Plan plan = PlanRequest(*head, DefaultUserAgent());
  if (plan.kind == Plan::Kind::BadRequest) {
    co_await writeText(*client, kBadRequest);
    client->Close();
    co_return;
  }
  routing::Policy policy = routing::Policy::Proxy;
  if (auto hp = uri::SplitHostPort(plan.target)) {
    if (auto port = netutil::ParsePort(hp->port)) policy = co_await netutil::DecideHost(hp->host, *port, false);
  }
  if (policy == routing::Policy::Reject) {
    co_await writeText(*client, kForbidden);
    client->Close();
    co_return;
  }
  // Bytes the client sent behind the head (early TLS data, a body) follow the rewritten head,
  // unchanged; handed to the engine in-process, all of them go with the target in its first write.
  auto early = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()) + headEnd,
                                        buf.size() - headEnd);
  bool handedOver = policy != routing::Policy::Direct && run->upstream;
  // (An if, not a conditional expression: GCC 12 mishandles co_await inside one.)
  // DialTCP sets TCP_NODELAY on what it dials.
  Result<StreamPtr> up = fail("not dialed");
  if (policy == routing::Policy::Direct) {
    auto sock = co_await netutil::DialTCP(ex, plan.target, kSocksDial, member.get());
    if (sock) {
      up = std::make_shared<netutil::TcpStream>(std::move(*sock));
      member->Watch(*up);
    }
  } else if (handedOver) {
    up = co_await openInProcess(*run->upstream, ex, plan, early);
    if (up) member->Watch(*up);
  } else {
    up = co_await dialSOCKS5(run->socks, plan.target, member.get());  // which watches its stream
  }
  if (!up) {
    co_await writeText(*client, kBadGateway);
    client->Close();
    co_return;
  }
  auto upstream = std::move(*up);
  auto closeBoth = [&] {
    upstream->Close();
    client->Close();
  };
  if (plan.kind == Plan::Kind::Tunnel) {
    if (auto ec = co_await client->WriteAll(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(kEstablished.data()), kEstablished.size()))) {
      closeBoth();
      co_return;
    }
  } else if (!handedOver) {
    if (auto ec = co_await upstream->WriteAll(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(plan.head.data()), plan.head.size()))) {
      closeBoth();
      co_return;
    }
  }
  deadline.Clear();
  if (!handedOver && !early.empty()) {
    if (auto ec = co_await upstream->WriteAll(early)) {
      closeBoth();
      co_return;
    }
  }
  buf = {};
  co_await netutil::Relay(client, upstream);
  closeBoth();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Run> run, std::shared_ptr<Member> memberParam,
                                 tcp::acceptor* acceptor) {
  auto member = std::move(memberParam);
  // Each connection is served on the thread of the listener that took it.
  co_await netutil::AcceptLoop(*acceptor, run->acceptors.size() == 1, run->group, "httpproxy",
                               [&run](std::shared_ptr<Member> m, std::shared_ptr<netutil::TcpStream> c) {
                                 return serve(run, std::move(m), std::move(c));
                               });
}

}  // namespace

Server::Server() = default;

Server::~Server() { Stop(); }

Result<void> Server::Start(int64_t port, const std::string& socksAddr,
                           std::shared_ptr<netutil::Upstream> upstream) {
  std::lock_guard lk(status_.Mutex());
  if (status_.IsRunning()) return fail("http proxy already running");
  if (port <= 0) return fail("invalid http port");
  if (socksAddr.empty()) return fail("socks address required");
  std::string want = "127.0.0.1:" + std::to_string(port);
  if (port > 65535)
    return fail("listen http proxy: listen tcp: address " + want + ": invalid port");
  auto run = std::make_shared<Run>();
  run->socks = socksAddr;
  run->upstream = std::move(upstream);
  if (auto bad = netutil::ListenLoopbackGroup(run->acceptors, static_cast<uint16_t>(port)))
    return fail("listen http proxy: listen tcp " + want + ": bind: " + bad->ec.message());
  error_code ec;
  for (auto& a : run->acceptors) {
    auto ex = a->get_executor();
    auto m = run->group.Join(ex);
    m->OnClose([a = a.get()] {
      error_code ignored;
      a->close(ignored);
    });
    spawn(ex, acceptLoop(run, std::move(m), a.get()));
  }
  status_.SetRunning("127.0.0.1:" + std::to_string(run->acceptors[0]->local_endpoint(ec).port()));
  socks = socksAddr;
  run_ = std::move(run);
  return {};
}

void Server::Stop() {
  status_.Stop([this] {
    socks.clear();
    netutil::StopGroup(std::exchange(run_, nullptr)->group);
  });
}

}  // namespace velarin::httpproxy
