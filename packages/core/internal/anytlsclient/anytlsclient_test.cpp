/*
 * Checks the proxy's byte formats on their own, then the running client against a small TLS node.
 * The format tests are tables that compare name checks, re-encoded targets and the session preface
 * with expected results. RecordingNode runs on its own thread, parses what each connection sends
 * and stores the frames under a mutex; the last test looks at them through WaitFor, which blocks
 * until a condition holds. That test opens streams in-process and through the SOCKS5 port and
 * compares the recorded data and the reported dials. Its steps build on each other, because a
 * session is reused after its earlier stream was closed.
 */
#include "anytlsclient/anytlsclient.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "netutil/netutil.hpp"
#include "target.hpp"

namespace velarin::anytlsclient {
namespace {

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Read as unsigned, since a negative char would give a negative index into d.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::vector<uint8_t> bytes(std::initializer_list<int> l) {
  std::vector<uint8_t> v;
  for (int x : l) v.push_back(static_cast<uint8_t>(x));
  return v;
}

// Builds a target of type 3: the type, a length byte, the name and the port in big-endian order.
// For example.com and 443 that is 3, 11, the eleven letters, 0x01, 0xbb. The length has one byte,
// so names must stay within 255 characters.
std::vector<uint8_t> domain(std::string_view name, uint16_t port) {
  std::vector<uint8_t> v(2 + name.size() + 2);
  v[0] = 3;
  v[1] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), v.begin() + 2);
  v.resize(2 + name.size());
  v.push_back(static_cast<uint8_t>(port >> 8));
  v.push_back(static_cast<uint8_t>(port));
  return v;
}

TEST(DomainName, Rules) {
  std::string label63(63, 'a'), label64(64, 'a');
  // Three labels of 63, three dots and 61 more make 253, the longest name accepted. The cases
  // below show that a trailing dot does not count towards it, while one more letter is too many.
  std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"example.com", true},
      {"example.com.", true},
      {"a", true},
      {"_srv.x-y.Z9", true},
      {"1a", true},
      {label63 + ".com", true},
      {long253, true},
      {long253 + ".", true},
      {long253 + "c", false},
      {long253 + "c.", false},
      {"", false},
      {".", false},
      {"a..b", false},
      {".a", false},
      {"a.b..", false},
      {label64 + ".com", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a.-b", false},
      {"exa mple.com", false},
      {"ex*ample.com", false},
      {"bücher.de", false},
      {"123", false},
      {"1.2.3.4.5", false},
      {"1.2.3.4.", false},
  };
  // The name is printed on failure, because the line number is the same for every case.
  for (const auto& c : cases) EXPECT_EQ(isDomainName(c.name), c.ok) << c.name;
}

