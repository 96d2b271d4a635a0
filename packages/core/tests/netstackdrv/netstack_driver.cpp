// netstack-driver [--route RULES] [--sniff MS] [--uplink DEV] [--threads N] DEVICE PROXY_URL [IFINDEX
//                 [DROP_EVERY_NTH [UDP_TIMEOUT_S [NODE_ADDR NODE_PORT]]]]
// Opens the TUN device, starts the stack and prints "ready <name>". Each line read on standard
// input is a command: "stats" prints the counters as one JSON line; "decisions" the targets
// decided so far as a JSON list of [domain, address, port, udp, route]; "quit" (or end of
// input) closes the stack and prints the final counters.
// --route KEY=ROUTE,... decides every connection and flow by a table: KEY is a domain, an
// address, "address:port" or "*", looked up in that order; ROUTE is proxy, direct or reject.
// --sniff MS reads names (wantsDomain true) waiting at most MS milliseconds. --uplink names the
// interface direct sockets are pinned to. --threads N runs the stack on N threads (0: per core).
// --ss PORT,SERVER,SERVER_PORT,METHOD,PASSWORD runs our Shadowsocks engine in this process with
// its SOCKS5 port on 127.0.0.1:PORT (PROXY_URL may name it); with --in-process as well, the
// stack hands its TCP connections to that engine directly. --anytls PORT,SERVER,SERVER_PORT,PASSWORD
// does the same with our AnyTLS engine (the node's certificate is not checked).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "netstack/netstack.hpp"
#include "netutil/netutil.hpp"
#include "anytlsclient/anytlsclient.hpp"
#include "sslocal/sslocal.hpp"

using namespace velarin::netstack;

static void printStats(const Stack& s) {
  Stats c = s.Counters();
  std::printf(
      "{\"packetsIn\":%llu,\"packetsOut\":%llu,\"packetsDropped\":%llu,\"tcpOpen\":%llu,\"tcpTotal\":%llu,"
      "\"udpOpen\":%llu,\"retransmits\":%llu,\"direct\":%llu,\"rejected\":%llu,\"threads\":%llu,"
      "\"threadsUsed\":%llu}\n",
      (unsigned long long)c.packetsIn, (unsigned long long)c.packetsOut, (unsigned long long)c.packetsDropped,
      (unsigned long long)c.tcpOpen, (unsigned long long)c.tcpTotal, (unsigned long long)c.udpOpen,
      (unsigned long long)c.retransmits, (unsigned long long)c.direct, (unsigned long long)c.rejected,
      (unsigned long long)c.threads, (unsigned long long)c.threadsUsed);
  std::fflush(stdout);
}

namespace {

struct Table {
  std::map<std::string, Route> routes;
  std::mutex mu;
  std::vector<std::string> decided;  // JSON arrays

