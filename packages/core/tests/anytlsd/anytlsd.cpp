// anytlsd: a small AnyTLS server (session protocol version 2) for the process tests.
//
//   anytlsd --password PW --cert CERT --key KEY [--host IP] [--port N] [--scheme-file F] [--heartbeat]
//           [--v1] [--no-synack] [--alert TEXT] [--reset-after BYTES]
//
// --v1 answers like a version 1 server (no server settings, no SYN-ACK); --no-synack sends no
// SYN-ACK for successful connects although the client was told the server speaks version 2;
// --alert sends an alert with that text (possibly empty) after the server settings;
// --reset-after resets the connection once a session has carried that many stream bytes.
// It prints "LISTEN <port>" and then one JSON object per line for everything a test may want to
// observe: TLS handshakes (SNI, offered ALPN), the preface, every read of TLS plaintext during the
// first packets (their sizes show the client's padding), settings, streams and their targets,
// FINs, heartbeats and session ends. Each stream is forwarded to the address in its first data.
// The framing here is written independently of the client's codec on purpose.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
// Makes an awaited operation return its error_code in a tuple instead of throwing, so callers must
// look at the code before using the other values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Sent to clients byte for byte and hashed for the comparison in dispatch, so even an added final
// newline would change the MD5.
const char* kDefaultScheme =
    "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

// Filled by main before the event loop starts and only read afterwards. A negative resetAfter
// turns the reset off, port 0 lets the system choose one, and alert is optional so that an empty
// alert differs from none.
struct Options {
  std::string password, cert, key, scheme = kDefaultScheme;
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  bool heartbeat = false;
  bool v1 = false;
  bool noSynack = false;
  std::optional<std::string> alert;
  long long resetAfter = -1;
} opt;

std::string jsonStr(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o.push_back('\\');
      o.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o.push_back(static_cast<char>(c));
    }
  }
  return o + "\"";
}

// Takes the members without the outer braces. The flush matters because stdout is usually
// block-buffered on a pipe, and a waiting test would not see the line.
void emit(const std::string& body) {
  std::printf("{%s}\n", body.c_str());
  std::fflush(stdout);
}

// Returns raw bytes, 32 for SHA-256 and 16 for MD5; pass them through hexOf before comparing with
// text.
std::string digest(const EVP_MD* md, std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

std::string hexOf(std::string_view s) {
  static const char* h = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o.push_back(h[c >> 4]);
    o.push_back(h[c & 15]);
  }
  return o;
}

// Splits at the first '=' of a line, so a value may contain more of them. Lines without '=' are
// skipped and a repeated key keeps its last value.
std::map<std::string, std::string> keyValues(std::string_view text) {
  std::map<std::string, std::string> m;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    auto eq = line.find('=');
    if (eq != std::string_view::npos) m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    start = end + 1;
  }
  return m;
}

// Writes 7 bytes to h: the command, the stream id in 4 bytes and the length in 2, both big-endian.
// A length of 300 becomes 01 2C; len must not exceed 65535, or its high bits are lost.
void putHeader(char* h, uint8_t cmd, uint32_t sid, std::size_t len) {
  h[0] = static_cast<char>(cmd);
  for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<char>(sid >> (24 - 8 * i));
  h[5] = static_cast<char>(len >> 8);
  h[6] = static_cast<char>(len);
}

std::string frame(uint8_t cmd, uint32_t sid, std::string_view data = {}) {
  std::string f;
  f.reserve(7 + data.size());
  f.resize(7);
  putHeader(f.data(), cmd, sid, data.size());
  f.append(data);
  return f;
}

