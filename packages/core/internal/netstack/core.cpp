#include "netstack/core.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

namespace velarin::netstack {
namespace {

// Sequence-number comparisons modulo 2^32.
bool lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
bool le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
bool gt(std::uint32_t a, std::uint32_t b) { return lt(b, a); }
bool ge(std::uint32_t a, std::uint32_t b) { return le(b, a); }

// Byte buffers that grow without zero-filling: the bytes are written right after (a socket read
// lands in the send buffer), so clearing them first would only cost a pass over the data.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using Buffer = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

enum class St { Pending, SynRcvd, Established, CloseWait, LastAck, FinWait1, FinWait2, Closing, TimeWait, Closed };

enum Event { kOpen, kReadable, kWritable, kClosed };

constexpr Time kNever = Time::max();
constexpr int kOurWscale = 7;  // 4 MiB receive buffer / 128 fits the 16-bit window field
constexpr int kSynRetries = 5;
// The peer is a local device: a lost packet there says little about congestion, so recovery
// never sets the threshold below the initial window, which keeps enough segments in flight for
// three duplicate ACKs to come back.
constexpr std::uint32_t kMinWindowSegments = 10;

}  // namespace

struct Core::Tcb {
  ConnId id = 0;
  FlowKey key;
  St st = St::Pending;

  // Receiving side.
  std::uint32_t irs = 0, rcvNxt = 0, rcvAdv = 0;
  int rcvWscale = 0;
  std::size_t rcvBuf = 0;
  Buffer rx;
  std::size_t rxOff = 0;
  std::uint64_t rcvOffset = 0;  // bytes received in order so far (stream offset of rcvNxt)
  std::map<std::uint64_t, std::vector<std::uint8_t>> ooo;
  std::size_t oooBytes = 0;
  std::uint64_t oooFin = std::numeric_limits<std::uint64_t>::max();
  bool finRcvd = false;
  bool sackOk = false;
  std::uint64_t lastOoo = 0;  // stream offset of the latest out-of-order segment
  bool ackOwed = false;
  bool readQueued = false;

  // Sending side: tx[txOff] is the byte at sndUna (once the SYN is acknowledged).
  std::uint32_t iss = 0, sndUna = 0, sndNxt = 0, sndMax = 0, sndWnd = 0, maxSndWnd = 0, sndWl1 = 0, sndWl2 = 0;
  int sndWscale = 0;
  std::uint32_t mss = 536;
  Buffer tx;
  std::size_t txOff = 0;
  bool finQueued = false;
  std::uint32_t finSeq = 0;
  bool writeWaiting = false;
  std::size_t prepBase = std::numeric_limits<std::size_t>::max();

  // Congestion control (Reno with NewReno partial ACKs).
  std::uint32_t cwnd = 0, ssthresh = std::numeric_limits<std::uint32_t>::max();
  int dupAcks = 0;
  std::uint32_t limitedTransmit = 0;
  bool inRecovery = false;
  std::uint32_t recover = 0;

  // Round-trip time (RFC 6298), one timed segment at a time; never a retransmitted one.
  bool timing = false;
  std::uint32_t timedSeq = 0;
  Time timedAt{};
  bool haveRtt = false;
  double srtt = 0, rttvar = 0;  // milliseconds
  Millis rto{1000};
  int retries = 0;

  Time rtoAt = kNever, persistAt = kNever, lifeAt = kNever;
  Millis persistBackoff{0};
  Time synAckAt{};
  Time lastActive{};

  // Receive-buffer autotuning.
  Time tuneStart{};
  std::uint64_t tuneBase = 0;

  bool appClosed = false;  // the handler is done with this connection

  std::size_t txLen() const { return tx.size() - txOff; }
  std::size_t rxLen() const { return rx.size() - rxOff; }
  std::uint32_t flight() const { return sndNxt - sndUna; }
  bool synchronized() const { return st != St::Pending && st != St::SynRcvd; }
};

namespace {
// Room for n more bytes at the end of a stream buffer whose first off bytes are spent. Out of
// room, the spent front goes: the buffer is kept at three times what it must hold, so that moving
// the live bytes down costs at most half a copy of what was appended since the last move, and
// growing copies only the live bytes into the new buffer.
void makeRoom(Buffer& b, std::size_t& off, std::size_t n) {
  if (b.size() + n <= b.capacity() || off == 0) return;
  std::size_t live = b.size() - off;
  std::size_t want = 3 * (live + n);
  if (b.capacity() >= want) {
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(off));
  } else {
    Buffer grown;
    grown.reserve(want);
    grown.insert(grown.end(), b.begin() + static_cast<std::ptrdiff_t>(off), b.end());
    b.swap(grown);
  }
  off = 0;
}

// Buffers of a connection that has nothing left to send or deliver.
void releaseBuffers(Core::Tcb& c) {
  Buffer().swap(c.rx);
  Buffer().swap(c.tx);
  c.rxOff = c.txOff = 0;
  c.ooo.clear();
  c.oooBytes = 0;
}
}  // namespace

