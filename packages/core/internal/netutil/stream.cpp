// Pooled buffers, TCP streams, deadlines, the relay and dialing.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <sys/socket.h>

#include "netutil/netutil.hpp"

namespace velarin::netutil {

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// Per-thread free list of transfer blocks, bounded so that a burst does not pin memory (2 MiB
// at most per thread: one bulk connection's two blocks).
struct FreeList {
  static constexpr std::size_t kKeep = 2;
  std::vector<uint8_t*> blocks;
  ~FreeList() {
    for (auto* b : blocks) ::operator delete(b);
  }
};
thread_local FreeList freeList;

}  // namespace

Buffer::Buffer() {
  if (!freeList.blocks.empty()) {
    p_ = freeList.blocks.back();
    freeList.blocks.pop_back();
  } else {
    p_ = static_cast<uint8_t*>(::operator new(kBufferSize));
  }
}

void Buffer::reset() {
  if (!p_) return;
  if (freeList.blocks.size() < FreeList::kKeep) {
    freeList.blocks.push_back(p_);
  } else {
    ::operator delete(p_);
  }
  p_ = nullptr;
}

Buffer::~Buffer() { reset(); }

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    reset();
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}

asio::awaitable<error_code> Stream::WaitReadable() { co_return error_code{}; }

std::pair<error_code, std::size_t> Stream::TryReadSome(std::span<uint8_t>) {
  return {asio::error::would_block, 0};
}

// ---------------------------------------------------------------------------------------------

namespace {

error_code lastError() { return error_code(errno, asio::error::get_system_category()); }

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int kSendFlags = MSG_DONTWAIT;  // asio sets SO_NOSIGPIPE on its sockets there
#endif

}  // namespace

SocketIo::SocketIo(tcp::socket& s) : sock_(s) {}

SocketIo::~SocketIo() = default;

std::pair<error_code, std::size_t> SocketIo::TryRead(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(sock_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      noteRead(static_cast<std::size_t>(n));
      return {error_code{}, static_cast<std::size_t>(n)};
    }
    if (n == 0) return {buf.empty() ? error_code{} : error_code(asio::error::eof), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
    return {lastError(), 0};
  }
}

asio::awaitable<error_code> SocketIo::WaitRead() {
  if (bulk_) {
    waiting_ = true;
    waitSince_ = std::chrono::steady_clock::now();
    if (!holdArmed_) armHold(kBulkHold);
  }
  auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, tok);
  waiting_ = false;
  co_return ec;
}

asio::awaitable<error_code> SocketIo::WriteAll(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    ssize_t n = ::send(sock_.native_handle(), buf.data(), buf.size(), kSendFlags);
    if (n >= 0) {
      buf = buf.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return lastError();
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, tok);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

void SocketIo::noteRead(std::size_t n) {
  lastRead_ = n;
  if (flushing_) {
    // The read a held-up wait let through: a stream that still brought a bulk run's worth in
    // that time keeps its batching; a tail or a pause ends it.
    flushing_ = false;
    setBulk(n >= kBulkKeep);
    return;
  }
  if (bulk_) {
    if (n < kBulkLowWater) setBulk(false);
  } else if (n < kLargeRead) {
    run_ = 0;
  } else if (++run_ >= kBulkRun) {
    setBulk(true);
  }
}

void SocketIo::setBulk(bool on) {
  run_ = 0;
  flushing_ = false;
  if (setLowWater(on ? kBulkLowWater : 1)) bulk_ = on;
}

bool SocketIo::setLowWater(std::size_t n) {
#ifdef __linux__
  // Lowering the mark makes the kernel signal readiness at once for what is already queued, so
  // a reader waiting under the high mark is woken.
  int lowat = static_cast<int>(n);
  return ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat) == 0;
#else
  (void)n;  // other kernels do not wake pollers on a changed mark
  return false;
#endif
}

void SocketIo::armHold(Duration d) {
  if (!hold_) hold_ = std::make_unique<Deadline>(sock_.get_executor());
  holdArmed_ = true;
  hold_->Arm(d, [this] { onHold(); });
}

