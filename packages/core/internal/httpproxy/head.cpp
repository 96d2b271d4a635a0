// Request-head parsing and the rewrite for the origin server.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "httpproxy/httpproxy.hpp"
#include "netutil/netutil.hpp"

#ifndef VELARIN_VERSION
#define VELARIN_VERSION "dev"
#endif

namespace velarin::httpproxy {

namespace {

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// The sizes are compared first because std::equal reads as many characters from b as a has, and
// would run past the end of a shorter b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes one to three digits on each side of the first dot. "HTTP/1.1" splits into "1" and "1";
// "HTTP/1.1.1" fails because "1.1" is left after that dot.
bool validProto(std::string_view p) {
  if (p.substr(0, 5) != "HTTP/") return false;
  p.remove_prefix(5);
  auto dot = p.find('.');
  if (dot == std::string_view::npos) return false;
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 3 &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(p.substr(0, dot)) && digits(p.substr(dot + 1));
}

// Digits only, of a length that fits in 63 bits.
bool validContentLength(std::string_view v) {
  if (v.empty() ||
      !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  std::int64_t n = 0;
  // from_chars reports overflow through ec, so 9223372036854775807 passes and 9223372036854775808
  // is refused. The digit check above already keeps out a minus sign, which from_chars would
  // accept.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size();
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// No controls, spaces or broken percent escapes.
bool cleanURIText(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    if (c == '%') {
      // Both hex digits must lie inside the text: in "a%4" the percent sign is at 1 and the size
      // is 3, so 1 + 2 >= 3 refuses it before s[i + 2] is read.
      if (i + 2 >= s.size() || hexVal(s[i + 1]) < 0 || hexVal(s[i + 2]) < 0) return false;
    }
  }
  return true;
}

// Checks characters only, not structure: brackets and colons pass so that IPv6 literals and ports
// fit. An empty host passes too, so callers have to test for that themselves.
bool validHost(std::string_view h) {
  for (char ch : h) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=:[]%").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

struct URL {
  bool absolute = false;  // has a scheme and a host
  std::string host;       // authority without user info
  std::string path;
  std::string query;  // without '?'
  // Tells "/a?" from "/a": both leave query empty, but the rewritten request line must keep the
  // bare question mark.
  bool hasQuery = false;
};

// Splits path?query#fragment (the fragment is dropped).
void splitPathQuery(std::string_view rest, URL& u) {
  // The fragment goes first, so a question mark inside it does not start a query: "/a#b?c" gives
  // the path "/a" and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    u.path = std::string(rest.substr(0, q));
    u.query = std::string(rest.substr(q + 1));
    u.hasQuery = true;
  } else {
    u.path = std::string(rest);
  }
}

// A request target: origin form (/path?query), absolute form (scheme://host/path?query), or
// an authority (CONNECT host:port).
Result<URL> parseTarget(std::string_view t, bool connect) {
  URL u;
  if (!cleanURIText(t)) return fail("invalid request target");
  if (t.empty()) return fail("empty request target");
  if (t[0] == '/') {
    splitPathQuery(t, u);
    return u;
  }
  if (t == "*") {
    u.path = "*";
    return u;
  }
  auto colon = t.find(':');
  // A colon alone does not make a scheme: "example.com:443" starts with a letter and has a colon,
  // but the three characters from there are ":44", not "://", so it stays an authority. The npos
  // test must come first, since the later terms use colon as an offset.
  bool hasScheme = colon != std::string_view::npos && colon > 0 &&
                   std::isalpha(static_cast<unsigned char>(t[0])) &&
                   std::all_of(t.begin(), t.begin() + colon,
                               [](char c) {
                                 return std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                                        c == '-' || c == '.';
                               }) &&
                   t.substr(colon, 3) == "://";
  if (connect && !hasScheme) {
    // Authority form: host:port.
    if (t.find_first_of("/?#@") != std::string_view::npos) return fail("invalid authority");
    if (!validHost(t)) return fail("invalid host");
    u.host = std::string(t);
    return u;
  }
  if (!hasScheme) return fail("invalid request target");
  std::string_view rest = t.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!validHost(auth)) return fail("invalid host");
  u.host = std::string(auth);
  u.absolute = !u.host.empty();
  splitPathQuery(end == std::string_view::npos ? std::string_view() : rest.substr(end), u);
  return u;
}

}  // namespace

// The first match wins, and a missing header looks the same as one with an empty value.
std::string RequestHead::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return {};
}

