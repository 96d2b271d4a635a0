#include "netutil/netutil.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velarin::netutil {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ParsePort, Table) {
  const std::pair<std::string, int> cases[] = {
      {"0", 0}, {"80", 80}, {"65535", 65535}, {"65536", -1},
      {"", -1}, {"-1", -1}, {"8a", -1},       {"000080", -1},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParsePort(in);
    if (want < 0) {
      EXPECT_FALSE(r.has_value()) << in;
    } else {
      ASSERT_TRUE(r.has_value()) << in;
      EXPECT_EQ(*r, want);
    }
  }
}

TEST(SocksAddress, EncodeDecodeRoundTrip) {
  struct Case {
    std::string host;
    uint16_t port;
    Bytes wire;
    std::string back;  // host as decoded
  };
  const Case cases[] = {
      {"192.0.2.10", 80, {1, 192, 0, 2, 10, 0, 80}, "192.0.2.10"},
      {"::ffff:192.0.2.10", 443, {1, 192, 0, 2, 10, 1, 187}, "192.0.2.10"},
      {"2001:db8::1",
       443,
       {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187},
       "2001:db8::1"},
      {"example.com",
       8080,
       {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x1f, 0x90},
       "example.com"},
      {"", 1, {3, 0, 0, 1}, ""},
  };
  for (const auto& c : cases) {
    auto enc = EncodeAddr(c.host, c.port);
    ASSERT_TRUE(enc.has_value()) << c.host;
    EXPECT_EQ(*enc, c.wire) << c.host;
    std::size_t used = 0;
    Bytes withTail = *enc;
    withTail.push_back(0xAA);
    auto dec = DecodeAddr(withTail, &used);
    ASSERT_TRUE(dec.has_value()) << c.host;
    EXPECT_EQ(used, c.wire.size());
    EXPECT_EQ(dec->host, c.back);
    EXPECT_EQ(dec->port, c.port);
  }
}

TEST(SocksAddress, Errors) {
  EXPECT_EQ(EncodeAddr(std::string(255, 'a'), 1)->size(), 259u);
  EXPECT_EQ(EncodeAddr(std::string(256, 'a'), 1).error().message, "hostname too long");
  EXPECT_EQ(EncodeAddr("example.com:0").error().message, "invalid port");
  EXPECT_EQ(EncodeAddr("example.com:99999").error().message, "invalid port");
  EXPECT_EQ(EncodeAddr("example.com").error().message,
            "address example.com: missing port in address");
  const std::pair<Bytes, std::string> bad[] = {
      {{}, "short address"},           {{3}, "short address"},
      {{1, 1, 2, 3}, "short address"}, {{3, 5, 'a', 'b'}, "short address"},
      {{5, 0, 0}, "unknown atyp"},     {{0}, "unknown atyp"},
  };
  for (const auto& [b, want] : bad) EXPECT_EQ(DecodeAddr(b).error().message, want);
}

