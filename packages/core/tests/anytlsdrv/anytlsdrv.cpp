// anytlsdrv: starts the AnyTLS engine with a profile made from its arguments and prints
// "ADDR <address>". SIGUSR1 stops the engine and prints "STOPPED"; SIGUSR2 starts it again
// (printing "ADDR ..." or "ERROR ..."); SIGTERM or SIGINT stops it and exits.
//
//   anytlsdrv --port N --server HOST --server-port N --password PW [--sni NAME] [--insecure]
//
// VELARIN_TEST_IDLE_CHECK_MS and VELARIN_TEST_IDLE_TIMEOUT_MS shorten the idle cleaner.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "anytlsclient/anytlsclient.hpp"

using velarin::anytlsclient::Client;

int main(int argc, char** argv) {
  velarin::config::Profile p;
  int64_t port = 0;
  for (int i = 1; i + 1 < argc || (i < argc && std::string(argv[i]) == "--insecure"); ++i) {
    std::string a = argv[i];
    if (a == "--insecure") {
      p.Insecure = true;
      continue;
    }
    std::string v = argv[++i];
    if (a == "--port") port = std::stoll(v);
    else if (a == "--server") p.Server = v;
    else if (a == "--server-port") p.Port = std::stoll(v);
    else if (a == "--password") p.Password = v;
    else if (a == "--sni") p.SNI = v;
    else {
      std::fprintf(stderr, "anytlsdrv: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const char* check = std::getenv("VELARIN_TEST_IDLE_CHECK_MS");
  const char* timeout = std::getenv("VELARIN_TEST_IDLE_TIMEOUT_MS");
  if (check || timeout)
    velarin::anytlsclient::SetIdleTimingForTests(std::chrono::milliseconds(check ? std::atoll(check) : 30000),
                                                 std::chrono::milliseconds(timeout ? std::atoll(timeout) : 30000));

  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // SIGPIPE keeps its default action: the engine must never raise it, even when a node goes
  // away in the middle of a write.

  Client c;
  auto start = [&] {
    auto r = c.Start(port, p);
    if (r) std::printf("ADDR %s\n", c.Addr().c_str());
    else std::printf("ERROR %s\n", r.error().message.c_str());
    std::fflush(stdout);
    return r.has_value();
  };
  if (!start()) return 1;
  while (true) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig == SIGUSR2) {
      start();
      continue;
    }
    c.Stop();
    std::printf("STOPPED running=%d addr=%s\n", c.Running() ? 1 : 0, c.Addr().c_str());
    std::fflush(stdout);
    if (sig != SIGUSR1) return 0;
  }
}
