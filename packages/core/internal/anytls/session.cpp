// Sessions, streams and the idle pool. Everything here runs on the client's single-threaded
// executor, so no member needs a lock.
#include <cstdio>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "anytls/anytls.hpp"
#include "netutil/netutil.hpp"

namespace velarin::anytls {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Chan = asio::experimental::channel<void(error_code, std::string)>;
// Errors come back as the first tuple element instead of being thrown, so a loop can break on a
// closed channel or a failed wait without try blocks.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {
constexpr const char* kClientName = "anytls/0.0.13";
// Counted in packets, not bytes. With eight queued, send() waits for room and sendSoon() falls
// back to pending_.
constexpr std::size_t kWriteQueue = 8;
// Counted in frames. Once a stream has this many unread, the session's reader waits in handle(),
// which holds back the session's other frames as well.
constexpr std::size_t kStreamQueue = 16;
constexpr auto kSynAckWait = std::chrono::seconds(3);

// Text from the node, made safe for a terminal: printable ASCII kept, the rest as \xNN.
std::string printable(std::string_view s) {
  std::string out;
  // Cuts the input, not the output, at 512 bytes; since an escaped byte takes four characters, the
  // result can reach 2048.
  for (unsigned char c : s.substr(0, 512)) {
    // The backslash is escaped too, so a literal \x1b in the text cannot be confused with an
    // escaped byte 0x1b.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}
}  // namespace

class Session;

// The pool's state. It owns the sessions through all until they close, while a session refers back
// through a weak_ptr, so the two do not keep each other alive.
struct SessionClient::Impl {
  asio::any_io_executor ex;
  DialFunc dial;
  PoolOptions opts;
  bool closed = false;
  // Incremented before use, so the first session is number 1 and a higher number means a younger
  // session.
  uint64_t seq = 0;
  std::map<uint64_t, std::shared_ptr<Session>> all;
  struct Idle {
    std::shared_ptr<Session> s;
    Clock::time_point since;
  };
  // The sessions with no stream, keyed by seq. The order matters: CreateStream takes the last
  // entry, the youngest, and cleanOnce walks from that end.
  std::map<uint64_t, Idle> idle;
  asio::steady_timer cleaner;

  Impl(asio::any_io_executor e, DialFunc d, PoolOptions o)
      : ex(e), dial(std::move(d)), opts(o), cleaner(e) {}

  void streamEnded(const std::shared_ptr<Session>& s);
  void sessionClosed(uint64_t seq);
  asio::awaitable<void> cleanLoop(std::weak_ptr<Impl> self);
  void cleanOnce();
};

// Shared by a Stream and, once opened, by its session's streams_ map. The state holds the session
// and the map holds the state, a cycle that detach(), a FIN, a refusal or the session's close()
// breaks by dropping the map entry.
struct Stream::State {
  std::shared_ptr<Session> session;
  uint32_t sid = 0;
  // False until the first Write, which assigns sid and sends the SYN; until then sid is 0 and
  // reads report end of stream.
  bool opened = false;
  bool closed = false;
  // Set by a FIN, a refusal or the end of the session. Write then fails with broken_pipe, and
  // Close sends no FIN.
  bool remoteClosed = false;
  Chan rx;
  // The frame being read; the bytes from leftPos on have not been handed to the caller yet.
  std::string left;
  std::size_t leftPos = 0;
  error_code ended;  // how the queue ended, once it has
  asio::cancellation_signal writeCancel;  // Close ends a write waiting for room in the queue
  explicit State(std::shared_ptr<Session> s);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::any_io_executor ex, std::unique_ptr<Transport> t, uint64_t seq,
          std::weak_ptr<SessionClient::Impl> owner)
      : ex_(ex), t_(std::move(t)), seq_(seq), owner_(std::move(owner)), scheme_(CurrentPaddingScheme()),
        rng_(std::random_device{}()), wch_(ex, kWriteQueue), synackTimer_(ex) {
    std::map<std::string, std::string> settings{
        {"v", "2"}, {"client", kClientName}, {"padding-md5", scheme_->MD5()}};
    // The settings are parked in pending_ rather than sent, so they leave in the same packet as
    // the first stream's SYN and data. The MD5 comes from scheme_, the very scheme writeLoop
    // shapes this session's packets with.
    appendFrame(pending_, cmdSettings, 0, formatStringMap(settings));
  }

  void start() {
    // Needs an owning shared_ptr to exist already, which is why the loops are not started in the
    // constructor. Each loop takes a copy as its parameter and so keeps the session alive until it
    // returns.
    auto self = shared_from_this();
    netutil::Spawn(ex_, "anytls", self->readLoop(self), [self] { self->close("task failed"); });
    netutil::Spawn(ex_, "anytls", self->writeLoop(self), [self] { self->close("task failed"); });
  }

  uint64_t seq() const { return seq_; }
  bool closed() const { return closed_; }
  const asio::any_io_executor& executor() const { return ex_; }

  // The bytes that open stream st, followed by its first data.
  std::string openFrames(Stream::State& st, std::string_view data) {
    // Stream ids start at 1 and are not reused within a session, which lets 0 in watchSid_ mean
    // that nothing is watched.
    st.sid = nextSid_++;
    st.opened = true;
    // Frames that were waiting go first: the settings on a new session, or an earlier stream's FIN
    // on a reused one. The SYN and the data follow in the same string, so no other packet can come
    // between them.
    std::string out = std::move(pending_);
    pending_.clear();
    appendFrame(out, cmdSYN, st.sid);
    appendPSH(out, st.sid, data);
    // The first stream has no deadline. Later ones get one when the node has announced version 2
    // or higher in its settings.
    if (st.sid >= 2 && peerV2_) armWatchdog(st.sid);
    return out;
  }

  // Call after openFrames(), which sets the sid used as the key here.
  void attach(const std::shared_ptr<Stream::State>& st) { streams_[st->sid] = st; }
  void detach(uint32_t sid) { streams_.erase(sid); }

  // Success means that the packet was queued for writeLoop, not that it was written to the
  // transport; a later write error shows up as the session closing.
  asio::awaitable<error_code> send(std::string packet) {
    if (closed_) co_return asio::error::operation_aborted;
    auto [ec] = co_await wch_.async_send(error_code{}, std::move(packet), kTuple);
    co_return ec;
  }
  // The same for a packet that may be dropped unsent when the slot is signalled: a stream's
  // data, which its Close abandons even while a node that stopped reading fills the queue.
  asio::awaitable<error_code> send(std::string packet, asio::cancellation_slot slot) {
    if (closed_) co_return asio::error::operation_aborted;
    auto [ec] = co_await wch_.async_send(error_code{}, std::move(packet),
                                         asio::bind_cancellation_slot(slot, kTuple));
    co_return ec;
  }

  // For frames sent from places that must not wait (the reader, Close). When the queue is full
  // they wait in pending_, which the next stream's opening write also carries, so a FIN always
  // goes out before the SYN of the session's next stream.
  void sendSoon(std::string packet) {
    if (closed_) return;
    // Tries the queue directly while nothing is pending; otherwise this frame would overtake those
    // in pending_. A copy is offered because the packet is still needed when the queue is full.
    if (pending_.empty() && wch_.try_send(error_code{}, std::string(packet))) return;
    pending_ += packet;
    // One flush task is enough, since it takes whatever pending_ holds when it runs.
    if (flushing_) return;
    flushing_ = true;
    auto self = shared_from_this();
    // The coroutine receives self as a parameter, not a capture: the lambda object is gone after
    // this statement, while parameters live in the coroutine's own frame.
    netutil::Spawn(
        ex_, "anytls",
        [](std::shared_ptr<Session> self) -> asio::awaitable<void> {
          // Cleared before the wait in send(), so frames added to pending_ during that wait start
          // a new flush task. An opening write may have taken pending_ first, and then there is
          // nothing left to send.
          self->flushing_ = false;
          if (self->pending_.empty()) co_return;
          co_await self->send(std::exchange(self->pending_, {}));
        }(self),
        [self] { self->close("task failed"); });
  }

  void streamEnded() {
    if (auto o = owner_.lock()) o->streamEnded(shared_from_this());
  }

  void close(const char* why) {
    if (closed_) return;
    // Set before anything is torn down, so a repeated or nested call returns at once and
    // coroutines that wake up see a closed session.
    closed_ = true;
    if (debugPool()) std::fprintf(stderr, "[anytls] session %llu closed: %s\n", (unsigned long long)seq_, why);
    t_->Close();
    // close() alone would leave a sender waiting for room waiting for ever.
    wch_.cancel();
    wch_.close();
    synackTimer_.cancel();
    // The map is emptied before the streams are told, and the local copy keeps their states alive
    // until the end of this function.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [sid, st] : streams) {
      st->remoteClosed = true;
      // A reader waiting on the queue wakes with a channel error, which take() turns into end of
      // stream.
      st->rx.cancel();
      st->rx.close();
    }
    if (auto o = owner_.lock()) o->sessionClosed(seq_);
  }