TEST(Socks5Handshake, Table) {
  using S = Socks5Handshake::State;
  const Bytes local = EncodeEndpoint(asio::ip::make_address("127.0.0.1"), 1080);
  const Bytes ok = {5, 0};
  const Bytes connectOK = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const Bytes udpOK = {5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes v4 = {1, 192, 0, 2, 1, 0, 80};
  const Bytes dom = {3, 3, 'a', '.', 'b', 1, 0};
  struct Case {
    const char* name;
    Bytes in;
    bool allowUDP;
    S state;
    Bytes written;
    Bytes addr;
  };
  const Case cases[] = {
      {"connect ipv4", cat({{5, 1, 0}, {5, 1, 0}, v4}), true, S::Connect, cat({ok, connectOK}), v4},
      {"connect domain", cat({{5, 1, 0}, {5, 1, 0}, dom}), false, S::Connect, cat({ok, connectOK}),
       dom},
      {"only user/pass offered", cat({{5, 1, 2}, {5, 1, 0}, v4}), true, S::Connect,
       cat({ok, connectOK}), v4},
      {"version not examined", cat({{4, 2, 0, 2}, {9, 1, 9}, v4}), true, S::Connect,
       cat({ok, connectOK}), v4},
      {"no methods", cat({{5, 0}, {5, 1, 0}, v4}), true, S::Connect, cat({ok, connectOK}), v4},
      {"udp associate", cat({{5, 1, 0}, {5, 3, 0}, v4}), true, S::UDPAssociate, cat({ok, udpOK}),
       v4},
      {"udp refused", cat({{5, 1, 0}, {5, 3, 0}, v4}), false, S::Failed,
       cat({ok, {5, 7, 0, 1, 0, 0, 0, 0, 0, 0}}), {}},
      {"bind", cat({{5, 1, 0}, {5, 2, 0}, v4}), true, S::Failed, ok, {}},
      {"unknown command", cat({{5, 1, 0}, {5, 9, 0}, v4}), true, S::Failed, ok, {}},
      {"unknown atyp", cat({{5, 1, 0}, {5, 1, 0}, {2, 0, 0}}), true, S::Failed, ok, {}},
      {"truncated address", cat({{5, 1, 0}, {5, 1, 0}, {1, 1, 2}}), true, S::Reading, ok, {}},
      {"greeting only", {5, 2, 0}, true, S::Reading, {}, {}},
  };
  for (const auto& c : cases) {
    auto out = RunSocks5Handshake(c.in, c.allowUDP, local);
    EXPECT_EQ(out.state, c.state) << c.name;
    EXPECT_EQ(out.written, c.written) << c.name;
    if (c.state == S::Connect || c.state == S::UDPAssociate) {
      EXPECT_EQ(out.addr, c.addr) << c.name;
      EXPECT_EQ(out.consumed, c.in.size()) << c.name;
    }
  }
  // Every read is bounded by the longest address.
  Socks5Handshake h(true, local);
  Bytes longName = {3, 255};
  longName.resize(2 + 255 + 2, 'x');
  auto out = RunSocks5Handshake(cat({{5, 255}, Bytes(255, 0), {5, 1, 0}, longName}), true, local);
  EXPECT_EQ(out.state, S::Connect);
  EXPECT_EQ(out.addr.size(), 259u);
  EXPECT_EQ(EncodeEndpoint(asio::ip::make_address("::1"), 1).size(), 19u);
}

// Whatever methods a client offers (none, others, the private range) the answer is "no
// authentication", and the request that follows is read the same way.
TEST(Socks5Handshake, OfferedMethodsAreIgnored) {
  const std::vector<uint8_t> greetings[] = {
      {0x05, 0x01, 0x00}, {0x05, 0x02, 0x00, 0x80}, {0x05, 0x02, 0x80, 0x02},
      {0x05, 0x00},       {0x05, 0x01, 0x81},
  };
  const std::vector<uint8_t> request = {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80};
  for (const auto& g : greetings) {
    std::vector<uint8_t> in = g;
    in.insert(in.end(), request.begin(), request.end());
    auto out = RunSocks5Handshake(in, false, {});
    EXPECT_EQ(out.state, Socks5Handshake::State::Connect) << int(g[1]);
    EXPECT_EQ(out.consumed, in.size()) << int(g[1]);
    EXPECT_EQ(out.addr, std::vector<uint8_t>(request.begin() + 3, request.end())) << int(g[1]);
    EXPECT_EQ(std::vector<uint8_t>(out.written.begin(), out.written.begin() + 2),
              (std::vector<uint8_t>{0x05, 0x00}));
  }
}

// --- live sockets -------------------------------------------------------------------------------

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

struct Loop {
  asio::io_context ctx;
  // Declared before the thread: a run() that starts with no work returns at once and leaves the
  // context stopped, so nothing posted later would ever run.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread t{[this] { ctx.run(); }};
  ~Loop() {
    guard.reset();
    ctx.stop();
    t.join();
  }
  template <class F>
  auto run(F&& f) {
    return asio::co_spawn(ctx, std::forward<F>(f), asio::use_future).get();
  }
};

// A connected pair of sockets on the loop's context.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> socketPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ex);
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  tcp::socket b = co_await acc.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(a), std::move(b)};
}

TEST(Handshake, OverSocketsConnectAndUDP) {
  Loop loop;
  auto result = loop.run([]() -> asio::awaitable<std::pair<Bytes, Bytes>> {
    auto [cli, srv] = co_await socketPair();
    const Bytes req = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(cli, asio::buffer(req), asio::use_awaitable);
    auto r = co_await ServeSocks5Handshake(srv, true);
    Bytes reply(12);
    co_await asio::async_read(cli, asio::buffer(reply), asio::use_awaitable);
    co_return std::pair{r ? r->addr : Bytes{}, reply};
  });
  EXPECT_EQ(result.first, (Bytes{1, 0, 0, 0, 0, 0, 0}));
  auto port = result.second;
  EXPECT_EQ(Bytes(port.begin(), port.begin() + 10), (Bytes{5, 0, 5, 0, 0, 1, 127, 0, 0, 1}));
}

