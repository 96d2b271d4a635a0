// The accept loops, the loopback listener and an engine's stop.

#ifdef __linux__
#include <linux/filter.h>
#endif
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netutil/netutil.hpp"

namespace velarin::netutil {

// Accepts connections on listening sockets, through a coroutine loop or a blocking poll, opens
// loopback listeners and shuts a task group down. Both accept paths use AcceptStarved to tell a
// shortage of descriptors or memory from other errors: a shortage leaves the connection queued, so
// retrying at once would spin, and they pause for kAcceptPause instead. AcceptLoop ends once its
// acceptor is closed or the group refuses a new member; AcceptBlocking gives up when its wake
// descriptor reports an event or poll fails.
bool AcceptStarved(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Error numbers from other categories may coincide with errno values, so only the system category
// is compared.
bool AcceptStarved(const error_code& ec) {
  return ec.category() == boost::system::system_category() && AcceptStarved(ec.value());
}

// With spread, each socket is accepted onto the pool's next executor and served there; otherwise
// it stays on the acceptor's. The acceptor and group are held by reference across suspensions, so
// both must outlive this coroutine.
asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, bool spread, TaskGroup& group,
                                 std::string_view engineName, ServeFunc serve) {
  std::string engine(engineName);
  // Failures arrive as an error code instead of an exception, so a failed accept doesn't end the
  // loop.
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
    // Returning here destroys sock, which closes the connection just accepted.
    if (!member) co_return;
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto stream = std::make_shared<TcpStream>(std::move(sock));
    // Must come before the spawn, which moves both member and stream away.
    member->Watch(stream);
    Spawn(ex, engine, serve(std::move(member), std::move(stream)));
  }
}

// True if wakeFd reported an event during the pause. A timeout gives 0 and an interrupted poll -1,
// so both count as not woken.
bool PauseUnlessWoken(int wakeFd) {
  pollfd w{wakeFd, POLLIN, 0};
  return ::poll(&w, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptPause).count())) > 0;
}

// Returns a connected descriptor that the caller must close, or -1 to stop.
int AcceptBlocking(int listenFd, int wakeFd) {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Checked before the listener, so a stop wins over a waiting connection. The wake descriptor
    // is not read here.
    if (p[1].revents != 0) return -1;
    if ((p[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (AcceptStarved(errno) && PauseUnlessWoken(wakeFd)) return -1;
  }
}

// Each step runs only if the one before succeeded, and a failed open or option is reported as
// "bind". The acceptor may be left open on failure.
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

// On Linux this opens one listener per pool slot, all on one port; elsewhere a single one. On
// failure out is left empty, so callers don't see a partial group.
std::optional<ListenFailure> ListenLoopbackGroup(std::vector<std::unique_ptr<tcp::acceptor>>& out,
                                                 uint16_t port) {
  auto& pool = IoPool::Get();
  const std::size_t n = pool.Size();
  out.clear();
  auto fail = [&out](std::string_view step, error_code ec) {
    error_code ignored;
    for (auto& a : out) a->close(ignored);
    out.clear();
    return ListenFailure{step, ec};
  };
#ifndef __linux__
  out.push_back(std::make_unique<tcp::acceptor>(pool.Next()));
  if (auto bad = ListenLoopback(*out[0], port)) return fail(bad->step, bad->ec);
  return std::nullopt;
#else
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  out.push_back(std::make_unique<tcp::acceptor>(pool.At(0)));
  auto& first = *out[0];
  first.open(ep.protocol(), ec);
  if (!ec) first.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) first.bind(ep, ec);
  // Marked for port reuse only once it holds the port, so the bind above failed on any socket
  // there, one marked so or not.
  if (!ec) first.set_option(ReusePort(true), ec);
  if (ec) return fail("bind", ec);
  first.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // Port 0 lets the system choose, so the real port is read back for the other listeners to share.
  ep.port(first.local_endpoint(ec).port());
  if (ec) return fail("bind", ec);
  // The listener for a connection: a random one of the first n of the group, which are these.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(n)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  // The program returns a random number modulo n, used as an index in the order the listeners
  // joined. With n = 4, a random 10 gives 2, the third listener.
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  if (::setsockopt(first.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog,
                   sizeof prog) != 0)
    return fail("listen", error_code(errno, boost::system::system_category()));
  for (std::size_t i = 1; i < n; ++i) {
    auto a = std::make_unique<tcp::acceptor>(pool.At(i));
    a->open(ep.protocol(), ec);
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    // Set before the bind here, unlike on the first socket, because the port is already held and
    // the bind would otherwise fail.
    if (!ec) a->set_option(ReusePort(true), ec);
    if (!ec) a->bind(ep, ec);
    // Stored before ec is checked, so that fail closes this acceptor too.
    out.push_back(std::move(a));
    if (ec) return fail("bind", ec);
    out.back()->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
  }
  return std::nullopt;
#endif
}

void StopGroup(TaskGroup& group) {
  group.CloseAll();
  // A pool thread must not block here, as the tasks being waited for may need it to finish. On
  // such a thread the call can return while they are still ending.
  if (!IoPool::Get().OnPoolThread()) group.Wait();
}

}  // namespace velarin::netutil
