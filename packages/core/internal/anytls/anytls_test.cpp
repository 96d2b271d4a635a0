#include "anytls/anytls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <set>

namespace velarin::anytls {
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

TEST(Frames, EncodeBytes) {
  struct Case {
    uint8_t cmd;
    uint32_t sid;
    std::string data;
    std::string want;
  } cases[] = {
      {cmdSYN, 1, "", "01000000010000"},
      {cmdFIN, 0x01020304, "", "03010203040000"},
      {cmdServerSettings, 0, "v=2", "0a000000000003763d32"},
      {cmdHeartRequest, 0, "", "08000000000000"},
      {cmdPSH, 1, "\x03\x0b" "example.com\x01\xbb", "0200000001000f030b6578616d706c652e636f6d01bb"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendFrame(out, c.cmd, c.sid, c.data);
    EXPECT_EQ(hex(out), c.want) << int(c.cmd);
  }
}

TEST(Frames, ParserReassemblesAnyCut) {
  std::string wire;
  std::vector<Frame> want = {
      {cmdSettings, 0, "v=2\nclient=x"},
      {cmdSYN, 1, ""},
      {cmdPSH, 1, std::string(70000 % 65536, 'a')},
      {42, 9, "unknown commands keep their data"},
      {cmdFIN, 1, "data on a no-data command is consumed"},
      {cmdPSH, 7, std::string(1, '\0')},
  };
  for (const auto& f : want) appendFrame(wire, f.cmd, f.sid, f.data);
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    FrameParser p;
    std::vector<Frame> got;
    std::size_t pos = 0;
    while (pos < wire.size()) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, round < 5 ? 1 + round : 9000)(rng);
      n = std::min(n, wire.size() - pos);
      p.feed(std::string_view(wire).substr(pos, n));
      pos += n;
      while (auto f = p.next()) got.push_back(*f);
    }
    ASSERT_EQ(got, want) << "round " << round;
    EXPECT_EQ(p.buffered(), 0u);
  }
}

TEST(Frames, IncompleteFrameWaits) {
  FrameParser p;
  p.feed(std::string("\x02\x00\x00\x00\x01\x00\x05hell", 11));
  EXPECT_FALSE(p.next());
  p.feed("o");
  auto f = p.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "hello");
}

TEST(Frames, LongDataIsSplitIntoPSHFrames) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> frames;
  } cases[] = {{0, {}}, {1, {1}}, {65535, {65535}}, {65536, {65535, 1}}, {140000, {65535, 65535, 8930}}};
  for (const auto& c : cases) {
    std::string data(c.n, 'x'), wire;
    appendPSH(wire, 3, data);
    FrameParser p;
    p.feed(wire);
    std::vector<std::size_t> sizes;
    std::string joined;
    while (auto f = p.next()) {
      EXPECT_EQ(f->cmd, cmdPSH);
      EXPECT_EQ(f->sid, 3u);
      sizes.push_back(f->data.size());
      joined += f->data;
    }
    EXPECT_EQ(sizes, c.frames) << c.n;
    EXPECT_EQ(joined, data);
  }
}

