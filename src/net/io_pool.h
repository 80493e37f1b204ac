#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace zgw {

/// The io_contexts that carry the gateway's work, one per io thread, so that a connection's
/// handlers never hop between threads. Work from any thread may still be posted to any context.
class IoPool {
 public:
  explicit IoPool(std::size_t contexts);
  /// Stops every context and joins the threads.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  /// The contexts in turn; safe from any thread.
  asio::io_context& next();
  /// How many contexts there are, and each by its index.
  std::size_t size() const { return contexts_.size(); }
  asio::io_context& at(std::size_t index) { return *contexts_[index]; }
  /// Starts one thread per context; the threads run until `stop`.
  void start();
  /// Stops every context and joins the threads: once it returns, no handler runs.
  void stop();
  /// Waits until every running context has run what was posted to it before the call (at most
  /// `limit`); false when one did not. Not from an io thread.
  bool settle(std::chrono::milliseconds limit);

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

/// Makes `pool` the one that `pooledExecutor` hands out; the pool outlives every task.
void installIoPool(IoPool& pool);

/// The installed pool, or null.
IoPool* installedIoPool();

/// Where a new connection's task runs: the next context of the installed pool, whose one thread
/// serialises the connection's handlers without a strand; empty when no pool is installed.
asio::any_io_executor pooledExecutor();

/// A new strand on the execution context behind `executor` (also when `executor` is itself a
/// strand, so tasks started from a connection's strand do not serialise behind it).
asio::any_io_executor freshStrand(const asio::any_io_executor& executor);

}  // namespace zgw
