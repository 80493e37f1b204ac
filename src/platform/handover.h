#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zgw {

/// One message between the two processes of a reload: a text and the descriptors it carries
/// (received close-on-exec; the receiver owns them).
struct HandoverMessage {
  std::string text;
  std::vector<int> fds;
};

/// The reload's channel between the old and the new gateway process: one end of a Unix
/// sequenced-packet socket pair, so that each message arrives whole with its descriptors.
class HandoverChannel {
 public:
  /// Takes over `fd`; -1 makes a closed channel.
  explicit HandoverChannel(int fd = -1) : fd_(fd) {}
  ~HandoverChannel();
  HandoverChannel(HandoverChannel&& other) noexcept;
  HandoverChannel& operator=(HandoverChannel&& other) noexcept;

  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  /// Sends `text` with `fds` (at most `kMaxFds`); the descriptors stay this process's as well.
  /// Gives timed_out when the peer has taken nothing for 10 s.
  [[nodiscard]] std::error_code send(std::string_view text, const std::vector<int>& fds = {});
  /// The next message, or an error: end of file when the peer has closed its end or ended,
  /// timed_out when nothing came within `timeout`.
  [[nodiscard]] std::error_code receive(HandoverMessage& message,
                                        std::chrono::milliseconds timeout);
  /// True when the process at the other end runs as this process's user.
  bool peerIsSameUser() const;
  void close();

  static constexpr std::size_t kMaxFds = 250;  // the kernel takes 253 at most

 private:
  int fd_;
};

/// A new process of `program` with `args` (argument zero included), started with this process's
/// environment, standard streams and process group, plus ZGW_HANDOVER_FD naming its end of the
/// channel that `parent` gets. Gives the process id, or -1 with the error in `ec`.
pid_t spawnWithChannel(const std::string& program, const std::vector<std::string>& args,
                       HandoverChannel& parent, std::error_code& ec);

/// The channel a reload gave this process (ZGW_HANDOVER_FD, then removed from the environment,
/// so that a later reload's process does not inherit it); closed when there is none.
HandoverChannel inheritedChannel();

/// Waits up to `timeout` for child `pid` to end; gives its exit status (128 + signal number when
/// a signal ended it) or -1 while it runs.
int reapChild(pid_t pid, std::chrono::milliseconds timeout);

/// Marks `pid`, the process a reload started, as the service's main process when the service
/// manager runs this one, and waits until the manager has taken note; false when it did not.
bool becomeServiceMainProcess(int pid);

/// The descriptor of the single-instance guard this process holds, for a reload to pass on; -1
/// when it holds none.
int instanceGuardDescriptor();
/// Holds the single-instance guard a reload passed on as `fd`.
void adoptInstanceGuard(int fd);

/// What the console's first gateway process does once a reload has handed everything over: it
/// holds nothing any more, but stays the shell's foreground job, so that the console's Ctrl-C and
/// the shell's wait go on as before; stop and reload requests sent to it pass on to the gateway
/// processes after it, and it ends with the exit status of the last of them.
[[noreturn]] void keepConsole();

/// The path of this process's program file as it was started (the file may have been replaced
/// since: that path is where its successor is).
std::string programFile();

}  // namespace zgw
