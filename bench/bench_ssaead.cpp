// BENCH_DEPS: ssaead netutil errors
// Stream sealing and opening throughput per cipher, in relay-sized writes (16 full chunks).
#include <benchmark/benchmark.h>

#include <cstring>

#include "ssaead/ssaead.hpp"

using namespace velarin::ssaead;

namespace {

// Benchmark arguments index this table, so its order and size must match the DenseRange bounds at
// the end.
const char* kNames[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};
constexpr std::size_t kWrite = 16 * kMaxPayload;

void BM_Seal(benchmark::State& st) {
  auto c = *Cipher::Pick(kNames[st.range(0)], "bench");
  st.SetLabel(kNames[st.range(0)]);
  // One encoder serves the whole run, which keeps its construction out of the timing. Each pass
  // overwrites the same output buffer.
  Encoder e(*c);
  std::vector<uint8_t> in(kWrite, 0x5a), out(kWrite + 64 * kChunkOverhead);
  for (auto _ : st) {
    benchmark::DoNotOptimize(e.Seal(in, out.data()));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kWrite));
}

void BM_Open(benchmark::State& st) {
  auto c = *Cipher::Pick(kNames[st.range(0)], "bench");
  st.SetLabel(kNames[st.range(0)]);
  // One long node stream, decoded piece by piece as it would arrive.
  Encoder e(*c);
  std::vector<uint8_t> salt(c->SaltSize(), 0x11);
  e.SetSaltForTest(salt);
  constexpr int kWrites = 64;
  // Room for 64 writes of 16 chunks, each chunk with its overhead, plus 64 spare bytes for the
  // salt at the head of the stream.
  std::vector<uint8_t> in(kWrite, 0xa5), wire(kWrites * (kWrite + 16 * kChunkOverhead) + 64);
  std::size_t n = 0;
  for (int i = 0; i < kWrites; ++i) n += e.Seal(in, wire.data() + n);
  std::vector<uint8_t> out(kWrite);
  std::size_t saltLen = c->SaltSize();
  for (auto _ : st) {
    // Building the decoder and sealing the stream are untimed, so that only decoding counts.
    st.PauseTiming();
    Decoder d(*c);
    // Each round needs a salt the filter has not seen.
    ++salt[0];
    // Carries into the second byte: 0xff 0x11 is followed by 0x00 0x12. Without the carry the
    // salts would repeat after 256 rounds.
    if (salt[0] == 0) ++salt[1];
    Encoder fresh(*c);
    fresh.SetSaltForTest(salt);
    std::size_t m = 0;
    for (int i = 0; i < kWrites; ++i) m += fresh.Seal(in, wire.data() + m);
    st.ResumeTiming();
    std::size_t pos = 0;
    // Decode may take less than it is offered, so the next piece starts at the first unconsumed
    // byte; the decoder keeps its state between calls.
    while (pos < m) {
      auto pr =
          d.Decode(std::span(wire).subspan(pos, std::min<std::size_t>(m - pos, 256 * 1024)), out);
      // Without the zero check, a call that makes no progress would be repeated forever.
      if (!pr || pr->consumed == 0) break;
      pos += pr->consumed;
    }
    (void)saltLen;
  }
  // Counts plaintext only, leaving out salt and chunk overhead.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kWrites * kWrite));
}

void BM_SealPacket(benchmark::State& st) {
  auto c = *Cipher::Pick(kNames[st.range(0)], "bench");
  st.SetLabel(kNames[st.range(0)]);
  std::vector<uint8_t> payload(1400, 0x33);
  // Goes straight to the cipher, with no Encoder whose stream state could carry over between
  // iterations.
  for (auto _ : st) benchmark::DoNotOptimize(c->SealPacket(payload));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * payload.size()));
}

// A new connection's crypto: the salt, both subkeys (HKDF-SHA1) and the first chunk each way.
void BM_StreamSetUp(benchmark::State& st) {
  auto c = *Cipher::Pick(kNames[st.range(0)], "bench");
  st.SetLabel(kNames[st.range(0)]);
  std::vector<uint8_t> in(7, 0x42), wire(256), plain(kMaxPayload);
  Bytes salt(c->SaltSize(), 0x22);
  // Both ends are built inside the loop because set-up is the cost being measured; the 7-byte
  // payload keeps bulk encryption small beside it.
  for (auto _ : st) {
    Encoder e(*c);
    ++salt[0];
    if (salt[0] == 0) ++salt[1];
    e.SetSaltForTest(salt);
    std::size_t n = e.Seal(in, wire.data());
    Decoder d(*c);
    benchmark::DoNotOptimize(d.Decode(std::span(wire).first(n), plain));
  }
}

}  // namespace

// DenseRange includes both ends, so 0 to 2 runs all three ciphers.
BENCHMARK(BM_StreamSetUp)->DenseRange(0, 2);
BENCHMARK(BM_Seal)->DenseRange(0, 2);
BENCHMARK(BM_Open)->DenseRange(0, 2);
BENCHMARK(BM_SealPacket)->DenseRange(0, 2);
