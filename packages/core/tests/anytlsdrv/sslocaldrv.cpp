// sslocaldrv: starts the Shadowsocks engine with a profile made from its arguments, prints
// "ADDR <address>" and stops on SIGTERM or SIGINT. Used by the throughput benchmark.
//
//   sslocaldrv --port N --server HOST --server-port N --password PW --method M
#include <csignal>
#include <cstdio>
#include <string>

#include "sslocal/sslocal.hpp"

int main(int argc, char** argv) {
  velarin::config::Profile p;
  int64_t port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") port = std::stoll(v);
    else if (a == "--server") p.Server = v;
    else if (a == "--server-port") p.Port = std::stoll(v);
    else if (a == "--password") p.Password = v;
    else if (a == "--method") p.Method = v;
    else {
      std::fprintf(stderr, "sslocaldrv: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  velarin::sslocal::Client c;
  auto r = c.Start(port, p);
  if (!r) {
    std::printf("ERROR %s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("ADDR %s\n", c.Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  c.Stop();
  return 0;
}
