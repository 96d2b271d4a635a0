/*
 * Checks the AEAD cipher layer from the inside out: known answers pin key derivation, the nonce
 * counter and the sealed bytes, then encoders, decoders and datagrams are played against each
 * other, and finally coroutines run whole streams over loopback sockets. The side under test comes
 * from pick(), while the far side, called the node, is imitated by an Encoder given a foreign salt
 * or by hand from AEAD, Nonce and HKDFSHA1. Salts tie the cases together: one that was made here
 * or already accepted is refused when it comes in, so a stream meant to decode needs its own.
 */
#include "ssaead/ssaead.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace velarin::ssaead {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  // The loop needs a full pair of digits, so an odd last digit is dropped: "abc" gives the single
  // byte 0xab.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string toHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// Counts up from 0 and wraps after 255, so seq(300) holds 0 again at index 256. It serves both as
// a fixed salt and as a recognisable payload.
Bytes seq(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

std::string sha256(std::span<const uint8_t> b) {
  uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  return toHex({md, n});
}

// The default password is the one the expected bytes in kVectors were made with; another password
// changes the master key and so each of those values.
std::shared_ptr<const Cipher> pick(std::string_view m, std::string_view pw = "password") {
  auto c = Cipher::Pick(m, pw);
  EXPECT_TRUE(c.has_value()) << m;
  return *c;
}

TEST(KeyDerivation, Vectors) {
  // The 16-byte key equals the first half of the 32-byte one below: the derivation chains MD5
  // blocks, and the length asked for just decides where it stops.
  EXPECT_EQ(toHex(BytesToKey("password", 16)), "5f933566e6a228758725650790720349");
  EXPECT_EQ(toHex(BytesToKey("password", 32)),
            "5f933566e6a2287587256507907203492b95990a9151374abd8ff8c5a7a0fe08");
  // Key and salt lengths go together here, 32 with 32 and 16 with 16, as they do for the ciphers
  // that use them.
  EXPECT_EQ(toHex(HKDFSHA1(BytesToKey("password", 32), seq(32), "ss-subkey", 32)),
            "ee187aed3f87574907a39db98606f60a526114831288097cac66054b33a9464f");
  EXPECT_EQ(toHex(HKDFSHA1(BytesToKey("password", 16), seq(16), "ss-subkey", 16)),
            "ed2a618d9490d1701de885d82aa80616");
}

TEST(Nonce, LittleEndianCounter) {
  // The cases sit on the carries: 255 still fits the first byte, 256 clears it and sets the second
  // (00 01), and 65536 carries through two bytes into the third.
  const std::pair<int, std::string> cases[] = {{1, "010000000000000000000000"},
                                               {255, "ff0000000000000000000000"},
                                               {256, "000100000000000000000000"},
                                               {65536, "000001000000000000000000"}};
  for (const auto& [n, want] : cases) {
    Nonce x;
    for (int i = 0; i < n; ++i) x.Increment();
    EXPECT_EQ(toHex(x.b), want) << n;
  }
}

TEST(Pick, Names) {
  // Two spellings are accepted for each real cipher, in either letter case. The refused list below
  // shows how exact the match otherwise is: "chacha20-poly1305" without "ietf" is not taken.
  const std::pair<const char*, Kind> ok[] = {
      {"AEAD_AES_128_GCM", Kind::AES128GCM},
      {"aes-128-gcm", Kind::AES128GCM},
      {"AES-256-GCM", Kind::AES256GCM},
      {"aes-256-gcm", Kind::AES256GCM},
      {"AEAD_AES_256_GCM", Kind::AES256GCM},
      {"aead_chacha20_poly1305", Kind::ChaCha20Poly1305},
      {"chacha20-ietf-poly1305", Kind::ChaCha20Poly1305},
      {"dummy", Kind::Dummy},
  };
  for (const auto& [name, kind] : ok) {
    auto c = Cipher::Pick(name, "pw");
    ASSERT_TRUE(c.has_value()) << name;
    EXPECT_EQ((*c)->kind(), kind) << name;
  }
  for (const char* bad :
       {"2022-BLAKE3-AES-128-GCM", "aes-192-gcm", "rc4-md5", "", "chacha20-poly1305"}) {
    auto c = Cipher::Pick(bad, "pw");
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error().message, "cipher not supported");
  }
  // The salt is as long as the key, so the two AES variants differ here as well, and with them the
  // offset at which the sealed data starts.
  EXPECT_EQ(pick("aes-128-gcm")->SaltSize(), 16u);
  EXPECT_EQ(pick("aes-256-gcm")->SaltSize(), 32u);
}

