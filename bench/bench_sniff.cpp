// BENCH_DEPS: netstack errors
// The cost of reading a new TUN connection's name: a ClientHello of a browser's size (about
// 1.8 KB with a post-quantum key share, server_name after it) and a short HTTP request head.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "netstack/sniff.hpp"

namespace sniff = velarin::netstack::sniff;

namespace {

// Appends v in network byte order, so 1222 goes out as 0x04 0xC6. Bits above the low 16 are
// dropped, so a length has to stay below 65536.
void put16(std::vector<std::uint8_t>& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

std::vector<std::uint8_t> hello(std::string_view sni) {
  std::vector<std::uint8_t> exts;
  put16(exts, 0x0033), put16(exts, 1222), exts.insert(exts.end(), 1222, 0x42);  // key_share
  // Three nested lengths precede the name: for the 34-byte name used below, 39 for the extension,
  // 37 for the list and 34 for the name itself. They must change together.
  put16(exts, 0), put16(exts, sni.size() + 5), put16(exts, sni.size() + 3), exts.push_back(0);
  put16(exts, sni.size()), exts.insert(exts.end(), sni.begin(), sni.end());
  put16(exts, 0x0015), put16(exts, 400), exts.insert(exts.end(), 400, 0);  // padding
  std::vector<std::uint8_t> body = {3, 3};
  body.insert(body.end(), 32, 7);
  body.push_back(32), body.insert(body.end(), 32, 9);
  // Counts bytes, not suites: the 16 two-byte values that follow make 32.
  put16(body, 32);
  for (int i = 0; i < 16; ++i) put16(body, 0x1301 + i);
  body.push_back(1), body.push_back(0);
  put16(body, exts.size()), body.insert(body.end(), exts.begin(), exts.end());
  std::vector<std::uint8_t> out = {0x16, 3, 1};
  // The record length covers the 4-byte handshake header too. That header's length has three
  // bytes, the top one fixed at 0; a 34-byte name gives a body of 1778 and 1787 bytes in all.
  put16(out, body.size() + 4);
  out.push_back(1), out.push_back(0), put16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void BM_ClientHello(benchmark::State& st) {
  auto h = hello("www.a-rather-long-name.example.com");
  // Checked before timing, since a rejected hello would measure only an early exit; after
  // SkipWithError the loop body does not run.
  if (sniff::ServerName(h).status != sniff::Status::Found) st.SkipWithError("the hello names nothing");
  for (auto _ : st) benchmark::DoNotOptimize(sniff::ServerName(h));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * h.size()));
}

void BM_HttpHead(benchmark::State& st) {
  std::string head =
      "GET /index.html HTTP/1.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nHost: www.example.com\r\n\r\n";
  std::vector<std::uint8_t> h(head.begin(), head.end());
  if (sniff::ServerName(h).status != sniff::Status::Found) st.SkipWithError("the head names nothing");
  for (auto _ : st) benchmark::DoNotOptimize(sniff::ServerName(h));
}

}  // namespace

BENCHMARK(BM_ClientHello);
BENCHMARK(BM_HttpHead);
