#pragma once

#include <cstdint>
#include <string>

#include "control/control_state.h"

namespace zgw {

/// The process-wide values, written by start-up before the first task starts and only read
/// afterwards; each module is handed what it needs of them.
struct Globals {
  std::string programDir;  ///< `GetCurrentPath()`: absolute, forward slashes
  std::int64_t failoverSeconds = 30;
  std::int64_t compressOldLogsFlag = 1;
  std::int64_t drainSeconds = 30;  ///< how long a stop lets open relays run
  /// How long a reload's new process keeps the rules handed over for their backends to register
  /// them again.
  std::int64_t reloadGraceSeconds = 60;
  std::string metricsAddress;  ///< where GET /metrics is served; empty: nowhere
  std::string relayPath;       ///< how clients are relayed, as its start-up line says
  ControlSettings control;
};

/// The one instance of the process.
Globals& globals();

}  // namespace zgw
