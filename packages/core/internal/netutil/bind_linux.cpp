/*
 * Tries to bind the socket by interface name and, when that is refused with EPERM, turns to the
 * interface index and the unicast option of the socket's family. Any other error ends the attempt.
 */
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "netutil/bind.hpp"

namespace velarin::netutil {

// SO_BINDTODEVICE; without CAP_NET_RAW, IP_UNICAST_IF / IPV6_UNICAST_IF by index.
Result<void> bindToDevice(int fd, int family, const std::string& name) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) == 0)
    return {};
  // Copied at once, because later library calls may overwrite errno before it is compared and
  // reported.
  int err = errno;
  if (err != EPERM) return fail("bind to device " + name + ": " + errnoText(err));
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return fail("bind to device " + name + ": " + errnoText(errno));
  int rc;
  if (family == AF_INET6) {
    int i = static_cast<int>(index);
    rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &i, sizeof i);
  } else {
    std::uint32_t be = htonl(index);  // IP_UNICAST_IF takes network order
    rc = ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be);
  }
  if (rc < 0) return fail("bind to device " + name + ": " + errnoText(errno));
  return {};
}

}  // namespace velarin::netutil