struct Vector {
  const char* method;
  std::size_t saltLen;
  // Hash over the whole stream, salt included, for chunk0() followed by "ping" under the salt
  // seq(saltLen).
  const char* streamSha;
  const char* firstLen;  // sealed length of chunk 0
  const char* udpTail;   // ciphertext || tag of the datagram
};
const Vector kVectors[] = {
    {"chacha20-ietf-poly1305", 32,
     "ad82aef0109ca8344f6817369cf6302dd5d28d8cd9924ce283f45175a3f931c9",
     "ad7c8929287c121696078d9c81179c490949",
     "ac4086f9f6ba4730f38a0f6c0ee62760a4701c07b15ea34f234784eb"},
    {"aes-256-gcm", 32, "9f38b467e0bdae33f7eca6332f02e751286b05d0eed814bdd5cc692cbe524dab",
     "7e91fef206f0588a625b35e1bdb654e079c1",
     "7fad9babedda0731351fee6a4990b7709d26769c584943e3a92e05b6"},
    {"aes-128-gcm", 16, "1ee30b66b01cb59e610c6b0fd5a206fde5b87871551ca61936701e8c3e956526",
     "5c1aa6a99fe1d47b5af4c815158133cbb319",
     "5d26e37c08796b2edf50b884a42e1e3b19e7323170ddfde6015a862d"},
};

const std::string kRequest = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";

Bytes chunk0() {
  // A SOCKS5 address in front of the request: type 3 for a domain name, length 0x0b, the 11
  // letters of example.com and port 0x0050, which is 80. That makes 15 bytes, and the 37 of the
  // request bring the chunk to 52.
  Bytes p = hex("030b6578616d706c652e636f6d0050");
  p.insert(p.end(), kRequest.begin(), kRequest.end());
  return p;
}

TEST(Stream, KnownVectorsAndDecodeBack) {
  for (const auto& v : kVectors) {
    auto c = pick(v.method);
    Encoder e(*c);
    // The salt has to be fixed before the first Seal, because that call writes it at the head of
    // the stream. The second Seal adds a chunk without a salt.
    e.SetSaltForTest(seq(v.saltLen));
    Bytes wire(256);
    Bytes c0 = chunk0();
    std::size_t n = e.Seal(c0, wire.data());
    const Bytes ping = {'p', 'i', 'n', 'g'};
    n += e.Seal(ping, wire.data() + n);
    wire.resize(n);
    // Each chunk is a sealed 2-byte length (2 + 16 tag = 18) and a sealed payload. Chunk 0 carries
    // 52 bytes, giving 68, and "ping" carries 4, giving 20.
    EXPECT_EQ(wire.size(), v.saltLen + 18 + 68 + 18 + 20) << v.method;
    EXPECT_EQ(sha256(wire), v.streamSha) << v.method;
    EXPECT_EQ(toHex(std::span(wire).subspan(v.saltLen, 18)), v.firstLen) << v.method;
  }
}

