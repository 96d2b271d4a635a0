// The rules of the latency test, the automatic choice and the refresh schedule, as tables.

#include "control/nodes.hpp"

#include <gtest/gtest.h>

namespace velarin::control {
namespace {

using std::chrono::milliseconds;

// The whole payload is compared, so header order, line ends and the closing blank line are fixed
// here too.
TEST(TestRequest, HttpGetOfTheURL) {
  auto r = testRequest("http://127.0.0.1:8080/generate_204?a=1", milliseconds(900));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->host, "127.0.0.1");
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(r->timeout, milliseconds(900));
  // Port 8080 is repeated in the Host header because it is not the default of http. The plain URL
  // below gets port 80 and a Host line without it.
  EXPECT_EQ(r->payload,
            "GET /generate_204?a=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: Mirevo/1.0\r\n"
            "Accept: */*\r\nConnection: close\r\n\r\n");
  auto plain = testRequest(kDefaultTestURL, milliseconds(1));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, 80);
  EXPECT_TRUE(plain->payload.starts_with("GET /generate_204 HTTP/1.1\r\nHost: www.gstatic.com\r\n"));
  // What cannot be sent as a request line is escaped, never sent as it is.
  auto odd = testRequest("http://[::1]/a b", milliseconds(1));
  ASSERT_TRUE(odd);
  // The brackets of an IPv6 literal are left out of the host to connect to but stay in the Host
  // header.
  EXPECT_EQ(odd->host, "::1");
  EXPECT_TRUE(odd->payload.starts_with("GET /a%20b HTTP/1.1\r\nHost: [::1]\r\n")) << odd->payload;
  // Other schemes, an empty host, ports 0 and 70000 (outside 1 to 65535) and a missing scheme are
  // refused. So is a CR LF in the path: unlike the space above it is not escaped, since it would
  // end the request line.
  for (const char* bad : {"https://x/", "ftp://x/", "http:///x", "http://x:0/", "http://x:70000/", "x",
                          "http://x/\r\nEvil: 1"})
    EXPECT_FALSE(testRequest(bad, milliseconds(1))) << bad;
}

TestResult ok(const char* id, int64_t ms) { return {id, ms, "", ""}; }
// The absent delay marks a failed test; a delay of 0 would be a measured value.
TestResult bad(const char* id) { return {id, std::nullopt, "超时", ""}; }

