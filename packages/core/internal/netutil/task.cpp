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

}  // namespace velarin::netutil
