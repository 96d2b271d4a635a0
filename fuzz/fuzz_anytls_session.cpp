// FUZZ_DEPS: anytls errors
// A session client whose node answers with the fuzz input: whatever the node sends (any frames,
// cut anywhere, then the end of the connection), the client must not crash, leak or hang, and
// everything it writes must be well-formed frames starting with its settings.
// clang 14 cannot emit coroutines with -fsanitize=function ("Cannot represent a difference
// across sections"), so that one check is off for this file.
#if defined(__clang__) && __clang_major__ < 16
#pragma clang attribute push(__attribute__((no_sanitize("function"))), apply_to = function)
#endif
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "anytls/anytls.hpp"

namespace asio = boost::asio;
using namespace velarin::anytls;

namespace {

class Scripted final : public Transport {
 public:
  Scripted(std::string in, std::string& out) : in_(std::move(in)), out_(out) {}
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override {
    // Let the client's writer run between reads, as a real connection would.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (closed_ || pos_ >= in_.size()) co_return IoResult{asio::error::eof, 0};
    std::size_t step = 1 + static_cast<unsigned char>(in_[pos_]) % 61;
    std::size_t n = std::min({b.size(), step, in_.size() - pos_});
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> Write(asio::const_buffer b) override {
    if (closed_) co_return IoResult{asio::error::broken_pipe, 0};
    out_.append(static_cast<const char*>(b.data()), b.size());
    co_return IoResult{{}, b.size()};
  }
  void Close() override { closed_ = true; }

 private:
  std::string in_;
  std::string& out_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

asio::awaitable<void> drive(std::shared_ptr<SessionClient> c) {
  for (int round = 0; round < 2; ++round) {
    auto s = co_await c->CreateStream();
    if (!s) break;
    const char target[] = "\x01\x7f\x00\x00\x01\x00\x50";
    if (co_await (*s)->Write(asio::buffer(target, sizeof target - 1))) break;
    char buf[4096];
    for (int i = 0; i < 64; ++i) {
      auto r = co_await (*s)->ReadSome(asio::buffer(buf));
      if (r.ec) break;
    }
    (*s)->Close();
  }
  c->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetPaddingScheme(std::make_shared<PaddingScheme>(PaddingScheme::Default()));
  std::string written;
  {
    asio::io_context io(1);
    std::string input(reinterpret_cast<const char*>(data), size);
    int dials = 0;
    auto client = SessionClient::Create(
        io.get_executor(),
        [&]() -> asio::awaitable<velarin::Result<std::unique_ptr<Transport>>> {
          if (dials++ > 0) co_return velarin::fail("one session only");
          co_return std::unique_ptr<Transport>(std::make_unique<Scripted>(input, written));
        });
    asio::co_spawn(io, drive(client), asio::detached);
    io.run_for(std::chrono::seconds(5));
    if (!io.stopped()) std::abort();  // the client must wind down by itself
  }
  FrameParser p;
  p.feed(written);
  auto first = p.next();
  if (!written.empty() && (!first || first->cmd != cmdSettings)) std::abort();
  while (auto f = p.next()) {
    if (f->cmd > cmdHeartResponse) std::abort();
  }
  return 0;
}

#if defined(__clang__) && __clang_major__ < 16
#pragma clang attribute pop
#endif