// A stream that cannot wait for readability (like a multiplexed session stream).
class Opaque final : public Stream {
 public:
  explicit Opaque(std::shared_ptr<TcpStream> s) : s_(std::move(s)) {}
  asio::any_io_executor Executor() override { return s_->Executor(); }
  asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(std::span<uint8_t> b) override {
    co_return co_await s_->ReadSome(b);
  }
  asio::awaitable<error_code> WriteAll(std::span<const uint8_t> b) override {
    co_return co_await s_->WriteAll(b);
  }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<TcpStream> s_;
};

// Relay: bytes pass both ways, and after one side ends the other is cut after the grace; with
// streams that wait for readability and with streams that cannot.
TEST(Relay, CopiesBothWaysAndCutsAfterGrace) {
  for (bool opaque : {false, true}) {
    Loop loop;
    auto elapsed = loop.run([opaque]() -> asio::awaitable<std::pair<bool, double>> {
      auto [a1, a2] = co_await socketPair();
      auto [b1, b2] = co_await socketPair();
      std::shared_ptr<Stream> left = std::make_shared<TcpStream>(std::move(a2));
      std::shared_ptr<Stream> right = std::make_shared<TcpStream>(std::move(b1));
      if (opaque) right = std::make_shared<Opaque>(std::static_pointer_cast<TcpStream>(right));
      auto t0 = std::chrono::steady_clock::now();
      bool same = false;
      auto client = [&]() -> asio::awaitable<void> {
        // Client a1 <-> left ... right <-> b2 (the "node").
        Bytes big(1 << 20);
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
        Bytes got(big.size());
        using namespace asio::experimental::awaitable_operators;
        co_await (asio::async_write(a1, asio::buffer(big), asio::use_awaitable) &&
                  asio::async_read(b2, asio::buffer(got), asio::use_awaitable));
        same = got == big;
        co_await asio::async_write(b2, asio::buffer(big.data(), 1000), asio::use_awaitable);
        Bytes back(1000);
        co_await asio::async_read(a1, asio::buffer(back), asio::use_awaitable);
        same = same && std::equal(back.begin(), back.end(), big.begin());
        // The client closes; b2 stays open and silent: the relay ends after the grace.
        a1.close();
      };
      using namespace asio::experimental::awaitable_operators;
      co_await (Relay(left, right, std::chrono::milliseconds(300)) && client());
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      co_return std::pair{same, secs};
    });
    EXPECT_TRUE(elapsed.first) << opaque;
    EXPECT_GE(elapsed.second, 0.25) << opaque;  // the silent side was given the grace period
    EXPECT_LT(elapsed.second, 5.0) << opaque;
  }
}

// The cut ends the relay even when the remaining direction is stuck writing: the client has sent
// its end and reads nothing more while the node keeps sending.
TEST(Relay, CutEndsAWriteToAClientThatStoppedReading) {
  Loop loop;
  auto r = loop.run([]() -> asio::awaitable<std::pair<std::size_t, double>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a1, a2] = co_await socketPair();
    auto [b1, b2] = co_await socketPair();
    auto left = std::make_shared<TcpStream>(std::move(a2));
    auto right = std::make_shared<TcpStream>(std::move(b1));
    auto t0 = std::chrono::steady_clock::now();
    a1.shutdown(tcp::socket::shutdown_send);
    auto flood = [&]() -> asio::awaitable<void> {
      Bytes chunk(1 << 16);
      for (;;) {
        auto [ec, n] = co_await asio::async_write(b2, asio::buffer(chunk), tok);
        if (ec) break;
      }
    };
    asio::steady_timer watchdog(ex, std::chrono::seconds(10));
    using namespace asio::experimental::awaitable_operators;
    auto done = co_await ((Relay(left, right, std::chrono::milliseconds(300)) && flood()) ||
                          watchdog.async_wait(asio::use_awaitable));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    co_return std::pair{done.index(), secs};
  });
  EXPECT_EQ(r.first, 0u) << "the relay outlived its cut";
  EXPECT_GE(r.second, 0.25);
  EXPECT_LT(r.second, 5.0);
}

