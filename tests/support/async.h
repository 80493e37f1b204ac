#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <stdexcept>

namespace zgw::test {

/// Runs `task` on `ioc` (this thread) until it completes or `limit` passes, and returns its
/// result. Other work on `ioc` runs alongside; it is not stopped.
template <class T>
T runFor(asio::io_context& ioc, asio::awaitable<T> task,
         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto done = asio::co_spawn(ioc, std::move(task), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("test timed out");
    ioc.restart();
    ioc.run_one_for(std::chrono::milliseconds(10));
  }
  return done.get();
}

}  // namespace zgw::test