// Runs at most once per kBulkHold while in bulk mode, however many waits there are meanwhile:
// re-arming the timer on every wait would cost a system call each.
void SocketIo::onHold() {
  holdArmed_ = false;
  if (!bulk_ || !waiting_) return;
  auto waited = std::chrono::steady_clock::now() - waitSince_;
  if (waited >= kBulkHold) {
    // Whatever has arrived goes now; the read that takes it decides whether bulk mode goes on.
    if (setLowWater(1)) {
      flushing_ = true;
    } else {
      setBulk(false);
    }
  } else {
    armHold(kBulkHold - waited);
  }
}

asio::awaitable<std::pair<error_code, std::size_t>> TcpStream::ReadSome(std::span<uint8_t> buf) {
  for (;;) {
    auto r = io_.TryRead(buf);
    if (r.first != asio::error::would_block) co_return r;
    if (auto ec = co_await io_.WaitRead()) co_return std::pair{ec, std::size_t{0}};
  }
}

TcpStream::~TcpStream() { unmark(); }

Result<void> TcpStream::MarkDecided() {
  error_code ec;
  auto local = sock_.local_endpoint(ec);
  if (ec) return fail("local address: " + ec.message());
  unmark();
  netutil::MarkDecided(local.address(), local.port(), false);
  mark_ = local;
  return {};
}

void TcpStream::unmark() {
  if (!mark_) return;
  UnmarkDecided(mark_->address(), mark_->port(), false);
  mark_.reset();
}

void TcpStream::Close() {
  unmark();
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

void TcpStream::Abort() {
  unmark();
  // A zero linger makes close send RST instead of FIN.
  error_code ec;
  sock_.set_option(asio::socket_base::linger(true, 0), ec);
  sock_.close(ec);
}

asio::awaitable<error_code> ReadFull(Stream& s, std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto [ec, n] = co_await s.ReadSome(buf.subspan(got));
    if (ec) co_return ec;
    got += n;
  }
  co_return error_code{};
}

// ---------------------------------------------------------------------------------------------

struct Deadline::State {
  explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  uint64_t gen = 0;
  std::function<void()> fn;
};

Deadline::Deadline(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}

Deadline::~Deadline() { Clear(); }

void Deadline::Arm(Duration d, std::function<void()> fn) {
  ++st_->gen;
  st_->fn = std::move(fn);
  st_->timer.expires_after(d);
  st_->timer.async_wait([st = st_, gen = st_->gen](error_code ec) {
    // A stale expiry (cleared or re-armed meanwhile) is recognised by its generation.
    if (ec || gen != st->gen || !st->fn) return;
    auto f = std::exchange(st->fn, nullptr);
    f();
  });
}

void Deadline::ArmClose(Duration d, const std::shared_ptr<Stream>& s) {
  Arm(d, [w = std::weak_ptr<Stream>(s)] {
    if (auto p = w.lock()) p->Close();
  });
}

void Deadline::Clear() {
  ++st_->gen;
  st_->fn = nullptr;
  st_->timer.cancel();
}

// ---------------------------------------------------------------------------------------------

