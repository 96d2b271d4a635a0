/*
 * Ties a socket to one network interface by index, using the socket options of the platform. On
 * Linux the index is first turned into a name, and only a missing privilege leads on to the
 * options chosen by address family.
 */
#include "netstack/outbound.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velarin::netstack {

Result<void> bindToInterface(int fd, int family, int index) {
  // Zero or a negative index means no interface was chosen: that counts as success and leaves the
  // socket as it was.
  if (index <= 0) return {};
#ifdef __APPLE__
  int level = family == AF_INET6 ? 41 : 0;
  int option = family == AF_INET6 ? 125 : 25;
  if (family != AF_INET && family != AF_INET6) return {};
  if (::setsockopt(fd, level, option, &index, sizeof(index)) < 0)
    return fail("bind to interface " + std::to_string(index) + ": " + errnoText(errno));
  return {};
#else
  char name[IF_NAMESIZE] = {};
  if (!::if_indextoname(static_cast<unsigned>(index), name))
    return fail("interface " + std::to_string(index) + ": " + errnoText(errno));
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) == 0)
    return {};
  // Saved at once, because building the message strings could overwrite errno.
  int err = errno;
  // Only EPERM goes on to the options below; other errors are final.
  if (err != EPERM) return fail(std::string("bind to device ") + name + ": " + errnoText(err));
  if (family == AF_INET) {
    std::uint32_t be = htonl(static_cast<std::uint32_t>(index));  // IP_UNICAST_IF takes network order
    if (::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof(be)) < 0)
      return fail(std::string("bind to interface ") + name + ": " + errnoText(errno));
  } else if (family == AF_INET6) {
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &index, sizeof(index)) < 0)
      return fail(std::string("bind to interface ") + name + ": " + errnoText(errno));
  }
  return {};
#endif
}

}  // namespace velarin::netstack