// A node that ends without a byte (it could not reach the target) resets the client at once when
// asked to; one that answered first, or a relay not asked, keeps the grace and ends plainly.
TEST(Relay, SilentRightSideResetsTheClientAtOnce) {
  struct Case {
    bool reset;
    std::size_t answer;
    bool wantReset;
    bool wantFast;
  };
  for (const Case& c : {Case{true, 0, true, true}, Case{true, 3, false, false}, Case{false, 0, false, false}}) {
    Loop loop;
    auto r = loop.run([c]() -> asio::awaitable<std::tuple<error_code, std::size_t, double>> {
      auto [a1, a2] = co_await socketPair();
      auto [b1, b2] = co_await socketPair();
      auto left = std::make_shared<TcpStream>(std::move(a2));
      auto right = std::make_shared<TcpStream>(std::move(b1));
      auto t0 = std::chrono::steady_clock::now();
      error_code end;
      std::size_t got = 0;
      auto client = [&]() -> asio::awaitable<void> {
        Bytes buf(64);
        for (;;) {
          auto [ec, n] = co_await a1.async_read_some(asio::buffer(buf), tok);
          got += n;
          if (ec) {
            end = ec;
            break;
          }
        }
      };
      auto node = [&]() -> asio::awaitable<void> {
        if (c.answer > 0) co_await asio::async_write(b2, asio::buffer(Bytes(c.answer, 7)), asio::use_awaitable);
        b2.close();
      };
      using namespace asio::experimental::awaitable_operators;
      co_await (Relay(left, right, std::chrono::milliseconds(1500), c.reset) && client() && node());
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      co_return std::tuple{end, got, secs};
    });
    auto [end, got, secs] = r;
    EXPECT_EQ(end == asio::error::connection_reset, c.wantReset) << end.message() << " case " << c.answer;
    EXPECT_EQ(got, c.answer);
    if (c.wantFast) EXPECT_LT(secs, 0.5);
    else EXPECT_GE(secs, 1.4);
  }
}

// A download switches the node side to bulk reading, yet the last bytes of the burst and a single
// byte sent after it reach the client at once: neither waits for a low-water mark to fill. The
// bound is far above the wait the reader allows itself and far below a mark stuck until the
// connection's next traffic (or for ever).
TEST(Relay, ByteAfterABulkBurstArrivesAtOnce) {
  Loop loop;
  struct Outcome {
    bool sawBulk = false, same = false;
    double tailMs = 1e9, byteMs = 1e9;
  };
  auto r = loop.run([]() -> asio::awaitable<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    auto [a1, a2] = co_await socketPair();
    auto [b1, b2] = co_await socketPair();
    auto left = std::make_shared<TcpStream>(std::move(a2));
    auto right = std::make_shared<TcpStream>(std::move(b1));
    Outcome o;
    Bytes burst((8 << 20) + 4321);  // not a multiple of any batch size
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i * 13);
    using Clock = std::chrono::steady_clock;
    Clock::time_point burstSent, byteSent;
    asio::steady_timer pause(ex);
    auto node = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(b2, asio::buffer(burst), asio::use_awaitable);
      burstSent = Clock::now();
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      uint8_t one = 0x5a;
      byteSent = Clock::now();
      co_await asio::async_write(b2, asio::buffer(&one, 1), asio::use_awaitable);
    };
    auto client = [&]() -> asio::awaitable<void> {
      Bytes got(burst.size());
      std::size_t have = 0;
      while (have < got.size()) {
        auto [ec, n] = co_await a1.async_read_some(asio::buffer(got.data() + have, got.size() - have), tok);
        if (ec) co_return;
        have += n;
        o.sawBulk = o.sawBulk || right->Bulk();
      }
      o.tailMs = std::chrono::duration<double, std::milli>(Clock::now() - burstSent).count();
      o.same = got == burst;
      uint8_t one = 0;
      co_await asio::async_read(a1, asio::buffer(&one, 1), asio::use_awaitable);
      o.byteMs = std::chrono::duration<double, std::milli>(Clock::now() - byteSent).count();
      o.same = o.same && one == 0x5a;
      a1.close();
      b2.close();
    };
    asio::steady_timer watchdog(ex, std::chrono::seconds(3));
    using namespace asio::experimental::awaitable_operators;
    co_await ((Relay(left, right, std::chrono::milliseconds(50)) && node() && client()) ||
              watchdog.async_wait(asio::use_awaitable));
    co_return o;
  });
  EXPECT_TRUE(r.same);
  EXPECT_TRUE(r.sawBulk) << "the burst never switched the node side to bulk reading";
  EXPECT_LT(r.tailMs, 50.0);
  EXPECT_LT(r.byteMs, 50.0);
}

