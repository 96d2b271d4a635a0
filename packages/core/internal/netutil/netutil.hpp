#pragma once
// Networking base shared by every proxy engine: SOCKS5 addresses, host/port text, the local
// SOCKS5 server handshake, byte streams with the two-way relay, dialing, deadlines, the
// process-wide io_context pool and the bookkeeping that lets an engine's Stop close every
// connection it still serves.
//
// Threading model: every connection lives on one io_context of the pool for its whole life, and
// each io_context is run by exactly one thread. Objects of one connection (streams, deadlines,
// relays) are therefore never touched from two threads at once and need no strand.

#include <array>
#include <atomic>
#include <cerrno>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "routing/routing.hpp"
#include "uri/uri.hpp"

namespace velarin::netutil {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Duration = std::chrono::steady_clock::duration;

// ---------------------------------------------------------------------------------------------
// Host and port text

// host:port text is split and joined by uri::SplitHostPort and uri::JoinHostPort.
// A decimal port 0..65535 ("invalid port" otherwise).
Result<uint16_t> ParsePort(std::string_view port);

// ---------------------------------------------------------------------------------------------
// SOCKS5 address (RFC 1928): type byte, address, 2-byte big-endian port.

inline constexpr uint8_t kAtypIPv4 = 0x01;
inline constexpr uint8_t kAtypDomain = 0x03;
inline constexpr uint8_t kAtypIPv6 = 0x04;
inline constexpr std::size_t kMaxAddrLen = 259;

struct Address {
  uint8_t type = kAtypIPv4;
  std::string host;  // dotted IPv4, IPv6 text without brackets, or the host name bytes
  uint16_t port = 0;

  std::string String() const { return uri::JoinHostPort(host, port); }
  friend bool operator==(const Address&, const Address&) = default;
};

// Total encoded size of the address that starts b: needs b[0] (and b[1] for a host name).
// Errors: "short address" when b is too short to tell, "unknown atyp" for another type byte.
Result<std::size_t> AddrSize(std::span<const uint8_t> b);
// Decodes the address at the start of b; *used (if given) receives its encoded size.
Result<Address> DecodeAddr(std::span<const uint8_t> b, std::size_t* used = nullptr);
// IPv4 literals and IPv4-mapped IPv6 literals take the 4-byte form, other IPv6 literals the
// 16-byte form, anything else is a host name ("hostname too long" from 256 bytes on).
Result<std::vector<uint8_t>> EncodeAddr(std::string_view host, uint16_t port);
// Same from "host:port" text ("invalid port" for a port that is not 1..65535).
Result<std::vector<uint8_t>> EncodeAddr(std::string_view hostport);
// The form the UDP ASSOCIATE reply uses for a local endpoint.
std::vector<uint8_t> EncodeEndpoint(const asio::ip::address& ip, uint16_t port);
// The address as an endpoint when it is an IP literal (no lookup).
std::optional<asio::ip::address> LiteralIP(std::string_view host);

// ---------------------------------------------------------------------------------------------
// Local SOCKS5 server handshake, as a pure state machine kept apart from I/O.
//
// Greeting (2 bytes, methods ignored) -> reply 05 00 -> request head (3 bytes, only the command
// is used) -> address -> decision. CONNECT is answered 05 00 00 01 0.0.0.0:0 at once; UDP
// ASSOCIATE is answered 05 00 00 + the local endpoint when allowed, and 05 07 (command not
// supported) when not; anything else gets no reply. Every refusal fails the handshake.

inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kCmdBind = 0x02;
inline constexpr uint8_t kCmdUDPAssociate = 0x03;

class Socks5Handshake {
 public:
  enum class State { Reading, Connect, UDPAssociate, Failed };

  // local: the encoded local endpoint of the TCP connection, written in a UDP ASSOCIATE reply.
  Socks5Handshake(bool allowUDP, std::vector<uint8_t> local);

