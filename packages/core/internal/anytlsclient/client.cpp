// The engine: listener, SOCKS5 handshake, the dial function that opens sessions, and the relay
// of each local connection to one stream. The whole engine lives on one io_context of the pool,
// which is also the single executor the session client requires; connections handed over
// in-process (InProcess) take their streams from the same session pool as the SOCKS5 port's, and
// their bytes cross to the caller's thread through a queue.
#include <functional>
#include <sys/socket.h>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "anytls/anytls.hpp"
#include "anytlsclient/anytlsclient.hpp"
#include "engine/engine.hpp"
#include "netutil/netutil.hpp"
#include "target.hpp"

// GCC 12 pairs Asio's recycled frame allocation with the frame's own operator delete once it
// inlines the creation of one coroutine into another, and warns although both are Asio's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velarin::anytlsclient {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(12);
constexpr auto kTlsTimeout = std::chrono::seconds(12);
constexpr int kTlsWriteBuffer = 64 * 1024;
constexpr auto kHandshakeTimeout = std::chrono::seconds(20);

std::mutex timingMu;
anytls::PoolOptions poolTiming;

anytls::PoolOptions poolOptions() {
  std::lock_guard lk(timingMu);
  return poolTiming;
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE towards a node that has
// gone away. This one is the same BIO but sends without the signal, so the engine neither
// depends on the process ignoring SIGPIPE nor pays for blocking the signal around every call.
int sendQuietly(BIO* b, const char* in, int n) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  BIO_clear_retry_flags(b);
#ifdef MSG_NOSIGNAL
  ssize_t r = ::send(fd, in, static_cast<std::size_t>(n), MSG_NOSIGNAL);
#else
  ssize_t r = ::send(fd, in, static_cast<std::size_t>(n), 0);  // asio sets SO_NOSIGPIPE there
#endif
  if (r < 0 && BIO_sock_should_retry(static_cast<int>(r))) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

const BIO_METHOD* quietSocket() {
  static BIO_METHOD* m = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* q = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (!q) return q;
    BIO_meth_set_write(q, sendQuietly);
    BIO_meth_set_read(q, BIO_meth_get_read(base));
    BIO_meth_set_puts(q, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(q, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(q, BIO_meth_get_create(base));
    BIO_meth_set_destroy(q, BIO_meth_get_destroy(base));
    return q;
  }();
  return m;
}

// TLS straight over the socket: OpenSSL reads and writes the non-blocking socket itself and
// the coroutine waits for readiness whenever it asks to. Reading ahead lets one system call
// bring in several records.
class TlsTransport final : public anytls::Transport {
 public:
  TlsTransport(tcp::socket s, SSL_CTX* ctx) : sock_(std::move(s)), ssl_(SSL_new(ctx)) {}
  ~TlsTransport() override {
    if (ssl_) SSL_free(ssl_);
  }
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  tcp::socket& Socket() { return sock_; }
  SSL* Native() { return ssl_; }

  // Empty text on success, else why the handshake failed.
  asio::awaitable<std::string> Handshake() {
    error_code ec;
    sock_.non_blocking(true, ec);
    if (!ssl_ || ec || !attachSocket()) co_return std::string("cannot set up tls");
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_connect_state(ssl_);
    while (true) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      if (r == 1) co_return std::string();
      auto w = co_await waitFor(SSL_get_error(ssl_, r));
      if (w.ec) co_return failure(w.ec);
    }
  }

  asio::awaitable<anytls::IoResult> ReadSome(asio::mutable_buffer b) override {
    int want = static_cast<int>(std::min<std::size_t>(b.size(), 1 << 30));
    while (true) {
      ERR_clear_error();
      int n = SSL_read(ssl_, b.data(), want);
      if (n > 0) co_return anytls::IoResult{{}, static_cast<std::size_t>(n)};
      auto w = co_await waitFor(SSL_get_error(ssl_, n));
      if (w.ec) co_return w;
    }
  }

  asio::awaitable<anytls::IoResult> Write(asio::const_buffer b) override {
    auto* p = static_cast<const char*>(b.data());
    std::size_t left = b.size();
    while (left > 0) {
      ERR_clear_error();
      int n = SSL_write(ssl_, p, static_cast<int>(std::min<std::size_t>(left, 1 << 30)));
      if (n > 0) {
        p += n;
        left -= static_cast<std::size_t>(n);
        continue;
      }
      auto w = co_await waitFor(SSL_get_error(ssl_, n));
      if (w.ec) co_return w;
    }
    // The records of this write still in the buffer go out now, in one system call.
    BIO* wbio = SSL_get_wbio(ssl_);
    while (BIO_flush(wbio) <= 0) {
      if (!BIO_should_retry(wbio)) co_return anytls::IoResult{asio::error::connection_reset, 0};
      if (!sock_.is_open()) co_return anytls::IoResult{asio::error::operation_aborted, 0};
      auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) co_return anytls::IoResult{ec, 0};
    }
    co_return anytls::IoResult{{}, b.size()};
  }

  void Close() override {
    error_code ec;
    sock_.close(ec);
  }

 private:
  // Waits until the socket can do what OpenSSL asked for; an error when it cannot go on.
  asio::awaitable<anytls::IoResult> waitFor(int sslError) {
    tcp::socket::wait_type what;
    if (sslError == SSL_ERROR_WANT_READ) {
      what = tcp::socket::wait_read;
    } else if (sslError == SSL_ERROR_WANT_WRITE) {
      what = tcp::socket::wait_write;
    } else if (sslError == SSL_ERROR_ZERO_RETURN) {
      co_return anytls::IoResult{asio::error::eof, 0};
    } else {
      lastError_ = ERR_peek_last_error();
      co_return anytls::IoResult{sslError == SSL_ERROR_SYSCALL ? asio::error::connection_reset
                                                               : asio::error::access_denied,
                                 0};
    }
    if (!sock_.is_open()) co_return anytls::IoResult{asio::error::operation_aborted, 0};
    auto [ec] = co_await sock_.async_wait(what, kTuple);
    co_return anytls::IoResult{ec, 0};
  }

  // The socket BIO reads; writes go through a buffer in front of it, so that the records of one
  // write (one per 16 KiB) leave in a few large sends instead of one send each. Write flushes it.
  bool attachSocket() {
    const BIO_METHOD* method = quietSocket();
    BIO* sock = method ? BIO_new(method) : nullptr;
    BIO* buf = BIO_new(BIO_f_buffer());
    if (!sock || !buf || BIO_set_write_buffer_size(buf, kTlsWriteBuffer) != 1 || BIO_up_ref(sock) != 1) {
      BIO_free(sock);
      BIO_free(buf);
      return false;
    }
    BIO_set_fd(sock, static_cast<int>(sock_.native_handle()), BIO_NOCLOSE);
    BIO_push(buf, sock);
    SSL_set_bio(ssl_, sock, buf);  // one reference each: the read side and the chain
    return true;
  }

  std::string failure(const error_code& ec) const {
    if (lastError_ != 0) {
      const char* r = ERR_reason_error_string(lastError_);
      if (r) return r;
    }
    return ec == asio::error::connection_reset ? std::string("connection closed by the node") : ec.message();
  }

  tcp::socket sock_;
  SSL* ssl_;
  unsigned long lastError_ = 0;
};

