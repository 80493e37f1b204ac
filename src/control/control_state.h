#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

/// The open control sessions, for a reload to hang up: control connections carry their TLS
/// state in this process and cannot move.
class ControlSessions {
 public:
  /// How one session is hung up: `close` runs on `executor`, the session's strand.
  struct HangUp {
    asio::any_io_executor executor;
    std::function<void()> close;
  };
  /// Holds `session` weakly: it ends with its session.
  void add(const std::shared_ptr<HangUp>& session);
  /// Hangs up every session still open, each on its strand; from any thread.
  void hangUpAll();

 private:
  std::mutex lock_;  // guards sessions_
  std::vector<std::weak_ptr<HangUp>> sessions_;
};

/// What the control sessions count, for INFO and the metrics, the connections open, for the
/// status page, and the sessions, for a reload to hang up.
struct ControlCounts {
  std::atomic<std::int64_t> connections{0};  ///< open now
  std::atomic<std::uint64_t> loginsSucceeded{0};
  std::atomic<std::uint64_t> loginsFailed{0};
  std::atomic<std::int64_t> callbacksRunning{0};
  ControlConnTable open;
  ControlSessions sessions;
};

}  // namespace zgw