  // Bytes the next read must deliver; 0 once the handshake has decided.
  std::size_t Need() const { return need_; }
  // Feeds exactly Need() bytes (fewer is a programming error and fails the handshake).
  State Feed(std::span<const uint8_t> bytes);
  State state() const { return state_; }
  // Bytes to write now; cleared by the call.
  std::vector<uint8_t> TakeReply() { return std::exchange(reply_, {}); }
  // Raw SOCKS5 address bytes of the request (after Connect or UDPAssociate).
  const std::vector<uint8_t>& RawAddr() const { return addr_; }
  uint8_t Command() const { return cmd_; }
  const std::string& Failure() const { return failure_; }

 private:
  enum class Step { Greeting, Methods, Request, AddrType, AddrLen, AddrRest, Done };
  State fail(std::string why);
  State decide();

  bool allowUDP_;
  std::vector<uint8_t> local_;
  Step step_ = Step::Greeting;
  State state_ = State::Reading;
  std::size_t need_ = 2;
  uint8_t cmd_ = 0;
  std::vector<uint8_t> addr_;
  std::vector<uint8_t> reply_;
  std::string failure_;
};

// Runs the handshake over a whole byte string, as a client would send it: the decision, every
// byte written back, and how much input was consumed. Used by the fuzz target and the tests.
struct HandshakeOutcome {
  Socks5Handshake::State state = Socks5Handshake::State::Reading;
  std::vector<uint8_t> written;
  std::vector<uint8_t> addr;
  std::size_t consumed = 0;
};
HandshakeOutcome RunSocks5Handshake(std::span<const uint8_t> input, bool allowUDP,
                                    const std::vector<uint8_t>& local);

struct Socks5Request {
  uint8_t command = 0;        // kCmdConnect or kCmdUDPAssociate
  std::vector<uint8_t> addr;  // raw SOCKS5 address bytes
  std::vector<uint8_t> reply;  // a deferred CONNECT's success reply, not yet written
};

// The handshake on an accepted connection, reading at most 259 bytes at a time. An error means
// the caller closes the connection (a refused UDP ASSOCIATE has had its 05 07 reply by then).
// With deferConnectReply, a CONNECT's reply is left in reply for the caller (RouteConnect).
asio::awaitable<Result<Socks5Request>> ServeSocks5Handshake(tcp::socket& sock, bool allowUDP,
                                                            bool deferConnectReply = false);

// ---------------------------------------------------------------------------------------------
// Pooled transfer buffers. Idle connections hold none: a relay waits for readability first and
// only then borrows a buffer, returning it after the write.

// A relay read is a whole number of 16,383-byte AEAD chunks (64 of them, just under 1 MiB), so
// that sealing it never leaves a short tail chunk; the block also holds their framing and a salt.
// A bulk wake-up (kBulkLowWater) fits a block whole: the larger the batch, the fewer the wake-ups,
// system calls and timer settings per byte (a 768 KiB batch costs less CPU per GiB relayed than
// 384 KiB, and that less than 128 KiB).
inline constexpr std::size_t kRelayReadSize = 64 * 16383;
inline constexpr std::size_t kBufferSize = 1032 * 1024;
inline constexpr std::size_t kSmallRelayRead = 16 * 1024;

class Buffer {
 public:
  Buffer();  // takes a block from this thread's free list or allocates one
  explicit Buffer(std::nullptr_t) : p_(nullptr) {}  // empty, holds no block
  ~Buffer();
  Buffer(Buffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint8_t* data() const { return p_; }
  static constexpr std::size_t size() { return kBufferSize; }
  std::span<uint8_t> span() const { return {p_, kBufferSize}; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset();

 private:
  uint8_t* p_;
};

// ---------------------------------------------------------------------------------------------
// Socket reads and writes that cost as few wake-ups as possible.
//
// Every read and write first tries the system call and waits on the reactor only when it would
// block, and a write hands the whole buffer to the kernel in one call. A socket that delivers a run
// of large reads is switched to bulk mode: a receive low-water mark of kBulkLowWater makes the
// kernel wake the reader only once that much has arrived, so one wake-up moves a large batch. Any
// short read ends bulk mode, and a wait longer than kBulkHold lets through whatever has arrived,
// so that the last bytes of a burst or a keystroke after a download are never held back for
// longer than that. The read let through so decides what follows: kBulkKeep bytes or more (a
// stream arriving at less than a batch per kBulkHold, not a tail) keep bulk mode, fewer end it.

inline constexpr std::size_t kLargeRead = 16 * 1024;
inline constexpr int kBulkRun = 4;  // consecutive large reads that start bulk mode
inline constexpr std::size_t kBulkLowWater = 768 * 1024;
inline constexpr Duration kBulkHold = std::chrono::milliseconds(1);
inline constexpr std::size_t kBulkKeep = kBulkRun * kLargeRead;

class Deadline;

class SocketIo {
 public:
  explicit SocketIo(tcp::socket& s);
  ~SocketIo();
  SocketIo(const SocketIo&) = delete;
  SocketIo& operator=(const SocketIo&) = delete;

  // What the socket holds now: asio::error::would_block when nothing, eof at the end.
  std::pair<error_code, std::size_t> TryRead(std::span<uint8_t> buf);
  // Completes when a read can make progress; in bulk mode, when kBulkLowWater bytes are there,
  // the peer closed, or kBulkHold has passed.
  asio::awaitable<error_code> WaitRead();
  asio::awaitable<error_code> WriteAll(std::span<const uint8_t> buf);
  bool Bulk() const { return bulk_; }
  // Whether another read right away (before waiting) is likely to find data: the last one was
  // large and the socket is not in bulk mode, where the low-water mark does the batching.
  bool ReadAgain() const { return !bulk_ && lastRead_ >= kLargeRead; }

 private:
  void noteRead(std::size_t n);
  void setBulk(bool on);
  bool setLowWater(std::size_t n);
  void armHold(Duration d);
  void onHold();

  tcp::socket& sock_;
  std::unique_ptr<Deadline> hold_;  // made when bulk mode first starts
  std::chrono::steady_clock::time_point waitSince_{};
  std::size_t lastRead_ = 0;
  int run_ = 0;
  bool bulk_ = false;
  bool waiting_ = false;
  bool holdArmed_ = false;
  bool flushing_ = false;  // the mark is down for the one read after a held-up wait
};

// ---------------------------------------------------------------------------------------------
// Byte streams

// An asynchronous byte stream owned by shared_ptr. Reads and writes may be outstanding at the
// same time (one of each); Close ends both with an error and may be called at any time on the
// stream's executor.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  virtual ~Stream() = default;
  virtual asio::any_io_executor Executor() = 0;
  // Completes when a read can make progress (data, end of stream or an error) without holding a
  // buffer while waiting. Streams that cannot tell complete at once.
  virtual asio::awaitable<error_code> WaitReadable();
  // Whether WaitReadable really waits. The relay borrows its large pooled buffer only after a
  // real wait; for other streams it keeps a small buffer of its own (kSmallRelayRead).
  // Such streams also implement TryReadSome and ReadAgain.
  virtual bool WaitsReadable() const { return false; }
  // Reads what is there now without waiting: asio::error::would_block when nothing is.
  virtual std::pair<error_code, std::size_t> TryReadSome(std::span<uint8_t> buf);
  // Whether a read right after the last one should be tried before waiting.
  virtual bool ReadAgain() const { return false; }
  // Reads at least one byte; asio::error::eof at the end of the stream.
  virtual asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(std::span<uint8_t> buf) = 0;
  virtual asio::awaitable<error_code> WriteAll(std::span<const uint8_t> buf) = 0;
  virtual void Close() = 0;
  // Closes so that the peer sees a reset, where the stream can tell one; else as Close.
  virtual void Abort() { Close(); }
};

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : sock_(std::move(s)), io_(sock_) {}
  ~TcpStream() override;
  asio::any_io_executor Executor() override { return sock_.get_executor(); }
  asio::awaitable<error_code> WaitReadable() override { return io_.WaitRead(); }
  bool WaitsReadable() const override { return true; }
  std::pair<error_code, std::size_t> TryReadSome(std::span<uint8_t> buf) override {
    return io_.TryRead(buf);
  }
  bool ReadAgain() const override { return io_.ReadAgain(); }
  asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(std::span<uint8_t> buf) override;
  asio::awaitable<error_code> WriteAll(std::span<const uint8_t> buf) override {
    return io_.WriteAll(buf);
  }
  void Close() override;
  void Abort() override;
  tcp::socket& Socket() { return sock_; }
  bool Bulk() const { return io_.Bulk(); }
  // Marks the connected socket's local endpoint decided (MarkDecided) until it is closed: the
  // mark goes before the socket does, so no later socket can inherit it.
  Result<void> MarkDecided();