// An AnyTLS stream seen as a netutil byte stream, so the common relay can carry it.
class StreamAdapter final : public netutil::Stream {
 public:
  StreamAdapter(asio::any_io_executor ex, std::unique_ptr<anytls::Stream> s) : ex_(ex), s_(std::move(s)) {}
  asio::any_io_executor Executor() override { return ex_; }
  asio::awaitable<error_code> WaitReadable() override {
    co_await s_->WaitReadable();
    co_return error_code{};
  }
  bool WaitsReadable() const override { return true; }
  std::pair<error_code, std::size_t> TryReadSome(std::span<uint8_t> buf) override {
    auto r = s_->TryReadSome(asio::buffer(buf.data(), buf.size()));
    return {r.ec, r.n};
  }
  asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto r = co_await s_->ReadSome(asio::buffer(buf.data(), buf.size()));
    co_return std::pair{r.ec, r.n};
  }
  asio::awaitable<error_code> WriteAll(std::span<const uint8_t> buf) override {
    co_return co_await s_->Write(asio::buffer(buf.data(), buf.size()));
  }
  void Close() override { s_->Close(); }

 private:
  asio::any_io_executor ex_;
  std::unique_ptr<anytls::Stream> s_;
};

// Runs onExpire once after d unless disarmed first. The callback may refer to the caller's
// frame: it runs only while the caller still waits on the operation it bounds.
class TimeLimit {
 public:
  TimeLimit(asio::any_io_executor ex, std::chrono::steady_clock::duration d, std::function<void()> onExpire)
      : timer_(ex), st_(std::make_shared<State>()) {
    timer_.expires_after(d);
    timer_.async_wait([st = st_, fn = std::move(onExpire)](error_code ec) {
      if (ec || st->disarmed) return;
      st->expired = true;
      fn();
    });
  }
  ~TimeLimit() { disarm(); }
  void disarm() {
    st_->disarmed = true;
    timer_.cancel();
  }
  bool expired() const { return st_->expired; }

