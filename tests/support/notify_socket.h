#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"

namespace zgw::test {

/// systemd's side of the readiness notifications: a datagram socket in a temporary directory,
/// for a service started with NOTIFY_SOCKET set to `path()`.
class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  /// The next notification's text, or nothing when none arrives within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Every notification until none arrives for `quiet`.
  std::vector<std::string> drain(std::chrono::milliseconds quiet = std::chrono::seconds(1));

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace zgw::test
