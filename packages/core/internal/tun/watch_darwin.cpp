#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tun/tun.hpp"

namespace velarin::tun {

// Every routing message (routes, addresses, links) comes to a PF_ROUTE socket.
Result<int> OpenRouteSocket() {
  int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0) return fail("watch routes: route socket: " + errnoText(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace velarin::tun