// The active node is "a" and the tolerance 50 ms in each case; an absent want means staying on
// "a".
TEST(ChooseNode, MovesOnlyForAWorkingNodeBeyondTheTolerance) {
  struct Case {
    const char* name;
    std::vector<TestResult> results;
    bool activeFailed;
    std::optional<std::string> want;
  };
  // The gain must exceed the tolerance: 100 to 51 gains 49 and stays, 100 to 49 gains 51 and
  // moves. Without a usable result for "a" the tolerance does not count, so even 500 ms wins. With
  // activeFailed set, a good result of "a" is passed over.
  const Case cases[] = {
      {"active fastest", {ok("a", 10), ok("b", 20)}, false, std::nullopt},
      {"within tolerance", {ok("a", 100), ok("b", 51)}, false, std::nullopt},
      {"just beyond", {ok("a", 100), ok("b", 49)}, false, "b"},
      {"fastest of several", {ok("a", 300), ok("b", 120), ok("c", 90), ok("d", 95)}, false, "c"},
      {"tie to the earlier", {ok("a", 300), ok("b", 90), ok("c", 90)}, false, "b"},
      {"active test failed", {bad("a"), ok("b", 500)}, false, "b"},
      {"active not tested", {ok("b", 500)}, false, "b"},
      {"failover ignores its own good test", {ok("a", 5), ok("b", 500)}, true, "b"},
      {"all dead", {bad("a"), bad("b")}, true, std::nullopt},
      {"failover with only itself", {ok("a", 5)}, true, std::nullopt},
      {"nothing tested", {}, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseNode("a", c.results, 50, c.activeFailed), c.want) << c.name;
}

TEST(FailureWindow, ThreeWithinTenSeconds) {
  using namespace std::chrono_literals;
  FailureWindow w;
  FailureWindow::Clock::time_point t0{};
  EXPECT_FALSE(w.Add(t0));
  EXPECT_FALSE(w.Add(t0 + 6s));
  EXPECT_FALSE(w.Add(t0 + 11s));  // the first has left the window
  // The window now holds the failures at 6, 11 and 12 seconds, which makes three.
  EXPECT_TRUE(w.Add(t0 + 12s));
  EXPECT_FALSE(w.Add(t0 + 12s));  // counting starts over after a trip
  EXPECT_FALSE(w.Add(t0 + 13s));
  w.Reset();
  // Without the Reset this would be the third failure after those at 12 and 13 seconds, and would
  // trip.
  EXPECT_FALSE(w.Add(t0 + 14s));
}

TEST(Refresh, IntervalAndNextTime) {
  using std::chrono::hours;
  // An absent interval means 12 hours, and a given one is held to 1 to 168 hours: 0 becomes 1, and
  // 169 becomes 168.
  const std::pair<std::optional<int64_t>, hours> intervals[] = {
      {std::nullopt, hours(12)}, {1, hours(1)}, {24, hours(24)}, {168, hours(168)}, {169, hours(168)},
      {100000, hours(168)}, {0, hours(1)},
  };
  for (const auto& [given, want] : intervals) EXPECT_EQ(refreshInterval(given), want) << given.value_or(-1);
  SubscriptionState s;
  s.refreshedAt = 1000;
  EXPECT_EQ(nextRefresh(s), 1000 + 12 * 3600);
  s.intervalHours = 2;
  EXPECT_EQ(nextRefresh(s), 1000 + 2 * 3600);
  s.lastFailed = true;  // a failure is tried again within the hour
  s.intervalHours = 48;
  // The 48 hours are cut to one after a failure: 4600, not 173800.
  EXPECT_EQ(nextRefresh(s), 1000 + 3600);
}

TEST(Refresh, StateRoundTripsAndBadMembersAreAbsent) {
  SubscriptionState s;
  // The absent second member must come back absent, not as 0, and 1 << 40 needs more than 32 bits.
  s.usage = subscription::Usage{1, std::nullopt, 1ull << 40, 1900000000};
  s.intervalHours = 6;
  s.refreshedAt = 5;
  s.updatedAt = 4;
  s.lastFailed = true;
  EXPECT_EQ(SubscriptionStateFrom(ToJson(s)), s);
  auto odd = SubscriptionStateFrom(jsonio::Json::parse(
      R"({"usage":{"upload":-1,"download":"2","total":3},"intervalHours":"x","refreshedAt":7,"lastFailed":1})"));
  // A negative number and a number written as a string both count as absent, while the good total
  // beside them is kept.
  EXPECT_EQ(odd.usage, (subscription::Usage{std::nullopt, std::nullopt, 3, std::nullopt}));
  EXPECT_EQ(odd.intervalHours, std::nullopt);
  EXPECT_EQ(odd.refreshedAt, 7);
  EXPECT_FALSE(odd.lastFailed);
  EXPECT_EQ(SubscriptionStateFrom(jsonio::Json::array()), SubscriptionState{});
}

TEST(Selection, MembersOverTheLastAndRanges) {
  Selection base;
  auto s = SelectionFrom(jsonio::Json::parse(R"({"auto":true,"toleranceMs":0})"), base);
  ASSERT_TRUE(s);
  // The body sets two members and the rest come from base. A tolerance of 0 is a valid value, not
  // a missing one.
  EXPECT_EQ(*s, (Selection{true, 300, 0, kDefaultTestURL}));
  EXPECT_EQ(SelectionFrom(ToJson(*s), Selection{}).value(), *s);
  // 604801 is one second more than seven days, and 0 is below the shortest interval. The test URL
  // must be one that can be tested, so https is refused as in testRequest.
  for (const char* bad : {R"({"auto":1})", R"({"intervalSec":0})", R"({"intervalSec":604801})",
                          R"({"toleranceMs":-1})", R"({"testUrl":"https://x/"})", "[]"})
    EXPECT_FALSE(SelectionFrom(jsonio::Json::parse(bad), base)) << bad;
}

}  // namespace
}  // namespace velarin::control