TEST(Datagram, KnownVectorsAndOpen) {
  // An IPv4 address of type 1, port 0x0035, which is 53, and the text "hello": 12 bytes, so the
  // expected tail with its 16-byte tag has 28.
  const Bytes plain = hex("0108080808003568656c6c6f");
  for (const auto& v : kVectors) {
    auto c = pick(v.method);
    Bytes pkt = c->SealPacketWithSalt(plain, seq(v.saltLen));
    EXPECT_EQ(toHex(std::span(pkt).subspan(v.saltLen)), v.udpTail) << v.method;
    // A fresh packet opens back; a flipped bit, a short packet and a replay do not.
    Bytes fresh = c->SealPacket(plain);
    // SealPacket draws its own salt, so the same plaintext gives other bytes than the packet with
    // the fixed salt.
    EXPECT_NE(fresh, pkt);
    // Our own salt comes back: a reflection is refused.
    EXPECT_EQ(c->OpenPacket(fresh).error().message, "replayed salt") << v.method;
    auto other = pick(v.method);
    // The salts must differ between the rounds, or a later method would meet a salt that was
    // already accepted. ChaCha20 gets aa01 followed by ee bytes, both AES methods get aa02, and
    // those two are told apart by length, 32 against 16.
    Bytes foreign = other->SealPacketWithSalt(
        plain,
        hex(std::string(v.saltLen * 2, 'e').replace(0, 4, v.method[0] == 'c' ? "aa01" : "aa02")));
    auto opened = c->OpenPacket(foreign);
    ASSERT_TRUE(opened.has_value()) << v.method << ": " << opened.error().message;
    EXPECT_EQ(*opened, plain);
    EXPECT_EQ(c->OpenPacket(foreign).error().message, "replayed salt");
    Bytes flipped = pkt;
    // Just the last tag byte changes and the salt stays whole, so the packet gets as far as the
    // tag check.
    flipped.back() ^= 1;
    EXPECT_EQ(c->OpenPacket(flipped).error().message, "authentication failed");
    // Salt plus 15 bytes is one short of the smallest possible packet, a salt and a 16-byte tag
    // around no plaintext.
    EXPECT_EQ(c->OpenPacket(std::span(pkt).first(v.saltLen + 15)).error().message, "short packet");
    EXPECT_FALSE(pick(v.method, "other")->OpenPacket(pkt).has_value());
  }
  auto d = pick("DUMMY");
  // The dummy cipher adds neither salt nor tag, so sealing and opening both hand back the input as
  // it was.
  EXPECT_EQ(d->SealPacket(plain), plain);
  EXPECT_EQ(*d->OpenPacket(plain), plain);
}

// Our own stream reflected back by an observer is refused before anything is decoded.
TEST(Stream, ReflectedOwnStreamIsRefused) {
  std::mt19937 rng(7);
  for (const auto& v : kVectors) {
    auto c = pick(v.method);
    Bytes plain(100000);
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    // No SetSaltForTest here: the encoder picks its own salt and that salt is remembered, which is
    // what makes the decoder below refuse the stream.
    Encoder e(*c);
    Bytes wire(2 * plain.size());
    std::size_t n = 0;
    for (std::size_t off = 0; off < plain.size();) {
      // Pieces of 1 to 40000 bytes, cut to what is left. A large piece exceeds kMaxPayload, so a
      // single Seal has to split it into several chunks.
      std::size_t k = std::min<std::size_t>(plain.size() - off, 1 + rng() % 40000);
      n += e.Seal(std::span(plain).subspan(off, k), wire.data() + n);
      off += k;
    }
    wire.resize(n);
    Decoder reflect(*c);
    Bytes out(kMaxPayload);
    EXPECT_EQ(reflect.Decode(wire, out).error().message, "replayed salt") << v.method;
  }
}

