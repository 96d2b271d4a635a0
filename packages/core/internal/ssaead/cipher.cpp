// Key derivation, the AEAD primitive on OpenSSL EVP, cipher selection and datagrams.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#ifdef VELARIN_HAVE_GCRYPT
#include <gcrypt.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "ssaead/ssaead.hpp"

namespace velarin::ssaead {

// Each MD5 block hashes the previous block followed by the password. A 16-byte key is the first
// block alone; a 32-byte key appends MD5(first block + password). The result depends only on the
// password and keyLen, so both ends derive the same key without exchanging anything.
Bytes BytesToKey(std::string_view password, std::size_t keyLen) {
  Bytes out;
  Bytes prev;
  while (out.size() < keyLen) {
    // Empty on the first pass, so the first block is the hash of the password alone.
    Bytes in = prev;
    in.insert(in.end(), password.begin(), password.end());
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned mdLen = 0;
    EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_md5(), nullptr);
    prev.assign(md, md + mdLen);
    out.insert(out.end(), prev.begin(), prev.end());
  }
  out.resize(keyLen);
  return out;
}

// Extract first: HMAC of the key under the salt gives a 20-byte prk. Expand then chains 20-byte
// blocks until len is covered: a 16-byte subkey takes one block, a 32-byte one takes two, 40 bytes
// cut to 32.
Bytes HKDFSHA1(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::string_view info,
               std::size_t len) {
  uint8_t prk[20];
  unsigned prkLen = 0;
  static const uint8_t zero[20] = {};
  // A missing salt is replaced by 20 zero bytes, the hash length, as HKDF defines it.
  const uint8_t* s = salt.empty() ? zero : salt.data();
  HMAC(EVP_sha1(), s, static_cast<int>(salt.empty() ? sizeof zero : salt.size()), key.data(),
       key.size(), prk, &prkLen);
  Bytes out;
  Bytes t;
  // The block counter is part of the hashed message and is a single byte starting at 1, so len
  // must stay within 255 blocks, 5,100 bytes. The callers here ask for 16 or 32.
  for (uint8_t i = 1; out.size() < len; ++i) {
    Bytes msg = t;
    msg.insert(msg.end(), info.begin(), info.end());
    msg.push_back(i);
    uint8_t block[20];
    unsigned blockLen = 0;
    HMAC(EVP_sha1(), prk, static_cast<int>(prkLen), msg.data(), msg.size(), block, &blockLen);
    t.assign(block, block + blockLen);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

// Carries into the next byte only when the current one wraps to zero: FF 00 becomes 00 01, while
// 01 00 stops at once as 02 00.
void Nonce::Increment() {
  for (auto& x : b) {
    if (++x != 0) break;
  }
}

// ---------------------------------------------------------------------------------------------

struct AEAD::Impl {
  Kind kind;
  uint8_t key[32];
  std::size_t keyLen = 0;
  // Sealing and opening keep separate contexts, so one object can do both without a direction
  // switch. Either stays null until its direction is first used.
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
#ifdef VELARIN_HAVE_GCRYPT
  gcry_cipher_hd_t genc = nullptr;
  gcry_cipher_hd_t gdec = nullptr;
#endif
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
#ifdef VELARIN_HAVE_GCRYPT
    if (genc) gcry_cipher_close(genc);
    if (gdec) gcry_cipher_close(gdec);
#endif
    // OPENSSL_cleanse is used since a compiler may drop an ordinary memset on memory about to be
    // released.
    OPENSSL_cleanse(key, sizeof key);
  }
};

namespace {

// Null means that the loaded OpenSSL providers do not offer the cipher. Pick tests for this up
// front, so the caller gets an error result and not an exception from the first seal or open.
const EVP_CIPHER* evpCipher(Kind k) {
  // Fetched once: explicit fetches avoid a provider lookup on every context set-up.
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (k) {
    case Kind::AES128GCM:
      return aes128;
    case Kind::AES256GCM:
      return aes256;
    case Kind::ChaCha20Poly1305:
      return chacha;
    case Kind::Dummy:
      break;
  }
  return nullptr;
}

// Each direction's context is set up on first use: a stream direction only ever seals or
// only ever opens.
EVP_CIPHER_CTX* context(EVP_CIPHER_CTX*& ctx, Kind kind, const uint8_t* key, bool encrypt) {
  if (ctx) return ctx;
  ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = evpCipher(kind);
  // Cipher and key are set once, with no nonce. Seal and Open later pass the nonce alone, which
  // keeps the expanded key and saves its set-up on each chunk.
  if (!ctx || !c || EVP_CipherInit_ex(ctx, c, nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
    throw std::runtime_error("aead: cipher set-up failed");
  }
  return ctx;
}

#ifdef VELARIN_HAVE_GCRYPT
// The library is initialised once here unless the process has done so already; no secure
// memory is used (keys live in ordinary memory, as with OpenSSL).
bool gcryptReady() {
  static const bool ok = [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;
    // Libgcrypt requires the version check before other use, as that call also initialises its
    // internals; the finishing control has to come last.
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ok;
}

// Zero doubles as "not handled here": Seal and Open test it and send ChaCha20-Poly1305 on to
// OpenSSL even when libgcrypt is built in.
int gcryptAlgo(Kind k) {
  switch (k) {
    case Kind::AES128GCM:
      return GCRY_CIPHER_AES128;
    case Kind::AES256GCM:
      return GCRY_CIPHER_AES256;
    default:
      return 0;
  }
}

gcry_cipher_hd_t handle(gcry_cipher_hd_t& h, Kind kind, const uint8_t* key, std::size_t keyLen) {
  if (h) return h;
  if (!gcryptReady() || gcry_cipher_open(&h, gcryptAlgo(kind), GCRY_CIPHER_MODE_GCM, 0) != 0 ||
      gcry_cipher_setkey(h, key, keyLen) != 0) {
    if (h) gcry_cipher_close(h);
    // The slot is cleared so that the destructor does not close the handle a second time and a
    // later call starts afresh.
    h = nullptr;
    throw std::runtime_error("aead: cipher set-up failed");
  }
  return h;
}
#endif

}  // namespace

// The key is copied, so the caller's span need only live through this call. Set-up of the cipher
// waits for the first Seal or Open, which is where it can throw.
AEAD::AEAD(Kind kind, std::span<const uint8_t> key) : impl_(std::make_unique<Impl>()) {
  impl_->kind = kind;
  impl_->keyLen = std::min(key.size(), sizeof impl_->key);
  std::memcpy(impl_->key, key.data(), impl_->keyLen);
}

AEAD::~AEAD() = default;

// Ciphertext comes first, with the tag directly behind it. A nonce must not be used twice with the
// same key: repetition would expose relations between plaintexts and undermine the tag.
void AEAD::Seal(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) {
#ifdef VELARIN_HAVE_GCRYPT
  if (gcryptAlgo(impl_->kind)) {
    gcry_cipher_hd_t h = handle(impl_->genc, impl_->kind, impl_->key, impl_->keyLen);
    gcry_cipher_setiv(h, nonce, kNonceSize);
    // Announces that the next call carries the last data, which lets GCM complete its tag.
    gcry_cipher_final(h);
    // Libgcrypt's in-place form is a null input of length zero, with out holding the data.
    if (in.data() == out) {
      gcry_cipher_encrypt(h, out, in.size(), nullptr, 0);
    } else {
      gcry_cipher_encrypt(h, out, in.size(), in.data(), in.size());
    }
    gcry_cipher_gettag(h, out + in.size(), kTagSize);
    return;
  }
#endif
  EVP_CIPHER_CTX* ctx = context(impl_->enc, impl_->kind, impl_->key, true);
  int n = 0;
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
  EVP_EncryptUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size()));
  int fin = 0;
  // Adds no bytes for these ciphers, but it completes the tag and so must run before the tag is
  // read.
  EVP_EncryptFinal_ex(ctx, out + n, &fin);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size());
}