// A SOCKS5 address at the front of buf: the "host:port" text and its length, or 0 while
// incomplete, or -1 when malformed.
int socksAddr(std::string_view b, std::string& host, uint16_t& port) {
  if (b.empty()) return 0;
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  // Total size of the address. A name carries its own length byte: "example.com" has 11 bytes, so
  // 2 + 11 + 2 = 15 are needed.
  std::size_t need;
  switch (u(0)) {
    case 1: need = 1 + 4 + 2; break;
    case 4: need = 1 + 16 + 2; break;
    case 3:
      if (b.size() < 2) return 0;
      need = 2 + u(1) + 2;
      break;
    default: return -1;
  }
  if (b.size() < need) return 0;
  if (u(0) == 1) {
    host = std::to_string(u(1)) + "." + std::to_string(u(2)) + "." + std::to_string(u(3)) + "." + std::to_string(u(4));
  } else if (u(0) == 4) {
    asio::ip::address_v6::bytes_type a;
    for (int i = 0; i < 16; ++i) a[i] = u(1 + i);
    // The text has no brackets, so the target reported for ::1 and port 80 reads "::1:80".
    host = asio::ip::address_v6(a).to_string();
  } else {
    host = std::string(b.substr(2, u(1)));
  }
  port = static_cast<uint16_t>((u(need - 2) << 8) | u(need - 1));
  return static_cast<int>(need);
}

// ALPN protocols each handshake offered, until the session reports them (one thread).
std::map<const SSL*, std::string> alpnOffered;

// A stream collects its address in head, then payload in pending, and is dialled in between. The
// session's map and the coroutines working for the stream share ownership, so it outlives its
// removal from the map; closed tells those coroutines to stop.
struct Stream {
  uint32_t sid = 0;
  bool targetKnown = false;
  bool connected = false;
  bool closed = false;
  std::string head;     // bytes before the target address is complete
  std::string pending;  // bytes for the target not yet written
  bool writing = false;
  std::unique_ptr<tcp::socket> target;
};

// One client connection: run reads and splits frames, dispatch acts on them, and connect and kick
// move bytes from and to a stream's target. It all runs on one thread, so state changes under a
// coroutine only while it is suspended; dead and closed must be checked again after a co_await.
struct Session : std::enable_shared_from_this<Session> {
  int id;
  ssl::stream<tcp::socket> tls;
  // settings must be set before a stream may open; peerV2 allows command 7 replies and stays false
  // under --v1.
  bool settings = false, peerV2 = false;
  bool dead = false;
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  // A channel of capacity one used as an asynchronous lock: a send fills the slot and later
  // senders wait until it is emptied. Several coroutines write to tls, which cannot take
  // overlapping writes.
  asio::experimental::channel<void(error_code)> writeLock;
  long reads = 0;
  long long streamBytes = 0;

  Session(int n, tcp::socket s, ssl::context& ctx)
      : id(n), tls(std::move(s), ctx), writeLock(tls.get_executor(), 1) {}

  std::string tag() const { return "\"conn\":" + std::to_string(id); }

  // Takes the string by value so that it lives in this coroutine's frame until the write is done.
  asio::awaitable<void> send(std::string bytes) { co_await sendBuffer(asio::buffer(bytes)); }

  // The bytes must stay put until this completes.
  asio::awaitable<void> sendBuffer(asio::const_buffer b) {
    if (dead) co_return;
    auto [ec] = co_await writeLock.async_send(error_code{}, kTuple);
    // The session may have ended while this waited for its turn, so dead is checked again before
    // tls is touched.
    if (ec || dead) co_return;
    auto [wec, n] = co_await asio::async_write(tls, b, kTuple);
    writeLock.try_receive([](error_code) {});
    if (wec) kill("write failed");
  }

  // Only the first call acts, so a session reports one reason. Closing the sockets makes pending
  // operations finish with an error, which lets their coroutines end. Afterwards streams is empty,
  // and iterators or references into it are invalid.
  void kill(const char* why) {
    if (dead) return;
    dead = true;
    emit("\"ev\":\"session_closed\"," + tag() + ",\"why\":" + jsonStr(why));
    error_code ec;
    tls.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    tls.lowest_layer().close(ec);
    writeLock.close();
    for (auto& [sid, st] : streams) {
      st->closed = true;
      if (st->target) st->target->close(ec);
    }
    streams.clear();
  }

