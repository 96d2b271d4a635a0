#include "sslocal/sslocal.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "netutil/netutil.hpp"

namespace velarin::sslocal {
namespace {

namespace asio = boost::asio;

config::Profile profile(std::string method = "aes-256-gcm") {
  config::Profile p;
  p.Server = "127.0.0.1";
  p.Port = 9;  // nothing listens there; these tests never dial
  p.Method = std::move(method);
  p.Password = "pw";
  return p;
}

int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST(Client, StartStopCycle) {
  Client c;
  EXPECT_FALSE(c.Running());
  EXPECT_EQ(c.Addr(), "");
  ASSERT_TRUE(c.Start(0, profile()).has_value());
  int fds = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(c.Running());
    std::string addr = c.Addr();
    EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
    auto again = c.Start(0, profile());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "already running");
    c.Stop();
    c.Stop();
    EXPECT_FALSE(c.Running());
    EXPECT_EQ(c.Addr(), "");
    if (i == 0) fds = openFds();
    EXPECT_EQ(openFds(), fds) << "cycle " << i;
    // The same port can be taken again at once.
    int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    ASSERT_TRUE(c.Start(port, profile("AEAD_CHACHA20_POLY1305")).has_value()) << port;
    EXPECT_EQ(c.Addr(), addr);
  }
  c.Stop();
}

TEST(Client, StartErrors) {
  struct Case {
    const char* method;
    const char* want;
  };
  const Case cases[] = {
      {"2022-BLAKE3-AES-128-GCM", "cipher: cipher not supported"},
      {"rc4-md5", "cipher: cipher not supported"},
  };
  for (const auto& k : cases) {
    Client c;
    auto r = c.Start(0, profile(k.method));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, k.want);
    EXPECT_FALSE(c.Running());
  }
  for (const char* m : {"AES-256-GCM", "aes-256-gcm", "AEAD_AES_256_GCM", "dummy"}) {
    Client c;
    EXPECT_TRUE(c.Start(0, profile(m)).has_value()) << m;
  }
}

TEST(Client, PortInUse) {
  asio::io_context ctx;
  // TCP taken: listen tcp fails.
  asio::ip::tcp::acceptor busy(ctx,
                               asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = busy.local_endpoint().port();
  Client c;
  auto r = c.Start(port, profile());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("listen tcp: ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("Address already in use"), std::string::npos)
      << r.error().message;
  EXPECT_FALSE(c.Running());

  // UDP taken only: listen udp fails and the TCP listener is let go again. The TCP twin of the
  // UDP port stays bound here for the whole case, marked for reuse only once bound (so no other
  // program holds it): a number let go between the probe and the check may be handed to a
  // connection of a test beside this one. Bound but not listening, it lets the client's listener
  // (with SO_REUSEADDR) take the port, and it blocks nothing but a listener left behind.
  asio::ip::udp::socket ubusy(ctx);
  asio::ip::tcp::acceptor twin(ctx);
  int uport = 0;
  for (int attempt = 0; attempt < 50 && uport == 0; ++attempt) {
    asio::ip::udp::socket u(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::acceptor probe(ctx);
    probe.open(asio::ip::tcp::v4());
    boost::system::error_code pec;
    probe.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), u.local_endpoint().port()), pec);
    if (!pec) probe.set_option(asio::ip::tcp::acceptor::reuse_address(true), pec);
    if (pec) continue;
    uport = u.local_endpoint().port();
    ubusy = std::move(u);
    twin = std::move(probe);
  }
  ASSERT_NE(uport, 0);
  r = c.Start(uport, profile());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("listen udp: ", 0), 0u) << r.error().message;
  EXPECT_FALSE(c.Running());
  EXPECT_EQ(c.Addr(), "");
  // A listener the client kept would make this bind fail, SO_REUSEADDR or not.
  asio::ip::tcp::acceptor reuse(ctx);
  reuse.open(asio::ip::tcp::v4());
  reuse.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  reuse.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), uport), ec);
  EXPECT_FALSE(ec) << ec.message();
  if (!ec) reuse.listen(asio::socket_base::max_listen_connections, ec);
  EXPECT_FALSE(ec) << ec.message();

  r = c.Start(70000, profile());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("listen tcp: ", 0), 0u);
}

// The in-process hand-over on the caller's own io_context, to a plain ("dummy" cipher) node
// listening here, so that the bytes the node receives can be read as they are.
TEST(Client, InProcessCarriesToTheNodeOfTheMomentAndStopClosesIt) {
  using tcp = asio::ip::tcp;
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor node(io, tcp::endpoint(loopback, 0));
  std::uint16_t gone = 0;  // a port nothing listens on
  {
    tcp::acceptor probe(io, tcp::endpoint(loopback, 0));
    gone = probe.local_endpoint().port();
  }
  Client c;
  std::vector<std::pair<std::string, bool>> dials;  // reported on io's thread, the caller's
  c.SetDialObserver([&dials](const std::string& id, bool ok) { dials.emplace_back(id, ok); });
  EXPECT_EQ(c.InProcess(), nullptr);
  auto p = profile("dummy");
  p.ID = "first";
  p.Port = node.local_endpoint().port();
  ASSERT_TRUE(c.Start(0, p).has_value());
  auto up = c.InProcess();
  ASSERT_NE(up, nullptr);

  auto open = [&](std::vector<uint8_t> early) {
    std::optional<Result<std::shared_ptr<netutil::Stream>>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          netutil::Address target{netutil::kAtypIPv4, "203.0.113.7", 443};
          out = co_await up->Open(io.get_executor(), std::move(target), std::move(early));
        },
        asio::detached);
    io.restart();
    while (!out) io.run_one();
    return std::move(*out);
  };

  auto s = open({'h', 'i'});
  ASSERT_TRUE(s.has_value()) << s.error().message;
  tcp::socket peer = node.accept();
  uint8_t first[9] = {};
  asio::read(peer, asio::buffer(first));
  const uint8_t want[9] = {0x01, 203, 0, 113, 7, 0x01, 0xbb, 'h', 'i'};  // the target, then early
  EXPECT_EQ(std::vector<uint8_t>(first, first + 9), std::vector<uint8_t>(want, want + 9));

  // A new node serves only what is opened from now on: one that refuses fails the open.
  auto q = p;
  q.ID = "second";
  q.Port = gone;
  ASSERT_TRUE(c.SetNode(q).has_value());
  auto refused = open({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(dials, (std::vector<std::pair<std::string, bool>>{{"first", true}, {"second", false}}));

  // Stop closes the carried stream; its holder sees the end and lets go, and Stop returns.
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        uint8_t b[16];
        auto [ec, n] = co_await (*s)->ReadSome(b);
        ended = ec.failed();
        (*s)->Close();
      },
      asio::detached);
  std::thread stop([&c] { c.Stop(); });
  io.restart();
  while (!ended) io.run_one();
  stop.join();
  boost::system::error_code ec;
  uint8_t b = 0;
  peer.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  auto after = open({});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "not running");
}

}  // namespace
}  // namespace velarin::sslocal