 private:
  struct State {
    bool disarmed = false, expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> st_;
};

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A node as the dial path needs it: where it is, the name its certificate is checked against,
// the password's digest and the TLS settings of the profile.
struct Node {
  std::string id, host, port, serverName;
  std::array<uint8_t, 32> digest{};
  mutable ssl::context tls{ssl::context::tls_client};  // SSL_new takes a non-const context
};

std::shared_ptr<const Node> makeNode(const config::Profile& p) {
  auto n = std::make_shared<Node>();
  n->id = p.ID;
  n->digest = passwordDigest(p.Password);
  n->serverName = p.SNI.empty() ? "127.0.0.1" : p.SNI;
  n->host = p.Server;
  n->port = std::to_string(p.Port);
  error_code ec;
  if (p.Insecure) {
    n->tls.set_verify_mode(ssl::verify_none);
  } else {
    n->tls.set_verify_mode(ssl::verify_peer);
    n->tls.set_default_verify_paths(ec);
  }
  static const unsigned char alpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(n->tls.native_handle(), alpn, sizeof alpn - 1);
  SSL_CTX_set_default_read_buffer_len(n->tls.native_handle(), 64 * 1024);
  return n;
}

// One run of the engine, from Start to Stop. Touched on its executor only, except where noted.
struct Run : std::enable_shared_from_this<Run> {
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::shared_ptr<const Node> node;  // the node new streams go to
  std::shared_ptr<anytls::SessionClient> sessions;  // sessions to node
  // Pools of nodes chosen before: their streams run on until they end; closed at shutdown.
  std::vector<std::shared_ptr<anytls::SessionClient>> retired;
  std::function<void(const std::string&, bool)> report;  // the engine's dial observer
  netutil::TaskGroup group;  // thread-safe
  std::set<tcp::socket*> dialing;
  bool cancelled = false;
  std::uint64_t poolUplink = 0;  // the uplink generation the sessions were made in

  explicit Run(asio::io_context& io) : ex(io.get_executor()), acceptor(io) {}