  // With sendFin the stream is read after its map entry is erased, so the caller must pass its own
  // shared_ptr and not a reference to the entry. The second call for a stream does nothing.
  void closeStream(const std::shared_ptr<Stream>& st, bool sendFin) {
    if (st->closed) return;
    st->closed = true;
    error_code ec;
    if (st->target) st->target->close(ec);
    streams.erase(st->sid);
    if (sendFin) spawnSend(frame(3, st->sid));
  }

  void spawnSend(std::string bytes) {
    // The lambda is handed over uncalled, so co_spawn keeps its captures, self and the bytes,
    // alive while the coroutine runs.
    asio::co_spawn(tls.get_executor(), [self = shared_from_this(), b = std::move(bytes)]() mutable -> asio::awaitable<void> {
      co_await self->send(std::move(b));
    }, asio::detached);
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, kTuple);
    if (hec) {
      // The table is keyed by address, and a later connection could get the same one, so the entry
      // is removed on failure too.
      alpnOffered.erase(tls.native_handle());
      emit("\"ev\":\"tls_failed\"," + tag() + ",\"error\":" + jsonStr(hec.message()));
      co_return;
    }
    const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
    // Gives an empty string when the client offered no ALPN, as the callback then never ran.
    std::string offered = alpnOffered[tls.native_handle()];
    alpnOffered.erase(tls.native_handle());
    emit("\"ev\":\"tls\"," + tag() + ",\"sni\":" + (sni ? jsonStr(sni) : std::string("null")) +
         ",\"alpn\":" + jsonStr(offered));

