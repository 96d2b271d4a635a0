// Drives one tun::Manager for the process tests:
//   tundrv --socks HOST:PORT --server NODE [--device NAME] [--dns SERVER] [--bypass 0|1]
// then reads commands from stdin, one a line, answering each with one line:
//   start       -> "ok" or "error: <message>"
//   stop [0|1]  -> "ok" (the flag is handed to Stop)
//   running     -> "true" or "false"
// End of input stops the manager and exits.

#include <cstring>
#include <iostream>
#include <string>

#include "config/config.hpp"
#include "tun/tun.hpp"

int main(int argc, char** argv) {
  velarin::config::Settings settings;
  settings.TUNDevice = "";
  settings.DNS = "";
  settings.BypassLAN = true;
  velarin::config::Profile profile;
  std::string socks;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--socks") socks = v;
    else if (k == "--server") profile.Server = v;
    else if (k == "--device") settings.TUNDevice = v;
    else if (k == "--dns") settings.DNS = v;
    else if (k == "--bypass") settings.BypassLAN = v == "1";
    else {
      std::cerr << "unknown flag " << k << "\n";
      return 2;
    }
  }

  velarin::tun::Manager m;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "start") {
      auto r = m.Start(settings, socks, profile);
      std::cout << (r ? std::string("ok") : "error: " + r.error().message) << std::endl;
    } else if (line.starts_with("stop")) {
      m.Stop(line == "stop 1");
      std::cout << "ok" << std::endl;
    } else if (line == "running") {
      std::cout << (m.Running() ? "true" : "false") << std::endl;
    } else {
      std::cout << "error: unknown command" << std::endl;
    }
  }
  m.Stop(settings.BypassLAN);
  return 0;
}