Core::Core(CoreConfig config, Handler& handler, Output output, Now now)
    : cfg_(config), handler_(handler), out_(std::move(output)), now_(std::move(now)) {
  // Initial sequence numbers: a random base moved on by the clock and the connection number.
  std::random_device rd;
  issSeed_ = cfg_.issSeed ? cfg_.issSeed
                          : rd() ^ static_cast<std::uint32_t>(
                                       static_cast<std::uint64_t>(now_().time_since_epoch().count()) * 2654435761u);
}

Core::~Core() = default;

Core::Tcb* Core::find(ConnId id) const {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

void Core::emit(int kind, ConnId id) { events_.emplace_back(kind, id); }

void Core::dispatch() {
  if (dispatching_) return;
  dispatching_ = true;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    auto [kind, id] = events_[i];
    if (kind == kClosed) {
      handler_.tcpClosed(id);
      continue;
    }
    Tcb* c = find(id);
    if (!c || c->appClosed) continue;
    switch (kind) {
      case kOpen: handler_.tcpOpen(id, c->key); break;
      case kReadable:
        c->readQueued = false;
        handler_.tcpReadable(id);
        break;
      case kWritable: handler_.tcpWritable(id); break;
    }
  }
  events_.clear();
  dispatching_ = false;
}

// ---- input -------------------------------------------------------------------------------------

void Core::input(Bytes packet) {
  ++stats_.packetsIn;
  auto ip = parseIp(packet);
  if (!ip) {
    ++stats_.dropped;
    return;
  }
  if (ip->proto == kProtoTcp) {
    auto seg = parseTcp(*ip);
    if (!seg) {
      ++stats_.dropped;
      return;
    }
    onTcp(*ip, *seg);
  } else if (ip->proto == kProtoUdp) {
    auto u = parseUdp(*ip);
    if (!u) {
      ++stats_.dropped;
      return;
    }
    handler_.udpPacket(FlowKey{{ip->src, u->sport}, {ip->dst, u->dport}}, u->data, packet);
  } else {
    ++stats_.dropped;
  }
  dispatch();
}

void Core::flush() {
  std::vector<ConnId> ids;
  ids.swap(dirty_);
  for (ConnId id : ids) {
    Tcb* c = find(id);
    if (c && c->ackOwed) sendAck(*c);
  }
  dispatch();
}

void Core::needAck(Tcb& c) {
  if (!c.ackOwed) dirty_.push_back(c.id);
  c.ackOwed = true;
}

void Core::onTcp(const Ip& ip, const Tcp& seg) {
  FlowKey key{{ip.src, seg.sport}, {ip.dst, seg.dport}};
  auto it = byKey_.find(key);
  if (it != byKey_.end()) {
    Tcb* c = find(it->second);
    bool fresh = (seg.flags & (kSyn | kAck | kRst)) == kSyn;
    if (c && fresh && (c->st == St::TimeWait || c->st == St::Closed)) {
      destroy(c->id, !c->appClosed);  // the port was reused: start over
    } else if (c) {
      c->lastActive = now_();
      onSegment(*c, seg);
      return;
    }
  }
  if ((seg.flags & (kSyn | kAck | kRst | kFin)) != kSyn) {
    sendRstFor(ip, seg);
    return;
  }
  if (conns_.size() >= cfg_.maxConnections) {
    sendRstFor(ip, seg);
    return;
  }
  auto c = std::make_unique<Tcb>();
  Time now = now_();
  c->id = nextId_++;
  c->key = key;
  c->irs = seg.seq;
  c->rcvNxt = seg.seq + 1;
  c->rcvAdv = c->rcvNxt;
  c->iss = issSeed_ + static_cast<std::uint32_t>(c->id * 0x9e3779b9u);
  if (!cfg_.issSeed) c->iss += static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.time_since_epoch().count()) >> 12);
  c->sndUna = c->sndNxt = c->sndMax = c->iss;
  if (seg.wscale >= 0) {
    c->sndWscale = seg.wscale;
    c->rcvWscale = kOurWscale;
  }
  c->sackOk = seg.sackOk;
  auto linkMss = static_cast<std::uint32_t>(static_cast<std::size_t>(cfg_.mtu) - 20 - ipHeaderSize(key.src.addr));
  c->mss = std::min<std::uint32_t>(seg.mss ? seg.mss : 536, linkMss);
  if (c->mss < 64) c->mss = 64;
  c->sndWnd = seg.window;  // never scaled in a SYN
  c->sndWl1 = seg.seq;
  c->rcvBuf = cfg_.moderateReceiveBuffer ? std::min<std::size_t>(cfg_.receiveBuffer, 64 * 1024) : cfg_.receiveBuffer;
  if (c->rcvWscale == 0) c->rcvBuf = std::min<std::size_t>(c->rcvBuf, 65535);
  c->cwnd = 10 * c->mss;
  c->rto = cfg_.initialRto;
  c->lifeAt = now + cfg_.handshakeTimeout;
  c->lastActive = now;
  ConnId id = c->id;
  byKey_[key] = id;
  conns_[id] = std::move(c);
  ++stats_.tcpOpen;
  ++stats_.tcpTotal;
  emit(kOpen, id);
}