 private:
  // Reads frame by frame straight into each frame's own buffer: TLS hands out plaintext in
  // whatever pieces the caller asks for, so no reassembly buffer is needed.
  asio::awaitable<void> readLoop(std::shared_ptr<Session> /*keepAlive*/) {
    unsigned char h[kHeaderSize];
    while (!closed_) {
      if (!co_await readFull(h, kHeaderSize)) break;
      Frame f;
      f.cmd = h[0];
      // The header is big-endian: bytes 00 00 00 01 give stream 1, and the length bytes 01 00 give
      // 256. With 16 bits, a frame's data is at most 65535 bytes.
      f.sid = (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
      std::size_t len = (std::size_t{h[5]} << 8) | h[6];
      // The callback's size argument may be the grown capacity (libstdc++ 12), not len: the
      // frame's own length is returned, and readFull fills every byte of it.
      f.data.resize_and_overwrite(len, [len](char*, std::size_t) { return len; });
      if (len > 0 && !co_await readFull(f.data.data(), len)) break;
      // Frames are handled one at a time, which keeps each stream's data in order; a wait in
      // handle() also stops reading from the transport.
      co_await handle(std::move(f));
    }
    // Does nothing when the loop ended because the session was closed already.
    close("read failed");
  }

  asio::awaitable<bool> readFull(void* p, std::size_t n) {
    auto* at = static_cast<char*>(p);
    while (n > 0) {
      auto r = co_await t_->ReadSome(asio::buffer(at, n));
      // closed_ is looked at again because the session may have been closed while the read was
      // suspended. A partly filled buffer counts as failure.
      if (r.ec || r.n == 0 || closed_) co_return false;
      at += r.n;
      n -= r.n;
    }
    co_return true;
  }

  asio::awaitable<void> handle(Frame f) {
    switch (f.cmd) {
      case cmdPSH: {
        auto it = streams_.find(f.sid);
        // Data for a stream that is no longer attached is dropped, for instance what the node sent
        // before it saw our FIN.
        if (it == streams_.end()) break;
        // A copy of the pointer, because Close may remove the map entry while the send below waits
        // for room.
        auto st = it->second;
        co_await st->rx.async_send(error_code{}, std::move(f.data), kTuple);
        break;
      }
      case cmdFIN: {
        auto it = streams_.find(f.sid);
        if (it == streams_.end()) break;
        auto st = it->second;
        // Removed first, so later frames for this id are ignored. The eof then queues behind data
        // already received, and the reader gets that data before the end.
        streams_.erase(it);
        st->remoteClosed = true;
        co_await st->rx.async_send(asio::error::eof, std::string{}, kTuple);
        break;
      }
      case cmdSYNACK: {
        // An answer for the watched stream stops the deadline whether it accepts or refuses; an
        // answer for another id leaves it running.
        if (f.sid == watchSid_) {
          watchSid_ = 0;
          synackTimer_.cancel();
        }
        // No data means the stream was accepted. Text is a refusal, which ends this stream with
        // connection_refused and leaves the session open.
        if (f.data.empty()) break;
        if (debugPool())
          std::fprintf(stderr, "[anytls] session %llu stream %u refused: %s\n", (unsigned long long)seq_, f.sid,
                       printable(f.data).c_str());
        auto it = streams_.find(f.sid);
        if (it == streams_.end()) break;
        auto st = it->second;
        streams_.erase(it);
        st->remoteClosed = true;
        co_await st->rx.async_send(asio::error::connection_refused, std::string{}, kTuple);
        break;
      }
      case cmdServerSettings: {
        auto m = parseStringMap(f.data);
        // Compares digits without converting, so a long number cannot overflow: "1" is not enough,
        // "2" and "10" are, and "2a" is not a number.
        if (auto it = m.find("v"); it != m.end() && !it->second.empty() &&
                                   it->second.find_first_not_of("0123456789") == std::string::npos &&
                                   (it->second.size() > 1 || it->second[0] >= '2'))
          peerV2_ = true;
        break;
      }
      case cmdUpdatePaddingScheme: {
        auto s = PaddingScheme::Parse(f.data);
        if (!s) {
          if (debugPadding()) std::fprintf(stderr, "[anytls] ignored padding scheme: %s\n", s.error().message.c_str());
          break;
        }
        if (debugPadding()) std::fprintf(stderr, "[anytls] new padding scheme, md5 %s\n", s->MD5().c_str());
        // Replaces the shared scheme; scheme_ stays as it is, so this session goes on shaping by
        // the scheme it announced.
        SetPaddingScheme(std::make_shared<PaddingScheme>(std::move(*s)));
        break;
      }
      case cmdAlert:
        if (f.data.empty()) break;  // nodes send nothing worth ending a session for
        if (debugPool()) std::fprintf(stderr, "[anytls] alert from node: %s\n", printable(f.data).c_str());
        close("alert");
        break;
      // Answered through sendSoon() because this runs in the reader, which must not wait for the
      // write queue.
      case cmdHeartRequest: {
        std::string out;
        appendFrame(out, cmdHeartResponse, f.sid);
        sendSoon(std::move(out));
        break;
      }
      default:
        break;  // waste, settings echoes, heart responses and unknown commands
    }
  }

  asio::awaitable<void> writeLoop(std::shared_ptr<Session> /*keepAlive*/) {
    while (!closed_) {
      // The one place that takes packets from the queue, so records of two packets are not mixed
      // on the transport.
      auto [ec, packet] = co_await wch_.async_receive(kTuple);
      if (ec) break;
      // The first packet here has number 1. With Stop() at 3, packets 1 and 2 are shaped; the
      // third raises the counter to 3, where it stays, and everything from then on is sent
      // unshaped.
      if (packets_ < scheme_->Stop()) ++packets_;  // stops counting once shaping is over
      std::vector<std::string> records;
      if (packets_ < scheme_->Stop()) {
        auto sizes = scheme_->Sizes(packets_, rng_);
        records = shapePacket(packet, sizes);
        if (debugPadding()) {
          std::fprintf(stderr, "[anytls] session %llu packet %u: %zu bytes in", (unsigned long long)seq_, packets_,
                       packet.size());
          for (auto& r : records) std::fprintf(stderr, " %zu", r.size());
          std::fprintf(stderr, "\n");
        }
      } else {
        records.push_back(std::move(packet));
      }
      for (auto& r : records) {
        // One Write for each record, which keeps the sizes chosen above apart. The buffer points
        // into records, which outlives the wait.
        auto w = co_await t_->Write(asio::buffer(r));
        if (w.ec) {
          close("write failed");
          co_return;
        }
      }
    }
  }

  void armWatchdog(uint32_t sid) {
    watchSid_ = sid;
    // Setting a new expiry cancels the previous wait, so one stream at most is watched, the latest
    // one.
    synackTimer_.expires_after(kSynAckWait);
    auto self = shared_from_this();
    synackTimer_.async_wait([self, sid](error_code ec) {
      // The id is compared as well as the error, because a wait that had already expired can still
      // deliver its handler after the syn-ack came or another stream was armed.
      if (!ec && self->watchSid_ == sid) self->close("no syn-ack");
    });
  }

  asio::any_io_executor ex_;
  std::unique_ptr<Transport> t_;
  uint64_t seq_;
  std::weak_ptr<SessionClient::Impl> owner_;
  std::shared_ptr<const PaddingScheme> scheme_;
  std::mt19937_64 rng_;
  Chan wch_;
  asio::steady_timer synackTimer_;
  // Frames waiting for the next opening write or for the flush task, whichever comes first.
  std::string pending_;
  uint32_t nextSid_ = 1;
  uint32_t packets_ = 0;
  uint32_t watchSid_ = 0;
  bool peerV2_ = false;
  bool closed_ = false;
  bool flushing_ = false;
  std::map<uint32_t, std::shared_ptr<Stream::State>> streams_;
};

// ---- Stream ---------------------------------------------------------------------------------

Stream::State::State(std::shared_ptr<Session> s) : session(std::move(s)), rx(session->executor(), kStreamQueue) {}

Stream::Stream(std::shared_ptr<State> st) : st_(std::move(st)) {}
// Dropping a Stream has the full effect of Close, including the return of its session to the pool.
Stream::~Stream() { Close(); }
uint32_t Stream::ID() const { return st_->sid; }
uint64_t Stream::SessionSeq() const { return st_->session->seq(); }

namespace {
// Takes one item of a stream's queue: its next frame's data, or the end.
void take(Stream::State& st, error_code ec, std::string data) {
  // These two come from closing or cancelling the queue itself and read as an ordinary end. Other
  // errors, such as connection_refused, were queued by handle() and are kept for the reader.
  if (ec == asio::experimental::error::channel_closed || ec == asio::experimental::error::channel_cancelled) {
    st.ended = asio::error::eof;
  } else if (ec) {
    st.ended = ec;
  } else {
    // Replaces the previous frame, so take() must run after left has been used up.
    st.left = std::move(data);
    st.leftPos = 0;
  }
}
}  // namespace

asio::awaitable<void> Stream::WaitReadable() {
  // The local copy keeps the state alive if the Stream is destroyed during the wait.
  auto st = st_;
  // Returns at once when a read would have something to report. A stream that is not opened does
  // not wait either, as nothing can arrive before its SYN.
  if (st->leftPos < st->left.size() || st->ended || st->closed || !st->opened) co_return;
  auto [ec, data] = co_await st->rx.async_receive(kTuple);
  take(*st, ec, std::move(data));
}

IoResult Stream::TryReadSome(asio::mutable_buffer b) {
  auto st = st_;
  auto* out = static_cast<char*>(b.data());
  std::size_t n = 0;
  // Gathers several frames into one read. With frames of 3 and 5 bytes and room for 6, it copies 3
  // and 3, leaves leftPos at 3, and the next read returns the other 2.
  while (n < b.size()) {
    if (st->leftPos < st->left.size()) {
      auto k = std::min(b.size() - n, st->left.size() - st->leftPos);
      std::memcpy(out + n, st->left.data() + st->leftPos, k);
      st->leftPos += k;
      n += k;
      continue;
    }
    st->left = {};
    st->leftPos = 0;
    if (st->ended || st->closed || !st->opened) break;
    // The handler runs during this call when an item is queued; with an empty queue it is not
    // called and the loop ends.
    if (!st->rx.try_receive([&st](error_code ec, std::string data) { take(*st, ec, std::move(data)); })) break;
  }
  // Bytes already copied are returned without an error; an end met on the way stays in ended for
  // the next call.
  if (n > 0) return IoResult{{}, n};
  if (st->closed || !st->opened) return IoResult{asio::error::eof, 0};
  if (st->ended) return IoResult{st->ended, 0};
  return IoResult{asio::error::would_block, 0};
}

asio::awaitable<IoResult> Stream::ReadSome(asio::mutable_buffer b) {
  for (;;) {
    // Loops because WaitReadable may wake for a frame without data, which leaves nothing to read.
    auto r = TryReadSome(b);
    if (r.ec != asio::error::would_block) co_return r;
    co_await WaitReadable();
  }
}

asio::awaitable<error_code> Stream::Write(asio::const_buffer b) {
  auto st = st_;
  // Also covers a session that died between CreateStream and the first Write.
  if (st->closed || st->remoteClosed || st->session->closed()) co_return asio::error::broken_pipe;
  std::string_view data(static_cast<const char*>(b.data()), b.size());
  std::string packet;
  if (!st->opened) {
    // The opening packet may carry other streams' FINs and the settings: always sent whole.
    packet = st->session->openFrames(*st, data);
    // Attached before the send can suspend, so the node's answer finds the stream in the map.
    st->session->attach(st);
    co_return co_await st->session->send(std::move(packet));
  }
  appendPSH(packet, st->sid, data);
  co_return co_await st->session->send(std::move(packet), st->writeCancel.slot());
}

void Stream::Close() {
  auto st = st_;
  if (!st || st->closed) return;
  // Set first, so that a second Close, or the destructor after an explicit Close, does not return
  // the session to the pool twice.
  st->closed = true;
  st->writeCancel.emit(asio::cancellation_type::terminal);
  // Also frees the session's reader if it waits for room in this stream's full queue.
  st->rx.cancel();
  st->rx.close();
  auto& s = st->session;
  if (st->opened) {
    s->detach(st->sid);
    // The FIN is handed over before streamEnded() makes the session available again. A stream that
    // was never opened sends none, and its session still goes back to the pool.
    if (!st->remoteClosed && !s->closed()) {
      std::string fin;
      appendFrame(fin, cmdFIN, st->sid);
      s->sendSoon(std::move(fin));
    }
  }
  // The owner may be gone already when the whole client shut down.
  s->streamEnded();
}

// ---- pool -----------------------------------------------------------------------------------

void SessionClient::Impl::streamEnded(const std::shared_ptr<Session>& s) {
  if (closed || s->closed()) return;
  if (!opts.Reuse) {
    s->close("reuse off");
    return;
  }
  // The idle time starts now; a session that is reused and returned gets a fresh entry.
  idle[s->seq()] = Idle{s, Clock::now()};
  if (debugPool()) std::fprintf(stderr, "[anytls] session %llu idle (%zu idle)\n", (unsigned long long)s->seq(), idle.size());
}

void SessionClient::Impl::sessionClosed(uint64_t s) {
  idle.erase(s);
  all.erase(s);
}

void SessionClient::Impl::cleanOnce() {
  auto now = Clock::now();
  std::size_t kept = 0;
  std::vector<std::shared_ptr<Session>> expired;
  // Youngest first: with MinIdle 1 and sessions 3, 5 and 9 idle, 9 is kept, while 5 and 3 are
  // closed if idle for longer than IdleTimeout.
  for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
    if (kept < opts.MinIdle) {
      ++kept;
      // A kept session's idle time restarts, so it gets a full timeout once younger sessions push
      // it out of the kept ones.
      it->second.since = now;
    } else if (now - it->second.since > opts.IdleTimeout) {
      expired.push_back(it->second.s);
    }
  }
  // Closed after the walk, because close() erases the session from idle through sessionClosed()
  // and would invalidate the iterator.
  for (auto& s : expired) s->close("idle");
  if (debugPool())
    std::fprintf(stderr, "[anytls] idle check: %zu kept, %zu closed, %zu sessions\n", kept, expired.size(), all.size());
}