TEST(Stream, FromNodeRoundTripTamperAndReplay) {
  std::mt19937 rng(11);
  for (const auto& v : kVectors) {
    auto c = pick(v.method);
    Bytes plain(70000);
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    // The "node" stream: sealed under a salt we never saw, as a server would send it.
    Encoder node(*c);
    Bytes salt(v.saltLen);
    for (auto& b : salt) b = static_cast<uint8_t>(rng());
    // A salt set this way is not remembered as our own, so the decoder takes the stream as one
    // from outside.
    node.SetSaltForTest(salt);
    Bytes wire(node.SealedSize(plain.size()));
    // SealedSize gives the room to reserve; the count returned by Seal is what was really written,
    // and the buffer is cut to it.
    wire.resize(node.Seal(plain, wire.data()));

    Decoder d(*c);
    Bytes got;
    Bytes out(kMaxPayload);
    std::size_t pos = 0;
    std::size_t avail = 0;
    while (pos < wire.size()) {
      // The visible end of the stream grows by 1 to 5000 bytes a round, so the first full chunk
      // needs at least four rounds. Until then Decode succeeds with nothing consumed, and pos
      // moves only by what it reports.
      avail = std::min(wire.size(), avail + 1 + rng() % 5000);
      auto pr = d.Decode(std::span(wire).subspan(pos, avail - pos), out);
      ASSERT_TRUE(pr.has_value()) << v.method << ": " << pr.error().message;
      pos += pr->consumed;
      got.insert(got.end(), out.begin(), out.begin() + pr->produced);
    }
    EXPECT_EQ(got, plain) << v.method;

    // The same stream again is a replay.
    Decoder again(*c);
    EXPECT_EQ(again.Decode(wire, out).error().message, "replayed salt") << v.method;

    // Tampering anywhere after the salt fails authentication, and the failure sticks.
    for (std::size_t at : {v.saltLen, v.saltLen + 17, v.saltLen + 18, wire.size() - 1}) {
      Encoder n2(*c);
      Bytes s2 = salt;
      // Each tampered stream needs an unused salt, otherwise "replayed salt" would hide the
      // authentication error. For a 32-byte salt the first positions 32, 49 and 50 change the
      // first byte in three ways, and the change to the second byte keeps the result apart from
      // the original even if the low byte of the position were zero.
      s2[0] ^= static_cast<uint8_t>(at);
      s2[1] ^= 0x5a;
      n2.SetSaltForTest(s2);
      Bytes w2(n2.SealedSize(plain.size()));
      w2.resize(n2.Seal(plain, w2.data()));
      w2[at] ^= 0x80;
      Decoder t(*c);
      Result<Decoder::Progress> r;
      std::size_t p2 = 0;
      Bytes big(plain.size());
      // Chunks before the damaged one still decode, so the loop goes on until an error appears.
      // The test on consumed stops it from spinning if a decoder were to wait for more input
      // instead.
      do {
        r = t.Decode(std::span(w2).subspan(p2), big);
        if (r) p2 += r->consumed;
      } while (r && r->consumed > 0);
      ASSERT_FALSE(r.has_value()) << v.method << " at " << at;
      EXPECT_EQ(r.error().message, "authentication failed");
      EXPECT_FALSE(t.Decode(w2, big).has_value());
    }
  }
}

TEST(SaltFilter, RemembersAndStaysBounded) {
  SaltFilter f(1000);
  Bytes s = seq(32);
  EXPECT_FALSE(f.Contains(s));
  // TestAndAdd answers true for a salt that was new, and false for one already known.
  EXPECT_TRUE(f.TestAndAdd(s));
  EXPECT_TRUE(f.Contains(s));
  EXPECT_FALSE(f.TestAndAdd(s));
  std::mt19937 rng(3);
  int falsePositives = 0;
  // After a full generation the salt is still known (previous filter), after two it is gone.
  for (int i = 0; i < 1000; ++i) {
    Bytes r(32);
    for (auto& b : r) b = static_cast<uint8_t>(rng());
    // A random 32-byte salt has not been added before, so a refusal can only be a false positive.
    // The fixed seed keeps the count the same on each run.
    if (!f.TestAndAdd(r)) ++falsePositives;
  }
  // The salt and 1000 others make 1001 additions, one more than a generation holds, so it now
  // rests in the older filter. The 1001 additions that follow push out that generation too.
  EXPECT_TRUE(f.Contains(s));
  for (int i = 0; i < 1001; ++i) {
    Bytes r(32);
    for (auto& b : r) b = static_cast<uint8_t>(rng());
    if (!f.TestAndAdd(r)) ++falsePositives;
  }
  EXPECT_FALSE(f.Contains(s));
  EXPECT_EQ(falsePositives, 0);
  EXPECT_LT(SaltFilter::Global().MemoryBytes(), 1u << 20);
}

// A connected loopback pair: ours first, the node's second.
boost::asio::awaitable<std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket>> socketPair() {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, which the connect below reads back from the
  // acceptor.
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket cli(ex);
  // The connect completes although no accept is waiting yet, because the listening socket's
  // backlog takes the connection. That is why the two steps can run one after the other.
  co_await cli.async_connect(acc.local_endpoint(), asio::use_awaitable);
  tcp::socket node = co_await acc.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(cli), std::move(node)};
}

