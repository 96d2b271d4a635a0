// The local SOCKS5 server handshake: a pure state machine plus the coroutine that drives it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "netutil/netutil.hpp"

namespace velarin::netutil {

// Parses a SOCKS5 request in steps, each fixing how many bytes the next one needs, and queues the
// replies without doing any I/O. Two drivers, one over a byte string and one over a socket, repeat
// the same cycle until the state leaves Reading: ask Need, pass that many bytes to Feed, then
// collect TakeReply. Once the address is complete, decide settles the outcome.
Socks5Handshake::Socks5Handshake(bool allowUDP, std::vector<uint8_t> local)
    : allowUDP_(allowUDP), local_(std::move(local)) {}

// Clears any queued reply, so a refusal that should still be answered must queue its bytes after
// this call.
Socks5Handshake::State Socks5Handshake::fail(std::string why) {
  state_ = State::Failed;
  step_ = Step::Done;
  need_ = 0;
  reply_.clear();
  failure_ = std::move(why);
  return state_;
}

Socks5Handshake::State Socks5Handshake::Feed(std::span<const uint8_t> b) {
  if (state_ != State::Reading) return state_;
  // Also guards the indexing below: the steps that read b[0] or b[1] have asked for enough bytes.
  if (b.size() != need_) return fail("short read");
  switch (step_) {
    case Step::Greeting:
      // The version byte is not examined; b[1] methods follow.
      step_ = Step::Methods;
      need_ = b[1];
      // With zero methods there is nothing more to read, so the next step runs at once; it never
      // looks at b, which still holds the greeting.
      if (need_ != 0) return state_;
      [[fallthrough]];
    case Step::Methods:
      // Whatever was offered, "no authentication" is chosen.
      reply_.insert(reply_.end(), {0x05, 0x00});
      step_ = Step::Request;
      need_ = 3;
      return state_;
    case Step::Request:
      cmd_ = b[1];
      step_ = Step::AddrType;
      need_ = 1;
      return state_;
    case Step::AddrType:
      // The type byte is kept, so addr_ grows into the complete encoded address.
      addr_.assign(b.begin(), b.end());
      switch (b[0]) {
        case kAtypIPv4:
          // Four address bytes and the two-byte port; IPv6 takes 16 + 2 = 18.
          need_ = 6;
          step_ = Step::AddrRest;
          break;
        case kAtypIPv6:
          need_ = 18;
          step_ = Step::AddrRest;
          break;
        case kAtypDomain:
          need_ = 1;
          step_ = Step::AddrLen;
          break;
        default:
          return fail("unknown address type");
      }
      return state_;
    case Step::AddrLen:
      addr_.push_back(b[0]);
      // The length byte does not count the port. For example.com it is 11, so 13 more bytes are
      // read and addr_ ends at 1 + 1 + 13 = 15. The longest name gives 255 + 2 = 257 and a total
      // of 259, kMaxAddrLen.
      need_ = std::size_t{b[0]} + 2;
      step_ = Step::AddrRest;
      return state_;
    case Step::AddrRest:
      addr_.insert(addr_.end(), b.begin(), b.end());
      return decide();
    case Step::Done:
      break;
  }
  return state_;
}

// Judges by the command and allowUDP_ alone; the address bytes are passed on as received.
Socks5Handshake::State Socks5Handshake::decide() {
  step_ = Step::Done;
  need_ = 0;
  if (cmd_ == kCmdConnect) {
    reply_.insert(reply_.end(), {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    return state_ = State::Connect;
  }
  if (cmd_ == kCmdUDPAssociate && allowUDP_) {
    reply_.insert(reply_.end(), {0x05, 0x00, 0x00});
    reply_.insert(reply_.end(), local_.begin(), local_.end());
    return state_ = State::UDPAssociate;
  }
  if (cmd_ == kCmdUDPAssociate) {
    // Said plainly, so that a client falls back (or gives up) at once: "command not supported".
    fail("udp associate not supported");
    reply_.insert(reply_.end(), {0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    return state_;
  }
  return fail("unsupported command");
}

HandshakeOutcome RunSocks5Handshake(std::span<const uint8_t> input, bool allowUDP,
                                    const std::vector<uint8_t>& local) {
  Socks5Handshake h(allowUDP, local);
  HandshakeOutcome out;
  while (h.state() == Socks5Handshake::State::Reading) {
    std::size_t n = h.Need();
    // Input that stops in the middle of a step leaves the state at Reading, with the partial step
    // not counted as consumed.
    if (input.size() - out.consumed < n) break;
    h.Feed(input.subspan(out.consumed, n));
    out.consumed += n;
    auto r = h.TakeReply();
    out.written.insert(out.written.end(), r.begin(), r.end());
  }
  out.state = h.state();
  out.addr = h.RawAddr();
  return out;
}

asio::awaitable<Result<Socks5Request>> ServeSocks5Handshake(tcp::socket& sock, bool allowUDP,
                                                            bool deferConnectReply) {
  std::vector<uint8_t> local;
  if (allowUDP) {
    error_code ec;
    auto ep = sock.local_endpoint(ec);
    if (ec) co_return fail("local address: " + ec.message());
    local = EncodeEndpoint(ep.address(), ep.port());
  }
  Socks5Handshake h(allowUDP, std::move(local));
  std::array<uint8_t, kMaxAddrLen> buf;
  // Each step's bytes are read straight from the socket, waiting only when they have not all
  // arrived: a connection's set-up then costs a few system calls and no trips through the
  // reactor for bytes that are already there.
  SocketIo io(sock);
  while (h.state() == Socks5Handshake::State::Reading) {
    std::size_t n = h.Need();
    std::size_t got = 0;
    while (got < n) {
      auto [ec, k] = io.TryRead(std::span<uint8_t>(buf.data() + got, n - got));
      // A successful wait replaces would_block with no error, so the loop goes round and tries the
      // read again.
      if (ec == asio::error::would_block) ec = co_await io.WaitRead();
      if (ec) co_return fail("handshake: " + ec.message());
      got += k;
    }
    h.Feed(std::span<const uint8_t>(buf.data(), got));
    auto reply = h.TakeReply();
    // Leaves before the write below, so the client hears of success only when the caller sends the
    // reply.
    if (deferConnectReply && h.state() == Socks5Handshake::State::Connect)
      co_return Socks5Request{h.Command(), h.RawAddr(), std::move(reply)};
    // Written before the failed state is checked, since a refused UDP ASSOCIATE has both a reply
    // and a failure.
    if (!reply.empty()) {
      if (auto wec = co_await io.WriteAll(reply)) co_return fail("handshake: " + wec.message());
    }
  }
  if (h.state() == Socks5Handshake::State::Failed) co_return fail("handshake: " + h.Failure());
  co_return Socks5Request{h.Command(), h.RawAddr(), {}};
}

}  // namespace velarin::netutil