TEST(Target, ReEncoding) {
  // Here want stays empty for inputs that must be refused. Addresses written as names, and IPv4
  // mapped into IPv6, are expected in their plain numeric form.
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    bool ok;
    std::vector<uint8_t> want;
  } cases[] = {
      {"ipv4", bytes({1, 10, 0, 0, 1, 0x01, 0xbb}), true, bytes({1, 10, 0, 0, 1, 0x01, 0xbb})},
      {"name", domain("example.com", 443), true, domain("example.com", 443)},
      {"ipv4 sent as a name", domain("127.0.0.1", 80), true, bytes({1, 127, 0, 0, 1, 0, 80})},
      {"ipv4-mapped ipv6",
       bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2, 0, 53}),
       true,
       bytes({1, 192, 168, 1, 2, 0, 53})},
      {"ipv6", bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}), true,
       bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90})},
      {"ipv6 sent as a name", domain("::1", 22), true, bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22})},
      {"name with a space", domain("exa mple.com", 443), false, {}},
      {"name with a nul", domain(std::string_view("a\0b", 3), 443), false, {}},
      {"all digits", domain("12345", 443), false, {}},
      {"truncated", bytes({1, 10, 0}), false, {}},
      {"unknown type", bytes({5, 1, 2, 3, 4, 0, 1}), false, {}},
  };
  for (const auto& c : cases) {
    auto got = targetAddress(c.in);
    // An ASSERT, because a wrongly refused target would leave nothing to dereference below.
    ASSERT_EQ(got.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

TEST(Preface, Bytes) {
  auto d = passwordDigest("password");
  auto p = buildPreface(d, anytls::PaddingScheme::Default());
  // 32 bytes of SHA-256 digest, 2 bytes of padding length and 30 bytes of padding; 30 is the 001e
  // that ends the hex string below.
  ASSERT_EQ(p.size(), 64u);
  EXPECT_EQ(hex(p.substr(0, 34)),
            "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8"
            "001e");
  EXPECT_EQ(p.substr(34), std::string(30, '\0'));

  // The expected size is 34 plus the padding, so a rule of 100 gives 134 and a first size of 7
  // gives 41.
  struct Case {
    std::string scheme;
    std::size_t size;
  } cases[] = {
      {"stop=1\n0=100-100", 134},
      {"stop=2\n1=100-100", 34},               // no rule for packet 0: no padding
      {"stop=1\n0=c,7-7,9-9", 41},             // the first size counts, check marks do not
      {"stop=1\n0=20000-20000", kPrefaceBuffer},  // kept within the buffer
  };
  for (const auto& c : cases) {
    auto s = anytls::PaddingScheme::Parse(c.scheme);
    ASSERT_TRUE(s) << c.scheme;
    auto q = buildPreface(d, *s);
    EXPECT_EQ(q.size(), c.size) << c.scheme;
    // The length field must match the padding really present, also where it was cut to fit the
    // buffer. The casts stop bytes of 0x80 and above from being sign-extended.
    std::size_t n = (static_cast<unsigned char>(q[32]) << 8) | static_cast<unsigned char>(q[33]);
    EXPECT_EQ(n + 34, q.size()) << c.scheme;
  }
}

config::Profile node() {
  config::Profile p;
  p.Server = "127.0.0.1";
  p.Port = 9;  // nothing is dialled until a local connection asks for a stream
  p.Password = "pw";
  return p;
}

TEST(Client, Lifecycle) {
  Client c;
  EXPECT_FALSE(c.Running());
  EXPECT_EQ(c.Addr(), "");
  c.Stop();  // harmless when stopped

  // Port 0 lets the system pick a free port, which is read back from Addr() below.
  ASSERT_TRUE(c.Start(0, node()));
  EXPECT_TRUE(c.Running());
  auto addr = c.Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  auto port = std::stoi(addr.substr(10));
  EXPECT_GT(port, 0);

  auto again = c.Start(0, node());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "already running");

  // A second client on the taken port must fail and be left stopped, with no address.
  Client other;
  auto busy = other.Start(port, node());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().message.starts_with("listen tcp: ")) << busy.error().message;
  EXPECT_FALSE(other.Running());
  EXPECT_EQ(other.Addr(), "");

  c.Stop();
  // The second call checks that stopping twice is harmless.
  c.Stop();
  EXPECT_FALSE(c.Running());
  EXPECT_EQ(c.Addr(), "");
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  EXPECT_TRUE(ec) << "listener still open after Stop";

  // Stop must have released the port completely for this bind to succeed.
  ASSERT_TRUE(c.Start(port, node())) << "the same port again after Stop";
  EXPECT_EQ(c.Addr(), addr);
}

