#pragma once

#include <chrono>
#include <thread>

namespace zgw::test {

/// Polls `done` every `step` until it holds or `timeout` passes; true when it held. A check that
/// holds at once costs no wait.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace zgw::test