// Over real sockets: a stream written by us decodes at the "node", and a node stream written
// in small pieces reads back in full through small and large reads.
TEST(Stream, OverSockets) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context ctx;
  auto c = pick("aes-256-gcm");
  std::mt19937 rng(5);
  Bytes plain(300000);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  bool ok = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto [cli, node] = co_await socketPair();
        auto s = c->WrapStream(std::move(cli));
        // Our side writes; the node decodes.
        auto up = [&]() -> asio::awaitable<void> { co_await s->WriteAll(plain); };
        Bytes decoded;
        auto nodeRead = [&]() -> asio::awaitable<void> {
          // The node side, written from the primitives alone: salt, then length and payload.
          Bytes wire;
          std::array<uint8_t, 8192> buf;
          std::unique_ptr<AEAD> a;
          Nonce nonce;
          std::size_t pos = 0;
          for (;;) {
            if (!a && wire.size() >= 32) {
              a = std::make_unique<AEAD>(
                  c->kind(), HKDFSHA1(c->MasterKey(), std::span(wire).first(32), "ss-subkey", 32));
              pos = 32;
            }
            if (a && wire.size() - pos >= 18) {
              uint8_t len[2];
              // The length is opened with a copy of the nonce, since the payload may not be here
              // yet. The real nonce moves only once the whole chunk has arrived, so the same
              // length can be opened again after the next read.
              Nonce probe = nonce;
              if (!a->Open(probe.b, std::span(wire).subspan(pos, 18), len)) break;
              // Big-endian length: the bytes 0x01 and 0x2c give 300, and the chunk then takes 18 +
              // 300 + 16 = 334 bytes.
              std::size_t L = len[0] << 8 | len[1];
              if (wire.size() - pos >= 18 + L + 16) {
                nonce.Increment();
                Bytes out(L);
                if (!a->Open(nonce.b, std::span(wire).subspan(pos + 18, L + 16), out.data())) break;
                nonce.Increment();
                decoded.insert(decoded.end(), out.begin(), out.end());
                pos += 18 + L + 16;
                // One read can bring several chunks, so the buffer is drained before the socket is
                // read again.
                continue;
              }
            }
            // Has to be checked before reading: our side keeps the connection open, and another
            // read after the last byte would wait for good.
            if (decoded.size() >= plain.size()) break;
            std::size_t n = co_await node.async_read_some(asio::buffer(buf), asio::use_awaitable);
            wire.insert(wire.end(), buf.begin(), buf.begin() + n);
          }
        };
        using namespace asio::experimental::awaitable_operators;
        // Both directions must run together. 300000 bytes may not fit the socket buffers, and the
        // writer would then stall without a reader.
        co_await (up() && nodeRead());
        // The node answers in 1000-byte writes; we read with small then large buffers.
        Encoder e(*c);
        Bytes nodeSalt(32);
        for (auto& b : nodeSalt) b = static_cast<uint8_t>(rng());
        e.SetSaltForTest(nodeSalt);
        Bytes wire(2 * plain.size());
        std::size_t n = 0;
        // 300 chunks of 1000 bytes grow by 34 each, which with the salt makes 310232 bytes, well
        // inside the doubled buffer.
        for (std::size_t off = 0; off < plain.size(); off += 1000)
          n +=
              e.Seal(std::span(plain).subspan(off, std::min<std::size_t>(1000, plain.size() - off)),
                     wire.data() + n);
        auto down = [&]() -> asio::awaitable<void> {
          co_await asio::async_write(node, asio::buffer(wire.data(), n), asio::use_awaitable);
        };
        Bytes got;
        auto read = [&]() -> asio::awaitable<void> {
          Bytes buf(65536);
          while (got.size() < plain.size()) {
            // Reads of 7 bytes are smaller than a chunk may be and go through the stream's stash;
            // from 5000 bytes on the buffer is large enough to be decoded into directly.
            std::size_t want = got.size() < 5000 ? 7 : buf.size();
            // Must return at once when plaintext or a whole chunk is already in memory, since the
            // socket may have nothing more to signal.
            co_await s->WaitReadable();
            auto [ec, k] = co_await s->ReadSome(std::span(buf).first(want));
            if (ec) break;
            got.insert(got.end(), buf.begin(), buf.begin() + k);
          }
        };
        co_await (down() && read());
        // Reached only when both transfers finish. The detached spawn drops an exception, and ok
        // then stays false.
        ok = decoded == plain && got == plain;
      },
      asio::detached);
  ctx.run();
  EXPECT_TRUE(ok);
}