TEST(DialTCP, RefusedAndLiteral) {
  Loop loop;
  auto msgs = loop.run([]() -> asio::awaitable<std::pair<std::string, bool>> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t open = acc.local_endpoint().port();
    // Bound and never listening: refuses connections, and no test beside this one can listen
    // on the number meanwhile, as it could on one let go.
    tcp::acceptor acc2(ex);
    acc2.open(tcp::v4());
    acc2.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t closed = acc2.local_endpoint().port();
    auto bad = co_await DialTCP(ex, "127.0.0.1:" + std::to_string(closed), std::chrono::seconds(2));
    auto good = co_await DialTCP(ex, "127.0.0.1:" + std::to_string(open), std::chrono::seconds(2));
    co_return std::pair{bad ? std::string() : bad.error().message, good.has_value()};
  });
  EXPECT_NE(msgs.first.find("Connection refused"), std::string::npos) << msgs.first;
  EXPECT_TRUE(msgs.second);
}

// The device a socket is pinned to ("" when none); root can read it back.
std::string boundDevice(int fd) {
  char name[64] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, ::strnlen(name, len));
}

TEST(BindUplink, PinsEverySocketButLoopbackOnes) {
  struct Case {
    std::string uplink, to;
    std::string err;    // part of the error, or "" for success
    std::string bound;  // the device the socket ends up on
  };
  const Case cases[] = {
      {"", "192.0.2.1", "", ""},
      {"lo", "192.0.2.1", "", "lo"},
      {"lo", "2001:db8::1", "", "lo"},
      {"vlnone0", "192.0.2.1", "bind to device vlnone0", ""},
      {"vlnone0", "127.0.0.1", "", ""},
      {"vlnone0", "::1", "", ""},
      {"vlnone0", "::ffff:127.0.0.1", "", ""},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    auto before = UplinkGeneration();
    SetUplink(c.uplink);
    EXPECT_EQ(UplinkGeneration(), before + 1);
    EXPECT_EQ(Uplink(), c.uplink);
    auto to = asio::ip::make_address(c.to);
    int fd = ::socket(to.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    auto r = BindUplink(fd, to);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.uplink << " " << c.to << ": " << r.error().message;
      if (root) {
        EXPECT_EQ(boundDevice(fd), c.bound) << c.uplink << " " << c.to;
      }
    } else {
      ASSERT_FALSE(r.has_value()) << c.uplink << " " << c.to;
      EXPECT_NE(r.error().message.find(c.err), std::string::npos) << r.error().message;
    }
    ::close(fd);
  }
  SetUplink("");
}

TEST(Decided, MarksAreKeptPerEndpointAndProtocolUntilUndone) {
  auto v4 = asio::ip::make_address("127.0.0.1");
  auto mapped = asio::ip::make_address("::ffff:127.0.0.1");  // how a dual-stack listener sees it
  MarkDecided(v4, 40001, false);
  EXPECT_TRUE(Decided(v4, 40001, false));
  EXPECT_TRUE(Decided(mapped, 40001, false));
  EXPECT_FALSE(Decided(v4, 40001, true)) << "a UDP source is not the TCP one";
  EXPECT_FALSE(Decided(v4, 40002, false));
  EXPECT_FALSE(Decided(asio::ip::make_address("127.0.0.2"), 40001, false));
  UnmarkDecided(mapped, 40001, false);
  EXPECT_FALSE(Decided(v4, 40001, false));
}

