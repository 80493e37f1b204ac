#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zgw {

/// What the forwarding tasks count, for INFO and the metrics. None of it is on a per-byte path.
struct ForwardCounts {
  /// Session lines of gateway listeners and web-login reports.
  std::atomic<std::int64_t> sessions{0};
  std::atomic<std::uint64_t> backendsWithdrawn{0};  ///< after failed connects
  std::atomic<std::uint64_t> dataListenersOpened{0};
  std::atomic<std::uint64_t> dataListenersTimedOut{0};
  std::atomic<std::uint64_t> dataWrongPeers{0};

  /// Raises `sessions` and gives the value this raise produced: the number of the session line.
  std::int64_t countSession() { return ++sessions; }
};

/// A session number as the lines show it, "%08d".
std::string sessionNumberText(std::int64_t number);

}  // namespace zgw
