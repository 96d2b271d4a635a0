#include <mutex>

#include "netutil/bind.hpp"
#include "netutil/netutil.hpp"

namespace velarin::netutil {

namespace {

struct UplinkState {
  std::mutex mu;
  std::string name;
  std::atomic<std::uint64_t> generation{0};
};

UplinkState& uplink() {
  static UplinkState s;
  return s;
}

bool isLoopback(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

}  // namespace

void SetUplink(std::string name) {
  auto& s = uplink();
  std::lock_guard lk(s.mu);
  s.name = std::move(name);
  s.generation.fetch_add(1);
}

std::string Uplink() {
  auto& s = uplink();
  std::lock_guard lk(s.mu);
  return s.name;
}

std::uint64_t UplinkGeneration() { return uplink().generation.load(); }

Result<void> BindUplink(int fd, const asio::ip::address& to) {
  if (isLoopback(to)) return {};
  std::string name = Uplink();
  if (name.empty()) return {};
  return bindToDevice(fd, to.is_v6() ? AF_INET6 : AF_INET, name);
}

}  // namespace velarin::netutil