// A stream's mark is seen by the peer it connected to for as long as the stream is open, and is
// gone however it ends: closed, aborted, or dropped without either.
TEST(Decided, StreamMarkLastsUntilTheStreamEnds) {
  Loop loop;
  for (int end : {0, 1, 2}) {
    auto seen = loop.run([end]() -> asio::awaitable<std::pair<bool, bool>> {
      auto [a, b] = co_await socketPair();
      auto peer = b.remote_endpoint();
      auto s = std::make_shared<TcpStream>(std::move(a));
      bool marked = s->MarkDecided().has_value() && Decided(peer.address(), peer.port(), false);
      if (end == 0) s->Close();
      if (end == 1) s->Abort();
      if (end == 2) s.reset();
      co_return std::pair{marked, Decided(peer.address(), peer.port(), false)};
    });
    EXPECT_EQ(seen, (std::pair{true, false})) << end;
  }
  auto unconnected = loop.run([]() -> asio::awaitable<bool> {
    TcpStream s{tcp::socket(co_await asio::this_coro::executor)};
    co_return s.MarkDecided().has_value();
  });
  EXPECT_FALSE(unconnected);
}

TEST(DialTCP, FailsRatherThanLeaveByAnotherInterface) {
  Loop loop;
  SetUplink("vlnone0");
  auto msgs = loop.run([]() -> asio::awaitable<std::pair<std::string, bool>> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t open = acc.local_endpoint().port();
    // The uplink is gone: nothing is sent anywhere.
    auto away = co_await DialTCP(ex, "192.0.2.1:9", std::chrono::seconds(2));
    auto local = co_await DialTCP(ex, "127.0.0.1:" + std::to_string(open), std::chrono::seconds(2));
    co_return std::pair{away ? std::string() : away.error().message, local.has_value()};
  });
  SetUplink("");
  EXPECT_NE(msgs.first.find("dial tcp 192.0.2.1:9: bind to device vlnone0"), std::string::npos) << msgs.first;
  EXPECT_TRUE(msgs.second);
}

TEST(TaskGroup, CloseAllClosesWatchedStreamsAndWaits) {
  auto& pool = IoPool::Get();
  ASSERT_GE(pool.Size(), 2u);
  EXPECT_FALSE(pool.OnPoolThread());
  TaskGroup g;
  auto& ctx = pool.Next();
  std::promise<void> reading;
  std::atomic<bool> ended{false};
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto member = g.Join(co_await asio::this_coro::executor);
        auto [a, b] = co_await socketPair();
        auto s = std::make_shared<TcpStream>(std::move(b));
        member->Watch(s);
        reading.set_value();
        std::array<uint8_t, 16> buf;
        co_await s->ReadSome(buf);  // ends only when the group closes the stream
        ended = true;
      },
      asio::detached);
  reading.get_future().get();
  EXPECT_EQ(g.Count(), 1u);
  g.CloseAll();
  g.Wait();
  EXPECT_TRUE(ended);
  EXPECT_EQ(g.Count(), 0u);
  EXPECT_EQ(g.Join(ctx.get_executor()), nullptr);
  g.Reopen();
  EXPECT_NE(g.Join(ctx.get_executor()), nullptr);
}

// Process CPU time so far (all threads).
std::chrono::microseconds cpuTime() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// With every descriptor taken, a queued connection keeps the listener ready while each accept
// fails: the loop pauses between tries instead of spinning, and takes the connection once a
// descriptor is free again. The blocking form of the control API follows the same rule.
TEST(AcceptLoop, PausesWhileDescriptorsRunOutAndResumes) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto& pool = IoPool::Get();
  auto& ctx = pool.Next();
  tcp::acceptor acceptor(ctx);
  ASSERT_FALSE(ListenLoopback(acceptor, 0));
  auto ep = acceptor.local_endpoint();
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::vector<std::shared_ptr<TcpStream>> kept;
  TaskGroup group;
  auto ended = asio::co_spawn(
      ctx,
      AcceptLoop(acceptor, true, group, "test",
                 [&](std::shared_ptr<TaskGroup::Member>, std::shared_ptr<TcpStream> s) -> asio::awaitable<void> {
                   std::lock_guard lk(mu);
                   kept.push_back(std::move(s));
                   ++accepted;
                   co_return;
                 }),
      asio::use_future);
  asio::io_context io;
  tcp::socket first(io), second(io);
  first.connect(ep);
  for (int i = 0; i < 200 && accepted < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(accepted, 1);
  second.open(tcp::v4());
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  second.connect(ep);  // queued: the accept fails for want of a descriptor
  auto cpu = cpuTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto spent = cpuTime() - cpu;
  EXPECT_EQ(accepted, 1);
  EXPECT_LT(spent, std::chrono::milliseconds(150)) << "the accept loop spins";
  ::close(filler.back());
  filler.pop_back();
  for (int i = 0; i < 200 && accepted < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(accepted, 2);
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  asio::post(ctx, [&] { acceptor.close(); });
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(2)), std::future_status::ready);

  // The blocking form: a pending connection is returned, and a readable wake descriptor ends it.
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  tcp::acceptor blocking(io);
  ASSERT_FALSE(ListenLoopback(blocking, 0));
  tcp::socket third(io);
  third.connect(blocking.local_endpoint());
  int c = AcceptBlocking(blocking.native_handle(), wake[0]);
  EXPECT_GE(c, 0);
  ::close(c);
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  EXPECT_EQ(AcceptBlocking(blocking.native_handle(), wake[0]), -1);
  EXPECT_TRUE(PauseUnlessWoken(wake[0]));
  ::close(wake[0]);
  ::close(wake[1]);
}

