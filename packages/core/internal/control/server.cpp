// The HTTP/1.1 layer of the control API: a listener served by one accept thread, each accepted
// connection on a thread of its own with blocking Beast I/O, since a handler may block for long
// (a password prompt, a subscription fetch) and must never stall the others.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "config/config.hpp"
#include "control/server.hpp"
#include "netutil/netutil.hpp"
#include "uri/uri.hpp"

namespace velarin::control {
namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string sockAddrText(const sockaddr_storage& ss) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), sizeof ss, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  return uri::JoinHostPort(host, serv);
}

// The port of a listen address in decimal: digits within 16 bits (the resolver would wrap a
// larger number) or a service name; an empty port asks for any.
Result<std::string> listenPort(const std::string& port) {
  if (port.empty()) return "0";
  if (uri::AllDigits(port)) {
    auto v = uri::ParseDecimal(port);
    if (!v || *v > 65535) return fail("listen tcp: address " + port + ": invalid port");
    return std::to_string(*v);
  }
  servent se{};
  servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || found == nullptr)
    return fail("listen tcp: lookup tcp/" + port + ": unknown port");
  return std::to_string(ntohs(static_cast<uint16_t>(found->s_port)));
}

// Beast keeps a field's name and value lengths in 16 bits and throws for a longer one, in the
// head or in the trailer of a chunked body: that is a head over the limit.
template <class F>
void readPart(F&& read, boost::system::error_code& ec) {
  try {
    read();
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  }
}

// The answer to a request that could not be read to its end; none when the client went away
// or the socket failed.
std::optional<Reply> unreadableReply(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return errorReply(431, "request header fields too large");
  if (ec == http::error::body_limit) return errorReply(413, "request body too large");
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == make_error_code(http::error::bad_chunk).category())
    return errorReply(400, ec.message());
  return std::nullopt;
}

void writeReply(asio::ip::tcp::socket& sock, Reply& rep, unsigned version, bool keepAlive,
                boost::system::error_code& ec) {
  http::response<http::string_body> res{static_cast<http::status>(rep.status), version};
  res.set(http::field::content_type, rep.contentType);
  if (rep.nosniff) res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::date, httpDate());
  res.body() = std::move(rep.body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  http::write(sock, res, ec);
}

// Closing with unread input resets the connection, which can destroy an answer still on its way
// to the client: end the sending side first and read on while the client still sends.
void drainBeforeClose(int fd) {
  using Clock = std::chrono::steady_clock;
  ::shutdown(fd, SHUT_WR);
  auto end = Clock::now() + std::chrono::seconds(10);
  char sink[16384];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

}  // namespace

std::string Server::Impl::listenAddr() const {
  std::lock_guard lock(mu);
  return boundAddr;
}

Result<void> Server::Impl::startHTTP(const std::string& addr) {
  try {
    boost::asio::ip::tcp::socket warm(blockingContext());
  } catch (const std::exception& e) {
    return fail(std::string("listen tcp ") + addr + ": " + e.what());
  }
  auto hp = uri::SplitHostPort(addr);
  if (!hp) return fail(wrap("listen tcp " + addr, hp.error()));
  const std::string& host = hp->host;
  auto port = listenPort(hp->port);
  if (!port) return fail(port.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port->c_str(), &hints, &res);
  if (gai != 0) return fail("listen tcp " + addr + ": " + ::gai_strerror(gai));
  int fd = -1;
  int lastErr = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    lastErr = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return fail("listen tcp " + addr + ": bind: " + errnoText(lastErr));

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (::pipe2(wakePipe, O_CLOEXEC) != 0) {
    ::close(fd);
    return fail("pipe: " + errnoText(errno));
  }
  {
    std::lock_guard lock(mu);
    listenFd = fd;
    boundAddr = sockAddrText(ss);
  }
  acceptThread = std::thread([this] { acceptLoop(); });
  return {};
}