    std::vector<char> buf(65536);
    // The preface is judged on this one read, whose size is also reported as "len".
    auto [rec, n] = co_await tls.async_read_some(asio::buffer(buf), kTuple);
    if (rec) {
      kill("no preface");
      co_return;
    }
    std::string_view first(buf.data(), n);
    auto want = digest(EVP_sha256(), opt.password);
    // 34 is the 32-byte password hash plus a 2-byte padding length. The size test comes first so
    // that the comparison stays within the bytes read.
    bool ok = first.size() >= 34 && CRYPTO_memcmp(first.data(), want.data(), 32) == 0;
    std::size_t pad = first.size() >= 34 ? (static_cast<unsigned char>(first[32]) << 8) | static_cast<unsigned char>(first[33]) : 0;
    // The padding must be present in full: length bytes 00 1E mean 30, so at least 64 bytes are
    // needed.
    if (ok && first.size() < 34 + pad) ok = false;
    // Reported for the test to judge; padding with other bytes is not refused.
    bool zeros = ok && std::string_view(first.data() + 34, pad).find_first_not_of('\0') == std::string_view::npos;
    emit("\"ev\":\"preface\"," + tag() + ",\"ok\":" + (ok ? "true" : "false") + ",\"len\":" + std::to_string(n) +
         ",\"pad\":" + std::to_string(pad) + ",\"zeros\":" + (zeros ? "true" : "false"));
    if (!ok) {
      kill("bad preface");
      co_return;
    }
    // What follows the padding is already frame data. A first read of 100 bytes with 30 of padding
    // leaves 36 to parse before the next read.
    std::string in(first.substr(34 + pad));
    while (!dead) {
      std::size_t pos = 0;
      // Handles complete frames and leaves a partial one for the next read. With 20 bytes
      // buffered, a frame with 5 data bytes uses 12; if the next header announces 10, the
      // remaining 8 bytes stay in the buffer.
      while (in.size() - pos >= 7) {
        auto* p = reinterpret_cast<const unsigned char*>(in.data() + pos);
        uint32_t sid = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
        std::size_t len = (std::size_t{p[5]} << 8) | p[6];
        if (in.size() - pos < 7 + len) break;
        // in is left alone while dispatch runs, so the view stays valid.
        std::string_view data(in.data() + pos + 7, len);
        uint8_t cmd = p[0];
        pos += 7 + len;
        co_await dispatch(cmd, sid, data);
        if (dead) co_return;
      }
      in.erase(0, pos);
      auto [ec, m] = co_await tls.async_read_some(asio::buffer(buf), kTuple);
      if (ec) {
        // A peer that drops TCP without the TLS closing message shows up as stream_truncated, and
        // counts as an ordinary close.
        kill(ec == asio::error::eof || ec == ssl::error::stream_truncated ? "client closed" : "read failed");
        co_return;
      }
      // Counts reads after the preface and reports the first 12, which keeps long transfers from
      // flooding the output.
      if (++reads <= 12) emit("\"ev\":\"read\"," + tag() + ",\"n\":" + std::to_string(m));
      in.append(buf.data(), m);
    }
  }

  // Awaited by run for one frame at a time, so a slow reply here holds up reading. data points
  // into run's buffer, so anything kept beyond this call must be copied. Dialling and writing to
  // targets run in coroutines of their own.
  asio::awaitable<void> dispatch(uint8_t cmd, uint32_t sid, std::string_view data) {
    switch (cmd) {
      case 0: break;
      case 4: {
        auto kv = keyValues(data);
        emit("\"ev\":\"settings\"," + tag() + ",\"text\":" + jsonStr(data));
        // Set before the version 1 exit, since streams must open in that mode too.
        settings = true;
        if (opt.v1) break;
        std::string out;
        // A missing key reads as an empty string, which never matches, so such a client is sent
        // the scheme as well.
        if (kv["padding-md5"] != hexOf(digest(EVP_md5(), opt.scheme))) {
          out += frame(6, 0, opt.scheme);
          emit("\"ev\":\"update_padding\"," + tag());
        }
        auto v = kv["v"];
        if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos && std::stoi(v) >= 2) {
          peerV2 = true;
          out += frame(10, 0, "v=2");
          if (opt.heartbeat) out += frame(8, 0);
        }
        // Added last so that one write carries the scheme, the server settings, the heartbeat and
        // then the alert.
        if (opt.alert) out += frame(5, 0, *opt.alert);
        if (!out.empty()) co_await send(std::move(out));
        break;
      }
      case 1: {
        if (!settings) {
          // Awaited before kill, which closes the socket the alert has to go through.
          co_await send(frame(5, 0, "client did not send its settings"));
          kill("syn before settings");
          break;
        }
        if (streams.count(sid)) break;
        // The client's pool gives a session one stream at a time.
        if (!streams.empty()) emit("\"ev\":\"overlap\"," + tag() + ",\"sid\":" + std::to_string(sid));
        auto st = std::make_shared<Stream>();
        st->sid = sid;
        streams[sid] = st;
        emit("\"ev\":\"syn\"," + tag() + ",\"sid\":" + std::to_string(sid));
        break;
      }
      case 2: {
        streamBytes += static_cast<long long>(data.size());
        // Bytes are counted even for unknown streams. With a limit of 1000, exactly 1000 pass; the
        // frame that goes beyond is not forwarded.
        if (opt.resetAfter >= 0 && streamBytes > opt.resetAfter) {
          // Vanish the hard way: a reset instead of an orderly close.
          error_code ec;
          // Must be set before kill closes the socket, because the zero timeout takes effect at
          // close.
          tls.lowest_layer().set_option(asio::socket_base::linger(true, 0), ec);
          kill("reset");
          break;
        }
        auto it = streams.find(sid);
        if (it == streams.end()) break;
        auto st = it->second;
        if (!st->targetKnown) {
          // The address may be spread over several frames, so its bytes gather here until
          // socksAddr has enough.
          st->head += data;
          std::string host;
          uint16_t port = 0;
          int used = socksAddr(st->head, host, port);
          if (used < 0) {
            emit("\"ev\":\"bad_target\"," + tag() + ",\"sid\":" + std::to_string(sid));
            closeStream(st, true);
            break;
          }
          if (used == 0) break;
          st->targetKnown = true;
          // Bytes behind the address are payload: an IPv4 address uses 7, so a first frame of 27
          // leaves 20 for the target.
          st->pending = st->head.substr(used);
          emit("\"ev\":\"stream\"," + tag() + ",\"sid\":" + std::to_string(sid) + ",\"target\":" +
               jsonStr(host + ":" + std::to_string(port)) +
               ",\"atyp\":" + std::to_string(static_cast<unsigned char>(st->head[0])));
          // Spawned and not awaited, so other frames are still handled during the dial. Data
          // arriving meanwhile gathers in pending.
          asio::co_spawn(tls.get_executor(), connect(st, host, port), asio::detached);
        } else {
          st->pending += data;
          if (st->connected) kick(st);
        }
        break;
      }
      case 3: {
        auto it = streams.find(sid);
        if (it == streams.end()) break;
        emit("\"ev\":\"fin\"," + tag() + ",\"sid\":" + std::to_string(sid));
        // The client ended the stream, so no FIN goes back.
        closeStream(it->second, false);
        break;
      }
      case 8: co_await send(frame(9, sid)); break;
      case 9: emit("\"ev\":\"heart_response\"," + tag()); break;
      default: emit("\"ev\":\"unknown_cmd\"," + tag() + ",\"cmd\":" + std::to_string(cmd)); break;
    }
  }

  // Dials the target, reports the outcome, and then copies from target to client until either side
  // ends.
  asio::awaitable<void> connect(std::shared_ptr<Stream> st, std::string host, uint16_t port) {
    auto self = shared_from_this();
    auto ex = tls.get_executor();
    tcp::resolver r(ex);
    auto [rec, eps] = co_await r.async_resolve(host, std::to_string(port), kTuple);
    error_code ec = rec;
    auto sock = std::make_unique<tcp::socket>(ex);
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(*sock, eps, kTuple);
    // The client may have ended the stream during the dial. The new socket is still local, so
    // returning closes it.
    if (st->closed || dead) co_return;
    if (ec) {
      std::string text = "dial tcp " + host + ":" + std::to_string(port) + ": " + ec.message();
      emit("\"ev\":\"dial_failed\"," + tag() + ",\"sid\":" + std::to_string(st->sid));
      // Text in command 7 marks a failed dial; the same command without data reports success.
      if (peerV2) co_await send(frame(7, st->sid, text));
      closeStream(st, true);
      co_return;
    }
    st->target = std::move(sock);
    st->connected = true;
    if (peerV2 && !opt.noSynack) co_await send(frame(7, st->sid));
    // Writes out what the client sent while the dial was under way.
    kick(st);
    // Each read lands behind room for its frame header, so a PSH goes out without a copy.
    std::vector<char> buf(7 + 65535);
    while (!st->closed && !dead) {
      // Reads at most 65535 bytes, the largest length the 2-byte field can hold. The next read
      // waits for the send, so a slow client also slows the target.
      auto [e, n] = co_await st->target->async_read_some(asio::buffer(buf.data() + 7, buf.size() - 7), kTuple);
      if (e || st->closed || dead) break;
      putHeader(buf.data(), 2, st->sid, n);
      co_await sendBuffer(asio::buffer(buf.data(), 7 + n));
    }
    if (!st->closed && !dead) {
      emit("\"ev\":\"target_closed\"," + tag() + ",\"sid\":" + std::to_string(st->sid));
      closeStream(st, true);
    }
  }

  // Starts a writer only if none is running, since writes to one socket must not overlap. A
  // running writer picks up new bytes by itself.
  void kick(const std::shared_ptr<Stream>& st) {
    if (st->writing || st->pending.empty()) return;
    st->writing = true;
    asio::co_spawn(tls.get_executor(), [self = shared_from_this(), st]() -> asio::awaitable<void> {
      while (!st->pending.empty() && !st->closed) {
        // Moved into a local so the buffer stays put during the write while dispatch appends to
        // pending.
        std::string out = std::move(st->pending);
        st->pending.clear();
        auto [ec, n] = co_await asio::async_write(*st->target, asio::buffer(out), kTuple);
        if (ec) break;
      }
      st->writing = false;
    }, asio::detached);
  }
};

