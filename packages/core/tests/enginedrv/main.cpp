// enginedrv: starts and stops engines on line commands read from standard input and answers
// each with one line ("ok [addr]" or "err <message>"). End of input stops everything.
//
//   ss <name> <localPort> <server> <port> <method> <password>
//   http <name> <port> <socksAddr> [<ss name>]   (with an ss engine's name: handed to it in-process)
//   stop <name>
//   running <name>
//   stats                      -> "ok fds=<open descriptors> threads=<threads>"

#include <dirent.h>

#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "httpproxy/httpproxy.hpp"
#include "sslocal/sslocal.hpp"

namespace {

int countDir(const char* path) {
  int n = 0;
  if (DIR* d = opendir(path)) {
    while (auto* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace

int main() {
  std::map<std::string, std::unique_ptr<velarin::sslocal::Client>> ss;
  std::map<std::string, std::unique_ptr<velarin::httpproxy::Server>> http;
  std::string line;
  auto reply = [](const velarin::Result<void>& r, const std::string& addr) {
    if (r) {
      std::cout << "ok " << addr << std::endl;
    } else {
      std::cout << "err " << r.error().message << std::endl;
    }
  };
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, name;
    in >> cmd >> name;
    if (cmd == "ss") {
      int64_t local = 0;
      velarin::config::Profile p;
      in >> local >> p.Server >> p.Port >> p.Method >> p.Password;
      auto& c = ss[name];
      if (!c) c = std::make_unique<velarin::sslocal::Client>();
      auto r = c->Start(local, p);
      reply(r, c->Addr());
    } else if (cmd == "http") {
      int64_t port = 0;
      std::string socks, engine;
      in >> port >> socks >> engine;
      std::shared_ptr<velarin::netutil::Upstream> upstream;
      if (auto it = ss.find(engine); it != ss.end()) upstream = it->second->InProcess();
      auto& s = http[name];
      if (!s) s = std::make_unique<velarin::httpproxy::Server>();
      auto r = s->Start(port, socks, std::move(upstream));
      reply(r, s->Addr());
    } else if (cmd == "stop") {
      if (auto it = ss.find(name); it != ss.end()) it->second->Stop();
      if (auto it = http.find(name); it != http.end()) it->second->Stop();
      std::cout << "ok" << std::endl;
    } else if (cmd == "running") {
      bool r = false;
      std::string addr;
      if (auto it = ss.find(name); it != ss.end())
        r = it->second->Running(), addr = it->second->Addr();
      if (auto it = http.find(name); it != http.end())
        r = it->second->Running(), addr = it->second->Addr();
      std::cout << "ok " << (r ? "true" : "false") << " " << addr << std::endl;
    } else if (cmd == "stats") {
      std::cout << "ok fds=" << countDir("/proc/self/fd") - 1
                << " threads=" << countDir("/proc/self/task") << std::endl;
    } else {
      std::cout << "err unknown command" << std::endl;
    }
  }
  for (auto& [n, s] : http) s->Stop();
  for (auto& [n, c] : ss) c->Stop();
  return 0;
}