// Returns the offset just past the blank line, which is the length of the head, or npos while more
// input is needed. In "A\r\n\r\n" the first newline is at 2, CRLF follows at 3 and 4, and the
// result is 5.
std::size_t FindHeadEnd(std::string_view buf) {
  // Lines end in CRLF; a bare LF is accepted as well.
  for (std::size_t i = buf.find('\n'); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    std::size_t next = i + 1;
    if (next < buf.size() && buf[next] == '\n') return next + 1;
    if (next + 1 < buf.size() && buf[next] == '\r' && buf[next + 1] == '\n') return next + 2;
  }
  return std::string_view::npos;
}

// Expects input cut at the blank line, as by FindHeadEnd, with a newline after each line. The
// target is parsed here only to refuse bad ones; the raw text is kept and PlanRequest parses it
// again.
Result<RequestHead> ParseRequestHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    auto nl = head.find('\n');
    if (nl == std::string_view::npos) return fail("unterminated line");
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    head.remove_prefix(nl + 1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return fail("empty request");
  RequestHead r;
  std::string_view first = lines[0];
  auto s1 = first.find(' ');
  auto s2 = s1 == std::string_view::npos ? s1 : first.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return fail("malformed HTTP request");
  r.method = std::string(first.substr(0, s1));
  r.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
  // Everything after the second space counts as the version, so "GET /a b HTTP/1.1" yields "b
  // HTTP/1.1" and is refused by validProto.
  r.proto = std::string(first.substr(s2 + 1));
  if (!isToken(r.method)) return fail("invalid method");
  if (!validProto(r.proto)) return fail("malformed HTTP version");
  if (auto t = parseTarget(r.target, r.method == "CONNECT"); !t) return fail(t.error());
  int hosts = 0;
  std::string contentLength;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    auto colon = l.find(':');
    if (colon == std::string_view::npos) return fail("malformed MIME header line");
    std::string_view name = l.substr(0, colon);
    // This also refuses a space before the colon ("Host : a") and folded continuation lines, whose
    // name part would begin with a space or tab.
    if (!isToken(name)) return fail("malformed MIME header line");
    std::string_view value = trim(l.substr(colon + 1));
    // Only one trailing CR was removed from the line, so a stray CR can still be inside the value.
    // PlanRequest copies values unchanged into the new head, where it could be read as a line end.
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
        return fail("invalid header value");
    }
    if (iequals(name, "Host") && ++hosts > 1) return fail("too many Host headers");
    if (iequals(name, "Content-Length")) {
      if (!validContentLength(value)) return fail("bad Content-Length");
      // Lengths are compared as text: a repeated "5" is accepted, while "5" and "05" conflict.
      if (!contentLength.empty() && contentLength != value)
        return fail("conflicting Content-Length");
      contentLength = std::string(value);
    }
    if (iequals(name, "Transfer-Encoding") && !iequals(value, "chunked"))
      return fail("unsupported transfer encoding");
    r.headers.push_back({std::string(name), std::string(value)});
  }
  return r;
}

// Capitalises the first letter and each one after a hyphen and lowers the rest: "content-LENGTH"
// becomes "Content-Length". A name that is not a token is returned unchanged.
std::string CanonicalHeaderName(std::string_view name) {
  if (!isToken(name) || name.find(' ') != std::string_view::npos) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    upper = ch == '-';
  }
  return out;
}

