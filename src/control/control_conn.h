#pragma once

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

  /// Appends a rule entry under `addrLock`.
  void append(std::string entry);
  /// A copy of the entries, taken under `addrLock`.
  std::vector<std::string> copy() const;
  /// Removes the first entry equal to `entry` (`Delete`) under `addrLock`.
  void remove(const std::string& entry);

  std::vector<std::string> RemoteLocalAddr;  // guarded by addrLock
  mutable std::mutex addrLock;  // held for one step only; no other lock is taken under it
};

}  // namespace zgw
