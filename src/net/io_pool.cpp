#include "net/io_pool.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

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
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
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

asio::any_io_executor pooledExecutor() {
  IoPool* pool = installed.load(std::memory_order_acquire);
  return pool ? asio::any_io_executor(pool->next().get_executor()) : asio::any_io_executor();
}

}  // namespace zgw