TEST(StringMap, ParseAndFormat) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    M want;
  } cases[] = {
      {"v=2", {{"v", "2"}}},
      {"a=1\nb=x=y\n\nnoequals\n=empty", {{"a", "1"}, {"b", "x=y"}, {"", "empty"}}},
      {"v= 2\nk=\r", {{"v", " 2"}, {"k", "\r"}}},
      {"k=1\nk=2", {{"k", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStringMap(c.text), c.want) << c.text;
  M m{{"v", "2"}, {"client", "anytls/0.0.13"}, {"padding-md5", "x"}};
  EXPECT_EQ(parseStringMap(formatStringMap(m)), m);
  EXPECT_EQ(formatStringMap(m).find('\n', formatStringMap(m).size() - 1), std::string::npos);
}

TEST(Padding, DefaultScheme) {
  const auto& s = PaddingScheme::Default();
  EXPECT_EQ(s.Raw().size(), 137u);
  EXPECT_EQ(s.MD5(), "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(s.Stop(), 8u);
  ASSERT_TRUE(s.Rule(0));
  EXPECT_EQ(*s.Rule(0), (std::vector<SizeRange>{{30, 30}}));
  EXPECT_EQ(*s.Rule(2), (std::vector<SizeRange>{{400, 500},
                                                 {kCheck, kCheck},
                                                 {500, 1000},
                                                 {kCheck, kCheck},
                                                 {500, 1000},
                                                 {kCheck, kCheck},
                                                 {500, 1000},
                                                 {kCheck, kCheck},
                                                 {500, 1000}}));
  EXPECT_FALSE(s.Rule(8));
  EXPECT_EQ(CurrentPaddingScheme()->MD5(), s.MD5());
}

TEST(Padding, ParseRules) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t stop;
    std::map<uint32_t, std::vector<SizeRange>> rules;
  } cases[] = {
      {"stop=3\n0=10-10\n1=500-100,c,x,0-5,7-9\n2=", true, 3, {{0, {{10, 10}}}, {1, {{100, 500}, {kCheck, kCheck}, {7, 9}}}, {2, {}}}},
      {"stop=1\n0=5-5\n1=9-9", true, 1, {{0, {{5, 5}}}, {1, {}}}},  // rules at or past stop are unused
      {"0=30-30", false, 0, {}},
      {"stop=x\n0=30-30", false, 0, {}},
      {"stop=0", false, 0, {}},
      {"stop=8\r\n0=30-30\r\n", false, 0, {}},  // CR is not stripped
      {"", false, 0, {}},
  };
  for (const auto& c : cases) {
    auto s = PaddingScheme::Parse(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(s->Stop(), c.stop);
    EXPECT_EQ(s->Raw(), c.text);
    EXPECT_EQ(s->MD5(), md5Hex(c.text));
    for (const auto& [k, v] : c.rules) {
      const auto* r = s->Rule(k);
      if (v.empty() && k >= c.stop) {
        EXPECT_FALSE(r) << c.text << " rule " << k;
        continue;
      }
      ASSERT_TRUE(r) << c.text << " rule " << k;
      EXPECT_EQ(*r, v) << c.text << " rule " << k;
    }
  }
}

TEST(Padding, SizesStayInRange) {
  auto s = *PaddingScheme::Parse("stop=2\n0=30-30\n1=100-102,c,5-5");
  std::mt19937_64 rng(1);
  std::set<int> seen;
  for (int i = 0; i < 500; ++i) {
    auto z = s.Sizes(1, rng);
    ASSERT_EQ(z.size(), 3u);
    EXPECT_GE(z[0], 100);
    EXPECT_LT(z[0], 102);  // the upper bound itself is never drawn
    seen.insert(z[0]);
    EXPECT_EQ(z[1], kCheck);
    EXPECT_EQ(z[2], 5);
  }
  EXPECT_EQ(seen, (std::set<int>{100, 101}));
  EXPECT_EQ(s.Sizes(0, rng), std::vector<int>{30});
  EXPECT_TRUE(s.Sizes(2, rng).empty());
}

TEST(Padding, ShapePacket) {
  // Record sizes and how many bytes of each record are payload (the rest is one waste frame).
  struct Case {
    std::size_t payload;
    std::vector<int> sizes;
    std::vector<std::size_t> records;
    std::vector<std::size_t> payloadPart;
  } cases[] = {
      {111, {200}, {200}, {111}},                                          // settings + SYN + PSH
      {524, {450, kCheck, 700, kCheck, 600}, {450, 700}, {450, 74}},       // a ClientHello
      {107, {420, kCheck, 900}, {420}, {107}},
      {107, {9, 640}, {9, 640}, {9, 98}},                                  // no check mark: always two
      {7, {9, 800}, {7, 807}, {7, 0}},                                     // pad would be negative
      {100, {105}, {100}, {100}},                                          // pad of 0 or less: as is
      {100, {108}, {108}, {100}},                                          // smallest waste frame
      {3000, {1000, kCheck, 500}, {1000, 500, 1500}, {1000, 500, 1500}},   // rest goes in one write
      {50, {}, {50}, {50}},
  };
  for (const auto& c : cases) {
    std::string payload;
    for (std::size_t i = 0; i < c.payload; ++i) payload.push_back(static_cast<char>('A' + i % 26));
    auto recs = shapePacket(payload, c.sizes);
    std::vector<std::size_t> sizes;
    std::string rebuilt;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      sizes.push_back(recs[i].size());
      if (i >= c.payloadPart.size()) continue;
      rebuilt += recs[i].substr(0, c.payloadPart[i]);
      auto rest = recs[i].substr(c.payloadPart[i]);
      if (!rest.empty()) {
        FrameParser p;
        p.feed(rest);
        auto f = p.next();
        ASSERT_TRUE(f) << c.payload;
        EXPECT_EQ(f->cmd, cmdWaste);
        EXPECT_EQ(f->sid, 0u);
        EXPECT_EQ(f->data, std::string(f->data.size(), '\0'));
        EXPECT_EQ(p.buffered(), 0u);
      }
    }
    EXPECT_EQ(sizes, c.records) << c.payload;
    EXPECT_EQ(rebuilt, payload) << c.payload;
  }
}

// A node that took the connection and reads nothing more: its reads and writes never finish.
class StalledTransport final : public Transport {
 public:
  explicit StalledTransport(boost::asio::any_io_executor ex)
      : t_(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer) override { return wait(); }
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer) override { return wait(); }
  void Close() override {
    closed_ = true;
    t_.cancel();
  }

 private:
  boost::asio::awaitable<IoResult> wait() {
    if (!closed_) co_await t_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return IoResult{boost::asio::error::operation_aborted, 0};
  }
  boost::asio::steady_timer t_;
  bool closed_ = false;
};

// A stream's write waiting for room in its session's full queue ends when the stream is closed,
// so the relay's cut can end the connection.
TEST(Session, CloseEndsAWriteHeldUpByAStalledNode) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto client = SessionClient::Create(
      io.get_executor(), [&]() -> asio::awaitable<Result<std::unique_ptr<Transport>>> {
        co_return std::make_unique<StalledTransport>(io.get_executor());
      });
  int queued = 0;
  bool ended = false;
  boost::system::error_code last;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await client->CreateStream();
        if (!s) co_return;
        auto stream = std::move(*s);
        asio::steady_timer cut(io, std::chrono::milliseconds(200));
        cut.async_wait([&](boost::system::error_code) { stream->Close(); });
        const std::string data(100, 'x');
        for (;;) {
          last = co_await stream->Write(asio::buffer(data));
          if (last) break;
          ++queued;
        }
        ended = true;
        client->Close();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(ended) << "the write outlived Close";
  EXPECT_TRUE(io.stopped()) << "a session task is still waiting after the client closed";
  EXPECT_GE(queued, 8);  // the session's queue was full
  EXPECT_TRUE(last);
}

}  // namespace
}  // namespace velarin::anytls
