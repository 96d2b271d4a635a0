// The encrypting stream over a TCP socket.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "ssaead/ssaead.hpp"

namespace velarin::ssaead {

namespace {

namespace asio = boost::asio;
using netutil::error_code;

// Most plaintext sealed per write: one relay read's worth of full chunks, with the salt.
constexpr std::size_t kWriteSlice = netutil::kRelayReadSize;
static_assert(kWriteSlice % kMaxPayload == 0);
// WriteAll seals a slice into one Buffer in a single call. The bound counts the longest salt, the
// slice, and the overhead of each of its chunks.
static_assert(32 + kWriteSlice + kWriteSlice / kMaxPayload * kChunkOverhead <=
              netutil::kBufferSize);

// Ciphertext waits in rx_ between rxStart_ and rxEnd_, and plaintext that did not fit a small read
// waits in stash_ from stashPos_ on. The declaration order matters: io_ refers to sock_, and the
// encoder and decoder are built from *cipher_, so both must exist first.
class AeadStream final : public netutil::Stream {
 public:
  AeadStream(std::shared_ptr<const Cipher> c, netutil::tcp::socket s)
      : cipher_(std::move(c)), sock_(std::move(s)), io_(sock_), enc_(*cipher_), dec_(*cipher_) {}

  asio::any_io_executor Executor() override { return sock_.get_executor(); }

  asio::awaitable<error_code> WaitReadable() override {
    // Data already in memory counts as readable. Waiting on the socket here could sleep while a
    // whole chunk lies undelivered.
    if (stashPos_ < stash_.size() || (rx_ && dec_.Ready(pending()))) co_return error_code{};
    co_return co_await io_.WaitRead();
  }

  bool WaitsReadable() const override { return true; }
  bool ReadAgain() const override { return io_.ReadAgain(); }

  std::pair<error_code, std::size_t> TryReadSome(std::span<uint8_t> out) override {
    if (out.empty()) return {error_code{}, 0};
    if (stashPos_ < stash_.size()) return {error_code{}, fromStash(out)};
    for (;;) {
      if (rx_ && rxEnd_ > rxStart_) {
        // Small reads decode into the stash so that a whole chunk always has room.
        bool small = out.size() < kMaxPayload;
        if (small) stash_.resize(kMaxPayload);
        std::span<uint8_t> dst = small ? std::span<uint8_t>(stash_) : out;
        auto pr = dec_.Decode(pending(), dst);
        if (!pr) {
          release();
          return {asio::error::access_denied, 0};
        }
        rxStart_ += pr->consumed;
        if (rxStart_ == rxEnd_) release();
        if (pr->produced > 0) {
          if (!small) return {error_code{}, pr->produced};
          stash_.resize(pr->produced);
          stashPos_ = 0;
          return {error_code{}, fromStash(out)};
        }
        if (small) stash_.clear();
      }
      if (!rx_) {
        rx_ = netutil::Buffer();
        rxStart_ = rxEnd_ = 0;
      } else if (rxStart_ > 0) {
        // Moves the unfinished chunk to the front, so the rest of the buffer is free for the next
        // read. The ranges can overlap, hence memmove.
        std::memmove(rx_.data(), rx_.data() + rxStart_, rxEnd_ - rxStart_);
        rxEnd_ -= rxStart_;
        rxStart_ = 0;
      }
      if (rxEnd_ == rx_.size()) {
        // Cannot happen with well-formed framing (a chunk is far smaller than the buffer).
        release();
        return {asio::error::message_size, 0};
      }
      auto [ec, n] = io_.TryRead(std::span<uint8_t>(rx_.data() + rxEnd_, rx_.size() - rxEnd_));
      if (ec == asio::error::would_block) {
        // Nothing to keep a block for while waiting.
        if (rxEnd_ == 0) release();
        return {ec, 0};
      }
      if (ec) {
        release();
        return {ec, 0};
      }
      rxEnd_ += n;
    }
  }

  asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(std::span<uint8_t> out) override {
    for (;;) {
      auto r = TryReadSome(out);
      // Loops because a readable socket may deliver just part of a chunk, which yields no
      // plaintext yet.
      if (r.first != asio::error::would_block) co_return r;
      if (auto ec = co_await io_.WaitRead()) co_return std::pair{ec, std::size_t{0}};
    }
  }

  asio::awaitable<error_code> WriteAll(std::span<const uint8_t> in) override {
    netutil::Buffer tx;
    // Runs once even for empty input, so Seal is still called with an empty span.
    do {
      auto part = in.first(std::min(in.size(), kWriteSlice));
      std::size_t n = enc_.Seal(part, tx.data());
      if (auto ec = co_await io_.WriteAll(std::span<const uint8_t>(tx.data(), n))) co_return ec;
      in = in.subspan(part.size());
    } while (!in.empty());
    co_return error_code{};
  }

  void Close() override {
    // The overloads with an error code do not throw, so closing a socket that is already closed or
    // disconnected is harmless.
    error_code ec;
    sock_.shutdown(netutil::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  std::span<const uint8_t> pending() const { return {rx_.data() + rxStart_, rxEnd_ - rxStart_}; }
  void release() {
    rx_.reset();
    rxStart_ = rxEnd_ = 0;
  }
  // Hands out at most what is left: a stash of 10 bytes read 7 at a time gives 7, then 3, and is
  // then reset.
  std::size_t fromStash(std::span<uint8_t> out) {
    std::size_t n = std::min(out.size(), stash_.size() - stashPos_);
    std::memcpy(out.data(), stash_.data() + stashPos_, n);
    stashPos_ += n;
    if (stashPos_ == stash_.size()) {
      stash_ = {};
      stashPos_ = 0;
    }
    return n;
  }

  std::shared_ptr<const Cipher> cipher_;
  netutil::tcp::socket sock_;
  netutil::SocketIo io_;
  Encoder enc_;
  Decoder dec_;
  // Starts without a block; TryReadSome takes one when it first needs to read.
  netutil::Buffer rx_{nullptr};
  std::size_t rxStart_ = 0, rxEnd_ = 0;
  Bytes stash_;
  std::size_t stashPos_ = 0;
};

}  // namespace

std::shared_ptr<netutil::Stream> Cipher::WrapStream(netutil::tcp::socket sock) const {
  if (Dummy()) return std::make_shared<netutil::TcpStream>(std::move(sock));
  // shared_from_this requires that the Cipher is already owned by a shared_ptr. The stream then
  // keeps it alive, even after a switch to another node.
  return std::make_shared<AeadStream>(shared_from_this(), std::move(sock));
}

}  // namespace velarin::ssaead