namespace {

// Copies in a row without suspending before yielding the thread.
constexpr int kInlineCopies = 16;

// Copies src to dst until either fails; then gives the other direction (which reads dst and
// writes src) the grace period before both are closed. Closing dst alone would end its read but
// not a write to a client that has stopped reading, and the connection would outlive the cut.
asio::awaitable<void> copyOneWay(std::shared_ptr<Stream> src, std::shared_ptr<Stream> dst,
                                 Deadline& otherRead, Duration grace, bool resetIfSilent = false) {
  std::size_t carried = 0;
  error_code end;
  if (!src->WaitsReadable()) {
    std::vector<uint8_t> small(kSmallRelayRead);
    for (;;) {
      auto [ec, n] = co_await src->ReadSome(small);
      carried += n;
      if (n > 0) {
        if (auto wec = co_await dst->WriteAll(std::span<const uint8_t>(small.data(), n))) break;
      }
      if (ec) {
        end = ec;
        break;
      }
    }
  }
  // The buffer is kept only from one read to a read tried right after it, never across a wait.
  Buffer buf(nullptr);
  int inline_ = 0;
  while (src->WaitsReadable()) {
    if (!buf) {
      if (auto ec = co_await src->WaitReadable()) {
        end = ec;
        break;
      }
      buf = Buffer();
    }
    auto [ec, n] = src->TryReadSome(std::span<uint8_t>(buf.data(), kRelayReadSize));
    if (ec == asio::error::would_block) {
      buf.reset();
      continue;
    }
    carried += n;
    if (n > 0) {
      if (auto wec = co_await dst->WriteAll(std::span<const uint8_t>(buf.data(), n))) break;
    }
    if (ec) {
      end = ec;
      break;
    }
    if (!src->ReadAgain()) {
      buf.reset();
    } else if (++inline_ == kInlineCopies) {
      // Reads and writes that never block never suspend: let the thread's other connections
      // and timers run.
      inline_ = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  // Closed without a byte (not a stream that failed its own checks): whatever the other
  // direction still carries has nowhere to go.
  if (resetIfSilent && carried == 0 && (end == asio::error::eof || end == asio::error::connection_reset)) {
    dst->Abort();
    src->Close();
    co_return;
  }
  otherRead.Arm(grace, [r = std::weak_ptr<Stream>(dst), w = std::weak_ptr<Stream>(src)] {
    if (auto s = r.lock()) s->Close();
    if (auto s = w.lock()) s->Close();
  });
}

}  // namespace

asio::awaitable<void> Relay(std::shared_ptr<Stream> left, std::shared_ptr<Stream> right,
                            Duration grace, bool resetIfRightSilent) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Deadline leftRead(ex), rightRead(ex);
  try {
    co_await (copyOneWay(left, right, rightRead, grace) &&
              copyOneWay(right, left, leftRead, grace, resetIfRightSilent));
  } catch (...) {
    // Only allocation failure can get here; the caller closes both streams either way.
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

struct DialState {
  explicit DialState(asio::any_io_executor ex) : sock(ex), resolver(ex), timer(ex) {}
  tcp::socket sock;
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool timedOut = false;
  bool cancelled = false;
};

}  // namespace

asio::awaitable<Result<tcp::socket>> DialTCP(asio::any_io_executor ex, std::string hostport,
                                             Duration timeout, TaskGroup::Member* cancelOn) {
  auto hp = uri::SplitHostPort(hostport);
  if (!hp) co_return fail(hp.error());
  auto port = ParsePort(hp->port);
  if (!port) co_return fail("dial tcp " + hostport + ": invalid port");

  auto st = std::make_shared<DialState>(ex);
  st->timer.expires_after(timeout);
  st->timer.async_wait([w = std::weak_ptr<DialState>(st)](error_code ec) {
    auto s = w.lock();
    if (ec || !s) return;
    s->timedOut = true;
    s->resolver.cancel();
    error_code ignored;
    s->sock.close(ignored);
  });

  if (cancelOn) {
    cancelOn->OnClose([w = std::weak_ptr<DialState>(st)] {
      auto s = w.lock();
      if (!s) return;
      s->cancelled = true;
      s->resolver.cancel();
      error_code ignored;
      s->sock.close(ignored);
    });
  }
  std::vector<tcp::endpoint> eps;
  if (auto ip = LiteralIP(hp->host)) {
    eps.emplace_back(*ip, *port);
  } else {
    auto [ec, results] = co_await st->resolver.async_resolve(hp->host, hp->port, tok);
    if (ec) {
      st->timer.cancel();
      if (st->timedOut) co_return fail("dial tcp " + hostport + ": i/o timeout");
      co_return fail("dial tcp: lookup " + hp->host + ": " + ec.message());
    }
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  error_code last = asio::error::host_not_found;
  for (const auto& ep : eps) {
    if (st->timedOut || st->cancelled) break;
    error_code ec;
    st->sock.close(ec);
    st->sock.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    if (auto b = BindUplink(st->sock.native_handle(), ep.address()); !b) {
      st->timer.cancel();
      st->sock.close(ec);
      co_return fail("dial tcp " + hostport + ": " + b.error().message);
    }
    auto [cec] = co_await st->sock.async_connect(ep, tok);
    if (!cec) {
      st->timer.cancel();
      st->sock.set_option(tcp::no_delay(true), ec);
      co_return std::move(st->sock);
    }
    last = cec;
  }
  st->timer.cancel();
  if (st->timedOut) co_return fail("dial tcp " + hostport + ": i/o timeout");
  if (st->cancelled) co_return fail("dial tcp " + hostport + ": operation was canceled");
  co_return fail("dial tcp " + hostport + ": " + last.message());
}

}  // namespace velarin::netutil
