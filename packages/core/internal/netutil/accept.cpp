// The accept loops, the loopback listener and an engine's stop.

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netutil/netutil.hpp"

namespace velarin::netutil {

bool AcceptStarved(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool AcceptStarved(const error_code& ec) {
  return ec.category() == boost::system::system_category() && AcceptStarved(ec.value());
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, bool spread, TaskGroup& group,
                                 std::string_view engineName, ServeFunc serve) {
  std::string engine(engineName);
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  auto& pool = IoPool::Get();
  for (;;) {
    error_code ec;
    tcp::socket sock(acceptor.get_executor());
    if (spread) {
      std::tie(ec, sock) = co_await acceptor.async_accept(pool.Next(), tok);
    } else {
      std::tie(ec, sock) = co_await acceptor.async_accept(tok);
    }
    if (ec) {
      if (!acceptor.is_open()) co_return;
      if (AcceptStarved(ec)) {
        asio::steady_timer t(acceptor.get_executor(), kAcceptPause);
        co_await t.async_wait(tok);
      }
      continue;
    }
    auto ex = sock.get_executor();
    auto member = group.Join(ex);
    if (!member) co_return;
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto stream = std::make_shared<TcpStream>(std::move(sock));
    member->Watch(stream);
    Spawn(ex, engine, serve(std::move(member), std::move(stream)));
  }
}

bool PauseUnlessWoken(int wakeFd) {
  pollfd w{wakeFd, POLLIN, 0};
  return ::poll(&w, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptPause).count())) > 0;
}

int AcceptBlocking(int listenFd, int wakeFd) {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (p[1].revents != 0) return -1;
    if ((p[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (AcceptStarved(errno) && PauseUnlessWoken(wakeFd)) return -1;
  }
}

std::optional<ListenFailure> ListenLoopback(tcp::acceptor& acceptor, uint16_t port) {
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (ec) return ListenFailure{"bind", ec};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenFailure{"listen", ec};
  return std::nullopt;
}

void StopGroup(TaskGroup& group) {
  group.CloseAll();
  if (!IoPool::Get().OnPoolThread()) group.Wait();
}

}  // namespace velarin::netutil
