#include "net/io_pool.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <future>
#include <memory>

namespace zgw {
namespace {

std::atomic<IoPool*> installed{nullptr};

}  // namespace

IoPool::IoPool(std::size_t contexts) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, contexts); ++i) {
    // One thread per context: the hint lets Asio drop the locking a shared reactor needs.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Makes the context's reactor now rather than on its first connection, so that the
    // descriptors of an idle gateway stay the same count from start-up on.
    asio::steady_timer reactorNow(*contexts_.back());
  }
}

IoPool::~IoPool() {
  stop();
}

void IoPool::stop() {
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

bool IoPool::settle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::future<void>> settled;
  for (auto& context : contexts_) {
    auto done = std::make_shared<std::promise<void>>();
    settled.push_back(done->get_future());
    asio::post(*context, [done] { done->set_value(); });
  }
  return std::all_of(settled.begin(), settled.end(), [deadline](std::future<void>& f) {
    return f.wait_until(deadline) == std::future_status::ready;
  });
}

asio::io_context& IoPool::next() {
  return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoPool::start() {
  for (auto& context : contexts_) {
    threads_.emplace_back([io = context.get()] {
      const auto work = asio::make_work_guard(*io);
      io->run();
    });
  }
}

void installIoPool(IoPool& pool) {
  installed.store(&pool);
}

IoPool* installedIoPool() {
  return installed.load(std::memory_order_acquire);
}

asio::any_io_executor pooledExecutor() {
  IoPool* pool = installedIoPool();
  return pool ? asio::any_io_executor(pool->next().get_executor()) : asio::any_io_executor();
}

asio::any_io_executor freshStrand(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  asio::any_io_executor inner = executor;
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
    inner = strand->get_inner_executor();
  } else if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    inner = strand->get_inner_executor();
  }
  // A strand straight on the io_context spares every handler one type-erased hop.
  if (const auto* io = inner.target<IoExecutor>()) return asio::make_strand(*io);
  return asio::make_strand(inner);
}

}  // namespace zgw