void Core::onSegment(Tcb& c, const Tcp& seg) {
  const ConnId id = c.id;  // c may be destroyed on the way
  if (c.st == St::Pending) {
    if (seg.flags & kRst) destroy(c.id, true);
    return;  // retransmitted SYNs wait for the upstream's answer
  }
  if (c.st == St::SynRcvd) {
    if (seg.flags & kRst) {
      destroy(c.id, true);
      return;
    }
    if ((seg.flags & kSyn) && !(seg.flags & kAck)) {
      if (seg.seq == c.irs) sendSegment(c, c.iss, kSyn | kAck, {}, true);
      return;
    }
    if (!(seg.flags & kAck)) return;
    if (seg.ack != c.iss + 1) {
      sendRstFor(Ip{c.key.src.addr, c.key.dst.addr, kProtoTcp, 64, {}}, seg);
      return;
    }
    c.st = St::Established;
    c.sndUna = c.iss + 1;
    c.sndWnd = std::uint32_t(seg.window) << c.sndWscale;
    c.maxSndWnd = c.sndWnd;
    c.sndWl1 = seg.seq;
    c.sndWl2 = seg.ack;
    c.rtoAt = kNever;
    c.lifeAt = kNever;
    c.retries = 0;
    Time now = now_();
    if (c.synAckAt != Time{}) {
      double r = std::chrono::duration<double, std::milli>(now - c.synAckAt).count();
      c.srtt = r, c.rttvar = r / 2, c.haveRtt = true;
      c.rto = std::clamp(Millis(static_cast<long>(c.srtt + std::max(1.0, 4 * c.rttvar))), cfg_.minRto, cfg_.maxRto);
    }
    c.tuneStart = now;
    emit(kWritable, c.id);
    // fall through: the ACK may carry data
  } else {
    if (seg.flags & kRst) {
      std::uint32_t wnd = std::max<std::uint32_t>(c.rcvAdv - c.rcvNxt, 1);
      if (ge(seg.seq, c.rcvNxt) && lt(seg.seq, c.rcvNxt + wnd)) destroy(c.id, !c.appClosed);
      return;
    }
    if (seg.flags & kSyn) {
      sendAck(c);  // challenge ACK (RFC 5961); the peer resets if it lost our state
      return;
    }
    if (!(seg.flags & kAck)) return;
    onAck(c, seg);
    if (!find(id)) return;
  }
  onData(c, seg);
  if (!find(id)) return;
  output(c);
}

void Core::onAck(Tcb& c, const Tcp& seg) {
  Time now = now_();
  std::uint32_t ack = seg.ack;
  if (gt(ack, c.sndMax)) {
    sendAck(c);
    return;
  }
  std::uint32_t newWnd = std::uint32_t(seg.window) << c.sndWscale;
  if (lt(c.sndWl1, seg.seq) || (c.sndWl1 == seg.seq && le(c.sndWl2, ack))) {
    c.sndWnd = newWnd;
    c.maxSndWnd = std::max(c.maxSndWnd, newWnd);
    c.sndWl1 = seg.seq;
    c.sndWl2 = ack;
    if (c.sndWnd > 0) {
      c.persistAt = kNever;
      c.persistBackoff = Millis(0);
    }
  }
  if (gt(ack, c.sndUna)) {
    std::uint32_t acked = ack - c.sndUna;
    std::uint32_t dataAcked = acked;
    bool finAcked = c.finQueued && gt(ack, c.finSeq);
    if (finAcked) --dataAcked;
    dataAcked = std::min<std::uint32_t>(dataAcked, static_cast<std::uint32_t>(c.txLen()));
    c.txOff += dataAcked;
    if (c.txOff == c.tx.size()) {
      c.tx.clear();
      c.txOff = 0;
    }  // else the acknowledged front stays until prepareSend needs its room
    c.sndUna = ack;
    if (lt(c.sndNxt, c.sndUna)) c.sndNxt = c.sndUna;
    if (c.timing && ge(ack, c.timedSeq)) {
      c.timing = false;
      double r = std::chrono::duration<double, std::milli>(now - c.timedAt).count();
      if (!c.haveRtt) {
        c.srtt = r, c.rttvar = r / 2, c.haveRtt = true;
      } else {
        c.rttvar = 0.75 * c.rttvar + 0.25 * std::abs(c.srtt - r);
        c.srtt = 0.875 * c.srtt + 0.125 * r;
      }
      c.rto = Millis(static_cast<long>(c.srtt + std::max(1.0, 4 * c.rttvar)));
    }
    if (!c.timing) c.rto = std::clamp(c.rto, cfg_.minRto, cfg_.maxRto);
    if (c.haveRtt) {
      c.rto = std::clamp(Millis(static_cast<long>(c.srtt + std::max(1.0, 4 * c.rttvar))), cfg_.minRto, cfg_.maxRto);
    }
    c.retries = 0;
    c.rtoAt = c.sndUna == c.sndMax ? kNever : now + c.rto;
    if (c.inRecovery) {
      if (ge(ack, c.recover)) {
        c.inRecovery = false;
        c.cwnd = c.ssthresh;
      } else {
        retransmitFirst(c);  // partial ACK: the next hole is lost too
        c.cwnd = c.cwnd > acked ? c.cwnd - acked + c.mss : c.mss;
      }
    } else if (c.cwnd < c.ssthresh) {
      c.cwnd += std::min<std::uint32_t>(acked, 2 * c.mss);
    } else {
      c.cwnd += std::max<std::uint32_t>(1, c.mss * c.mss / c.cwnd);
    }
    c.dupAcks = 0;
    c.limitedTransmit = 0;
    if (dataAcked && c.writeWaiting) {
      c.writeWaiting = false;
      emit(kWritable, c.id);
    }
    if (finAcked) {
      switch (c.st) {
        case St::FinWait1:
          c.st = St::FinWait2;
          c.rtoAt = kNever;
          c.lifeAt = now + cfg_.finWait2Timeout;
          break;
        case St::Closing:
          c.st = St::TimeWait;
          c.rtoAt = kNever;
          c.lifeAt = now + cfg_.timeWait;
          if (c.appClosed) releaseBuffers(c);
          break;
        case St::LastAck:
          c.st = St::Closed;
          finishProtocol(c);
          return;
        default: break;
      }
    }
  } else if (ack == c.sndUna && seg.data.empty() && !(seg.flags & kFin) && c.flight() > 0) {
    // Counted even when the window moved: a receiver holding out-of-order data changes its
    // window from one duplicate ACK to the next.
    ++c.dupAcks;
    if (c.dupAcks == 3 && !c.inRecovery) {
      c.ssthresh = std::max<std::uint32_t>(c.flight() / 2, kMinWindowSegments * c.mss);
      c.recover = c.sndMax;
      c.inRecovery = true;
      retransmitFirst(c);
      c.cwnd = c.ssthresh + 3 * c.mss;
    } else if (c.dupAcks > 3 && c.inRecovery) {
      c.cwnd += c.mss;
    } else if (c.dupAcks < 3) {
      c.limitedTransmit = c.dupAcks;  // RFC 3042: a new segment for each of the first two
    }
  }
}

