#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zgw {

/// The process-wide values. Everything but the three atomics is written once by `main_loop`
/// before the first task starts and only read afterwards.
struct Globals {
  std::string programDir;  ///< `GetCurrentPath()`: absolute, forward slashes
  std::string controlPassword;
  std::string controlAddress;
  std::int64_t failoverSeconds = 30;
  std::int64_t listenerTimeoutSeconds = 20;
  std::int64_t compressOldLogsFlag = 1;
  std::atomic<std::int64_t> startTime{0};
  std::atomic<std::int64_t> sessionCount{0};
  std::atomic<std::int64_t> controlConnCount{0};
};

/// The one instance of the process.
Globals& globals();

/// Raises `sessionCount` and gives the value this raise produced as "%08d" text, for the session
/// lines of the gateway listeners and of the web-login reports.
std::string nextSessionNumber();

}  // namespace zgw