#ifdef __linux__
// One listener per pool thread on one port: a port another socket holds fails even when that
// socket is itself marked for port reuse; the connections reach every listener of the group and
// none reaches a socket of this user that joins the port afterwards.
TEST(ListenLoopbackGroup, ListenerPerThreadAndNoOtherSocketJoins) {
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  auto& pool = IoPool::Get();
  asio::io_context io;
  auto reusing = [&](uint16_t port, bool listen) {
    auto a = std::make_unique<tcp::acceptor>(io);
    a->open(tcp::v4());
    a->set_option(tcp::acceptor::reuse_address(true));
    a->set_option(ReusePort(true));
    a->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (listen) a->listen();
    return a;
  };
  std::vector<std::unique_ptr<tcp::acceptor>> group;
  {
    auto held = reusing(0, true);
    auto bad = ListenLoopbackGroup(group, held->local_endpoint().port());
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->step, "bind");
    EXPECT_EQ(bad->ec, asio::error::address_in_use);
    EXPECT_TRUE(group.empty());
  }

  ASSERT_FALSE(ListenLoopbackGroup(group, 0));
  ASSERT_EQ(group.size(), pool.Size());
  std::set<asio::execution_context*> ctxs;
  for (auto& a : group) ctxs.insert(&a->get_executor().context());
  EXPECT_EQ(ctxs.size(), pool.Size()) << "two listeners on one thread";
  auto ep = group[0]->local_endpoint();
  auto intruder = reusing(ep.port(), true);

  std::vector<tcp::socket> clients;
  for (int i = 0; i < 300; ++i) clients.emplace_back(io).connect(ep);
  auto drain = [](tcp::acceptor& a) {
    a.non_blocking(true);
    int n = 0;
    for (int c; (c = ::accept4(a.native_handle(), nullptr, nullptr, SOCK_NONBLOCK)) >= 0; ++n) ::close(c);
    return n;
  };
  int total = 0;
  for (auto& a : group) {
    int n = drain(*a);
    EXPECT_GT(n, 0) << "a listener got no connection";
    total += n;
  }
  EXPECT_EQ(drain(*intruder), 0);
  EXPECT_EQ(total, 300);
  for (auto& a : group) a->close();
}
#endif

// A task that throws leaves one line naming its engine and closes what it served; a task that
// ends normally leaves neither.
TEST(Spawn, AFaultIsWrittenAndClosesTheConnection) {
  asio::io_context io;
  int faults = 0;
  testing::internal::CaptureStderr();
  Spawn(io.get_executor(), "sslocal",
        []() -> asio::awaitable<void> {
          co_await asio::post(asio::use_awaitable);
          throw std::runtime_error("broken frame");
        }(),
        [&] { ++faults; });
  Spawn(io.get_executor(), "httpproxy", []() -> asio::awaitable<void> { co_return; }(),
        [&] { faults += 100; });
  io.run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sslocal: task failed: broken frame\n");
  EXPECT_EQ(faults, 1);
}

TEST(Buffer, ReusesBlocksOnOneThread) {
  uint8_t* first;
  {
    Buffer b;
    first = b.data();
  }
  Buffer again;
  EXPECT_EQ(again.data(), first);
  Buffer moved = std::move(again);
  EXPECT_FALSE(again);
  EXPECT_EQ(moved.data(), first);
}

}  // namespace
}  // namespace velarin::netutil
