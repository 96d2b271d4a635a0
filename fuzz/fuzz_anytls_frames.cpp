// FUZZ_DEPS: anytls errors
// Node bytes through the frame reader, and any text as a padding scheme and settings text.
// Frames read back re-encode to exactly the bytes consumed, however the input is cut; a parsed
// scheme shapes a packet of frames into records that read back as the same frames plus waste.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "anytls/anytls.hpp"

using namespace velarin::anytls;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void frames(std::string_view in) {
  FrameParser whole;
  whole.feed(in);
  std::string encoded;
  std::vector<Frame> got;
  while (auto f = whole.next()) {
    appendFrame(encoded, f->cmd, f->sid, f->data);
    got.push_back(std::move(*f));
  }
  check(encoded == in.substr(0, encoded.size()));
  check(whole.buffered() == in.size() - encoded.size());

  // Cut at places taken from the input itself.
  FrameParser cut;
  std::vector<Frame> again;
  std::size_t pos = 0, i = 0;
  while (pos < in.size()) {
    std::size_t n = 1 + static_cast<unsigned char>(in[i++ % in.size()]) % 97;
    n = std::min(n, in.size() - pos);
    cut.feed(in.substr(pos, n));
    pos += n;
    while (auto f = cut.next()) again.push_back(std::move(*f));
  }
  check(again == got);
}

void scheme(std::string_view in) {
  auto kv = parseStringMap(in);
  check(parseStringMap(formatStringMap(kv)) == kv);

  auto s = PaddingScheme::Parse(in);
  if (!s) return;
  check(s->Stop() > 0 && s->Raw() == in && s->MD5() == md5Hex(in));
  std::mt19937_64 rng(in.size());
  std::string payload;
  std::vector<Frame> sent;
  for (uint32_t sid = 1; sid <= 3; ++sid) {
    Frame f{cmdPSH, sid, std::string(in.size() % 700 * sid, 'p')};
    appendFrame(payload, f.cmd, f.sid, f.data);
    sent.push_back(std::move(f));
  }
  for (uint32_t packet = 0; packet < std::min<uint32_t>(s->Stop(), 12); ++packet) {
    auto sizes = s->Sizes(packet, rng);
    const auto* rule = s->Rule(packet);
    check(sizes.size() == (rule ? rule->size() : 0));
    for (std::size_t k = 0; k < sizes.size(); ++k)
      check(sizes[k] == kCheck ? (*rule)[k].lo == kCheck
                               : (sizes[k] >= (*rule)[k].lo && (sizes[k] < (*rule)[k].hi || sizes[k] == (*rule)[k].lo)));
    if (sizes.size() > 64) sizes.resize(64);  // keep a run short: each item may add a waste record
    FrameParser p;
    for (const auto& r : shapePacket(payload, sizes)) p.feed(r);
    std::vector<Frame> back;
    while (auto f = p.next())
      if (f->cmd != cmdWaste) back.push_back(std::move(*f));
    check(back == sent && p.buffered() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  frames(in);
  scheme(in);
  return 0;
}
