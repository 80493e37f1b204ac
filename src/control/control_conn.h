#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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

}  // namespace zgw