 private:
  void unmark();

  tcp::socket sock_;
  SocketIo io_;
  std::optional<tcp::endpoint> mark_;
};

// Reads exactly buf.size() bytes.
asio::awaitable<error_code> ReadFull(Stream& s, std::span<uint8_t> buf);

// A proxy engine of this process taking connections straight from a caller in the same process
// (the TUN stack) instead of through its local SOCKS5 port. The caller has decided the route
// already: the engine carries the connection to its node without asking the rules again.
class Upstream {
 public:
  virtual ~Upstream() = default;
  // A stream to target (an IP literal and port, as a SOCKS5 CONNECT would carry it) through the
  // engine's current node, made on ex, so that the stream and its socket live on the caller's
  // thread. early (may be empty) goes with the target in the first write. Errors: the engine is
  // not running, the node could not be reached. The engine's Stop closes the stream; Close or
  // Abort of the stream ends its hold on the engine at once.
  virtual asio::awaitable<Result<std::shared_ptr<Stream>>> Open(asio::any_io_executor ex, Address target,
                                                                std::vector<uint8_t> early) = 0;
};

// A one-shot timer that runs fn on the executor when it expires, unless cleared or re-armed
// first. Destroying it clears it. Use it only on its executor's thread.
class Deadline {
 public:
  explicit Deadline(asio::any_io_executor ex);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  void Arm(Duration d, std::function<void()> fn);
  // Arms it to close s, unless s is gone by then.
  void ArmClose(Duration d, const std::shared_ptr<Stream>& s);
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Two-way copy: each direction copies until end of stream or error; when one ends, the other
// direction gets `grace` (5 seconds in the engines), after which both streams are closed, so
// its pending read or write fails and the relay returns. No half-close is propagated; errors
// are not reported. Both streams must live on the calling coroutine's executor.
// With `resetIfRightSilent`, a right side that ends before it has sent a single byte (a node that
// could not reach the target just closes) cuts both at once, and left is reset: its client learns
// of the failure now rather than after the grace.
inline constexpr Duration kRelayGrace = std::chrono::seconds(5);
asio::awaitable<void> Relay(std::shared_ptr<Stream> left, std::shared_ptr<Stream> right,
                            Duration grace = kRelayGrace, bool resetIfRightSilent = false);

// Parses "127.0.0.1:1080"-style text into an endpoint; host names are not looked up.
Result<tcp::endpoint> ParseEndpoint(std::string_view hostport);

// ---------------------------------------------------------------------------------------------
// Process-wide io_context pool: max(2, cores) io_contexts, each run by one thread, started on
// first use and joined in order at process exit.

class IoPool {
 public:
  static IoPool& Get();
  asio::io_context& Next();  // round robin
  asio::io_context& At(std::size_t i);  // the i-th (modulo Size())
  std::size_t Size() const { return ctxs_.size(); }
  // Whether the calling thread is one of the pool's threads.
  bool OnPoolThread() const;
  ~IoPool();