void Core::onData(Tcb& c, const Tcp& seg) {
  Bytes data = seg.data;
  bool fin = seg.flags & kFin;
  if (data.empty() && !fin) {
    if (seg.seq != c.rcvNxt) sendAck(c);  // a window probe or a stray old segment
    return;
  }
  if (c.finRcvd) {
    // Everything up to the FIN is in; a retransmitted FIN means our ACK was lost.
    if (c.st == St::TimeWait) c.lifeAt = now_() + cfg_.timeWait;
    sendAck(c);
    return;
  }
  std::uint32_t seq = seg.seq;
  bool immediate = false;
  std::int32_t early = static_cast<std::int32_t>(c.rcvNxt - seq);
  if (early > 0) {  // starts before what we expect: drop what we already have
    immediate = true;
    if (static_cast<std::size_t>(early) > data.size()) {
      sendAck(c);
      return;
    }
    data = data.subspan(static_cast<std::size_t>(early));
    seq = c.rcvNxt;
  }
  std::size_t room = c.rxLen() < c.rcvBuf ? c.rcvBuf - c.rxLen() : 0;
  std::uint32_t right = c.rcvNxt + static_cast<std::uint32_t>(room);
  if (lt(right, c.rcvAdv)) right = c.rcvAdv;
  if (ge(seq, right) && !data.empty()) {
    sendAck(c);  // outside the window (a zero-window probe, for instance)
    return;
  }
  std::uint32_t fits = right - seq;
  if (data.size() > fits) {
    data = data.first(fits);
    fin = false;
    immediate = true;
  }
  if (seq == c.rcvNxt) {
    if (!data.empty()) {
      c.rx.insert(c.rx.end(), data.begin(), data.end());
      c.rcvNxt += static_cast<std::uint32_t>(data.size());
      c.rcvOffset += data.size();
    }
    if (fin) c.oooFin = c.rcvOffset;
    bool hadHoles = !c.ooo.empty();
    deliverOrdered(c);
    if (hadHoles) immediate = true;
    if (!c.readQueued) {
      c.readQueued = true;
      emit(kReadable, c.id);
    }
  } else {
    std::uint64_t off = c.rcvOffset + (seq - c.rcvNxt);
    c.lastOoo = off;
    if (!data.empty() && c.oooBytes + data.size() <= c.rcvBuf) {
      auto& slot = c.ooo[off];
      if (slot.size() < data.size()) {
        c.oooBytes += data.size() - slot.size();
        slot.assign(data.begin(), data.end());
      }
    }
    if (fin) c.oooFin = off + data.size();
    immediate = true;  // a duplicate ACK tells the sender about the hole
  }
  if (immediate || c.finRcvd)
    sendAck(c);
  else
    needAck(c);
}

void Core::deliverOrdered(Tcb& c) {
  while (!c.ooo.empty()) {
    auto it = c.ooo.begin();
    if (it->first > c.rcvOffset) break;
    std::uint64_t skip = c.rcvOffset - it->first;
    auto& v = it->second;
    if (skip < v.size()) {
      c.rx.insert(c.rx.end(), v.begin() + static_cast<std::ptrdiff_t>(skip), v.end());
      c.rcvNxt += static_cast<std::uint32_t>(v.size() - skip);
      c.rcvOffset += v.size() - skip;
    }
    c.oooBytes -= v.size();
    c.ooo.erase(it);
  }
  if (c.oooFin == c.rcvOffset) {
    c.oooFin = std::numeric_limits<std::uint64_t>::max();
    c.finRcvd = true;
    c.rcvNxt += 1;
    c.ooo.clear();
    c.oooBytes = 0;
    Time now = now_();
    switch (c.st) {
      case St::Established: c.st = St::CloseWait; break;
      case St::FinWait1: c.st = St::Closing; break;
      case St::FinWait2:
        c.st = St::TimeWait;
        c.lifeAt = now + cfg_.timeWait;
        if (c.appClosed) releaseBuffers(c);
        break;
      default: break;
    }
  }
}

