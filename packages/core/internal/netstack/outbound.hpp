#pragma once
// Binding of the tunnel's own sockets to the physical interface, so they do not loop back into
// the TUN device once the default routes point there.

#include "errors/errors.hpp"

namespace velarin::netstack {

// Binds socket `fd` of address family `family` (AF_INET, AF_INET6) to interface `index`.
// Linux: SO_BINDTODEVICE, falling back to IP_UNICAST_IF / IPV6_UNICAST_IF without the privilege.
// macOS: IP_BOUND_IF (level 0, option 25) and IPV6_BOUND_IF (level 41, option 125).
Result<void> bindToInterface(int fd, int family, int index);

}  // namespace velarin::netstack