// Blocking sockets need an executor, which is never run. It is made, with its reactor, when the
// server starts: made by the first connection it could fail for want of a descriptor, and that
// throw in a connection's thread would end the daemon.
asio::io_context& Server::Impl::blockingContext() {
  static asio::io_context ctx;
  return ctx;
}

void Server::Impl::acceptLoop() {
  for (;;) {
    int c = netutil::AcceptBlocking(listenFd, wakePipe[0]);
    if (c < 0) return;
    {
      std::lock_guard lock(mu);
      if (closed) {
        ::close(c);
        return;
      }
      conns.insert(c);
      ++liveConnThreads;
    }
    try {
      std::thread([this, c] { serveConn(c); }).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(mu);
        conns.erase(c);
        --liveConnThreads;
      }
      ::close(c);
      if (netutil::PauseUnlessWoken(wakePipe[0])) return;
    }
  }
}

void Server::Impl::serveConn(int fd) {
  {
    asio::ip::tcp::socket sock(blockingContext());
    boost::system::error_code ec;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    sock.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) ::close(fd);  // not the socket's, so its close below would leave it open
    try {
      if (!ec) serveRequests(sock);
    } catch (...) {
      // Whatever went wrong ends this connection only.
    }
    {
      std::lock_guard lock(mu);
      conns.erase(fd);
    }
    sock.close(ec);
  }
  std::lock_guard lock(mu);
  if (--liveConnThreads == 0) connsDone.notify_all();
}

void Server::Impl::serveRequests(asio::ip::tcp::socket& sock) {
  boost::system::error_code ec;
  boost::beast::flat_buffer buf;
  while (!ec) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(16 << 20);
    readPart([&] { http::read_header(sock, buf, parser, ec); }, ec);
    if (!ec && boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      http::write(sock, cont, ec);
      if (ec) break;
    }
    if (!ec) readPart([&] { http::read(sock, buf, parser, ec); }, ec);
    if (ec) {
      if (auto rep = unreadableReply(ec)) {
        writeReply(sock, *rep, 11, false, ec);
        drainBeforeClose(sock.native_handle());
      }
      break;
    }
    auto& req = parser.get();

    Request r;
    r.method = std::string(req.method_string());
    std::string target(req.target());
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      auto slash = target.find('/', target.find("//") + 2);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = std::move(req.body());

    Reply rep = Admitted(req.find(http::field::origin) != req.end(), req[http::field::host], listenAddr())
                    ? dispatch(r)
                    : errorReply(403, "forbidden");
    routing->Follow();

    bool keepAlive = req.keep_alive();
    writeReply(sock, rep, req.version(), keepAlive, ec);
    if (rep.afterWrite) rep.afterWrite();
    if (!keepAlive) break;
  }
}

Result<void> Server::Impl::closeHTTP() {
  std::unique_lock lock(mu);
  if (closed) return {};
  closed = true;
  if (wakePipe[1] >= 0) (void)!::write(wakePipe[1], "x", 1);
  // Closing every connection at once, requests in flight included: shutdown wakes the blocked
  // reader; the connection's own thread closes the descriptor.
  for (int c : conns) ::shutdown(c, SHUT_RDWR);
  lock.unlock();
  if (acceptThread.joinable()) acceptThread.join();
  lock.lock();
  if (listenFd >= 0) {
    ::close(listenFd);
    listenFd = -1;
  }
  // Handlers still running (a long fetch) get a moment; the process ends after Close anyway.
  connsDone.wait_for(lock, std::chrono::seconds(2), [&] { return liveConnThreads == 0; });
  return {};
}


Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::unique_ptr<Server> Server::New(std::shared_ptr<config::Manager> store) {
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>(std::move(store))));
}

Result<void> Server::StartHTTP(const std::string& addr) { return impl_->startHTTP(addr); }
std::string Server::ListenAddr() const { return impl_->listenAddr(); }

Result<void> Server::Close() {
  (void)impl_->Disconnect();
  return impl_->closeHTTP();
}

}  // namespace velarin::control
