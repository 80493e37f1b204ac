#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zgw {

/// The process-wide values. Everything but the atomics is written once by `main_loop` before the
/// first task starts and only read afterwards.
struct Globals {
  std::string programDir;  ///< `GetCurrentPath()`: absolute, forward slashes
  std::string controlPassword;
  std::string controlAddress;
  std::int64_t failoverSeconds = 30;
  std::int64_t listenerTimeoutSeconds = 20;
  std::int64_t compressOldLogsFlag = 1;
  std::int64_t drainSeconds = 30;  ///< how long a stop lets open relays run
  std::string metricsAddress;      ///< where GET /metrics is served; empty: nowhere
  std::atomic<std::int64_t> startTime{0};
  std::atomic<std::int64_t> sessionCount{0};
  std::atomic<std::int64_t> controlConnCount{0};
  /// Event counts for the metrics; none of them is on a per-byte path.
  std::atomic<std::uint64_t> loginsSucceeded{0};
  std::atomic<std::uint64_t> loginsFailed{0};
  std::atomic<std::int64_t> callbacksRunning{0};
  std::atomic<std::uint64_t> backendsWithdrawn{0};  ///< after failed connects
  std::atomic<std::uint64_t> dataListenersOpened{0};
  std::atomic<std::uint64_t> dataListenersTimedOut{0};
  std::atomic<std::uint64_t> dataWrongPeers{0};
};

/// The one instance of the process.
Globals& globals();

/// Raises `sessionCount` and gives the value this raise produced: the number of a session line of
/// a gateway listener or of a web-login report.
std::int64_t countSession();

/// A session number as the lines show it, "%08d".
std::string sessionNumberText(std::int64_t number);

}  // namespace zgw