// Returns the Plan in its default state when no usable destination is found. A tunnel gets only a
// target; a forwarded request also gets the rewritten head, which ends with its blank line.
Plan PlanRequest(const RequestHead& req, std::string_view userAgent) {
  Plan p;
  bool connect = req.method == "CONNECT";
  auto url = parseTarget(req.target, connect);
  if (connect) {
    // The authority after CONNECT, else the Host header.
    std::string target = url && !url->host.empty() && !url->absolute ? url->host : req.Get("Host");
    if (target.empty()) return p;
    if (target.find(':') == std::string::npos) target += ":443";
    p.kind = Plan::Kind::Tunnel;
    p.target = std::move(target);
    return p;
  }
  URL u;
  std::string hostLine;
  if (url && url->absolute) {
    u = *url;
    hostLine = u.host;
  } else {
    std::string host = req.Get("Host");
    if (host.empty()) return p;
    // Joining the Host header and the target puts both through the same checks as an absolute URL.
    // Host "example.com:8080" with "/a?b" gives that host, the path "/a" and the query "b".
    auto again = parseTarget("http://" + host + req.target, false);
    if (!again || !again->absolute || !url) return p;
    u = *again;
    hostLine = host;
  }
  std::string target = u.host;
  if (target.find(':') == std::string::npos) target += ":80";

  std::string h;
  h.reserve(256);
  h.append(req.method).append(" ").append(u.path.empty() ? "/" : u.path);
  if (u.hasQuery) h.append("?").append(u.query);
  h.append(" HTTP/1.1\r\nHost: ").append(hostLine).append("\r\n");
  bool chunked = iequals(req.Get("Transfer-Encoding"), "chunked");
  bool hasUA = false;
  for (const auto& hd : req.headers) {
    // Host was already written above from the chosen authority, so copying the client's would send
    // two. The Proxy- headers concern only the hop between client and proxy, and credentials in
    // them must not reach the origin.
    if (iequals(hd.name, "Host") || iequals(hd.name, "Proxy-Connection") ||
        iequals(hd.name, "Proxy-Authenticate") || iequals(hd.name, "Proxy-Authorization"))
      continue;
    // With chunked framing a length would contradict it; the chunked body is what follows.
    if (chunked && iequals(hd.name, "Content-Length")) continue;
    if (iequals(hd.name, "User-Agent")) hasUA = true;
    h.append(CanonicalHeaderName(hd.name)).append(": ").append(hd.value).append("\r\n");
  }
  // A client's own User-Agent is kept even when its value is empty; the given one fills in only
  // when the header is absent.
  if (!hasUA && !userAgent.empty()) h.append("User-Agent: ").append(userAgent).append("\r\n");
  h.append("\r\n");
  p.kind = Plan::Kind::Forward;
  p.target = std::move(target);
  p.head = std::move(h);
  return p;
}

Result<std::vector<uint8_t>> Socks5ConnectRequest(std::string_view target) {
  auto hp = uri::SplitHostPort(target);
  if (!hp) return fail(hp.error());
  auto port = netutil::ParsePort(hp->port);
  // Port 0 parses as a number but cannot be connected to, so it is refused separately.
  if (!port || *port == 0) return fail("invalid port");
  auto addr = netutil::EncodeAddr(hp->host, *port);
  if (!addr) return fail(addr.error());
  // A SOCKS5 request opens with version 5, the CONNECT command and a reserved zero byte; the
  // encoded address and port must follow directly.
  std::vector<uint8_t> req = {0x05, 0x01, 0x00};
  req.insert(req.end(), addr->begin(), addr->end());
  return req;
}

// The two literals are joined at compile time, so VELARIN_VERSION must be defined as a quoted
// string; without a definition the result is "velarin-core/dev".
std::string DefaultUserAgent() { return "velarin-core/" VELARIN_VERSION; }

}  // namespace velarin::httpproxy
