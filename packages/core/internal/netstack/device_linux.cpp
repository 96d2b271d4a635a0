// Linux TUN device: /dev/net/tun with IFF_TUN | IFF_NO_PI, so every read and write is one bare
// IP packet (after the virtio-net header where there is one). The interface is multi-queue where
// the kernel allows it: each further queue is one more descriptor, and the kernel keeps each flow
// on the queue its replies were last written to (at first, a queue chosen by the flow's hash).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "netstack/netstack.hpp"

namespace velarin::netstack {
namespace {

class LinuxDevice final : public Device {
 public:
  LinuxDevice(int fd, std::string name, int mtu, int header, short flags)
      : fd_(fd), name_(std::move(name)), mtu_(mtu), header_(header), flags_(flags) {}
  ~LinuxDevice() override { Close(); }
  std::string Name() const override { return name_; }
  int Mtu() const override { return mtu_; }
  int FrameHeader() const override { return header_; }
  int Fd() const override {
    std::lock_guard lock(mu_);
    return fd_;
  }
  int OpenQueue() override {
    if (!(flags_ & IFF_MULTI_QUEUE) || Fd() < 0) return -1;
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq req{};
    req.ifr_flags = flags_;
    std::memcpy(req.ifr_name, name_.data(), name_.size());
    if (::ioctl(fd, TUNSETIFF, &req) < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  mutable std::mutex mu_;
  int fd_;
  std::string name_;
  int mtu_;
  int header_;
  short flags_;
};

Result<void> setMtu(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail("socket: " + errnoText(errno));
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_mtu = mtu;
  int rc = ::ioctl(s, SIOCSIFMTU, &req);
  int err = errno;
  ::close(s);
  if (rc < 0) return fail("set mtu " + std::to_string(mtu) + ": " + errnoText(err));
  return {};
}

}  // namespace

Result<std::unique_ptr<Device>> OpenDevice(std::string_view name, int mtu) {
  if (name.size() >= IFNAMSIZ) return fail("interface name \"" + std::string(name) + "\" is too long");
  if (mtu < 576 || mtu > 65535) return fail("mtu " + std::to_string(mtu) + " out of range");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("open /dev/net/tun: " + errnoText(errno));
  // With a virtio-net header the stack may write TCP segments larger than the MTU for the kernel
  // to split. No offloads are enabled towards the stack, so what it reads is always whole,
  // checksummed packets. Without the header (an older kernel) every packet is bare.
  // Tried in turn: an interface that exists already keeps the flags it was made with.
  constexpr short kTries[] = {IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR,
                              IFF_TUN | IFF_NO_PI};
  ifreq req{};
  int err = 0;
  short flags = 0;
  for (short f : kTries) {
    req = ifreq{};
    req.ifr_flags = f;
    std::memcpy(req.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &req) == 0) {
      err = 0;
      flags = f;
      break;
    }
    err = errno;
  }
  if (err) {
    ::close(fd);
    return fail("create interface: " + errnoText(err));
  }
  int header = (flags & IFF_VNET_HDR) ? 10 : 0;  // struct virtio_net_hdr
  if (header) ::ioctl(fd, TUNSETOFFLOAD, 0);  // the default already; said for clarity
  std::string actual(req.ifr_name, ::strnlen(req.ifr_name, IFNAMSIZ));
  if (auto ok = setMtu(actual, mtu); !ok) {
    ::close(fd);
    return fail(ok.error());
  }
  return std::make_unique<LinuxDevice>(fd, std::move(actual), mtu, header, flags);
}

}  // namespace velarin::netstack
