// The process-wide io_context pool and task groups.

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "netutil/netutil.hpp"

namespace velarin::netutil {

struct IoPool::Worker {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread;
};

IoPool& IoPool::Get() {
  // Function-local static: built on first use, destroyed (threads joined) at exit.
  static IoPool pool;
  return pool;
}

IoPool::IoPool() {
  std::size_t n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    {
      // Brings up the context's reactor now, so that its descriptors exist from the start and
      // an engine's first connection on it does not look like a leak.
      asio::ip::udp::socket probe(w->ctx);
      error_code ignored;
      probe.open(asio::ip::udp::v4(), ignored);
      asio::steady_timer t(w->ctx);
      t.expires_after(std::chrono::seconds(0));
      t.async_wait([](error_code) {});
    }
    w->thread = std::thread([ctx = &w->ctx] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
          // A task's stray exception must not end the worker; keep serving the others.
        }
      }
    });
    ctxs_.push_back(std::move(w));
  }
}

IoPool::~IoPool() {
  for (auto& w : ctxs_) {
    w->guard.reset();
    w->ctx.stop();
  }
  for (auto& w : ctxs_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

asio::io_context& IoPool::Next() {
  return ctxs_[next_.fetch_add(1, std::memory_order_relaxed) % ctxs_.size()]->ctx;
}

asio::io_context& IoPool::At(std::size_t i) { return ctxs_[i % ctxs_.size()]->ctx; }

bool IoPool::OnPoolThread() const {
  auto id = std::this_thread::get_id();
  return std::any_of(ctxs_.begin(), ctxs_.end(),
                     [&](const auto& w) { return w->thread.get_id() == id; });
}

// ---------------------------------------------------------------------------------------------

TaskGroup::Member::~Member() { g_->leave(this); }

void TaskGroup::Member::OnClose(std::function<void()> fn) {
  bool closing;
  {
    std::lock_guard lk(g_->mu_);
    closing = g_->closing_;
  }
  if (closing) {
    fn();
  } else {
    closers_.push_back(std::move(fn));
  }
}

void TaskGroup::Member::Watch(const std::shared_ptr<Stream>& s) {
  OnClose([w = std::weak_ptr<Stream>(s)] {
    if (auto p = w.lock()) p->Close();
  });
}

TaskGroup::~TaskGroup() {
  CloseAll();
  Wait();
}

std::shared_ptr<TaskGroup::Member> TaskGroup::Join(asio::any_io_executor ex) {
  std::lock_guard lk(mu_);
  if (closing_) return nullptr;
  std::shared_ptr<Member> m(new Member(this, std::move(ex)));
  // Swept of the members gone only when it has doubled since the last sweep: a sweep on every
  // join would cost one check per live connection for each new one, on the accepting thread.
  if (members_.size() >= 2 * count_ + 64) {
    std::erase_if(members_, [](const auto& w) { return w.expired(); });
  }
  members_.push_back(m);
  ++count_;
  return m;
}

void TaskGroup::leave(Member*) {
  std::lock_guard lk(mu_);
  --count_;
  if (count_ == 0) cv_.notify_all();
}

void TaskGroup::CloseAll() {
  std::vector<std::weak_ptr<Member>> ms;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    ms = members_;
  }
  for (auto& w : ms) {
    auto m = w.lock();
    if (!m) continue;
    asio::post(m->ex_, [w] {
      auto m = w.lock();
      if (!m) return;
      auto fns = std::exchange(m->closers_, {});
      for (auto& f : fns) f();
    });
  }
}

void TaskGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
  members_.clear();
}

void TaskGroup::Reopen() {
  std::lock_guard lk(mu_);
  closing_ = false;
}

std::size_t TaskGroup::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

}  // namespace velarin::netutil
