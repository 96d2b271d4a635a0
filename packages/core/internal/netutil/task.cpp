// Spawning with a trace of every task that ends by an exception.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>

#include "netutil/netutil.hpp"

namespace velarin::netutil {

namespace {

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void Spawn(const asio::any_io_executor& ex, std::string_view engine, asio::awaitable<void> task,
           std::function<void()> onFault) {
  asio::co_spawn(ex, std::move(task),
                 [ex, engine = std::string(engine), onFault = std::move(onFault)](std::exception_ptr e) {
                   if (!e) return;
                   std::fprintf(stderr, "%s: task failed: %s\n", engine.c_str(), exceptionText(e).c_str());
                   if (onFault) asio::post(ex, onFault);
                 });
}

namespace {

class Held final : public Stream {
 public:
  Held(std::shared_ptr<Stream> inner, std::shared_ptr<TaskGroup::Member> member)
      : inner_(std::move(inner)), member_(std::move(member)) {}
  asio::any_io_executor Executor() override { return inner_->Executor(); }
  asio::awaitable<error_code> WaitReadable() override { return inner_->WaitReadable(); }
  bool WaitsReadable() const override { return inner_->WaitsReadable(); }
  std::pair<error_code, std::size_t> TryReadSome(std::span<uint8_t> buf) override {
    return inner_->TryReadSome(buf);
  }
  bool ReadAgain() const override { return inner_->ReadAgain(); }
  asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(std::span<uint8_t> buf) override {
    return inner_->ReadSome(buf);
  }
  asio::awaitable<error_code> WriteAll(std::span<const uint8_t> buf) override { return inner_->WriteAll(buf); }
  void Close() override {
    inner_->Close();
    member_.reset();
  }
  void Abort() override {
    inner_->Abort();
    member_.reset();
  }

 private:
  std::shared_ptr<Stream> inner_;
  std::shared_ptr<TaskGroup::Member> member_;
};

}  // namespace

std::shared_ptr<Stream> HoldMembership(std::shared_ptr<Stream> inner, std::shared_ptr<TaskGroup::Member> member) {
  return std::make_shared<Held>(std::move(inner), std::move(member));
}

}  // namespace velarin::netutil
