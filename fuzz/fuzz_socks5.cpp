// FUZZ_DEPS: netutil errors
// The local SOCKS5 server handshake: bytes in, reply bytes and decision out.
#include <algorithm>
#include <cstdlib>

#include "netutil/netutil.hpp"

using namespace velarin::netutil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::vector<uint8_t> local =
      EncodeEndpoint(asio::ip::make_address("127.0.0.1"), 1080);
  bool allowUDP = data[0] & 1;
  auto out = RunSocks5Handshake(std::span(data + 1, size - 1), allowUDP, local);
  if (out.consumed > size - 1) abort();
  using S = Socks5Handshake::State;
  if (out.state == S::Connect || out.state == S::UDPAssociate) {
    // A decided request carries one whole, decodable address and was answered.
    std::size_t used = 0;
    auto a = DecodeAddr(out.addr, &used);
    if (!a || used != out.addr.size() || out.addr.size() > kMaxAddrLen) abort();
    if (out.written.size() < 2 + 10 || out.written[0] != 5 || out.written[1] != 0) abort();
    if (out.state == S::UDPAssociate && !allowUDP) abort();
  } else if (out.state == S::Failed && !allowUDP && out.written.size() > 2) {
    // A UDP ASSOCIATE where UDP is not offered is told so ("command not supported"), and only it.
    static const std::vector<uint8_t> refused = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
    if (out.written.size() != 2 + refused.size() ||
        !std::equal(refused.begin(), refused.end(), out.written.begin() + 2))
      abort();
  } else if (out.written.size() > 2) {
    abort();  // other refused or unfinished requests get nothing beyond the method choice
  }
  return 0;
}