// ---- output ------------------------------------------------------------------------------------

std::uint16_t Core::windowField(Tcb& c, bool syn) {
  std::size_t room = c.rxLen() < c.rcvBuf ? c.rcvBuf - c.rxLen() : 0;
  if (syn) {
    auto field = static_cast<std::uint16_t>(std::min<std::size_t>(room, 65535));
    c.rcvAdv = c.rcvNxt + field;
    return field;
  }
  std::uint32_t right = c.rcvNxt + static_cast<std::uint32_t>(room);
  if (lt(right, c.rcvAdv)) right = c.rcvAdv;  // never shrink what was offered
  std::uint32_t wnd = right - c.rcvNxt;
  std::uint32_t field = std::min<std::uint32_t>(wnd >> c.rcvWscale, 65535);
  c.rcvAdv = c.rcvNxt + (field << c.rcvWscale);
  return static_cast<std::uint16_t>(field);
}

void Core::sendSegment(Tcb& c, std::uint32_t seq, std::uint8_t flags, Bytes data, bool options) {
  TcpOut s;
  s.src = c.key.dst.addr;
  s.dst = c.key.src.addr;
  s.sport = c.key.dst.port;
  s.dport = c.key.src.port;
  s.seq = seq;
  s.flags = flags;
  if (flags & kAck) s.ack = c.rcvNxt;
  s.window = (flags & kRst) ? 0 : windowField(c, flags & kSyn);
  if (options) {
    s.mss = static_cast<std::uint16_t>(static_cast<std::size_t>(cfg_.mtu) - 20 - ipHeaderSize(s.src));
    if (c.rcvWscale) s.wscale = c.rcvWscale;
    s.sackOk = c.sackOk;
  }
  SackBlock blocks[3];
  if (c.sackOk && !c.ooo.empty() && !(flags & (kSyn | kRst))) s.sack = sackFor(c, blocks);
  s.partialChecksum = splitSize_ != 0;  // the link checksums each piece it cuts
  c.ackOwed = false;
  ++stats_.packetsOut;
  if (gather_ && !data.empty()) {
    // The payload stays where it is, in the send buffer; only the headers are built.
    std::uint8_t head[kMaxHeaders];
    std::size_t n = buildTcpHeaders(std::span<std::uint8_t>(head), s, data, ipId_++);
    gather_(Bytes{head, n}, data);
    return;
  }
  std::size_t need = tcpPacketSize(s, data.size());
  if (segBuf_.size() < need) segBuf_.resize(std::max<std::size_t>(need, 65536 + 128));
  std::size_t n = buildTcp(std::span<std::uint8_t>(segBuf_.data(), segBuf_.size()), s, data, ipId_++);
  out_(Bytes{segBuf_.data(), n});
}

// Up to three SACK blocks over the out-of-order data, the one holding the latest segment first
// (RFC 2018).
std::span<const SackBlock> Core::sackFor(const Tcb& c, SackBlock (&out)[3]) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (auto& [off, v] : c.ooo) {
    std::uint64_t end = off + v.size();
    if (!ranges.empty() && off <= ranges.back().second)
      ranges.back().second = std::max(ranges.back().second, end);
    else
      ranges.emplace_back(off, end);
  }
  auto seqOf = [&](std::uint64_t off) { return c.rcvNxt + static_cast<std::uint32_t>(off - c.rcvOffset); };
  std::size_t n = 0, first = ranges.size();
  for (std::size_t i = 0; i < ranges.size(); ++i)
    if (c.lastOoo >= ranges[i].first && c.lastOoo < ranges[i].second) first = i;
  if (first < ranges.size()) out[n++] = {seqOf(ranges[first].first), seqOf(ranges[first].second)};
  for (std::size_t i = 0; i < ranges.size() && n < 3; ++i)
    if (i != first) out[n++] = {seqOf(ranges[i].first), seqOf(ranges[i].second)};
  return {out, n};
}

void Core::sendAck(Tcb& c) { sendSegment(c, c.sndNxt, kAck, {}); }

void Core::sendRstFor(const Ip& ip, const Tcp& seg) {
  if (seg.flags & kRst) return;
  TcpOut s;
  s.src = ip.dst;
  s.dst = ip.src;
  s.sport = seg.dport;
  s.dport = seg.sport;
  if (seg.flags & kAck) {
    s.seq = seg.ack;
    s.flags = kRst;
  } else {
    s.seq = 0;
    s.ack = seg.seq + static_cast<std::uint32_t>(seg.data.size()) + ((seg.flags & kSyn) ? 1 : 0) +
            ((seg.flags & kFin) ? 1 : 0);
    s.flags = kRst | kAck;
  }
  buildTcp(buf_, s, {}, ipId_++);
  ++stats_.packetsOut;
  out_(buf_);
}

