#pragma once
// Private to netutil: the platform's way of pinning a socket to one interface.

#include <string>

#include "errors/errors.hpp"

namespace velarin::netutil {

// Binds socket fd of family AF_INET or AF_INET6 to the interface `name`: its traffic leaves
// there whatever the routing table says, and fails when the interface cannot carry it.
Result<void> bindToDevice(int fd, int family, const std::string& name);

}  // namespace velarin::netutil
