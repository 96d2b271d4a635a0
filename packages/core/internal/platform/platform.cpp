#include "platform/platform.hpp"

#include <cstdlib>
#include <string_view>

namespace velarin::platform {

Platform Current() {
  const char* forced = std::getenv("VELARIN_PLATFORM");
  if (forced && std::string_view(forced) == "darwin") return Platform::Darwin;
#ifdef __APPLE__
  return Platform::Darwin;
#else
  return Platform::Linux;
#endif
}

}  // namespace velarin::platform
