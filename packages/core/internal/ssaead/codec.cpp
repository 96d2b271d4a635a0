// The chunked stream format, both directions, as pure transformations over byte spans.

#include <openssl/rand.h>

#include <cstring>

#include "ssaead/ssaead.hpp"

namespace velarin::ssaead {

Encoder::Encoder(const Cipher& c) : c_(c) {}
Encoder::~Encoder() = default;

// A non-empty salt_ is what makes Seal skip both the random draw and the filter entry. Its length
// should equal SaltSize(), which SealedSize counts on.
void Encoder::SetSaltForTest(std::span<const uint8_t> salt) {
  salt_.assign(salt.begin(), salt.end());
}

std::size_t Encoder::SealedSize(std::size_t n) const {
  // Rounds up to whole chunks: 20,000 bytes take two, so 20,000 + 2 x 34 = 20,068 bytes, plus the
  // salt before the first Seal.
  std::size_t chunks = (n + kMaxPayload - 1) / kMaxPayload;
  return (aead_ ? 0 : c_.SaltSize()) + n + chunks * kChunkOverhead;
}

// The buffer at out needs SealedSize(in.size()) bytes and must not overlap in, since each header
// is written before its payload is read. An empty first input still emits the salt.
std::size_t Encoder::Seal(std::span<const uint8_t> in, uint8_t* out) {
  uint8_t* p = out;
  if (!aead_) {
    if (salt_.empty()) {
      salt_.resize(c_.SaltSize());
      RAND_bytes(salt_.data(), static_cast<int>(salt_.size()));
      SaltFilter::Global().Add(salt_);
    }
    aead_ = std::make_unique<AEAD>(c_.kind(),
                                   HKDFSHA1(c_.MasterKey(), salt_, "ss-subkey", c_.KeySize()));
    std::memcpy(p, salt_.data(), salt_.size());
    p += salt_.size();
  }
  while (!in.empty()) {
    std::size_t n = std::min(in.size(), kMaxPayload);
    // Big-endian: a full chunk of 16,383 bytes is sent as 3F FF.
    const uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    aead_->Seal(nonce_.b, len, p);
    // Length and payload each use up one nonce, so chunk k, counted from 0, takes 2k and 2k + 1.
    // The decoder must advance in the same steps.
    nonce_.Increment();
    p += 2 + kTagSize;
    aead_->Seal(nonce_.b, in.first(n), p);
    nonce_.Increment();
    p += n + kTagSize;
    in = in.subspan(n);
  }
  return static_cast<std::size_t>(p - out);
}

// ---------------------------------------------------------------------------------------------

Decoder::Decoder(const Cipher& c) : c_(c) {}
Decoder::~Decoder() = default;

bool Decoder::Ready(std::span<const uint8_t> in) const {
  // A failed decoder reports ready so that the caller goes on to Decode and receives the error,
  // where it would otherwise wait for more bytes.
  if (failed_) return true;
  if (!aead_) return in.size() >= c_.SaltSize();
  if (havePending_) return in.size() >= pendingLen_ + kTagSize;
  return in.size() >= 2 + kTagSize;
}

// Input past consumed is not kept here: the caller must offer it again, followed by newer bytes.
// Progress made earlier in a call that ends in an error is not reported.
Result<Decoder::Progress> Decoder::Decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (failed_) return fail("authentication failed");
  Progress pr;
  auto bad = [&](const char* why) -> Result<Progress> {
    failed_ = true;
    return fail(why);
  };
  if (!aead_) {
    std::size_t saltLen = c_.SaltSize();
    if (in.size() < saltLen) return pr;
    salt_.assign(in.begin(), in.begin() + saltLen);
    // A salt this process already sent or accepted is a reflection or a replay.
    if (SaltFilter::Global().Contains(salt_)) return bad("replayed salt");
    aead_ = std::make_unique<AEAD>(c_.kind(),
                                   HKDFSHA1(c_.MasterKey(), salt_, "ss-subkey", c_.KeySize()));
    pr.consumed = saltLen;
  }
  for (;;) {
    auto rest = in.subspan(pr.consumed);
    if (!havePending_) {
      if (rest.size() < 2 + kTagSize) break;
      uint8_t len[2];
      if (!aead_->Open(nonce_.b, rest.first(2 + kTagSize), len))
        return bad("authentication failed");
      nonce_.Increment();
      std::size_t n = static_cast<std::size_t>(len[0]) << 8 | len[1];
      if (n > kMaxPayload) return bad("invalid chunk length");
      pendingLen_ = n;
      // Remembered across calls because the header is already consumed and the nonce has moved on,
      // so it could not be opened again.
      havePending_ = true;
      pr.consumed += 2 + kTagSize;
      rest = in.subspan(pr.consumed);
    }
    if (rest.size() < pendingLen_ + kTagSize) break;
    // Leaves the chunk pending when out is too small; a later call with more room resumes at the
    // payload.
    if (out.size() - pr.produced < pendingLen_) break;
    if (!aead_->Open(nonce_.b, rest.first(pendingLen_ + kTagSize), out.data() + pr.produced)) {
      return bad("authentication failed");
    }
    nonce_.Increment();
    if (!saltRecorded_) {
      // Recorded only once the first chunk authenticated, so garbage cannot fill the filter;
      // checked again here so that two streams racing with one salt cannot both pass.
      if (!SaltFilter::Global().TestAndAdd(salt_)) return bad("replayed salt");
      saltRecorded_ = true;
    }
    pr.consumed += pendingLen_ + kTagSize;
    pr.produced += pendingLen_;
    havePending_ = false;
  }
  return pr;
}

}  // namespace velarin::ssaead