 private:
  IoPool();
  struct Worker;
  std::vector<std::unique_ptr<Worker>> ctxs_;
  std::atomic<std::size_t> next_{0};
};

// ---------------------------------------------------------------------------------------------
// Task group: an engine's running tasks (accept loop, connections, UDP associations). CloseAll
// runs every member's closers on the member's executor; Wait returns when every member is gone.

class TaskGroup {
 public:
  class Member {
   public:
    ~Member();
    // Runs fn on this member's executor when the group closes (at once if it already has).
    // fn may refer to objects that outlive the member.
    void OnClose(std::function<void()> fn);
    // Closes the stream when the group closes.
    void Watch(const std::shared_ptr<Stream>& s);

   private:
    friend class TaskGroup;
    Member(TaskGroup* g, asio::any_io_executor ex) : g_(g), ex_(std::move(ex)) {}
    TaskGroup* g_;
    asio::any_io_executor ex_;
    std::vector<std::function<void()>> closers_;  // touched on ex_ only
  };

  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // A new member living on ex, or null when the group is closing. Keep the returned pointer as
  // the first local of the task's coroutine so that it goes last.
  std::shared_ptr<Member> Join(asio::any_io_executor ex);
  // Marks the group closing and runs every member's closers on their executors.
  void CloseAll();
  // Blocks until every member is gone. Not to be called from a pool thread.
  void Wait();
  // Lets the group be joined again after a Wait.
  void Reopen();
  std::size_t Count() const;

