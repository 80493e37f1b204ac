#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "control/control_conn.h"

namespace zgw {

/// What the control channel is given at start; read-only once the control port is open.
struct ControlSettings {
  std::string address;         ///< where the control port listens
  std::string certificateDir;  ///< where the certificate pair is kept
  std::string password;
  /// How long an FTP data-channel listener that a rule command opens waits for its connection.
  std::chrono::seconds dataChannelTimeout{20};
  std::int64_t startTime = 0;  ///< seconds since 1970, for INFO
};

/// What the control sessions count, for INFO and the metrics, and the connections open, for the
/// status page.
struct ControlCounts {
  std::atomic<std::int64_t> connections{0};  ///< open now
  std::atomic<std::uint64_t> loginsSucceeded{0};
  std::atomic<std::uint64_t> loginsFailed{0};
  std::atomic<std::int64_t> callbacksRunning{0};
  ControlConnTable open;
};

}  // namespace zgw
