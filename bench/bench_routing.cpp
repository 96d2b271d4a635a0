// BENCH_DEPS: routing errors
// Rule routing costs: one decision against 50,000 domain rules and 10,000 networks, and loading
// (parsing and compiling) a 50,000-line list, with the heap it keeps.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include "routing/routing.hpp"

using namespace velarin::routing;

namespace {

std::string name(std::mt19937& rng, int i) {
  static const char* tlds[] = {"com", "net", "org", "cn", "io"};
  return "site" + std::to_string(i) + "-" + std::to_string(rng() % 100000) + "." + tlds[i % 5];
}

// 50,000 domain rules (exact, suffix and a few keywords) and 10,000 networks, then MATCH.
std::vector<std::string> bigList() {
  // The fixed seed gives the same list on every run, so timings can be compared.
  std::mt19937 rng(7);
  std::vector<std::string> l;
  l.reserve(60001);
  for (int i = 0; i < 50000; ++i) {
    // Every hundredth rule is a keyword; of the others, odd numbers are suffixes and even ones
    // exact names. Rule 300 is thus a keyword for PROXY, as 300 % 3 is 0, and rule 301 a suffix
    // for DIRECT.
    const char* kind = i % 100 == 0 ? "DOMAIN-KEYWORD" : i % 2 ? "DOMAIN-SUFFIX" : "DOMAIN";
    std::string v = i % 100 == 0 ? "kw" + std::to_string(i) : name(rng, i);
    l.push_back(std::string(kind) + "," + v + (i % 3 ? ",DIRECT" : ",PROXY"));
  }
  for (int i = 0; i < 10000; ++i) {
    unsigned a = rng();
    // Prefix lengths run from 8 to 32. The address bits beyond the prefix are not cleared.
    int bits = 8 + static_cast<int>(rng() % 25);
    l.push_back("IP-CIDR," + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" + std::to_string(bits) +
                ",DIRECT,no-resolve");
  }
  l.push_back("MATCH,PROXY");
  return l;
}

std::vector<Target> targets() {
  std::mt19937 rng(7);
  std::vector<Target> t;
  for (int i = 0; i < 512; ++i) {
    if (i % 4 == 0) t.push_back(TargetOf("www." + name(rng, i * 37 % 50000), 443));        // mostly a suffix hit
    else if (i % 4 == 1) t.push_back(TargetOf("cdn" + std::to_string(i) + ".unlisted.example", 443));  // a miss
    else t.push_back(TargetOf(std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + ".1.1", 443));
  }
  return t;
}

// Parsing and compiling happen before the timed loop. The resolver stub returns no addresses, so
// no real lookup enters the timing, and Install(nullptr) takes the table out again for whatever
// runs next.
void BM_Decide(benchmark::State& st) {
  auto rules = ParseCustom(bigList());
  Install(Table::Compile(*rules, {}, nullptr));
  SetResolver([](const std::string&) { return std::vector<std::string>{}; });
  auto ts = targets();
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(Decide(ts[i++ % ts.size()]));
  Install(nullptr);
}

void BM_LoadList(benchmark::State& st) {
  auto lines = bigList();
  // Cuts off the networks together with the final MATCH, which is why MATCH is added again.
  lines.resize(50000);
  lines.push_back("MATCH,PROXY");
  size_t kept = 0, peak = 0;
  for (auto _ : st) {
    // Read anew in each iteration, after the previous table has been destroyed. The counters
    // therefore report the last iteration, not a sum.
    size_t before = mallinfo2().uordblks;
    auto rules = ParseCustom(lines);
    auto table = Table::Compile(*rules, {}, nullptr);
    peak = mallinfo2().uordblks - before;  // parsed rules and table, both alive
    rules->clear();
    // clear() alone would keep the vector's buffer, which would then be counted as part of the
    // table.
    rules->shrink_to_fit();
    kept = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(table);
  }
  st.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  st.counters["table_MiB"] = static_cast<double>(kept) / (1 << 20);
}

}  // namespace

BENCHMARK(BM_Decide);
BENCHMARK(BM_LoadList)->Unit(benchmark::kMillisecond);
