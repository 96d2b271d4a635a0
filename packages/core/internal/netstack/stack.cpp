#include "netstack/netstack.hpp"

namespace velarin::netstack {

Result<std::unique_ptr<Stack>> CreateStack(Device& device, const Options&) {
  if (device.Fd() < 0) return fail("device is closed");
  return fail("stack not available yet");
}

}  // namespace velarin::netstack