// The plaintext is written to out before the tag is compared, so after false the contents of out
// must be discarded. An input of exactly 16 bytes is valid and stands for an empty plaintext; a
// sealed chunk length is 18 bytes and opens to 2.
bool AEAD::Open(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) {
  if (in.size() < kTagSize) return false;
  std::size_t ctLen = in.size() - kTagSize;
  // The tag is copied first: in-place decryption overwrites nothing past ctLen, but the ctrl
  // call wants a mutable pointer.
  uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + ctLen, kTagSize);
#ifdef VELARIN_HAVE_GCRYPT
  if (gcryptAlgo(impl_->kind)) {
    gcry_cipher_hd_t h = handle(impl_->gdec, impl_->kind, impl_->key, impl_->keyLen);
    if (gcry_cipher_setiv(h, nonce, kNonceSize) != 0) return false;
    gcry_cipher_final(h);
    gcry_error_t err = in.data() == out ? gcry_cipher_decrypt(h, out, ctLen, nullptr, 0)
                                        : gcry_cipher_decrypt(h, out, ctLen, in.data(), ctLen);
    return err == 0 && gcry_cipher_checktag(h, tag, kTagSize) == 0;
  }
#endif
  EVP_CIPHER_CTX* ctx = context(impl_->dec, impl_->kind, impl_->key, false);
  int n = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
  // The expected tag must be in place before the final call, which does the comparison and whose
  // result decides success.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  if (EVP_DecryptUpdate(ctx, out, &n, in.data(), static_cast<int>(ctLen)) != 1) return false;
  int fin = 0;
  return EVP_DecryptFinal_ex(ctx, out + n, &fin) == 1;
}

