/*
 * Opens a non-blocking netlink socket subscribed to link and to IPv4 and IPv6 route changes; the
 * descriptor passes to the caller, who must close it.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tun/tun.hpp"

namespace velarin::tun {

Result<int> OpenRouteSocket() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return fail("watch routes: netlink socket: " + errnoText(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close may overwrite errno, so the bind error is saved first.
    int err = errno;
    ::close(fd);
    return fail("watch routes: bind netlink socket: " + errnoText(err));
  }
  return fd;
}

}  // namespace velarin::tun
