#pragma once
// AnyTLS session client (protocol version 2): frames, the padding scheme that shapes the first
// writes of a session, and a pool of TLS sessions that carries one stream at a time each.
//
// The pure parts (frame codec, key=value text, padding scheme and record shaping) have no I/O and
// are used by the test server and the fuzz targets as well. The session client runs on one
// single-threaded executor: every call into it must be made from that executor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "errors/errors.hpp"

namespace velarin::anytls {

// ---- frames ---------------------------------------------------------------------------------

enum Cmd : uint8_t {
  cmdWaste = 0,
  cmdSYN = 1,
  cmdPSH = 2,
  cmdFIN = 3,
  cmdSettings = 4,
  cmdAlert = 5,
  cmdUpdatePaddingScheme = 6,
  cmdSYNACK = 7,
  cmdHeartRequest = 8,
  cmdHeartResponse = 9,
  cmdServerSettings = 10,
};

inline constexpr std::size_t kHeaderSize = 7;
inline constexpr std::size_t kMaxFrameData = 65535;

struct Frame {
  uint8_t cmd = 0;
  uint32_t sid = 0;
  std::string data;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Appends one frame; data longer than kMaxFrameData is cut to it (use appendPSH to split).
void appendFrame(std::string& out, uint8_t cmd, uint32_t sid, std::string_view data = {});
// Appends data as as many PSH frames as it needs (none for empty data).
void appendPSH(std::string& out, uint32_t sid, std::string_view data);
// A waste frame of n zero bytes (n is cut to kMaxFrameData).
std::string wasteFrame(std::size_t n);

// Incremental frame reader over a byte stream cut at arbitrary places. Every frame's length bytes
// are consumed whatever its command, so unknown commands never desynchronise the stream.
class FrameParser {
 public:
  void feed(std::string_view bytes);
  std::optional<Frame> next();
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
};

// ---- key=value text (settings frames and padding schemes) ----------------------------------

// Lines split by LF, each split at its first '='; lines without '=' are skipped; nothing is
// trimmed. A later duplicate key replaces an earlier one.
std::map<std::string, std::string> parseStringMap(std::string_view text);
std::string formatStringMap(const std::map<std::string, std::string>& m);

std::string md5Hex(std::string_view bytes);

// ---- padding scheme -------------------------------------------------------------------------

extern const std::string_view kDefaultPaddingScheme;
inline constexpr int kCheck = -1;  // the "c" item: stop when the payload is used up

struct SizeRange {
  int lo = 0, hi = 0;
  friend bool operator==(const SizeRange&, const SizeRange&) = default;
};

class PaddingScheme {
 public:
  // Fails when the text has no usable "stop" line; the raw bytes are kept verbatim.
  static Result<PaddingScheme> Parse(std::string_view text);
  static const PaddingScheme& Default();

  const std::string& Raw() const { return raw_; }
  const std::string& MD5() const { return md5_; }
  uint32_t Stop() const { return stop_; }
  // Items of the rule for packet n; a range with lo == kCheck is a check mark.
  const std::vector<SizeRange>* Rule(uint32_t packet) const;
  // Concrete sizes for packet n, drawn from the ranges (kCheck for check marks); empty when
  // the packet is not shaped.
  std::vector<int> Sizes(uint32_t packet, std::mt19937_64& rng) const;

 private:
  std::string raw_, md5_;
  uint32_t stop_ = 0;
  std::map<uint32_t, std::vector<SizeRange>> rules_;
};

// The process-wide scheme: the default until a node sends a new one.
std::shared_ptr<const PaddingScheme> CurrentPaddingScheme();
void SetPaddingScheme(std::shared_ptr<const PaddingScheme> s);

// Cuts one packet (the frames of one write) into records as the sizes say; each returned string
// is written on its own. Empty sizes give the payload unchanged as one record.
std::vector<std::string> shapePacket(std::string_view payload, const std::vector<int>& sizes);

// Whether CLIENT_DEBUG_SESSION_POOL / CLIENT_DEBUG_PADDING_SCHEME is "1".
bool debugPool();
bool debugPadding();

// ---- session client -------------------------------------------------------------------------

struct IoResult {
  boost::system::error_code ec;
  std::size_t n = 0;
};

// The byte connection a session runs on (a TLS connection in production).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer b) = 0;
  virtual boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer b) = 0;  // all of it
  virtual void Close() = 0;
};

using DialFunc = std::function<boost::asio::awaitable<Result<std::unique_ptr<Transport>>>()>;

struct PoolOptions {
  std::chrono::milliseconds IdleCheck{30000};
  std::chrono::milliseconds IdleTimeout{30000};
  std::size_t MinIdle = 5;
  bool Reuse = true;
};

class Session;

// One proxied connection carried by a session. Close returns the session to the idle pool.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // n == 0 with an error at the end of the stream (FIN, session closed, Close).
  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer b);
  // Completes when a read can make progress, holding no buffer of the caller's meanwhile.
  boost::asio::awaitable<void> WaitReadable();
  // Copies what has arrived, over as many queued frames as fit, without waiting:
  // boost::asio::error::would_block when nothing has.
  IoResult TryReadSome(boost::asio::mutable_buffer b);
  // Queues the bytes as PSH frames; the first write also opens the stream on the wire.
  boost::asio::awaitable<boost::system::error_code> Write(boost::asio::const_buffer b);
  void Close();
  uint32_t ID() const;
  uint64_t SessionSeq() const;

  struct State;
  explicit Stream(std::shared_ptr<State> st);

 private:
  std::shared_ptr<State> st_;
};

class SessionClient : public std::enable_shared_from_this<SessionClient> {
 public:
  static std::shared_ptr<SessionClient> Create(boost::asio::any_io_executor ex, DialFunc dial,
                                               PoolOptions opts = {});
  ~SessionClient();

  // A stream on the newest idle session, or on a new session from the dial function.
  boost::asio::awaitable<Result<std::unique_ptr<Stream>>> CreateStream();
  // Closes every session; later CreateStream calls fail.
  void Close();

  std::size_t SessionCount() const;
  std::size_t IdleCount() const;

  struct Impl;
  explicit SessionClient(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velarin::anytls
