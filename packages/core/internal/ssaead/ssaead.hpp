#pragma once
// Shadowsocks AEAD cipher layer: ciphers picked by name and password, the chunked stream format
// over TCP, sealed datagrams, and the process-wide salt filter that refuses replayed streams.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "netutil/netutil.hpp"

namespace velarin::ssaead {

using Bytes = std::vector<uint8_t>;

enum class Kind { AES128GCM, AES256GCM, ChaCha20Poly1305, Dummy };

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kMaxPayload = 0x3FFF;  // 16,383 bytes per chunk
inline constexpr std::size_t kChunkOverhead = 2 + 2 * kTagSize;
inline constexpr std::size_t kUDPBufferSize = 65536;

// Master key from a password: MD5-based EVP_BytesToKey without salt, one round.
Bytes BytesToKey(std::string_view password, std::size_t keyLen);
// HKDF-SHA1 (RFC 5869).
Bytes HKDFSHA1(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::string_view info,
               std::size_t len);

class Cipher;

// One AEAD key with its own OpenSSL context; the caller supplies nonces.
class AEAD {
 public:
  AEAD(Kind kind, std::span<const uint8_t> key);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;
  // out receives in.size() + kTagSize bytes; in and out may be the same memory.
  void Seal(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out);
  // in holds ciphertext followed by the tag; out receives in.size() - kTagSize bytes.
  bool Open(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Little-endian nonce counter over all 12 bytes, incremented after every seal or open.
struct Nonce {
  uint8_t b[kNonceSize] = {};
  void Increment();
};

// Encrypting side of one stream direction: the first Seal emits the salt, then chunks.
class Encoder {
 public:
  explicit Encoder(const Cipher& c);
  ~Encoder();
  // Upper bound of the bytes Seal writes for n plaintext bytes.
  std::size_t SealedSize(std::size_t n) const;
  // Writes the salt (first time) and the chunks for in into out; returns the bytes written.
  std::size_t Seal(std::span<const uint8_t> in, uint8_t* out);
  // Fixes the salt instead of a random one (test vectors and simulated nodes only; such a
  // salt is not recorded in the filter); before the first Seal.
  void SetSaltForTest(std::span<const uint8_t> salt);

 private:
  const Cipher& c_;
  Bytes salt_;
  std::unique_ptr<AEAD> aead_;
  Nonce nonce_;
};

// Decrypting side of one stream direction, fed with whatever bytes arrive from the node.
class Decoder {
 public:
  explicit Decoder(const Cipher& c);
  ~Decoder();
  struct Progress {
    std::size_t consumed = 0;  // input bytes used
    std::size_t produced = 0;  // plaintext bytes written to out
  };
  // Decodes complete units from in (salt, chunk headers and payloads), writing plaintext to
  // out while whole payloads fit. Errors: "replayed salt", "authentication failed",
  // "invalid chunk length". An error is final.
  Result<Progress> Decode(std::span<const uint8_t> in, std::span<uint8_t> out);
  // Whether in holds enough to make progress with an out of at least kMaxPayload bytes.
  bool Ready(std::span<const uint8_t> in) const;

 private:
  const Cipher& c_;
  std::unique_ptr<AEAD> aead_;
  Nonce nonce_;
  Bytes salt_;
  std::size_t pendingLen_ = 0;  // decrypted length of a chunk whose payload is still due
  bool havePending_ = false;
  bool saltRecorded_ = false;
  bool failed_ = false;
};

class Cipher : public std::enable_shared_from_this<Cipher> {
 public:
  // Name compared after upper-casing: AEAD_AES_128_GCM / AES-128-GCM, AEAD_AES_256_GCM /
  // AES-256-GCM, AEAD_CHACHA20_POLY1305 / CHACHA20-IETF-POLY1305, DUMMY.
  // Anything else: "cipher not supported".
  static Result<std::shared_ptr<const Cipher>> Pick(std::string_view method,
                                                    std::string_view password);

  Kind kind() const { return kind_; }
  bool Dummy() const { return kind_ == Kind::Dummy; }
  std::size_t KeySize() const { return key_.size(); }
  std::size_t SaltSize() const;
  const Bytes& MasterKey() const { return key_; }

  // Wraps a connected socket: reads return plaintext, the first write carries the salt.
  std::shared_ptr<netutil::Stream> WrapStream(netutil::tcp::socket sock) const;

  // Datagrams: salt || sealed(payload) under a zero nonce.
  Bytes SealPacket(std::span<const uint8_t> payload) const;
  // Error "authentication failed", "short packet" or "replayed salt".
  Result<Bytes> OpenPacket(std::span<const uint8_t> packet) const;
  // Test vectors only: seal under a given salt.
  Bytes SealPacketWithSalt(std::span<const uint8_t> payload, std::span<const uint8_t> salt) const;

  Cipher(Kind k, Bytes key) : kind_(k), key_(std::move(key)) {}

 private:
  Kind kind_;
  Bytes key_;
};

// The process-wide salt filter: every salt this process sends or accepts. Memory is bounded by
// two Bloom filters used in turn: when the current one is full the older one is cleared and
// becomes current, so the last `capacity` to 2 x `capacity` salts are always remembered.
class SaltFilter {
 public:
  static SaltFilter& Global();
  explicit SaltFilter(std::size_t capacity, double falsePositiveRate = 1e-6);
  ~SaltFilter();
  bool Contains(std::span<const uint8_t> salt) const;
  void Add(std::span<const uint8_t> salt);
  // Adds the salt unless present; false when it was already there.
  bool TestAndAdd(std::span<const uint8_t> salt);
  std::size_t MemoryBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velarin::ssaead
