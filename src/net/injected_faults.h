#pragma once

#include <atomic>

namespace zgw {

/// Failures no peer can cause, which tests inject where the relay engines meet the system. Each
/// count fails that many of the next calls; all stay zero in the gateway, where a check costs a
/// relaxed load.
struct InjectedFaults {
  std::atomic<int> backendSockets{0};  ///< a backend socket cannot be made (EMFILE)
  std::atomic<int> copyBuffers{0};     ///< no memory for a copy buffer
  std::atomic<int> ringEntries{0};     ///< no io_uring submission entry to be had
  std::atomic<int> largePipes{0};      ///< a large pipe refused (pipe-max-size set below it)
  /// Milliseconds the rings of a closed listener wait before they are told to stop.
  std::atomic<int> ringStopDelayMs{0};
};

inline InjectedFaults injectedFaults;

/// Takes one failure from `count`: true when this call is to fail.
inline bool injected(std::atomic<int>& count) {
  int left = count.load(std::memory_order_relaxed);
  while (left > 0 && !count.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left > 0;
}

}  // namespace zgw