  asio::awaitable<Result<std::unique_ptr<anytls::Transport>>> dial(std::shared_ptr<const Node> to);
  void newPool();
  // The pool new streams come from, for the SOCKS5 port and the in-process hand-over alike.
  std::shared_ptr<anytls::SessionClient> currentPool();
  void switchTo(std::shared_ptr<const Node> to);
  asio::awaitable<void> acceptLoop(std::shared_ptr<netutil::TaskGroup::Member> m);
  asio::awaitable<void> serve(std::shared_ptr<netutil::TaskGroup::Member> m,
                              std::shared_ptr<netutil::TcpStream> local);
  void shutdown();
};

asio::awaitable<Result<std::unique_ptr<anytls::Transport>>> Run::dial(std::shared_ptr<const Node> to) {
  auto self = shared_from_this();
  if (cancelled) co_return fail("stopped");
  const std::string& nodeHost = to->host;
  const std::string& nodePort = to->port;
  const std::string& serverName = to->serverName;
  auto stream = std::make_unique<TlsTransport>(tcp::socket(ex), to->tls.native_handle());
  auto& sock = stream->Socket();
  dialing.insert(&sock);
  struct Unregister {
    Run* r;
    tcp::socket* s;
    ~Unregister() { r->dialing.erase(s); }
  } unregister{this, &sock};

  // The lookup and the TCP connect get 12 seconds; closing the socket abandons both.
  tcp::resolver resolver(ex);
  TimeLimit tcpLimit(ex, kDialTimeout, [&resolver, &sock] {
    resolver.cancel();
    error_code ignored;
    sock.close(ignored);
  });
  auto [rec, eps] = co_await resolver.async_resolve(nodeHost, nodePort, kTuple);
  error_code ec = rec ? rec : asio::error::host_not_found;
  // Each address in turn, on a socket pinned to the uplink.
  std::string bindError;
  for (auto it = eps.begin(); !rec && it != eps.end() && !cancelled && !tcpLimit.expired(); ++it) {
    auto ep = it->endpoint();
    error_code ignored;
    sock.close(ignored);
    sock.open(ep.protocol(), ec);
    if (ec) continue;
    if (auto b = netutil::BindUplink(sock.native_handle(), ep.address()); !b) {
      bindError = b.error().message;
      break;
    }
    std::tie(ec) = co_await sock.async_connect(ep, kTuple);
    if (!ec) break;
  }
  tcpLimit.disarm();
  if (cancelled) co_return fail("stopped");
  if (tcpLimit.expired()) co_return fail("dial tcp: i/o timeout");
  if (!bindError.empty()) co_return fail("dial tcp: " + bindError);
  if (ec) co_return fail("dial tcp: " + ec.message());
  sock.set_option(tcp::no_delay(true), ec);

  // A node that takes the connection but never finishes TLS must not hold the local client
  // forever: the handshake and the preface get a time limit of their own.
  TimeLimit tlsLimit(ex, kTlsTimeout, [&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  SSL* h = stream->Native();
  if (!h) co_return fail("tls handshake: out of memory");
  if (isIPLiteral(serverName)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(h, serverName.c_str());
    SSL_set1_host(h, serverName.c_str());
  }
  auto why = co_await stream->Handshake();
  if (!why.empty() || cancelled) {
    tlsLimit.disarm();
    stream->Close();
    co_return fail("tls handshake: " + (cancelled ? std::string("stopped") : tlsLimit.expired() ? std::string("timeout") : why));
  }

  auto preface = buildPreface(to->digest, *anytls::CurrentPaddingScheme());
  auto w = co_await stream->Write(asio::buffer(preface));
  tlsLimit.disarm();
  if (w.ec || cancelled) {
    stream->Close();
    co_return fail("write preface: " + (cancelled ? std::string("stopped") : w.ec.message()));
  }
  co_return std::unique_ptr<anytls::Transport>(std::move(stream));
}

asio::awaitable<void> Run::acceptLoop(std::shared_ptr<netutil::TaskGroup::Member> /*member*/) {
  auto self = shared_from_this();
  // shutdown marks the run cancelled and closes the listener at once: a closed one is enough.
  co_await netutil::AcceptLoop(acceptor, false, group, "anytlsclient",
                               [this](std::shared_ptr<netutil::TaskGroup::Member> m,
                                      std::shared_ptr<netutil::TcpStream> local) {
                                 return serve(std::move(m), std::move(local));
                               });
}

asio::awaitable<void> Run::serve(std::shared_ptr<netutil::TaskGroup::Member> m,
                                 std::shared_ptr<netutil::TcpStream> local) {
  auto self = shared_from_this();

  netutil::Deadline deadline(ex);
  deadline.ArmClose(kHandshakeTimeout, local);
  auto req = co_await netutil::ServeSocks5Handshake(local->Socket(), false, true);
  deadline.Clear();
  if (!req || req->command != netutil::kCmdConnect) {
    local->Close();
    co_return;
  }
  if (co_await netutil::RouteConnect(local, *req, m.get())) co_return;

  auto pool = currentPool();
  if (!pool) co_return;
  auto stream = co_await pool->CreateStream();
  if (!stream) {
    if (anytls::debugPool()) std::fprintf(stderr, "[anytls] no stream: %s\n", stream.error().message.c_str());
    local->Close();
    co_return;
  }
  auto remote = std::make_shared<StreamAdapter>(ex, std::move(*stream));
  m->Watch(remote);
  auto target = targetAddress(req->addr);
  if (!target) {
    remote->Close();
    local->Close();
    co_return;
  }
  if (auto wec = co_await remote->WriteAll(*target)) {
    remote->Close();
    local->Close();
    co_return;
  }
  co_await netutil::Relay(local, remote);
  remote->Close();
  local->Close();
}

void Run::newPool() {
  poolUplink = netutil::UplinkGeneration();
  std::weak_ptr<Run> weak = shared_from_this();
  sessions = anytls::SessionClient::Create(
      ex,
      [weak, to = node]() -> asio::awaitable<Result<std::unique_ptr<anytls::Transport>>> {
        auto r = weak.lock();
        if (!r) co_return fail("stopped");
        auto t = co_await r->dial(to);
        if (r->report) r->report(to->id, t.has_value());
        co_return t;
      },
      poolOptions());
}

std::shared_ptr<anytls::SessionClient> Run::currentPool() {
  // Sessions made over an uplink that has changed since may run over a network that is gone:
  // streams from now on go over new ones.
  if (sessions && poolUplink != netutil::UplinkGeneration()) {
    sessions->Close();
    newPool();
  }
  return sessions;
}

void Run::switchTo(std::shared_ptr<const Node> to) {
  if (cancelled) return;
  node = std::move(to);
  if (sessions) retired.push_back(std::move(sessions));
  newPool();
}

void Run::shutdown() {
  cancelled = true;
  error_code ec;
  acceptor.close(ec);
  for (auto* s : dialing) s->close(ec);
  if (sessions) sessions->Close();
  for (auto& r : retired) r->Close();
}

}  // namespace

void SetIdleTimingForTests(std::chrono::milliseconds check, std::chrono::milliseconds timeout) {
  std::lock_guard lk(timingMu);
  poolTiming.IdleCheck = check;
  poolTiming.IdleTimeout = timeout;
}

struct Client::Impl {
  std::shared_ptr<Run> run;
};

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() { Stop(); }

Result<void> Client::Start(int64_t localPort, const config::Profile& p) {
  std::lock_guard lk(status_.Mutex());
  if (status_.IsRunning()) return fail("already running");
  if (localPort < 0 || localPort > 65535) return fail("listen tcp: invalid port " + std::to_string(localPort));

  auto& io = netutil::IoPool::Get().Next();
  auto run = std::make_shared<Run>(io);
  if (auto bad = netutil::ListenLoopback(run->acceptor, static_cast<uint16_t>(localPort)))
    return fail("listen tcp: " + bad->ec.message());
  error_code ec;
  auto bound = run->acceptor.local_endpoint(ec);

  run->node = makeNode(p);
  run->report = [this](const std::string& id, bool ok) { reportDial(id, ok); };
  run->newPool();

  auto member = run->group.Join(run->ex);
  member->OnClose([run] { run->shutdown(); });
  netutil::Spawn(run->ex, "anytlsclient", run->acceptLoop(std::move(member)));

  impl_->run = std::move(run);
  status_.SetRunning("127.0.0.1:" + std::to_string(bound.port()));
  return {};
}

void Client::Stop() {
  status_.Stop([this] {
    auto run = std::move(impl_->run);
    netutil::StopGroup(run->group);
    // Sessions may have been made by the last connection after its member closed; make sure.
    // The session client is also let go on its own thread, where its timers live.
    std::promise<void> done;
    asio::post(run->ex, [&] {
      run->shutdown();
      run->sessions.reset();
      run->retired.clear();
      done.set_value();
    });
    done.get_future().wait();
  });
}

Result<void> Client::SetNode(const config::Profile& p) {
  auto node = makeNode(p);
  std::lock_guard lk(status_.Mutex());
  if (!status_.IsRunning()) return fail("not running");
  auto run = impl_->run;
  std::promise<void> done;
  asio::post(run->ex, [&] {
    run->switchTo(std::move(node));
    done.set_value();
  });
  done.get_future().wait();
  return {};
}

namespace {

using engine::ProbeError;
using engine::ProbeFailure;

asio::awaitable<engine::ProbeResult> probe(std::shared_ptr<Run> run, std::vector<uint8_t> first,
                                           std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  bool expired = false;
  std::shared_ptr<netutil::Stream> remote;
  netutil::Deadline deadline(run->ex);
  deadline.Arm(timeout, [&] {
    expired = true;
    if (remote) remote->Close();
    run->shutdown();
  });
  auto stream = co_await run->sessions->CreateStream();
  if (!stream) {
    deadline.Clear();
    run->shutdown();
    if (expired) co_return std::unexpected(ProbeError{ProbeFailure::Timeout, "timeout"});
    co_return std::unexpected(engine::DialFailure(stream.error().message));
  }
  remote = std::make_shared<StreamAdapter>(run->ex, std::move(*stream));
  error_code ec = co_await remote->WriteAll(first);
  uint8_t b = 0;
  std::size_t n = 0;
  if (!ec) std::tie(ec, n) = co_await remote->ReadSome(std::span<uint8_t>(&b, 1));
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  deadline.Clear();
  remote->Close();
  run->shutdown();
  if (expired) co_return std::unexpected(ProbeError{ProbeFailure::Timeout, "timeout"});
  // A node that could not open the target ends the stream without a byte.
  if (ec || n == 0) co_return std::unexpected(ProbeError{ProbeFailure::TargetUnreachable, ec.message()});
  co_return took;
}

}  // namespace

engine::ProbeResult Probe(const config::Profile& p, const engine::ProbeRequest& req) {
  auto raw = netutil::EncodeAddr(req.host, req.port);
  if (!raw) return std::unexpected(ProbeError{ProbeFailure::Engine, raw.error().message});
  auto first = targetAddress(*raw);
  if (!first) return std::unexpected(ProbeError{ProbeFailure::Engine, first.error().message});
  first->insert(first->end(), req.payload.begin(), req.payload.end());
  auto& io = netutil::IoPool::Get().Next();
  auto run = std::make_shared<Run>(io);
  run->node = makeNode(p);
  std::promise<engine::ProbeResult> done;
  auto result = done.get_future();
  asio::post(run->ex, [run, &done, f = std::move(*first), t = req.timeout]() mutable {
    run->newPool();
    netutil::Spawn(run->ex, "anytlsclient",
                   [](std::shared_ptr<Run> r, std::vector<uint8_t> f, std::chrono::milliseconds t,
                      std::promise<engine::ProbeResult>& out) -> asio::awaitable<void> {
                     auto res = co_await probe(r, std::move(f), t);
                     r->sessions.reset();
                     out.set_value(std::move(res));
                   }(run, std::move(f), t, done),
                   [run, &done] {
                     run->shutdown();
                     run->sessions.reset();
                     done.set_value(std::unexpected(ProbeError{ProbeFailure::Engine, "test failed"}));
                   });
  });
  return result.get();
}

}  // namespace velarin::anytlsclient

namespace velarin::anytlsclient {

namespace {

using Down = asio::experimental::concurrent_channel<void(error_code, std::string)>;
constexpr std::size_t kCrossingChunk = 64 * 1024;
constexpr std::size_t kCrossingQueue = 4;  // chunks in flight towards the caller

// Carries a stream's bytes from the engine's thread to the caller's, a chunk (what the session
// holds, up to 64 KiB) at a time, until the end or an error, which goes last. The chunk is taken
// only once there is something to read: an idle connection holds no buffer.
asio::awaitable<void> pumpDown(std::shared_ptr<anytls::Stream> s, std::shared_ptr<Down> down) {
  while (true) {
    co_await s->WaitReadable();
    std::string chunk;
    chunk.resize_and_overwrite(kCrossingChunk, [](char*, std::size_t n) { return n; });
    auto r = s->TryReadSome(asio::buffer(chunk.data(), chunk.size()));
    if (r.ec == asio::error::would_block) continue;
    if (r.ec || r.n == 0) {
      co_await down->async_send(r.ec ? r.ec : asio::error::eof, std::string{}, kTuple);
      co_return;
    }
    chunk.resize(r.n);
    auto [ec] = co_await down->async_send(error_code{}, std::move(chunk), kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<error_code> writeOn(std::shared_ptr<anytls::Stream> s, const uint8_t* p, std::size_t n) {
  co_return co_await s->Write(asio::buffer(p, n));
}

// An in-process stream as its caller sees it: the session and the stream stay on the engine's
// thread, where one thread reads every session as the SOCKS5 port's do, and the caller takes
// the bytes from a queue between the two threads. A caller thread that reads the node's TLS
// itself sleeps and wakes once per piece the node sends: with flows on several stack threads
// that costs more per byte, and the node's side pays for each of those wake-ups.
class Crossing final : public netutil::Stream {
 public:
  Crossing(asio::any_io_executor cx, asio::any_io_executor ex, std::shared_ptr<anytls::Stream> s)
      : cx_(std::move(cx)), ex_(std::move(ex)), inner_(std::move(s)), down_(std::make_shared<Down>(cx_, kCrossingQueue)) {
    netutil::Spawn(ex_, "anytlsclient", pumpDown(inner_, down_));
  }
  ~Crossing() override {
    Close();
    // The stream and its session are let go on their own thread.
    asio::post(ex_, [s = std::move(inner_)] {});
  }
  Crossing(const Crossing&) = delete;
  Crossing& operator=(const Crossing&) = delete;

  asio::any_io_executor Executor() override { return cx_; }
  asio::awaitable<error_code> WaitReadable() override {
    if (leftPos_ < left_.size() || ended_ || closed_) co_return error_code{};
    auto down = down_;
    auto [ec, data] = co_await down->async_receive(kTuple);
    take(ec, std::move(data));
    co_return error_code{};
  }
  bool WaitsReadable() const override { return true; }
  std::pair<error_code, std::size_t> TryReadSome(std::span<uint8_t> buf) override {
    std::size_t n = 0;
    while (n < buf.size()) {
      if (leftPos_ < left_.size()) {
        auto k = std::min(buf.size() - n, left_.size() - leftPos_);
        std::memcpy(buf.data() + n, left_.data() + leftPos_, k);
        leftPos_ += k;
        n += k;
        continue;
      }
      left_ = {};
      leftPos_ = 0;
      if (ended_ || closed_) break;
      if (!down_->try_receive([this](error_code ec, std::string data) { take(ec, std::move(data)); })) break;
    }
    if (n > 0) return {error_code{}, n};
    if (closed_) return {asio::error::eof, 0};
    if (ended_) return {ended_, 0};
    return {asio::error::would_block, 0};
  }
  asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(std::span<uint8_t> buf) override {
    for (;;) {
      auto r = TryReadSome(buf);
      if (r.first != asio::error::would_block) co_return r;
      co_await WaitReadable();
    }
  }
  asio::awaitable<error_code> WriteAll(std::span<const uint8_t> buf) override {
    if (closed_) co_return asio::error::broken_pipe;
    co_return co_await asio::co_spawn(ex_, writeOn(inner_, buf.data(), buf.size()), asio::use_awaitable);
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    down_->cancel();
    down_->close();
    asio::post(ex_, [s = inner_] { s->Close(); });
  }

 private:
  void take(error_code ec, std::string data) {
    if (ec == asio::experimental::error::channel_closed || ec == asio::experimental::error::channel_cancelled) {
      ended_ = asio::error::eof;
    } else if (ec) {
      ended_ = ec;
    } else {
      left_ = std::move(data);
      leftPos_ = 0;
    }
  }

  asio::any_io_executor cx_, ex_;
  std::shared_ptr<anytls::Stream> inner_;  // used on ex_ only
  std::shared_ptr<Down> down_;
  std::string left_;
  std::size_t leftPos_ = 0;
  error_code ended_;
  bool closed_ = false;
};

struct Opened {
  std::string error;
  std::shared_ptr<anytls::Stream> stream;
};

class InProcessUpstream final : public netutil::Upstream {
 public:
  explicit InProcessUpstream(std::shared_ptr<Run> run) : run_(std::move(run)) {}

  // serve's path after the SOCKS5 handshake, with the route already decided by the caller.
  asio::awaitable<Result<std::shared_ptr<netutil::Stream>>> Open(asio::any_io_executor ex, netutil::Address target,
                                                                 std::vector<uint8_t> early) override {
    auto run = run_;
    auto member = run->group.Join(ex);
    if (!member) co_return fail("not running");
    auto raw = netutil::EncodeAddr(target.host, target.port);
    if (!raw) co_return fail(raw.error());
    auto first = targetAddress(*raw);
    if (!first) co_return fail(first.error());
    auto opened = co_await asio::co_spawn(run->ex, openOnEngine(run, std::move(*first), std::move(early)),
                                          asio::use_awaitable);
    if (!opened.stream) co_return fail(opened.error);
    auto remote = std::make_shared<Crossing>(ex, run->ex, std::move(opened.stream));
    member->Watch(remote);
    co_return netutil::HoldMembership(std::move(remote), std::move(member));
  }

 private:
  // On the engine's thread: a stream of the run's pool, with what the SOCKS5 port writes on it
  // for the same connection, the target first, then the client's bytes.
  static asio::awaitable<Opened> openOnEngine(std::shared_ptr<Run> run, std::vector<uint8_t> first,
                                              std::vector<uint8_t> early) {
    auto pool = run->currentPool();
    if (!pool) co_return Opened{"not running", nullptr};
    auto stream = co_await pool->CreateStream();
    if (!stream) co_return Opened{stream.error().message, nullptr};
    std::shared_ptr<anytls::Stream> s = std::move(*stream);
    error_code ec = co_await s->Write(asio::buffer(first));
    if (!ec && !early.empty()) ec = co_await s->Write(asio::buffer(early));
    if (ec) {
      s->Close();
      co_return Opened{ec.message(), nullptr};
    }
    co_return Opened{{}, std::move(s)};
  }

  std::shared_ptr<Run> run_;
};

}  // namespace

std::shared_ptr<netutil::Upstream> Client::InProcess() const {
  std::lock_guard lk(status_.Mutex());
  if (!status_.IsRunning()) return nullptr;
  return std::make_shared<InProcessUpstream>(impl_->run);
}

}  // namespace velarin::anytlsclient
