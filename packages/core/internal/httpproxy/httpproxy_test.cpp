/*
 * Checks the pure request-head functions against tables of literal input and output, then takes a
 * real Server through refused and repeated starts on loopback. The planning tables pass raw heads
 * through ParseRequestHead and PlanRequest by way of one helper, so a head that does not parse is
 * reported before its plan is compared. No SOCKS5 proxy has to answer, because the server case
 * only binds, reads the state back and stops.
 */
#include "httpproxy/httpproxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velarin::httpproxy {
namespace {

using Kind = Plan::Kind;

// A head that does not parse is recorded as a failure and gives a default Plan, whose kind is
// BadRequest. The EXPECT keeps such a case from passing by accident where BadRequest is the
// expected answer. The fixed "ua/1" keeps the expected heads independent of the program's version.
Plan plan(const std::string& head) {
  auto r = ParseRequestHead(head);
  EXPECT_TRUE(r.has_value()) << head << ": " << (r ? "" : r.error().message);
  if (!r) return {};
  return PlanRequest(*r, "ua/1");
}

TEST(PlanRequest, TunnelTargets) {
  // The authority in the request line wins over Host ("other:1" is ignored), and a missing port
  // becomes 443. A target that starts with a slash falls back to Host, with the same default port.
  const std::pair<std::string, std::string> cases[] = {
      {"CONNECT 192.0.2.10 HTTP/1.1\r\n\r\n", "192.0.2.10:443"},
      {"CONNECT example.com:8443 HTTP/1.1\r\nHost: other:1\r\n\r\n", "example.com:8443"},
      {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", "[2001:db8::1]:443"},
      {"CONNECT /x HTTP/1.1\r\nHost: h.example:99\r\n\r\n", "h.example:99"},
      {"CONNECT /x HTTP/1.1\r\nHost: h.example\r\n\r\n", "h.example:443"},
  };
  for (const auto& [head, target] : cases) {
    auto p = plan(head);
    EXPECT_EQ(p.kind, Kind::Tunnel) << head;
    EXPECT_EQ(p.target, target) << head;
  }
  // A path as target and no Host leaves nothing to connect to.
  EXPECT_EQ(plan("CONNECT /x HTTP/1.1\r\n\r\n").kind, Kind::BadRequest);
}

TEST(PlanRequest, ForwardRewrite) {
  struct Case {
    std::string in, target, out;
  };
  // With an absolute target the URL decides both the address and the Host line, whatever Host the
  // client sent. User info, fragment and proxy headers are dropped, and HTTP/1.0 goes out as
  // HTTP/1.1. Without a port 80 is used, even for https. Content-Length is dropped beside a
  // chunked Transfer-Encoding, so that the origin sees one framing of the body.
  const Case cases[] = {
      {"GET http://192.0.2.10/a?b=1 HTTP/1.1\r\nProxy-Connection: keep-alive\r\naccept: "
       "*/*\r\n\r\n",
       "192.0.2.10:80",
       "GET /a?b=1 HTTP/1.1\r\nHost: 192.0.2.10\r\nAccept: */*\r\nUser-Agent: ua/1\r\n\r\n"},
      {"GET /x HTTP/1.1\r\nHost: 192.0.2.10:8080\r\nUser-Agent: curl/8\r\n\r\n", "192.0.2.10:8080",
       "GET /x HTTP/1.1\r\nHost: 192.0.2.10:8080\r\nUser-Agent: curl/8\r\n\r\n"},
      {"GET https://secure.example HTTP/1.1\r\nHost: ignored\r\nproxy-authorization: Basic "
       "x\r\nPROXY-AUTHENTICATE: y\r\n\r\n",
       "secure.example:80", "GET / HTTP/1.1\r\nHost: secure.example\r\nUser-Agent: ua/1\r\n\r\n"},
      {"POST http://u:p@h.example:81/p HTTP/1.0\r\ncontent-length: 3\r\nx-weird_name: v\r\n\r\n",
       "h.example:81",
       "POST /p HTTP/1.1\r\nHost: h.example:81\r\nContent-Length: 3\r\nX-Weird_name: "
       "v\r\nUser-Agent: ua/1\r\n\r\n"},
      {"PUT http://h/p#frag HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       "h:80",
       "PUT /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nUser-Agent: ua/1\r\n\r\n"},
      {"GET http://[2001:db8::1]:8080/ HTTP/1.1\n\n", "[2001:db8::1]:8080",
       "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\nUser-Agent: ua/1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto p = plan(c.in);
    EXPECT_EQ(p.kind, Kind::Forward) << c.in;
    EXPECT_EQ(p.target, c.target) << c.in;
    EXPECT_EQ(p.head, c.out) << c.in;
  }
  // Origin form without Host, or with a Host that does not make a URL: 400.
  for (const char* bad : {"GET /x HTTP/1.1\r\n\r\n", "GET /x HTTP/1.1\r\nHost: a b\r\n\r\n",
                          "GET /x HTTP/1.1\r\nHost: a%zz\r\n\r\n"}) {
    EXPECT_EQ(plan(bad).kind, Kind::BadRequest) << bad;
  }
}

TEST(ParseRequestHead, Rejects) {
  // 9223372036854775808 is 2^63, one more than a signed 64-bit length can hold. Repeated Host
  // lines and differing Content-Length lines are refused rather than resolved to one of them.
  const char* bad[] = {
      "\r\n",
      "GET\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/x\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n",
      "GET / HTTP/1.1\r\n folded: v\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n",
      "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\n\r\n",
      "GET nothttp HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n",
  };
  for (const char* h : bad) EXPECT_FALSE(ParseRequestHead(h).has_value()) << h;
  // Spaces and tabs around a value are trimmed. Names that differ only in case stay two entries,
  // and Get returns the first, here "v" and not "w".
  auto ok = ParseRequestHead("GET / HTTP/1.1\r\nX-A:  v \t\r\nx-a: w\r\n\r\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Get("X-a"), "v");
  EXPECT_EQ(ok->headers.size(), 2u);
  // The largest length that fits in 63 bits, and leading zeros.
  for (const char* h : {"PUT / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n",
                        "PUT / HTTP/1.1\r\nContent-Length: 0000000000000000000000012\r\n\r\n"})
    EXPECT_TRUE(ParseRequestHead(h).has_value()) << h;
}

TEST(FindHeadEnd, Table) {
  // The request line is 14 characters, so the head ends at 14 + 4 = 18 with CRLF line ends and at
  // 14 + 2 = 16 with bare line feeds. A lone carriage return after the first line end is not yet a
  // blank line.
  const std::pair<std::string, std::size_t> cases[] = {
      {"GET / HTTP/1.1\r\n\r\nbody", 18},
      {"GET / HTTP/1.1\n\nbody", 16},
      {"GET / HTTP/1.1\r\nA: b\r\n", std::string::npos},
      {"GET / HTTP/1.1\r\n\r", std::string::npos},
      {"\r\n\r\n", 4},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FindHeadEnd(in), want) << in;
}

TEST(Socks5ConnectRequest, Table) {
  using B = std::vector<uint8_t>;
  // The port goes high byte first: 443 = 1 * 256 + 187 gives 1, 187. An IPv4-mapped IPv6 address
  // is sent as plain IPv4 (type 1, four bytes), and a name carries its length in front (type 3).
  const std::pair<std::string, B> ok[] = {
      {"192.0.2.10:443", {5, 1, 0, 1, 192, 0, 2, 10, 1, 187}},
      {"[::ffff:192.0.2.10]:80", {5, 1, 0, 1, 192, 0, 2, 10, 0, 80}},
      {"[2001:db8::1]:443",
       {5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}},
      {"ab.c:1", {5, 1, 0, 3, 4, 'a', 'b', '.', 'c', 0, 1}},
  };
  for (const auto& [t, want] : ok) {
    auto r = Socks5ConnectRequest(t);
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_EQ(*r, want) << t;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"h:0", "invalid port"},
      {"h:65536", "invalid port"},
      {"h:x", "invalid port"},
      {std::string(256, 'a') + ":80", "hostname too long"},
      {"nohost", "address nohost: missing port in address"},
  };
  for (const auto& [t, want] : bad) EXPECT_EQ(Socks5ConnectRequest(t).error().message, want) << t;
  // The name's length travels in one byte, so 255 characters is the last length that fits.
  EXPECT_TRUE(Socks5ConnectRequest(std::string(255, 'a') + ":80").has_value());
}

TEST(CanonicalHeaderName, Table) {
  // Only a hyphen starts a new capital, so "user_agent" becomes "User_agent"; the other letters
  // are lowered.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-FORWARDED-FOR", "X-Forwarded-For"}, {"a", "A"},
      {"bad name", "bad name"},         {"user_agent", "User_agent"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderName(in), want);
}

TEST(Server, StartErrorsAndCycle) {
  Server s;
  // The arguments are checked before anything is bound, and a refused Start leaves the server
  // stopped, so the same object serves all three cases.
  EXPECT_EQ(s.Start(0, "127.0.0.1:1080").error().message, "invalid http port");
  EXPECT_EQ(s.Start(-5, "127.0.0.1:1080").error().message, "invalid http port");
  EXPECT_EQ(s.Start(1087, "").error().message, "socks address required");
  namespace ip = boost::asio::ip;
  boost::asio::io_context ctx;
  // The number stays ours for the whole case, so that no test beside this one takes it between
  // the cycles: bound here without SO_REUSEADDR (no one else holds it), then marked for reuse;
  // bound and not listening, it lets a listener with SO_REUSEADDR (the server's) take it.
  ip::tcp::acceptor hold(ctx);
  hold.open(ip::tcp::v4());
  hold.bind({ip::make_address("127.0.0.1"), 0});
  hold.set_option(ip::tcp::acceptor::reuse_address(true));
  int port = hold.local_endpoint().port();
  // This acceptor listens, unlike hold, so the server's own bind to the port has to fail until it
  // is closed.
  ip::tcp::acceptor busy(ctx, {ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  auto r = s.Start(port, "127.0.0.1:1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("listen http proxy: ", 0), 0u) << r.error().message;
  busy.close();
  // Each round needs the port to be free again once Stop returns. The second Stop shows that
  // stopping a stopped server does nothing. The SOCKS address is dialed only while serving a
  // request, so nothing has to listen on port 1.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.Start(port, "127.0.0.1:1").has_value());
    EXPECT_TRUE(s.Running());
    EXPECT_EQ(s.Addr(), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(s.Start(port, "127.0.0.1:1").error().message, "http proxy already running");
    s.Stop();
    s.Stop();
    EXPECT_FALSE(s.Running());
    EXPECT_EQ(s.Addr(), "");
  }
  EXPECT_EQ(DefaultUserAgent().rfind("velarin-core/", 0), 0u);
}

}  // namespace
}  // namespace velarin::httpproxy
