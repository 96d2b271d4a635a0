// The process-wide rules in force, the decision counters and the cached name resolution.

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "routing/internal.hpp"
#include "routing/routing.hpp"

namespace velarin::routing {

namespace {

// Shared by all threads. The table is replaced as a whole through the atomic pointer, so a
// decision under way keeps the table it loaded until it is done.
struct State {
  std::atomic<std::shared_ptr<const Table>> table;
  std::atomic<bool> wantsDomain{false};
  std::atomic<std::uint64_t> direct{0}, proxy{0}, reject{0};
  std::mutex resolverMu;
  Resolver resolver;  // null: ResolveCached
};

State& state() {
  static State s;
  return s;
}

// Answers live this long; a failed lookup is remembered as briefly, so a burst of connections
// to a dead name costs one lookup.
constexpr auto kResolveTTL = std::chrono::seconds(60);
constexpr size_t kCacheMax = 4096;

std::vector<std::string> systemResolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type given, getaddrinfo does not repeat each address for stream, datagram and
  // raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  // A failed lookup gives an empty list, which ResolveCached stores like an answer.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && ::inet_ntop(p->ai_family, src, buf, sizeof buf))
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

struct CacheEntry {
  std::vector<std::string> addrs;
  std::chrono::steady_clock::time_point expires;
};
std::mutex cacheMu;
std::unordered_map<std::string, CacheEntry> cache;

}  // namespace

// True for a remembered failure as well, since it also spares a lookup.
bool Cached(const std::string& name) {
  std::lock_guard lk(cacheMu);
  auto it = cache.find(name);
  return it != cache.end() && it->second.expires > std::chrono::steady_clock::now();
}

std::vector<std::string> ResolveCached(const std::string& name) {
  auto& mu = cacheMu;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find(name); it != cache.end() && it->second.expires > now) return it->second.addrs;
  }
  // Runs without the lock, so a slow lookup does not hold up callers asking for other names.
  auto addrs = systemResolve(name);
  std::lock_guard lk(mu);
  // Expired entries go first; if 4096 are still live, the whole cache is emptied. This keeps its
  // size bounded without tracking which entry was used last.
  if (cache.size() >= kCacheMax) std::erase_if(cache, [&](const auto& e) { return e.second.expires <= now; });
  if (cache.size() >= kCacheMax) cache.clear();
  cache[name] = {addrs, now + kResolveTTL};
  return addrs;
}

// Sets either address or domain, never both. The address keeps its text apart from the brackets,
// so "[::1]" becomes "::1"; the table parses it again when matching.
Target TargetOf(std::string_view host, std::uint16_t port, bool udp) {
  Target t;
  t.port = port;
  t.udp = udp;
  std::array<std::uint8_t, 16> b;
  bool v6 = false;
  if (ParseIP(host, b, v6)) {
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    t.address = std::string(host);
  } else {
    t.domain = NormalizeDomain(host);
  }
  return t;
}

void Install(std::shared_ptr<const Table> table) {
  auto& s = state();
  // Has to be read before table is moved from on the next line. A null table clears the flag and
  // makes Decide answer Proxy.
  s.wantsDomain = table && table->HasDomainRules();
  s.table.store(std::move(table));
}

void SetResolver(Resolver r) {
  auto& s = state();
  std::lock_guard lk(s.resolverMu);
  s.resolver = std::move(r);
}

// Tells whether deciding t could need a name lookup. Expects the domain normalised, as TargetOf
// leaves it, because the cache is keyed by the names Decide passes on.
bool MayResolve(const Target& t) {
  if (!t.address.empty() || t.domain.empty()) return false;
  auto table = state().table.load();
  return table && table->ResolvesNames() && !Cached(t.domain);
}

bool WantsDomain() { return state().wantsDomain.load(std::memory_order_relaxed); }

Policy Decide(const Target& t) {
  auto& s = state();
  Policy p = Policy::Proxy;
  if (auto table = s.table.load()) {
    Resolver r;
    {
      // The resolver is copied under the lock and called after it is released, so a slow lookup
      // does not block SetResolver or other decisions.
      std::lock_guard lk(s.resolverMu);
      r = s.resolver;
    }
    if (!r) r = ResolveCached;
    // The table finds names by exact key, so they must be lower case without a final dot. Checking
    // first avoids copying the target when it already has that form.
    bool clean = std::none_of(t.domain.begin(), t.domain.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
                 (t.domain.empty() || t.domain.back() != '.');
    if (clean) {
      p = table->Match(t, r);
    } else {
      Target n = t;
      n.domain = NormalizeDomain(t.domain);
      p = table->Match(n, r);
    }
  }
  switch (p) {
    case Policy::Direct: ++s.direct; break;
    case Policy::Proxy: ++s.proxy; break;
    case Policy::Reject: ++s.reject; break;
  }
  return p;
}

// The three counters are read one after another, so decisions made meanwhile may show in one and
// not in another.
Counters Counts() {
  auto& s = state();
  return {s.direct.load(), s.proxy.load(), s.reject.load()};
}

}  // namespace velarin::routing
