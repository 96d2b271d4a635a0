#pragma once
// Which operating system's paths and tools the daemon uses.

namespace velarin::platform {

enum class Platform { Darwin, Linux };

// The system the daemon was built for; VELARIN_PLATFORM=darwin selects the macOS set on any
// system (tests run the macOS paths and command lines on Linux with it).
Platform Current();

}  // namespace velarin::platform
