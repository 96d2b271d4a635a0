/*
 * Resolves the interface name to an index and sets that index through the option matching the
 * socket's family.
 */
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "netutil/bind.hpp"

namespace velarin::netutil {

// IP_BOUND_IF / IPV6_BOUND_IF by interface index.
Result<void> bindToDevice(int fd, int family, const std::string& name) {
  int index = static_cast<int>(::if_nametoindex(name.c_str()));
  // Interface indexes start at 1, so 0 means the lookup failed and nothing has been set on the
  // socket yet.
  if (index == 0) return fail("bind to device " + name + ": " + errnoText(errno));
  int rc = family == AF_INET6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &index, sizeof index)
                              : ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &index, sizeof index);
  if (rc < 0) return fail("bind to device " + name + ": " + errnoText(errno));
  return {};
}

}  // namespace velarin::netutil
