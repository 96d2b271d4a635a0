#pragma once
// TUN traffic mode: a TUN interface served by the userspace stack, which hands every TCP
// connection and UDP flow to the local SOCKS5 proxy; split default routes into the interface,
// the node (and optionally the private ranges) kept on the gateway, and DNS pointed at one
// server. Stop undoes all of it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "errors/errors.hpp"
#include "netstack/netstack.hpp"
#include "privilege/privilege.hpp"

namespace velarin::tun {

inline constexpr const char* kDefaultDevice = "utun198";
inline constexpr int kMTU = 1500;
inline constexpr const char* kInterfaceAddress = "198.18.0.1";
inline constexpr const char* kDefaultDNS = "1.1.1.1";
inline constexpr std::chrono::seconds kUDPTimeout{60};
inline constexpr std::chrono::seconds kStackWait{2};

// The stack operations the manager uses; tests put their own in.
struct Backend {
  std::function<Result<netstack::Proxy>(std::string_view url)> parseProxy = netstack::ParseProxy;
  std::function<Result<std::unique_ptr<netstack::Device>>(std::string_view name, int mtu)> openDevice =
      netstack::OpenDevice;
  std::function<Result<std::unique_ptr<netstack::Stack>>(netstack::Device&, const netstack::Options&)>
      createStack = netstack::CreateStack;
};

class Manager {
 public:
  Manager();
  explicit Manager(Backend backend);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Only TUNDevice, DNS and BypassLAN of the settings and Server of the profile are read.
  Result<void> Start(const config::Settings& settings, const std::string& socksAddr,
                     const config::Profile& profile);
  // Never fails. The LAN routes removed are those Start added: the flag given here is ignored
  // so that a setting changed while connected cannot leave routes behind.
  void Stop(bool bypassLAN);
  bool Running() const { return runningFlag_.load(); }

 private:
  void closeStack(std::unique_ptr<netstack::Stack> stack);
  void reapLingering();

  std::mutex mu_;
  bool running_ = false;
  std::string device_;
  std::string serverIP_;
  bool dnsSet_ = false;
  bool bypassLAN_ = false;
  std::unique_ptr<netstack::Device> dev_;
  std::unique_ptr<netstack::Stack> stack_;

  Backend backend_;
  std::atomic<bool> runningFlag_{false};
  // Stacks that did not finish within the bounded wait, with the threads still waiting on
  // them; joined once they finish or when the manager goes away.
  struct Lingering {
    std::shared_ptr<netstack::Stack> stack;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread waiter;
  };
  std::vector<Lingering> lingering_;
};

// One IPv4 address for the node: literals directly, names through the system resolver.
Result<std::string> resolveIPv4(const std::string& host);

// The interface address and routes, one command line joined with " && ".
std::string configureInterfaceAndRoutesLine(privilege::Platform p, const std::string& iface,
                                            const std::string& gateway, const std::string& serverIP,
                                            bool bypassLAN);
// Their removal, one command line joined with "; ", every command allowed to fail.
std::string clearRoutesLine(privilege::Platform p, const std::string& iface,
                            const std::string& serverIP, bool bypassLAN);

Result<void> configureInterfaceAndRoutes(const std::string& iface, const std::string& gateway,
                                         const std::string& serverIP, bool bypassLAN);
Result<void> clearRoutes(const std::string& iface, const std::string& serverIP, bool bypassLAN);

}  // namespace velarin::tun
