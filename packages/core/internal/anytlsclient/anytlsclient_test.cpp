#include "anytlsclient/anytlsclient.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "target.hpp"

namespace velarin::anytlsclient {
namespace {

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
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
  for (const auto& c : cases) EXPECT_EQ(isDomainName(c.name), c.ok) << c.name;
}

TEST(Target, ReEncoding) {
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
    ASSERT_EQ(got.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

TEST(Preface, Bytes) {
  auto d = passwordDigest("password");
  auto p = buildPreface(d, anytls::PaddingScheme::Default());
  ASSERT_EQ(p.size(), 64u);
  EXPECT_EQ(hex(p.substr(0, 34)),
            "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8"
            "001e");
  EXPECT_EQ(p.substr(34), std::string(30, '\0'));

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

  ASSERT_TRUE(c.Start(0, node()));
  EXPECT_TRUE(c.Running());
  auto addr = c.Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  auto port = std::stoi(addr.substr(10));
  EXPECT_GT(port, 0);

  auto again = c.Start(0, node());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "already running");

  Client other;
  auto busy = other.Start(port, node());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().message.starts_with("listen tcp: ")) << busy.error().message;
  EXPECT_FALSE(other.Running());
  EXPECT_EQ(other.Addr(), "");

  c.Stop();
  c.Stop();
  EXPECT_FALSE(c.Running());
  EXPECT_EQ(c.Addr(), "");
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  EXPECT_TRUE(ec) << "listener still open after Stop";

  ASSERT_TRUE(c.Start(port, node())) << "the same port again after Stop";
  EXPECT_EQ(c.Addr(), addr);
}

}  // namespace
}  // namespace velarin::anytlsclient
