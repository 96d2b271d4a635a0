// FUZZ_DEPS: ssaead netutil errors
// The AEAD stream reader fed with bytes from a node in arbitrary pieces: either raw bytes, or a
// genuine stream of the input (chunked as the input says) with at most one byte corrupted. A
// genuine, untouched stream must decode to exactly its plaintext.
#include <cstdlib>
#include <cstring>

#include "ssaead/ssaead.hpp"

using namespace velarin::ssaead;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const char* names[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};
  static auto ciphers = [] {
    std::vector<std::shared_ptr<const Cipher>> v;
    for (auto* n : names) v.push_back(*Cipher::Pick(n, "fuzz"));
    return v;
  }();
  static uint64_t counter = 0;
  const Cipher& c = *ciphers[data[0] % 3];
  bool genuine = data[0] & 0x80;
  std::size_t piece = 1 + data[1];
  std::size_t corruptAt = data[2] | (data[3] << 8);
  data += 4;
  size -= 4;

  std::vector<uint8_t> wire;
  if (genuine) {
    Encoder e(c);
    std::vector<uint8_t> salt(c.SaltSize(), 0xA5);
    ++counter;  // a fresh salt every run, so that the replay filter stays out of the way
    std::memcpy(salt.data(), &counter, sizeof counter);
    e.SetSaltForTest(salt);
    wire.resize(c.SaltSize() + size * (1 + kChunkOverhead));  // worst case: 1-byte writes
    std::size_t n = 0;
    // Write sizes vary with the data so that chunk boundaries move.
    for (std::size_t off = 0; off < size;) {
      std::size_t k = std::min<std::size_t>(size - off, 1 + data[off] * 64);
      n += e.Seal(std::span(data + off, k), wire.data() + n);
      off += k;
    }
    wire.resize(n);
    if (corruptAt != 0 && corruptAt - 1 < wire.size()) wire[corruptAt - 1] ^= 0x01;
  } else {
    wire.assign(data, data + size);
  }

  Decoder d(c);
  std::vector<uint8_t> out(kMaxPayload), got;
  std::vector<uint8_t> pending;
  bool failed = false;
  for (std::size_t off = 0; off < wire.size() && !failed; off += piece) {
    pending.insert(pending.end(), wire.begin() + off,
                   wire.begin() + std::min(wire.size(), off + piece));
    auto pr = d.Decode(pending, out);
    if (!pr) {
      failed = true;
      break;
    }
    if (pr->consumed > pending.size() || pr->produced > out.size()) abort();
    got.insert(got.end(), out.begin(), out.begin() + pr->produced);
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(pr->consumed));
  }
  bool untouched = genuine && (corruptAt == 0 || corruptAt - 1 >= wire.size());
  if (untouched &&
      (failed || got.size() != size || (size && std::memcmp(got.data(), data, size) != 0)))
    abort();
  // Every byte of a stream is authenticated: any flipped bit must fail it.
  if (genuine && !untouched && !failed) abort();
  if (!genuine) (void)c.OpenPacket(std::span(data, size));
  return 0;
}