// A download from the node through the relay: the decoded burst arrives whole, its last chunks
// (cut anywhere by the node's writes) and a chunk sealed after it without delay, although the
// node side reads in bulk during the burst.
TEST(Stream, BurstTailAndLaterChunkArriveAtOnceThroughTheRelay) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  using Clock = std::chrono::steady_clock;
  asio::io_context ctx;
  auto c = pick("chacha20-ietf-poly1305");
  // 6292233 bytes are 384 full chunks of 16383 and a last one of 1161, so the burst ends in a
  // short chunk.
  Bytes plain((6 << 20) + 777);
  std::mt19937 rng(9);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  Encoder e(*c);
  Bytes nodeSalt(c->SaltSize());
  std::random_device fresh;  // a salt seen before, even in an earlier run, is a replay
  for (auto& b : nodeSalt) b = static_cast<uint8_t>(fresh());
  e.SetSaltForTest(nodeSalt);  // a salt of our own would be refused as a reflection
  Bytes wire(e.SealedSize(plain.size()));
  wire.resize(e.Seal(plain, wire.data()));
  Bytes later(e.SealedSize(1));
  const uint8_t one = 0x5a;
  // Sealed by the same encoder, so it carries on the nonce count of the burst and opens only after
  // it. No second salt is written.
  later.resize(e.Seal(std::span<const uint8_t>(&one, 1), later.data()));
  bool same = false;
  // Start values far above the limits, so that the checks fail if the user side does not get this
  // far.
  double tailMs = 1e9, laterMs = 1e9;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [cli, node] = co_await socketPair();
        // Two pairs make the chain: user to local, the relay between local and cli, and cli to
        // node.
        auto [user, local] = co_await socketPair();
        auto up = c->WrapStream(std::move(cli));
        auto left = std::make_shared<netutil::TcpStream>(std::move(local));
        Clock::time_point burstSent, laterSent;
        asio::steady_timer pause(ex);
        auto nodeSide = [&]() -> asio::awaitable<void> {
          co_await asio::async_write(node, asio::buffer(wire), asio::use_awaitable);
          // Taken once the last byte has been handed to the system, so tailMs measures what the
          // relay holds back and not the time of the burst itself.
          burstSent = Clock::now();
          // The gap lets the relay go quiet, so the later chunk finds it waiting and not in the
          // middle of a bulk read.
          pause.expires_after(std::chrono::milliseconds(100));
          co_await pause.async_wait(asio::use_awaitable);
          laterSent = Clock::now();
          co_await asio::async_write(node, asio::buffer(later), asio::use_awaitable);
        };
        auto userSide = [&]() -> asio::awaitable<void> {
          Bytes got(plain.size());
          co_await asio::async_read(user, asio::buffer(got), asio::use_awaitable);
          tailMs = std::chrono::duration<double, std::milli>(Clock::now() - burstSent).count();
          uint8_t b = 0;
          co_await asio::async_read(user, asio::buffer(&b, 1), asio::use_awaitable);
          laterMs = std::chrono::duration<double, std::milli>(Clock::now() - laterSent).count();
          same = got == plain && b == one;
          // Closing both outer ends lets the relay finish; without it the combined wait would last
          // until the watchdog.
          user.close();
          node.close();
        };
        asio::steady_timer watchdog(ex, std::chrono::seconds(3));
        using namespace asio::experimental::awaitable_operators;
        // Whichever side of || ends first cancels the other. If the watchdog wins, same is still
        // false and the test fails rather than hangs.
        co_await ((netutil::Relay(left, up, std::chrono::milliseconds(50)) && nodeSide() && userSide()) ||
                  watchdog.async_wait(asio::use_awaitable));
      },
      asio::detached);
  ctx.run();
  EXPECT_TRUE(same);
  EXPECT_LT(tailMs, 50.0);
  EXPECT_LT(laterMs, 50.0);
}

// A node stream forged from the primitives, so that it can say what a real node never does.
class ForgedNode {
 public:
  explicit ForgedNode(const Cipher& c) : salt_(c.SaltSize(), 0x42) {
    salt_[0] = static_cast<uint8_t>(counter_++);  // a salt of its own per stream: no replay
    aead_ = std::make_unique<AEAD>(c.kind(), HKDFSHA1(c.MasterKey(), salt_, "ss-subkey", c.KeySize()));
    wire = salt_;
  }
  // One chunk announcing `len` bytes and carrying `payload`, with a tag flipped where asked.
  void Chunk(std::size_t len, const Bytes& payload, bool badLengthTag = false, bool badPayloadTag = false) {
    // Big-endian, and taken from len and not from the payload, so the announced length and the
    // real one can disagree.
    uint8_t head[2] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    seal(std::span<const uint8_t>(head, 2), badLengthTag);
    seal(payload, badPayloadTag);
  }
  Bytes wire;