// A TLS node on loopback, on a thread of its own, that answers nothing and records the frames
// of every session after checking its preface.
class RecordingNode {
 public:
  struct Session {
    bool prefaceOk = false, ended = false;
    std::vector<anytls::Frame> frames;
    // The data of the stream opened by the n-th SYN, as the node received it.
    std::string streamData(std::size_t n) const {
      std::size_t syns = 0;
      uint32_t sid = 0;
      // Here n counts from 0: the SYN met after n others supplies the stream id.
      for (const auto& f : frames)
        if (f.cmd == anytls::cmdSYN && syns++ == n) sid = f.sid;
      std::string out;
      for (const auto& f : frames)
        if (f.cmd == anytls::cmdPSH && f.sid == sid && syns > n) out += f.data;
      return out;
    }
    std::size_t syns() const {
      return static_cast<std::size_t>(
          std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.cmd == anytls::cmdSYN; }));
    }
  };

  RecordingNode() : tls_(boost::asio::ssl::context::tls_server), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Makes a self-signed certificate in memory, valid from a minute ago for an hour, so the test
    // needs no files.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("node"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(tls_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
    // The context holds its own references to the certificate and the key, so these can be
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);
    // Spawned before the thread starts, since run() would return at once with no work queued.
    boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RecordingNode() {
    // The thread has to be finished before the members it uses are destroyed, and a joinable
    // std::thread must not be destroyed.
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  // Waits (at most 5 s) until pred holds over the sessions; returns whether it did.
  template <class Pred>
  bool WaitFor(Pred pred) {
    // The predicate runs with mu_ held, so it can read the sessions while the node's thread is
    // recording.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return pred(sessions_); });
  }

 private:
  boost::asio::awaitable<void> acceptLoop() {
    while (true) {
      auto sock = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, serve(std::move(sock)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock) {
    using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    Tls tls(std::move(sock), tls_);
    // Remembered as an index, because a later connection may make the vector reallocate and move
    // its elements.
    std::size_t me = 0;
    {
      std::lock_guard lk(mu_);
      me = sessions_.size();
      sessions_.emplace_back();
    }
    auto [hec] = co_await tls.async_handshake(Tls::server, kTuple);
    std::string pending;
    std::optional<anytls::FrameParser> frames;
    const auto digest = passwordDigest("pw");
    char buf[65536];
    while (!hec) {
      auto [ec, n] = co_await tls.async_read_some(boost::asio::buffer(buf), kTuple);
      if (ec) break;
      // Taken after the read and released at the end of each round, so the lock is not held while
      // the coroutine is suspended.
      std::lock_guard lk(mu_);
      auto& s = sessions_[me];
      if (frames) {
        frames->feed(std::string_view(buf, n));
      } else {
        pending.append(buf, n);
        // A read can end anywhere, so bytes are collected until the 34-byte head and its padding
        // are complete.
        if (pending.size() < 34) continue;
        std::size_t pad = (static_cast<unsigned char>(pending[32]) << 8) | static_cast<unsigned char>(pending[33]);
        if (pending.size() < 34 + pad) continue;
        s.prefaceOk = std::memcmp(digest.data(), pending.data(), digest.size()) == 0;
        frames.emplace();
        // What follows the padding in the same read already belongs to the first frames; with 30
        // bytes of padding they start at offset 64.
        frames->feed(std::string_view(pending).substr(34 + pad));
      }
      while (auto f = frames->next()) s.frames.push_back(std::move(*f));
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    // Also reached after a failed handshake, in which case the session has no frames.
    sessions_[me].ended = true;
    cv_.notify_all();
  }

  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  // Declared before the acceptor, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Session> sessions_;
  std::thread thread_;
};

// The in-process hand-over driven from the caller's own io_context: what the node receives is
// what the SOCKS5 port sends for the same connection; its streams come from the SOCKS5 port's
// session pool; SetNode affects
// only what is opened afterwards; every dial is reported; Stop closes the stream and the
// sessions.
TEST(Client, InProcessSendsWhatTheSocksPortSendsAndStopClosesIt) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using Sessions = std::vector<RecordingNode::Session>;
  RecordingNode n;
  asio::io_context io;
  std::uint16_t gone = 0;  // a port nothing listens on
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor closes at the end of this block, which leaves a port number that refuses
    // connections.
    gone = probe.local_endpoint().port();
  }
  Client c;
  // The observer may be called on a thread other than the test's, so the list is locked and
  // dialed() returns a copy.
  std::mutex dialsMu;
  std::vector<std::pair<std::string, bool>> dials;
  c.SetDialObserver([&](const std::string& id, bool ok) {
    std::lock_guard lk(dialsMu);
    dials.emplace_back(id, ok);
  });
  auto dialed = [&] {
    std::lock_guard lk(dialsMu);
    return dials;
  };
  EXPECT_EQ(c.InProcess(), nullptr);
  auto p = node();
  p.ID = "first";
  p.Port = n.Port();
  // The node's certificate is self-signed, so normal verification would refuse it.
  p.Insecure = true;
  ASSERT_TRUE(c.Start(0, p).has_value());
  auto up = c.InProcess();
  ASSERT_NE(up, nullptr);

  // Runs one Open to its end on the test's own io_context and returns the result, so the test
  // reads as straight-line code.
  auto open = [&](std::vector<uint8_t> early) {
    std::optional<Result<std::shared_ptr<netutil::Stream>>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          netutil::Address target{netutil::kAtypIPv4, "203.0.113.7", 443};
          out = co_await up->Open(io.get_executor(), std::move(target), std::move(early));
        },
        asio::detached);
    // An io_context that ran out of work stays stopped, and run_one() would then return at once
    // without doing anything.
    io.restart();
    while (!out) io.run_one();
    return std::move(*out);
  };

  // One type byte, four of address and two of port, then the two early bytes: the 9 that the waits
  // below look for.
  const std::string want = {0x01, char(203), 0, 113, 7, 0x01, char(0xbb), 'h', 'i'};  // the target, then early
  auto s = open({'h', 'i'});
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_TRUE(n.WaitFor([&](const Sessions& ss) { return ss.size() == 1 && ss[0].streamData(0).size() >= 9; }));

  // The same connection through the SOCKS5 port, on a second session: the first one's stream is
  // still open.
  tcp::socket local(io);
  auto port = static_cast<uint16_t>(std::stoi(c.Addr().substr(10)));
  local.connect({asio::ip::make_address("127.0.0.1"), port});
  // The greeting and the CONNECT request go out in one write. The answers are 2 and 10 bytes long,
  // which is why 12 are read.
  const uint8_t hello[] = {5, 1, 0, 5, 1, 0, 1, 203, 0, 113, 7, 0x01, 0xbb};
  asio::write(local, asio::buffer(hello));
  uint8_t reply[12];
  asio::read(local, asio::buffer(reply));
  EXPECT_EQ(reply[1], 0);  // the method, then the CONNECT's success
  asio::write(local, asio::buffer("hi", 2));
  ASSERT_TRUE(n.WaitFor([&](const Sessions& ss) { return ss.size() == 2 && ss[1].streamData(0).size() >= 9; }));
  // Used for its lock: the predicate makes the checks and returns true, so it does not wait.
  n.WaitFor([&](const Sessions& ss) {
    EXPECT_TRUE(ss[0].prefaceOk && ss[1].prefaceOk);
    EXPECT_EQ(ss[0].streamData(0), want);
    EXPECT_EQ(ss[1].streamData(0), want);
    return true;
  });

  // A stream that ends gives its session back: the next one is opened on it, with no dial.
  (*s)->Close();
  s = open({});
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // Still two sessions, with a second SYN on the first, shows that no new connection was made.
  EXPECT_TRUE(n.WaitFor([](const Sessions& ss) { return ss.size() == 2 && ss[0].syns() == 2; }));

  // The SOCKS5 port and the hand-over share one pool: the session an in-process stream gave back
  // carries the port's next connection, with no dial. (Both sessions are then in use, so the
  // in-process stream after it dials a third.)
  (*s)->Close();
  auto fins = [](const RecordingNode::Session& ss) {
    return std::count_if(ss.frames.begin(), ss.frames.end(), [](const auto& f) { return f.cmd == anytls::cmdFIN; });
  };
  // Two in-process streams have been closed on this session by now, so the node must have seen two
  // FINs before the SOCKS5 port asks for it.
  ASSERT_TRUE(n.WaitFor([&](const Sessions& ss) { return ss.size() == 2 && fins(ss[0]) >= 2; }));
  tcp::socket local2(io);
  local2.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(local2, asio::buffer(hello));
  asio::read(local2, asio::buffer(reply));
  EXPECT_TRUE(n.WaitFor([](const Sessions& ss) { return ss.size() == 2 && ss[0].syns() == 3; }));
  s = open({});
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_TRUE(n.WaitFor([](const Sessions& ss) { return ss.size() == 3; }));

  // A new node serves only what is opened from now on: one that refuses fails the open.
  auto q = p;
  q.ID = "second";
  q.Port = gone;
  ASSERT_TRUE(c.SetNode(q).has_value());
  EXPECT_FALSE(open({}).has_value());
  // Three sessions, three dials: the streams opened on reused sessions add no entry, and the
  // refused one is reported as false.
  EXPECT_EQ(dialed(), (std::vector<std::pair<std::string, bool>>{
                         {"first", true}, {"first", true}, {"first", true}, {"second", false}}));

  // Stop closes the carried stream, whose holder sees the end and lets go, and its session.
  bool ended = false;
  // Reads on the open stream until Stop ends it, then closes it.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        uint8_t b[16];
        auto [ec, got] = co_await (*s)->ReadSome(b);
        ended = ec.failed();
        (*s)->Close();
      },
      asio::detached);
  // Stop returns when the connections are gone, and this stream's holder runs on io, which this
  // thread has to keep driving in the meantime.
  std::thread stop([&c] { c.Stop(); });
  io.restart();
  while (!ended) io.run_one();
  stop.join();
  EXPECT_TRUE(n.WaitFor([](const Sessions& ss) { return ss[0].ended; }));
  // The handle obtained before Stop is still held, and its Open must fail with an error instead of
  // dialling.
  auto after = open({});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "not running");
}

}  // namespace
}  // namespace velarin::anytlsclient
