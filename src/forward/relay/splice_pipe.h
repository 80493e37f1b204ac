#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zgw {

/// A pipe for splice(2), lent to one direction of a relay for one bulk burst: the burst then
/// moves between the sockets without a copy through user space. One is made per burst rather
/// than pooled, so that an idle gateway holds no descriptor beyond its sockets. The pipes of all
/// relays together stay within `kPipeBudget`.
class Pipe {
 public:
  Pipe() = default;
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  ~Pipe();

  /// A pipe of `kLargePipeSize` or `kPipeSize` (see there), or an invalid one when the budget is
  /// spent or the system refuses one: the burst is then copied instead.
  static Pipe open();

  /// The pipe `read`/`write` (from another process) holding `held` bytes; it counts into the
  /// budget whatever is spent.
  static Pipe adopt(int read, int write, std::size_t held);
  /// Gives up the descriptors to the caller, with how many bytes the pipe holds.
  std::size_t release(int& read, int& write);

  bool valid() const { return read_ >= 0; }

  /// Moves what `socket`'s receive queue holds into the empty pipe, without waiting: the bytes
  /// moved (now `held`), 0 at the end of the stream, or a negative errno (-EAGAIN: nothing
  /// queued).
  ssize_t fillFrom(int socket);
  /// Moves what the pipe holds to `socket`, without waiting: the bytes moved (no longer `held`)
  /// or a negative errno (-EAGAIN: the socket's send buffer is full).
  ssize_t drainTo(int socket);

  std::size_t held() const { return held_; }

 private:
  std::uint32_t held_ = 0;  // bytes in the pipe, not yet passed on
  std::uint32_t capacity_ = 0;
  int read_ = -1;
  int write_ = -1;
};

}  // namespace zgw