// The offer is a run of names, each behind a length byte: 02 "h2" 08 "http/1.1" is recorded as
// "h2,http/1.1". NOACK lets the handshake go on without a chosen protocol.
int alpnSelect(SSL* s, const unsigned char**, unsigned char*, const unsigned char* in, unsigned inlen, void*) {
  std::string offered;
  for (unsigned i = 0; i < inlen;) {
    unsigned l = in[i++];
    if (i + l > inlen) break;
    if (!offered.empty()) offered.push_back(',');
    offered.append(reinterpret_cast<const char*>(in + i), l);
    i += l;
  }
  alpnOffered[s] = offered;
  return SSL_TLSEXT_ERR_NOACK;
}

// Runs until the acceptor is cancelled; other accept errors cost only that connection. Sessions
// are numbered from 1.
asio::awaitable<void> acceptLoop(tcp::acceptor& acc, ssl::context& ctx) {
  int n = 0;
  while (true) {
    auto [ec, sock] = co_await acc.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // Sends small frames at once instead of letting the system hold them back to merge them.
    sock.set_option(tcp::no_delay(true));
    auto s = std::make_shared<Session>(++n, std::move(sock), ctx);
    emit("\"ev\":\"session\"," + s->tag());
    asio::co_spawn(acc.get_executor(), s->run(), asio::detached);
  }
}