void Core::output(Tcb& c) {
  if (!c.synchronized() || c.st == St::TimeWait || c.st == St::Closed) return;
  Time now = now_();
  for (;;) {
    std::uint32_t inflight = c.flight();
    std::size_t sentData = std::min<std::size_t>(inflight, c.txLen());
    std::size_t unsent = c.txLen() - sentData;
    std::uint32_t wnd = std::min(c.sndWnd, c.cwnd + c.limitedTransmit * c.mss);
    if (unsent > 0) {
      std::uint32_t room = wnd > inflight ? wnd - inflight : 0;
      std::size_t most = c.mss;
      if (cfg_.offloadMax > c.mss && room >= 2 * c.mss && unsent >= 2 * c.mss) {
        // One large segment that the link splits: whole MSS pieces only, so that every piece
        // on the wire is full but the last of the data.
        most = std::min<std::size_t>(cfg_.offloadMax, room);
        most = std::min(most, unsent);
        if (most < unsent) most -= most % c.mss;
      }
      std::size_t n = std::min<std::size_t>({most, unsent, room});
      if (n == 0) break;
      // With segmentation offload, a short large segment waits while much is in flight: the
      // ACKs on their way open room for a whole one, and the next read from the upstream adds
      // to a short tail; every segment written costs a system call here and a packet for the
      // receiver, whatever its size. The tail goes once the flight has drained below two whole
      // segments (about a round trip), or at once when the FIN follows it. Not in loss recovery,
      // where each duplicate ACK's segment keeps the ACK clock going.
      if (cfg_.offloadMax > c.mss && n < cfg_.offloadMax - c.mss && (n < unsent || !c.finQueued) &&
          inflight >= 2 * cfg_.offloadMax && c.dupAcks == 0 && !c.inRecovery)
        break;
      // Sender-side silly window avoidance: no small segment while data is in flight, unless it
      // is at least half of the largest window the peer has offered.
      if (n < c.mss && n < unsent && inflight > 0 && n < c.maxSndWnd / 2) break;
      bool last = n == unsent;
      std::uint8_t flags = kAck | (last ? kPsh : 0);
      bool withFin = last && c.finQueued;
      if (withFin) flags |= kFin;
      Bytes data{c.tx.data() + c.txOff + sentData, n};
      bool fresh = c.sndNxt == c.sndMax;
      if (n > c.mss) splitSize_ = static_cast<std::uint16_t>(c.mss);
      sendSegment(c, c.sndNxt, flags, data);
      splitSize_ = 0;
      if (fresh && !c.timing) {
        c.timing = true;
        c.timedSeq = c.sndNxt + static_cast<std::uint32_t>(n);
        c.timedAt = now;
      }
      c.sndNxt += static_cast<std::uint32_t>(n) + (withFin ? 1 : 0);
      if (gt(c.sndNxt, c.sndMax)) c.sndMax = c.sndNxt;
      if (c.rtoAt == kNever) c.rtoAt = now + c.rto;
      continue;
    }
    if (c.finQueued && c.sndNxt == c.finSeq) {
      sendSegment(c, c.sndNxt, kAck | kFin, {});
      c.sndNxt += 1;
      if (gt(c.sndNxt, c.sndMax)) c.sndMax = c.sndNxt;
      if (c.rtoAt == kNever) c.rtoAt = now + c.rto;
    }
    break;
  }
  bool blocked = (c.txLen() > c.flight() || (c.finQueued && c.sndNxt == c.finSeq));
  if (blocked && c.sndWnd == 0 && c.flight() == 0 && c.persistAt == kNever) {
    if (c.persistBackoff == Millis(0)) c.persistBackoff = c.rto;
    c.persistAt = now + c.persistBackoff;
  }
}

void Core::retransmitFirst(Tcb& c) {
  std::size_t n = std::min<std::size_t>({c.mss, c.txLen(), c.flight()});
  std::uint8_t flags = kAck;
  if (c.finQueued && c.sndUna + n == c.finSeq && gt(c.sndMax, c.finSeq)) flags |= kFin;
  if (n == 0 && !(flags & kFin)) return;
  sendSegment(c, c.sndUna, flags, Bytes{c.tx.data() + c.txOff, n});
  c.timing = false;
  ++stats_.retransmits;
}

// ---- timers ------------------------------------------------------------------------------------

void Core::tick() {
  Time now = now_();
  std::vector<ConnId> due;
  for (auto& [id, c] : conns_) {
    if (c->rtoAt <= now || c->persistAt <= now || c->lifeAt <= now) due.push_back(id);
    if (c->st == St::Established || c->st == St::FinWait1 || c->st == St::FinWait2) tuneReceiveBuffer(*c, now);
  }
  for (ConnId id : due)
    if (Tcb* c = find(id)) onTimers(*c, now);
  if (now - lastTrim_ > std::chrono::seconds(1)) {
    lastTrim_ = now;
    for (auto& [id, c] : conns_) trimMemory(*c);
  }
  dispatch();
}

