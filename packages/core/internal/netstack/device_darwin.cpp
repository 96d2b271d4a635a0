// macOS utun device: a kernel-control socket; each packet carries a 4-byte protocol family.
#include <net/if_utun.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "netstack/netstack.hpp"

namespace velarin::netstack {
namespace {

// Opening turns the requested name into a unit number, looks up the utun control's id and connects
// a system socket to it, which creates the interface. The name is then read back from the kernel,
// the MTU is set through a second, short-lived socket, and the descriptor passes to the device
// object. That object owns it until Close, which shares a mutex with Fd.
class UtunDevice final : public Device {
 public:
  UtunDevice(int fd, std::string name, int mtu) : fd_(fd), name_(std::move(name)), mtu_(mtu) {}
  ~UtunDevice() override { Close(); }
  std::string Name() const override { return name_; }
  int Mtu() const override { return mtu_; }
  int FrameHeader() const override { return 4; }
  int Fd() const override {
    std::lock_guard lock(mu_);
    return fd_;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, a second call, such as the destructor's after an explicit Close, does
    // nothing.
    fd_ = -1;
  }

 private:
  mutable std::mutex mu_;
  int fd_;
  std::string name_;
  int mtu_;
};

}  // namespace

Result<std::unique_ptr<Device>> OpenDevice(std::string_view name, int mtu) {
  unsigned unit = 0;  // 0 = next free
  if (!name.empty()) {
    if (!name.starts_with("utun")) return fail("interface name \"" + std::string(name) + "\" must be utunN");
    auto digits = name.substr(4);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), unit);
    // from_chars stops at the first non-digit, so "utun5x" leaves end short of the text and is
    // refused, as are a bare "utun" and a number too large for unsigned.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return fail("interface name \"" + std::string(name) + "\" must be utunN");
    // Units count from 1 because 0 asks for a free one: utun0 is unit 1, utun198 is unit 199.
    unit += 1;
  }
  int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) return fail("socket: " + errnoText(errno));
  ctl_info info{};
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof(info.ctl_name) - 1);
  if (::ioctl(fd, CTLIOCGINFO, &info) < 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail("utun control: " + errnoText(err));
  }
  sockaddr_ctl addr{};
  addr.sc_len = sizeof(addr);
  addr.sc_family = AF_SYSTEM;
  addr.ss_sysaddr = AF_SYS_CONTROL;
  addr.sc_id = info.ctl_id;
  addr.sc_unit = unit;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
    int err = errno;
    ::close(fd);
    return fail("connect utun: " + errnoText(err));
  }
  char ifname[IFNAMSIZ] = {};
  socklen_t len = sizeof(ifname);
  ::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, ifname, &len);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::string actual(ifname, ::strnlen(ifname, sizeof(ifname)));
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s >= 0) {
    ifreq req{};
    std::strncpy(req.ifr_name, actual.c_str(), sizeof(req.ifr_name) - 1);
    req.ifr_mtu = mtu;
    ::ioctl(s, SIOCSIFMTU, &req);
    ::close(s);
  }
  return std::make_unique<UtunDevice>(fd, std::move(actual), mtu);
}

}  // namespace velarin::netstack