// ---------------------------------------------------------------------------------------------

Result<std::shared_ptr<const Cipher>> Cipher::Pick(std::string_view method,
                                                   std::string_view password) {
  std::string up(method);
  // Taking unsigned char matters: toupper is undefined for negative values, which a plain char
  // above 0x7F may be.
  std::transform(up.begin(), up.end(), up.begin(),
                 [](unsigned char ch) { return std::toupper(ch); });
  Kind k;
  std::size_t keyLen;
  if (up == "AEAD_AES_128_GCM" || up == "AES-128-GCM") {
    k = Kind::AES128GCM;
    keyLen = 16;
  } else if (up == "AEAD_AES_256_GCM" || up == "AES-256-GCM") {
    k = Kind::AES256GCM;
    keyLen = 32;
  } else if (up == "AEAD_CHACHA20_POLY1305" || up == "CHACHA20-IETF-POLY1305") {
    k = Kind::ChaCha20Poly1305;
    keyLen = 32;
  } else if (up == "DUMMY") {
    // The password is ignored and the key stays empty; the packet methods then copy the data
    // through unchanged.
    return std::make_shared<const Cipher>(Kind::Dummy, Bytes{});
  } else {
    return fail("cipher not supported");
  }
  if (!evpCipher(k)) return fail("cipher not supported");
  return std::make_shared<const Cipher>(k, BytesToKey(password, keyLen));
}

// As long as the key but at least 16 bytes: 16 for AES-128-GCM, 32 for the other two AEAD ciphers.
std::size_t Cipher::SaltSize() const {
  if (Dummy()) return 0;
  return std::max<std::size_t>(16, key_.size());
}

// The salt stays at the front in clear, as the receiver needs it to derive the subkey. With
// AES-256-GCM a 100-byte payload gives 32 + 100 + 16 = 148 bytes.
Bytes Cipher::SealPacketWithSalt(std::span<const uint8_t> payload,
                                 std::span<const uint8_t> salt) const {
  if (Dummy()) return Bytes(payload.begin(), payload.end());
  Bytes out(salt.begin(), salt.end());
  out.resize(salt.size() + payload.size() + kTagSize);
  Bytes sub = HKDFSHA1(key_, salt, "ss-subkey", key_.size());
  AEAD a(kind_, sub);
  // A fixed nonce is acceptable because the subkey comes from this packet's salt and seals one
  // message. Reusing a salt under the same master key would repeat both key and nonce.
  const uint8_t zero[kNonceSize] = {};
  a.Seal(zero, payload, out.data() + salt.size());
  return out;
}

Bytes Cipher::SealPacket(std::span<const uint8_t> payload) const {
  if (Dummy()) return Bytes(payload.begin(), payload.end());
  Bytes salt(SaltSize());
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  // Recording our own salt makes OpenPacket refuse the packet if it is reflected back. It also
  // means that one process cannot open what it sealed this way.
  SaltFilter::Global().Add(salt);
  return SealPacketWithSalt(payload, salt);
}

Result<Bytes> Cipher::OpenPacket(std::span<const uint8_t> packet) const {
  if (Dummy()) return Bytes(packet.begin(), packet.end());
  std::size_t saltLen = SaltSize();
  // Salt and tag alone are enough, 48 bytes with a 32-byte salt, and yield an empty payload.
  if (packet.size() < saltLen + kTagSize) return fail("short packet");
  auto salt = packet.first(saltLen);
  // An early look that spares key derivation and decryption for a known salt. It records nothing
  // yet.
  if (SaltFilter::Global().Contains(salt)) return fail("replayed salt");
  Bytes sub = HKDFSHA1(key_, salt, "ss-subkey", key_.size());
  AEAD a(kind_, sub);
  const uint8_t zero[kNonceSize] = {};
  Bytes out(packet.size() - saltLen - kTagSize);
  if (!a.Open(zero, packet.subspan(saltLen), out.data())) return fail("authentication failed");
  // Only an authenticated packet may enter its salt, so forged ones cannot fill the filter. Test
  // and add happen under one lock, so of two threads holding the same packet only one succeeds.
  if (!SaltFilter::Global().TestAndAdd(salt)) return fail("replayed salt");
  return out;
}

}  // namespace velarin::ssaead
