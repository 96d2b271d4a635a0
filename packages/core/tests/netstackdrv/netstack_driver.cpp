// netstack-driver DEVICE PROXY_URL [IFINDEX [DROP_EVERY_NTH [UDP_TIMEOUT_S]]]
// Opens the TUN device, starts the stack and prints "ready <name>". Each line read on standard
// input is a command: "stats" prints the counters as one JSON line; "quit" (or end of input)
// closes the stack and prints the final counters.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "netstack/netstack.hpp"

using namespace velarin::netstack;

static void printStats(const Stack& s) {
  Stats c = s.Counters();
  std::printf(
      "{\"packetsIn\":%llu,\"packetsOut\":%llu,\"packetsDropped\":%llu,\"tcpOpen\":%llu,\"tcpTotal\":%llu,"
      "\"udpOpen\":%llu,\"retransmits\":%llu}\n",
      (unsigned long long)c.packetsIn, (unsigned long long)c.packetsOut, (unsigned long long)c.packetsDropped,
      (unsigned long long)c.tcpOpen, (unsigned long long)c.tcpTotal, (unsigned long long)c.udpOpen,
      (unsigned long long)c.retransmits);
  std::fflush(stdout);
}

int main(int argc, char** argv) {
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
  auto stack = CreateStack(**dev, opt);
  if (!stack) {
    std::fprintf(stderr, "create netstack: %s\n", stack.error().message.c_str());
    return 1;
  }
  std::printf("ready %s\n", (*dev)->Name().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") printStats(**stack);
    if (line == "quit") break;
  }
  (*stack)->Close();
  bool ended = (*stack)->Wait(std::chrono::seconds(2));
  printStats(**stack);
  (*dev)->Close();
  return ended ? 0 : 3;
}
