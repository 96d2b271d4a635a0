// Rule routing at the local SOCKS5 proxies: the decision per CONNECT or datagram target, and
// the DIRECT and REJECT outcomes, which never reach the node.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netutil/netutil.hpp"

namespace velarin::netutil {

namespace {

constexpr auto kDirectDial = std::chrono::seconds(10);
constexpr uint8_t kReplyHostUnreachable = 0x04;
constexpr uint8_t kReplyRefused = 0x05;
constexpr uint8_t kReplyNotAllowed = 0x02;

asio::awaitable<void> runFn(std::function<void()> fn) {
  fn();
  co_return;
}

std::vector<uint8_t> socks5Reply(uint8_t code) { return {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

}  // namespace

asio::awaitable<void> OffThread(std::function<void()> fn) {
  // Lookups that block are few (the answers are cached), so a handful of threads is plenty.
  static asio::thread_pool pool(4);
  co_await asio::co_spawn(pool, runFn(std::move(fn)), asio::use_awaitable);
}

asio::awaitable<routing::Policy> DecideAddress(std::span<const uint8_t> rawAddr, bool udp) {
  auto a = DecodeAddr(rawAddr);
  if (!a) co_return routing::Policy::Proxy;  // the node's own framing refuses it
  co_return co_await DecideHost(a->host, a->port, udp);
}

asio::awaitable<routing::Policy> DecideHost(std::string host, uint16_t port, bool udp) {
  routing::Target t = routing::TargetOf(host, port, udp);
  routing::Policy p = routing::Policy::Proxy;
  if (routing::MayResolve(t)) co_await OffThread([&] { p = routing::Decide(t); });
  else p = routing::Decide(t);
  co_return p;
}

asio::awaitable<bool> RouteConnect(std::shared_ptr<TcpStream> client, const Socks5Request& req,
                                   TaskGroup::Member* member) {
  // Connections routed already (their source is marked) go to the node undecided: the HTTP
  // bridge's and the TUN stack's, which decided by the name only they saw (the Host, the TLS
  // server_name): deciding again here on the bare address could overrule a name rule.
  error_code pec;
  auto peer = client->Socket().remote_endpoint(pec);
  bool decided = !pec && Decided(peer.address(), peer.port(), false);
  routing::Policy p = routing::Policy::Proxy;
  if (!decided) p = co_await DecideAddress(req.addr, false);
  if (p == routing::Policy::Reject) {
    auto r = socks5Reply(kReplyNotAllowed);
    (void)co_await client->WriteAll(r);
    client->Close();
    co_return true;
  }
  if (p == routing::Policy::Proxy) {
    if (auto ec = co_await client->WriteAll(req.reply)) {
      client->Close();
      co_return true;
    }
    co_return false;
  }
  auto a = DecodeAddr(req.addr);
  if (!a) {
    client->Close();
    co_return true;
  }
  auto sock = co_await DialTCP(client->Executor(), a->String(), kDirectDial, member);
  if (!sock) {
    bool refused = sock.error().message.find("refused") != std::string::npos;
    auto r = socks5Reply(refused ? kReplyRefused : kReplyHostUnreachable);
    (void)co_await client->WriteAll(r);
    client->Close();
    co_return true;
  }
  auto direct = std::make_shared<TcpStream>(std::move(*sock));
  if (member) member->Watch(direct);
  if (auto ec = co_await client->WriteAll(req.reply)) {
    direct->Close();
    client->Close();
    co_return true;
  }
  co_await Relay(client, direct);
  direct->Close();
  client->Close();
  co_return true;
}

}  // namespace velarin::netutil