 private:
  void seal(std::span<const uint8_t> in, bool flipTag) {
    // The offset is kept instead of a pointer, because the resize may move the buffer.
    std::size_t at = wire.size();
    wire.resize(at + in.size() + kTagSize);
    aead_->Seal(nonce_.b, in, wire.data() + at);
    // The nonce moves on for a flipped tag too, so the records that follow stay in step and just
    // the chosen one is bad.
    nonce_.Increment();
    if (flipTag) wire.back() ^= 0x01;
  }
  static inline int counter_ = 1;
  Bytes salt_;
  std::unique_ptr<AEAD> aead_;
  Nonce nonce_;
};

// What our side reads from a forged node stream: the plaintext up to the first error, and
// whether a read ended in one. The node keeps its side open unless `hangUp`, so a reader
// that accepted the forgery would hand out data instead.
struct ForgedRead {
  Bytes got;
  bool failed = false;
};

ForgedRead readForged(const Cipher& c, const Bytes& wire, bool hangUp) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context ctx;
  ForgedRead r;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto [cli, node] = co_await socketPair();
        auto s = c.WrapStream(std::move(cli));
        // The whole stream goes out before the first read, so it has to fit the socket buffers;
        // the largest case is a little over 16 KiB.
        co_await asio::async_write(node, asio::buffer(wire), asio::use_awaitable);
        // Ends the stream after the written bytes, so a cut chunk meets the end of input instead
        // of a silent peer.
        if (hangUp) node.shutdown(tcp::socket::shutdown_send);
        Bytes buf(65536);
        for (;;) {
          auto [ec, k] = co_await s->ReadSome(buf);
          if (ec) {
            r.failed = true;
            break;
          }
          r.got.insert(r.got.end(), buf.begin(), buf.begin() + k);
        }
        s->Close();
      },
      asio::detached);
  // A reader that waits for more of a forged chunk would hang: bounded, and seen as no failure.
  ctx.run_for(std::chrono::seconds(5));
  return r;
}

TEST(Stream, ForgedNodeStreamEndsTheConnection) {
  auto c = pick("chacha20-ietf-poly1305");
  const Bytes good = seq(100);
  const Bytes full = seq(kMaxPayload + 1);
  struct Case {
    const char* what;
    std::function<void(ForgedNode&)> forge;
    bool hangUp;
  };
  const Case cases[] = {
      {"length above 0x3FFF with its whole payload",
       [&](ForgedNode& n) { n.Chunk(kMaxPayload + 1, full); }, false},
      {"largest length 0xFFFF", [&](ForgedNode& n) { n.Chunk(0xFFFF, good); }, false},
      {"bad tag on the length", [&](ForgedNode& n) { n.Chunk(good.size(), good, true, false); }, false},
      {"bad tag on the payload", [&](ForgedNode& n) { n.Chunk(good.size(), good, false, true); }, false},
      {"cut inside the payload",
       [&](ForgedNode& n) {
         n.Chunk(good.size(), good);
         // Takes off the 16-byte tag and 4 payload bytes, leaving 96 of 100.
         n.wire.resize(n.wire.size() - 20);
       },
       true},
      {"cut inside the length", [&](ForgedNode& n) {
         n.Chunk(good.size(), good);
         // Takes off the sealed payload (100 + 16) and 5 bytes more, so 13 of the 18 bytes of the
         // sealed length remain.
         n.wire.resize(n.wire.size() - good.size() - kTagSize - 5);
       },
       true},
  };
  for (const auto& k : cases) {
    ForgedNode node(*c);
    k.forge(node);
    ForgedRead r = readForged(*c, node.wire, k.hangUp);
    EXPECT_TRUE(r.failed) << k.what;
    // The fault is in the first chunk in each case, so not a single byte of plaintext may come
    // out.
    EXPECT_TRUE(r.got.empty()) << k.what << ": " << r.got.size() << " bytes read";
  }
}

}  // namespace
}  // namespace velarin::ssaead