 private:
  void leave(Member* m);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::vector<std::weak_ptr<Member>> members_;
  std::size_t count_ = 0;
};

// A stream handed to a caller in the process (netutil::Upstream) that holds its engine run's
// membership until its Close or Abort, so that the engine's Stop waits for it only while it is in
// use. Everything else goes to inner.
std::shared_ptr<Stream> HoldMembership(std::shared_ptr<Stream> inner, std::shared_ptr<TaskGroup::Member> member);

// ---------------------------------------------------------------------------------------------
// Spawning. Every task of the daemon is started through Spawn, so that none ends silently: a
// task that ends by an exception (an allocation failure, a fault) writes one line to stderr,
// "<engine>: task failed: <what>", and then runs onFault on the task's executor, which closes
// what the task served. The task's own frame, with every socket it owned, is gone by then.

void Spawn(const asio::any_io_executor& ex, std::string_view engine, asio::awaitable<void> task,
           std::function<void()> onFault = {});

// ---------------------------------------------------------------------------------------------
// Listening and accepting, the same for every engine and the control API.
//
// A failed accept for want of descriptors or memory leaves the connection queued and the
// listener ready, so an accept loop that retried at once would spin: it pauses instead.
bool AcceptStarved(int err);
bool AcceptStarved(const error_code& ec);
inline constexpr Duration kAcceptPause = std::chrono::milliseconds(100);

// Accepts until the acceptor is closed or the group closes. Each connection (TCP_NODELAY set)
// joins the group as a stream the group closes, and is served by serve(member, stream), spawned
// as a task of engine. With `spread`, each connection lives on the next io_context of the pool;
// else on the acceptor's.
using ServeFunc = std::function<asio::awaitable<void>(std::shared_ptr<TaskGroup::Member>,
                                                      std::shared_ptr<TcpStream>)>;
asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, bool spread, TaskGroup& group,
                                 std::string_view engine, ServeFunc serve);

// The blocking form, for a listener served by a thread of its own: the next connection on
// listenFd (close-on-exec), or -1 once wakeFd is readable or the listener failed.
int AcceptBlocking(int listenFd, int wakeFd);
// Waits kAcceptPause unless wakeFd becomes readable first; true when it did.
bool PauseUnlessWoken(int wakeFd);

// Opens a listener on 127.0.0.1:port with address reuse. A failure names its step: "bind"
// (open, option or bind) or "listen".
struct ListenFailure {
  std::string_view step;
  error_code ec;
};
std::optional<ListenFailure> ListenLoopback(tcp::acceptor& acceptor, uint16_t port);

// One listener on 127.0.0.1:port for each io_context of the pool, all on the same port
// (SO_REUSEPORT): the kernel spreads the connections over them, and an accept loop without
// `spread` on each serves every connection on the thread that accepted it, with no hand-over
// to another thread. The first listener binds as ListenLoopback does, before it is marked for
// port reuse, so a port another socket holds fails the same way; the kernel then picks only
// among these listeners, so a socket that joins the port later gets no connection. On failure
// every listener is closed. Where the system has no such group (not Linux) it makes a single
// listener, whose accept loop then spreads.
std::optional<ListenFailure> ListenLoopbackGroup(std::vector<std::unique_ptr<tcp::acceptor>>& out,
                                                 uint16_t port);

// An engine's Stop: closes every task of its group and waits until they are gone, except on a
// pool thread, where the tasks may need this very thread.
void StopGroup(TaskGroup& group);

// ---------------------------------------------------------------------------------------------
// The physical uplink. While TUN mode runs, every socket an engine opens towards its node is
// pinned to the interface that carries the default route, so that it can never enter the TUN
// device and come back to the engine: a lost uplink shows as failed dials, not as a loop.

// Names the uplink interface (empty: none). Every call starts a new generation.
void SetUplink(std::string name);
std::string Uplink();
// Counts SetUplink calls: a connection to the node made in an older generation may run over a
// network that is gone.
std::uint64_t UplinkGeneration();
// Pins socket fd, about to reach `to`, to the uplink; nothing happens without an uplink or for
// a loopback destination. An error (the interface is gone) means the socket must not be used.
Result<void> BindUplink(int fd, const asio::ip::address& to);

// ---------------------------------------------------------------------------------------------
// Flows already routed. The TUN stack and the HTTP bridge decide each connection (and the stack
// each UDP flow) by the rules themselves (they alone see the name a client sends: the SNI, the
// Host, the CONNECT target), then hand those they proxy to the engine's local SOCKS5 server; the
// engine must not decide them again. They mark the loopback source endpoint of their socket once
// connected, before it writes a byte, and unmark it when the socket closes; the engine asks
// Decided with the peer of an accepted connection or the source of a UDP datagram. While the
// marking socket is open no other socket can hold that endpoint, so the mark cannot be borrowed
// by another program; nothing of it goes over the wire.

void MarkDecided(const asio::ip::address& addr, uint16_t port, bool udp);
void UnmarkDecided(const asio::ip::address& addr, uint16_t port, bool udp);
bool Decided(const asio::ip::address& addr, uint16_t port, bool udp);

// ---------------------------------------------------------------------------------------------
// Dials host:port over TCP within timeout (name lookup included), trying each resolved address
// in turn, each socket pinned to the uplink (BindUplink). Errors carry the system's text
// ("Connection refused", "dial timeout").
// When cancelOn is given, closing that member's group abandons the dial at once.
asio::awaitable<Result<tcp::socket>> DialTCP(asio::any_io_executor ex, std::string hostport,
                                             Duration timeout,
                                             TaskGroup::Member* cancelOn = nullptr);

// ---------------------------------------------------------------------------------------------
// Rule routing at the local SOCKS5 proxies

// Runs fn on a small pool of threads kept for blocking calls (a name lookup), and resumes on
// the caller's executor once it returned.
asio::awaitable<void> OffThread(std::function<void()> fn);

// The routing decision for a SOCKS5 address (see routing::Decide); a lookup the rules need runs
// off the io thread.
asio::awaitable<routing::Policy> DecideAddress(std::span<const uint8_t> rawAddr, bool udp);
// The same for a host (name or IP literal) and port.
asio::awaitable<routing::Policy> DecideHost(std::string host, uint16_t port, bool udp);

// Carries out the decision for a CONNECT whose reply was deferred. Reject: reply 05 02
// (connection not allowed by ruleset), close. Direct: dial the target from here (pinned to the
// uplink in TUN mode), reply 05 00 or the failure (05 04, 05 05), relay. Both return true, the
// connection served. Proxy: writes the success reply and returns false, for the caller to carry
// the connection to the node (true, closed, if the reply could not be written). A connection
// from a source marked decided (MarkDecided) is taken as Proxy without asking the rules.
asio::awaitable<bool> RouteConnect(std::shared_ptr<TcpStream> client, const Socks5Request& req,
                                   TaskGroup::Member* member);

}  // namespace velarin::netutil
