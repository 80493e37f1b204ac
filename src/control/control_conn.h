#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zgw {

/// `list` without its first entry that equals `text` byte for byte; order kept.
std::vector<std::string> Delete(std::vector<std::string> list, const std::string& text);

/// What several tasks share about one control connection: its login state (touched only by the
/// session's command interpreter) and the rule entries "listen,backend" it registered (shared
/// with the gateway listener tasks its rules started, under `addrLock`). The session task
/// owns the connection itself; listener tasks hold the record through a shared_ptr.
struct controlConn {
  std::string lastCmd;
  bool loggedIn = false;

  /// The peer, set when the record is made. `remoteIp` is the client IP text (no zone): for
  /// comparisons, log lines and the ring. `remoteDialHost` is what dialling the peer needs (a
  /// link-local IPv6 address keeps its zone). `remoteAddress` is "%s" of host and port.
  std::string remoteIp;
  std::string remoteDialHost;
  std::string remoteAddress;
  /// Read/write deadline of the connection; touched only on the session's strand (KEEP moves it).
  std::chrono::steady_clock::time_point deadline;
  /// Seconds since 1970 of the login (0 before it) and of the last message, for the status page.
  std::atomic<std::int64_t> loggedInAt{0};
  std::atomic<std::int64_t> lastCommandAt{0};
  /// Rule tasks started by this connection's ADDPs that have not ended yet.
  std::atomic<std::size_t> runningRules{0};

  /// Appends a rule entry under `addrLock`.
  void append(std::string entry);
  /// A copy of the entries, taken under `addrLock`.
  std::vector<std::string> copy() const;
  /// Removes the first entry equal to `entry` (`Delete`) under `addrLock`.
  void remove(const std::string& entry);
  /// The number of entries, taken under `addrLock`.
  std::size_t size() const;

  std::vector<std::string> RemoteLocalAddr;  // guarded by addrLock
  mutable std::mutex addrLock;  // held for one step only; no other lock is taken under it
};

/// The control connections open now, for the status page. Any thread may call it.
class ControlConnTable {
 public:
  /// Lists `conn` until the returned value is destroyed.
  [[nodiscard]] std::shared_ptr<void> enter(std::shared_ptr<controlConn> conn);
  /// The records, in the order the connections came.
  std::vector<std::shared_ptr<controlConn>> open() const;

 private:
  mutable std::mutex lock_;  // guards conns_; no other lock is taken under it
  std::vector<std::shared_ptr<controlConn>> conns_;
};

}  // namespace zgw