void Core::trimMemory(Tcb& c) {
  if (now_() - c.lastActive < std::chrono::seconds(1)) return;
  if (c.rxLen() == 0 && c.rx.capacity()) Buffer().swap(c.rx), c.rxOff = 0;
  if (c.txLen() == 0 && c.tx.capacity()) Buffer().swap(c.tx), c.txOff = 0;
}

void Core::tuneReceiveBuffer(Tcb& c, Time now) {
  if (!cfg_.moderateReceiveBuffer || c.rcvBuf >= cfg_.receiveBufferMax || c.rcvWscale == 0) return;
  auto span = std::max(Millis(20), Millis(static_cast<long>(c.srtt * 2)));
  if (now - c.tuneStart < span) return;
  std::uint64_t got = c.rcvOffset - c.tuneBase;
  // The peer filled more than half the buffer in the interval: give it room to keep going.
  if (got * 2 > c.rcvBuf) {
    c.rcvBuf = std::min(cfg_.receiveBufferMax, c.rcvBuf * 2);
    needAck(c);
  }
  c.tuneStart = now;
  c.tuneBase = c.rcvOffset;
}

void Core::onTimers(Tcb& c, Time now) {
  if (c.lifeAt <= now) {
    c.lifeAt = kNever;
    switch (c.st) {
      case St::Pending:
        sendSegment(c, 0, kRst | kAck, {});
        destroy(c.id, true);
        return;
      case St::TimeWait:
        c.st = St::Closed;
        finishProtocol(c);
        return;
      case St::Closed: return;
      default:  // half-open or closing too long
        sendSegment(c, c.sndNxt, kRst | kAck, {});
        destroy(c.id, !c.appClosed);
        return;
    }
  }
  if (c.rtoAt <= now) {
    if (++c.retries > (c.st == St::SynRcvd ? kSynRetries : cfg_.maxRetries)) {
      sendSegment(c, c.sndNxt, kRst | kAck, {});
      destroy(c.id, !c.appClosed);
      return;
    }
    c.rto = std::min(c.rto * 2, cfg_.maxRto);
    c.rtoAt = now + c.rto;
    ++stats_.retransmits;
    c.timing = false;
    if (c.st == St::SynRcvd) {
      c.synAckAt = Time{};
      sendSegment(c, c.iss, kSyn | kAck, {}, true);
      return;
    }
    c.ssthresh = std::max<std::uint32_t>(c.flight() / 2, kMinWindowSegments * c.mss);
    c.cwnd = c.mss;  // the loss window: the first segment alone, then slow start (RFC 5681)
    c.inRecovery = false;
    c.dupAcks = 0;
    c.sndNxt = c.sndUna;  // go back and send again from the first unacknowledged byte
    output(c);
  }
  if (c.persistAt <= now) {
    c.persistAt = kNever;
    if (c.sndWnd == 0) {
      sendSegment(c, c.sndUna - 1, kAck, {});  // an old sequence number draws an ACK with the window
      c.persistBackoff = std::min(c.persistBackoff * 2, Millis(5000));
      c.persistAt = now + c.persistBackoff;
    } else {
      output(c);
    }
  }
}

// ---- closing -----------------------------------------------------------------------------------


void Core::finishProtocol(Tcb& c) {
  c.rtoAt = c.persistAt = c.lifeAt = kNever;
  if (c.appClosed) destroy(c.id, false);
}

void Core::destroy(ConnId id, bool tellHandler) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Tcb& c = *it->second;
  if (tellHandler && !c.appClosed) emit(kClosed, id);
  auto k = byKey_.find(c.key);
  if (k != byKey_.end() && k->second == id) byKey_.erase(k);
  conns_.erase(it);
  --stats_.tcpOpen;
}

// ---- handler calls -----------------------------------------------------------------------------

void Core::accept(ConnId id) {
  Tcb* c = find(id);
  if (!c || c->st != St::Pending) return;
  c->st = St::SynRcvd;
  c->synAckAt = now_();
  sendSegment(*c, c->iss, kSyn | kAck, {}, true);
  c->sndNxt = c->sndMax = c->iss + 1;
  c->rtoAt = now_() + c->rto;
  c->lifeAt = now_() + cfg_.handshakeTimeout;
  dispatch();
}

void Core::refuse(ConnId id) {
  Tcb* c = find(id);
  if (!c || c->st != St::Pending) return;
  sendSegment(*c, 0, kRst | kAck, {});
  c->appClosed = true;
  destroy(id, false);
  dispatch();
}

Bytes Core::readable(ConnId id) const {
  Tcb* c = find(id);
  if (!c) return {};
  return Bytes{c->rx.data() + c->rxOff, c->rxLen()};
}