// Reads bytes unchanged, so a final newline in a scheme file counts in its MD5. A file that cannot
// be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i past the value, so the loop does not take it for an option.
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "anytlsd: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--password") opt.password = val();
    else if (a == "--cert") opt.cert = val();
    else if (a == "--key") opt.key = val();
    else if (a == "--port") opt.port = static_cast<unsigned short>(std::stoi(val()));
    else if (a == "--host") opt.host = val();
    else if (a == "--scheme-file") opt.scheme = readFile(val());
    else if (a == "--heartbeat") opt.heartbeat = true;
    else if (a == "--v1") opt.v1 = true;
    else if (a == "--no-synack") opt.noSynack = true;
    else if (a == "--alert") opt.alert = val();
    else if (a == "--reset-after") opt.resetAfter = std::stoll(val());
    else {
      std::fprintf(stderr, "anytlsd: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (opt.cert.empty() || opt.key.empty()) {
    std::fprintf(stderr, "anytlsd: --cert and --key are required\n");
    return 2;
  }
  // Without this, writing to a pipe or socket whose other end has closed could end the process
  // instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  // Only this thread runs the loop, which is why session state and alpnOffered need no mutex.
  asio::io_context io(1);
  ssl::context ctx(ssl::context::tls_server);
  error_code ec;
  ctx.use_certificate_chain_file(opt.cert, ec);
  // Skipped after a failure, so that ec keeps the certificate's error.
  if (!ec) ctx.use_private_key_file(opt.key, ssl::context::pem, ec);
  if (ec) {
    std::fprintf(stderr, "anytlsd: certificate: %s\n", ec.message().c_str());
    return 1;
  }
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), alpnSelect, nullptr);
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address(opt.host), opt.port));
  // Printed once the acceptor is listening, so a test may connect as soon as it reads the line.
  // The port comes from the socket, which gives the real number when 0 was asked for.
  std::printf("LISTEN %u\n", acc.local_endpoint().port());
  std::fflush(stdout);
  asio::signal_set sigs(io, SIGINT, SIGTERM);
  // Makes run return without waiting for open sessions, and the process exits with 0.
  sigs.async_wait([&](error_code, int) { io.stop(); });
  asio::co_spawn(io, acceptLoop(acc, ctx), asio::detached);
  io.run();
  return 0;
}
