/*
 * Keeps one process-wide set of endpoints behind a mutex, as text keys that marking, unmarking and
 * asking all build alike. It is a set, not a count: one unmark undoes repeated marks.
 */
#include <mutex>
#include <unordered_set>

#include "netutil/netutil.hpp"

namespace velarin::netutil {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_set<std::string> keys;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string keyOf(const asio::ip::address& addr, uint16_t port, bool udp) {
  asio::ip::address a = addr;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return (udp ? "u " : "t ") + uri::JoinHostPort(a.to_string(), port);
}

}  // namespace

void MarkDecided(const asio::ip::address& addr, uint16_t port, bool udp) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.keys.insert(keyOf(addr, port, udp));
}

void UnmarkDecided(const asio::ip::address& addr, uint16_t port, bool udp) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.keys.erase(keyOf(addr, port, udp));
}

bool Decided(const asio::ip::address& addr, uint16_t port, bool udp) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (r.keys.empty()) return false;
  return r.keys.contains(keyOf(addr, port, udp));
}

}  // namespace velarin::netutil