void Core::consume(ConnId id, std::size_t n) {
  Tcb* c = find(id);
  if (!c) return;
  std::uint32_t before = c->rcvAdv - c->rcvNxt;
  n = std::min(n, c->rxLen());
  c->rxOff += n;
  if (c->rxOff == c->rx.size()) {
    c->rx.clear();
    c->rxOff = 0;
  } else if (c->rxOff > 64 * 1024 && c->rxOff * 2 > c->rx.size()) {
    // (The send buffer instead keeps its front until room runs out; this one may hold up to the
    // largest receive window, which three times over would be too much memory for one flow.)
    c->rx.erase(c->rx.begin(), c->rx.begin() + static_cast<std::ptrdiff_t>(c->rxOff));
    c->rxOff = 0;
  }
  c->lastActive = now_();
  if (c->synchronized() && !c->finRcvd) {
    // Window update when the offered window grows noticeably (receiver-side silly window rule).
    std::size_t room = c->rxLen() < c->rcvBuf ? c->rcvBuf - c->rxLen() : 0;
    std::size_t step = std::min<std::size_t>(c->rcvBuf / 2, 2 * c->mss);
    if (room >= before + step || (before < c->mss && room >= c->mss)) {
      sendAck(*c);
    }
  }
  dispatch();
}

bool Core::peerFinished(ConnId id) const {
  Tcb* c = find(id);
  return c && c->finRcvd && c->rxLen() == 0;
}

std::size_t Core::sendSpace(ConnId id) const {
  Tcb* c = find(id);
  if (!c || c->finQueued || !c->synchronized()) return 0;
  std::size_t space = c->txLen() < cfg_.sendBuffer ? cfg_.sendBuffer - c->txLen() : 0;
  if (space == 0) c->writeWaiting = true;
  return space;
}

std::span<std::uint8_t> Core::prepareSend(ConnId id, std::size_t n) {
  std::size_t space = sendSpace(id);
  Tcb* c = find(id);
  if (!c || space == 0) return {};
  n = std::min(n, space);
  if (c->prepBase <= c->tx.size()) c->tx.resize(c->prepBase);  // an uncommitted earlier prepare
  makeRoom(c->tx, c->txOff, n);  // the acknowledged front goes only when room runs out
  std::size_t at = c->tx.size();
  c->prepBase = at;
  c->tx.resize(at + n);
  return {c->tx.data() + at, n};
}

void Core::commitSend(ConnId id, std::size_t n) {
  Tcb* c = find(id);
  if (!c) return;
  // prepareSend grew the buffer by its full size; keep only the committed bytes.
  if (c->prepBase > c->tx.size()) return;
  std::size_t prepared = c->tx.size() - c->prepBase;
  c->tx.resize(c->prepBase + std::min(n, prepared));
  c->prepBase = std::numeric_limits<std::size_t>::max();
  c->lastActive = now_();
  output(*c);
  dispatch();
}

std::size_t Core::send(ConnId id, Bytes data) {
  auto room = prepareSend(id, data.size());
  if (room.empty()) return 0;
  std::memcpy(room.data(), data.data(), room.size());
  commitSend(id, room.size());
  return room.size();
}

void Core::shutdown(ConnId id) {
  Tcb* c = find(id);
  if (!c || c->finQueued || !c->synchronized()) return;
  c->finQueued = true;
  c->finSeq = c->sndUna + static_cast<std::uint32_t>(c->txLen());
  if (c->st == St::Established) c->st = St::FinWait1;
  else if (c->st == St::CloseWait) c->st = St::LastAck;
  c->lastActive = now_();
  output(*c);
  dispatch();
}

void Core::close(ConnId id) {
  Tcb* c = find(id);
  if (!c) return;
  if (c->st == St::Pending) {
    refuse(id);
    return;
  }
  c->appClosed = true;
  Buffer().swap(c->rx);
  c->rxOff = 0;
  if (c->st == St::TimeWait) releaseBuffers(*c);
  if (c->st == St::Closed) {
    destroy(id, false);
  } else if (c->st == St::SynRcvd) {
    sendSegment(*c, c->sndNxt, kRst | kAck, {});
    destroy(id, false);
  } else if (!c->finQueued) {
    shutdown(id);
  }
  dispatch();
}

void Core::abort(ConnId id) {
  Tcb* c = find(id);
  if (!c) return;
  if (c->st == St::Pending)
    sendSegment(*c, 0, kRst | kAck, {});
  else if (c->st != St::Closed && c->st != St::TimeWait)
    sendSegment(*c, c->sndNxt, kRst | kAck, {});
  c->appClosed = true;
  destroy(id, false);
  dispatch();
}

void Core::abortAll() {
  std::vector<ConnId> ids;
  ids.reserve(conns_.size());
  for (auto& [id, c] : conns_) ids.push_back(id);
  for (ConnId id : ids) abort(id);
}

void Core::sendUdp(const FlowKey& key, Bytes data) {
  if (ipHeaderSize(key.dst.addr) + 8 + data.size() > static_cast<std::size_t>(cfg_.mtu)) {
    ++stats_.dropped;  // would need fragmenting
    return;
  }
  buildUdp(buf_, key.dst.addr, key.dst.port, key.src.addr, key.src.port, data, ipId_++);
  ++stats_.packetsOut;
  out_(buf_);
}

void Core::refuseUdp(Bytes packet) {
  auto ip = parseIp(packet);
  if (!ip || ip->proto != kProtoUdp ||
      !buildPortUnreachable(buf_, *ip, packet, ipId_++, static_cast<std::size_t>(cfg_.mtu))) {
    ++stats_.dropped;
    return;
  }
  ++stats_.packetsOut;
  out_(buf_);
}

}  // namespace velarin::netstack