  Route decide(const RouteTarget& t) {
    Route r = Route::Proxy;
    for (const std::string& key : {t.domain, t.address + ":" + std::to_string(t.port), t.address, std::string("*")}) {
      auto it = key.empty() ? routes.end() : routes.find(key);
      if (it != routes.end()) {
        r = it->second;
        break;
      }
    }
    const char* name = r == Route::Direct ? "direct" : r == Route::Reject ? "reject" : "proxy";
    std::lock_guard lk(mu);
    decided.push_back("[\"" + t.domain + "\",\"" + t.address + "\"," + std::to_string(t.port) + "," +
                      (t.udp ? "true" : "false") + ",\"" + name + "\"]");
    return r;
  }
};

bool parseRoutes(const std::string& spec, Table& table) {
  std::size_t at = 0;
  while (at <= spec.size()) {
    std::size_t end = spec.find(',', at);
    if (end == std::string::npos) end = spec.size();
    std::string item = spec.substr(at, end - at);
    auto eq = item.rfind('=');
    if (eq == std::string::npos) return false;
    std::string route = item.substr(eq + 1);
    Route r = route == "direct" ? Route::Direct : route == "reject" ? Route::Reject : Route::Proxy;
    if (route != "direct" && route != "reject" && route != "proxy") return false;
    table.routes[item.substr(0, eq)] = r;
    at = end + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Table table;
  bool routed = false;
  int sniffMs = -1;
  int ssPort = -1;
  bool inProcess = false;
  velarin::config::Profile ssNode;
  velarin::sslocal::Client engine;
  int threads = 0;
  int anytlsPort = -1;
  velarin::config::Profile anytlsNode;
  velarin::anytlsclient::Client anytlsEngine;
  std::vector<char*> args{argv[0]};
  auto fields = [](const char* arg) {  // "a,b,c" -> {a, b, c}
    std::vector<std::string> f;
    std::string item;
    for (std::istringstream in(arg); std::getline(in, item, ',');) f.push_back(item);
    return f;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--route" && i + 1 < argc) {
      routed = true;
      if (!parseRoutes(argv[++i], table)) {
        std::fprintf(stderr, "bad --route %s\n", argv[i]);
        return 2;
      }
    } else if (a == "--sniff" && i + 1 < argc) {
      sniffMs = std::atoi(argv[++i]);
    } else if (a == "--ss" && i + 1 < argc) {
      auto f = fields(argv[++i]);
      if (f.size() != 5) {
        std::fprintf(stderr, "bad --ss %s\n", argv[i]);
        return 2;
      }
      ssPort = std::atoi(f[0].c_str());
      ssNode.Server = f[1];
      ssNode.Port = std::atoi(f[2].c_str());
      ssNode.Method = f[3];
      ssNode.Password = f[4];
    } else if (a == "--anytls" && i + 1 < argc) {
      auto f = fields(argv[++i]);
      if (f.size() != 4) {
        std::fprintf(stderr, "bad --anytls %s\n", argv[i]);
        return 2;
      }
      anytlsPort = std::atoi(f[0].c_str());
      anytlsNode.Protocol = velarin::config::kProtocolAnyTLS;
      anytlsNode.Server = f[1];
      anytlsNode.Port = std::atoi(f[2].c_str());
      anytlsNode.Password = f[3];
      anytlsNode.Insecure = true;
    } else if (a == "--in-process") {
      inProcess = true;
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (a == "--uplink" && i + 1 < argc) {
      velarin::netutil::SetUplink(argv[++i]);
    } else {
      args.push_back(argv[i]);
    }
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DEVICE PROXY_URL [IFINDEX [DROP_EVERY_NTH [UDP_TIMEOUT_S [NODE_ADDR NODE_PORT]]]]\n", argv[0]);
    return 2;
  }
  auto proxy = ParseProxy(argv[2]);
  if (!proxy) {
    std::fprintf(stderr, "parse proxy: %s\n", proxy.error().message.c_str());
    return 1;
  }
  auto dev = OpenDevice(argv[1], 1500);
  if (!dev) {
    std::fprintf(stderr, "open tun %s: %s\n", argv[1], dev.error().message.c_str());
    return 1;
  }
  Options opt;
  opt.proxy = *proxy;
  if (argc > 3) opt.interfaceIndex = std::atoi(argv[3]);
  if (argc > 4) opt.dropEveryNth = std::atoi(argv[4]);
  if (argc > 5) opt.udpTimeout = std::chrono::seconds(std::atoi(argv[5]));
  if (argc > 7) {
    opt.nodeAddress = argv[6];
    opt.nodePort = static_cast<std::uint16_t>(std::atoi(argv[7]));
  }
  if (routed) opt.decide = [&table](const RouteTarget& t) { return table.decide(t); };
  if (sniffMs >= 0) {
    opt.wantsDomain = [] { return true; };
    opt.sniffWait = std::chrono::milliseconds(sniffMs);
  }
  if (ssPort >= 0) {
    if (auto r = engine.Start(ssPort, ssNode); !r) {
      std::fprintf(stderr, "start engine: %s\n", r.error().message.c_str());
      return 1;
    }
    if (inProcess) opt.upstream = engine.InProcess();
  }
  opt.threads = threads;
  if (anytlsPort >= 0) {
    if (auto r = anytlsEngine.Start(anytlsPort, anytlsNode); !r) {
      std::fprintf(stderr, "start engine: %s\n", r.error().message.c_str());
      return 1;
    }
    if (inProcess) opt.upstream = anytlsEngine.InProcess();
  }
  auto stack = CreateStack(**dev, opt);
  // The stack holds the hand-over from now on, and lets it go before its thread's context.
  opt.upstream.reset();
  if (!stack) {
    std::fprintf(stderr, "create netstack: %s\n", stack.error().message.c_str());
    return 1;
  }
  std::printf("ready %s\n", (*dev)->Name().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") printStats(**stack);
    if (line == "decisions") {
      std::lock_guard lk(table.mu);
      std::string out = "[";
      for (std::size_t i = 0; i < table.decided.size(); ++i) out += (i ? "," : "") + table.decided[i];
      std::printf("%s]\n", out.c_str());
      std::fflush(stdout);
    }
    if (line == "quit") break;
  }
  (*stack)->Close();
  bool ended = (*stack)->Wait(std::chrono::seconds(2));
  printStats(**stack);
  (*dev)->Close();
  return ended ? 0 : 3;
}