asio::awaitable<void> SessionClient::Impl::cleanLoop(std::weak_ptr<Impl> weak) {
  while (true) {
    auto self = weak.lock();
    if (!self || self->closed) co_return;
    self->cleaner.expires_after(self->opts.IdleCheck);
    auto& timer = self->cleaner;
    // Given up during the wait so the loop does not keep the pool alive. If the pool goes away,
    // its timer's destructor ends the wait with an error and the loop returns without touching the
    // timer again.
    self.reset();
    auto [ec] = co_await timer.async_wait(kTuple);
    self = weak.lock();
    if (ec || !self || self->closed) co_return;
    self->cleanOnce();
  }
}

SessionClient::SessionClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SessionClient::~SessionClient() { Close(); }

std::shared_ptr<SessionClient> SessionClient::Create(asio::any_io_executor ex, DialFunc dial, PoolOptions opts) {
  auto impl = std::make_shared<Impl>(ex, std::move(dial), opts);
  netutil::Spawn(ex, "anytls", impl->cleanLoop(impl));
  return std::make_shared<SessionClient>(std::move(impl));
}

asio::awaitable<Result<std::unique_ptr<Stream>>> SessionClient::CreateStream() {
  auto impl = impl_;
  if (impl->closed) co_return fail("session client closed");
  while (!impl->idle.empty()) {
    // Takes the youngest idle session, which lets older ones reach the timeout. Removing it from
    // idle gives the session to this one stream.
    auto it = std::prev(impl->idle.end());
    auto s = it->second.s;
    impl->idle.erase(it);
    if (s->closed()) continue;
    if (debugPool()) std::fprintf(stderr, "[anytls] reuse session %llu\n", (unsigned long long)s->seq());
    // Nothing is sent yet; the first Write opens the stream on the session.
    co_return std::make_unique<Stream>(std::make_shared<Stream::State>(s));
  }
  auto t = co_await impl->dial();
  if (!t) co_return fail(t.error());
  // The client may have been closed while the dial was waiting. The new transport belongs to no
  // session yet, so it has to be closed here.
  if (impl->closed) {
    (*t)->Close();
    co_return fail("session client closed");
  }
  auto seq = ++impl->seq;
  auto s = std::make_shared<Session>(impl->ex, std::move(*t), seq, impl);
  impl->all[seq] = s;
  s->start();
  if (debugPool()) std::fprintf(stderr, "[anytls] new session %llu (%zu sessions)\n", (unsigned long long)seq, impl->all.size());
  co_return std::make_unique<Stream>(std::make_shared<Stream::State>(s));
}

void SessionClient::Close() {
  auto impl = impl_;
  if (!impl || impl->closed) return;
  impl->closed = true;
  impl->cleaner.cancel();
  // Moved out because each session's close() erases itself from impl->all, which would disturb a
  // loop over that map. With closed already set, streams that end later do not go back to idle.
  auto all = std::move(impl->all);
  impl->all.clear();
  impl->idle.clear();
  for (auto& [seq, s] : all) s->close("client closed");
}

// Counts sessions in use as well as idle ones.
std::size_t SessionClient::SessionCount() const { return impl_->all.size(); }
std::size_t SessionClient::IdleCount() const { return impl_->idle.size(); }

}  // namespace velarin::anytls
