// Salt filter: two Bloom filters in turn, keyed with a per-process secret so that salts chosen
// by a node cannot be aimed at chosen bits.

#include <openssl/rand.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "ssaead/ssaead.hpp"

namespace velarin::ssaead {

namespace {

// Each step can be undone, the shifts by their xor and the multiplications since the factors are
// odd, so different inputs stay different while their bits spread widely.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

struct SaltFilter::Impl {
  std::size_t capacity;
  std::size_t bits;
  unsigned hashes;
  uint64_t key[2];
  std::vector<uint64_t> gen[2];
  std::size_t count = 0;  // entries in the current generation
  int cur = 0;
  mutable std::mutex mu;

  // Eight-byte words feed both hashes, then a last value built from the length and any leftover
  // bytes. A 16-byte salt is two words and the tail 16.
  void hashPair(std::span<const uint8_t> s, uint64_t& h1, uint64_t& h2) const {
    h1 = key[0];
    h2 = key[1];
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h1 = mix(h1 ^ w);
      h2 = mix(h2 + w + 0x9e3779b97f4a7c15ULL);
    }
    uint64_t tail = s.size();
    for (; i < s.size(); ++i) tail = tail << 8 | s[i];
    h1 = mix(h1 ^ tail);
    // An odd step is never zero, so the probes in has and set do not all fall on one bit.
    h2 = mix(h2 + tail) | 1;
  }
  bool has(const std::vector<uint64_t>& g, uint64_t h1, uint64_t h2) const {
    for (unsigned k = 0; k < hashes; ++k) {
      // Derives every probe from two hashes. Bit 130 is word 2, bit 2. One clear bit proves
      // absence; all set means probably present.
      uint64_t b = (h1 + k * h2) % bits;
      if (!(g[b >> 6] >> (b & 63) & 1)) return false;
    }
    return true;
  }
  void set(std::vector<uint64_t>& g, uint64_t h1, uint64_t h2) {
    for (unsigned k = 0; k < hashes; ++k) {
      uint64_t b = (h1 + k * h2) % bits;
      g[b >> 6] |= uint64_t{1} << (b & 63);
    }
  }
  bool containsLocked(std::span<const uint8_t> s) const {
    uint64_t h1, h2;
    hashPair(s, h1, h2);
    return has(gen[0], h1, h2) || has(gen[1], h1, h2);
  }
  // The caller must hold mu. At capacity the older generation is wiped and reused: with 100,000
  // entries, add 100,001 switches over while the previous 100,000 stay findable. Repeated salts
  // count too.
  void addLocked(std::span<const uint8_t> s) {
    if (count >= capacity) {
      cur ^= 1;
      std::fill(gen[cur].begin(), gen[cur].end(), 0);
      count = 0;
    }
    uint64_t h1, h2;
    hashPair(s, h1, h2);
    set(gen[cur], h1, h2);
    ++count;
  }
};

SaltFilter& SaltFilter::Global() {
  // Sized for a desktop client: 100,000 salts per generation at 1e-6, about 360 KiB each.
  static SaltFilter f(100000);
  return f;
}

SaltFilter::SaltFilter(std::size_t capacity, double fp) : impl_(std::make_unique<Impl>()) {
  impl_->capacity = capacity;
  double ln2 = std::log(2.0);
  // Standard Bloom sizing. For 100,000 entries at 1e-6 it gives about 2,875,517 bits and 20
  // hashes, rounded up to 44,930 whole words so that the modulo covers each bit.
  double m = -static_cast<double>(capacity) * std::log(fp) / (ln2 * ln2);
  impl_->bits = std::max<std::size_t>(64, static_cast<std::size_t>(m));
  impl_->hashes = std::max(1u, static_cast<unsigned>(std::lround(m / capacity * ln2)));
  std::size_t words = (impl_->bits + 63) / 64;
  impl_->bits = words * 64;
  impl_->gen[0].assign(words, 0);
  impl_->gen[1].assign(words, 0);
  RAND_bytes(reinterpret_cast<unsigned char*>(impl_->key), sizeof impl_->key);
}

SaltFilter::~SaltFilter() = default;

bool SaltFilter::Contains(std::span<const uint8_t> salt) const {
  std::lock_guard lk(impl_->mu);
  return impl_->containsLocked(salt);
}

void SaltFilter::Add(std::span<const uint8_t> salt) {
  std::lock_guard lk(impl_->mu);
  impl_->addLocked(salt);
}

// One lock spans both steps; calling Contains and then Add would let two threads accept the same
// salt.
bool SaltFilter::TestAndAdd(std::span<const uint8_t> salt) {
  std::lock_guard lk(impl_->mu);
  if (impl_->containsLocked(salt)) return false;
  impl_->addLocked(salt);
  return true;
}

// Needs no lock, as the vectors keep the size set at construction: 718,880 bytes for the global
// filter.
std::size_t SaltFilter::MemoryBytes() const { return 2 * impl_->gen[0].size() * sizeof(uint64_t); }

}  // namespace velarin::ssaead
