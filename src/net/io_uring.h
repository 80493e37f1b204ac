#pragma once

#include <array>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

struct io_uring_sqe;

namespace zgw {

class IoPool;

/// Something whose io_uring operations complete into it. `tag` (0..15) tells its operations
/// apart; `result` is the operation's result, a negative errno on failure. Objects must be
/// aligned to 16 bytes, as the tag rides in the low bits of the operation's user data.
class IoUringTask {
 public:
  virtual void complete(unsigned tag, int result) = 0;

 protected:
  ~IoUringTask() = default;
};

/// The io_uring instance of one io thread, kept as a service of its io_context: completions are
/// reaped in batches on that context's thread, which the io_uring instance wakes through an eventfd
/// its reactor watches, so Asio's timers and sockets on the same thread keep working. Everything
/// but `of` must be called on that thread.
class IoUring final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  struct Handle;  // the io_uring instance itself, kept out of this header
  /// Not yet usable: `open` makes the io_uring instance.
  explicit IoUring(asio::execution_context& context);
  ~IoUring() override;

  /// Sets the io_uring instance up and starts watching its completions.
  [[nodiscard]] std::error_code open();

  /// The io_uring instance of `context`, or null when it has none. Safe from any thread.
  static IoUring* of(asio::execution_context& context);

  /// An entry for operation `tag` of `task` (user data 0 when `task` is null: the result is
  /// ignored), or null when the queue is full and the kernel takes none of it. It goes to the
  /// kernel with the batch being handled, or soon after when called outside one.
  io_uring_sqe* prepare(IoUringTask* task, unsigned tag);
  /// Makes room for `count` entries that must reach the kernel in one submission (a link), which
  /// `entry` then gives; false when there is none.
  [[nodiscard]] bool reserve(unsigned count);
  /// `prepare` for one of the entries `reserve` made room for; never null.
  io_uring_sqe* entry(IoUringTask* task, unsigned tag);
  /// Cancels operation `tag` of `task`, if it is still pending; false when no entry was free.
  bool cancel(IoUringTask* task, unsigned tag);
  /// Submits what is prepared now rather than at the end of the batch, closes included: for a
  /// caller short of descriptors that closes in this batch would free.
  void submitNow() { submit(); }
  /// The executor of the io_uring instance's io_context.
  asio::io_context::executor_type executor() const { return io_.get_executor(); }

  /// Closes `fd` in this batch, after cancelling the operations of `task` whose tags are set in
  /// `pending` (bit n for tag n): a pending operation would hold the socket open past its close.
  /// Cancelled by their user data, as a cancel by descriptor walks every pending operation. With
  /// no entries free, shuts the socket down (which ends its pending operations) and closes it at
  /// once.
  void cancelAndClose(int fd, IoUringTask* task = nullptr, unsigned pending = 0);
  /// The same once this batch has been submitted, in a submission of its own: a descriptor
  /// closed there is released after every descriptor closed in this batch. The close completes
  /// into `task` as its operation `closeTag`, so that `task` lives until then.
  void cancelAndCloseAfterBatch(int fd, IoUringTask* task, unsigned pending, unsigned closeTag);

 private:
  void shutdown() override;
  void watch();
  void onWake();
  bool reap();  // false when completions are left for the next turn
  void flushSoon();
  void submit();

  asio::io_context& io_;
  std::unique_ptr<Handle> ring_;
  asio::posix::stream_descriptor wake_;
  std::array<std::uint64_t, 2> wakeCount_{};
  struct LaterClose {
    int fd;
    IoUringTask* task;
    unsigned pending;
    unsigned closeTag;
  };
  void close(const LaterClose& close);

  std::vector<LaterClose> laterCloses_;
  bool inBatch_ = false;
  bool flushPosted_ = false;
};

/// Empty when this kernel and process can relay on io_uring; otherwise the reason.
std::string ioUringUnavailable();

/// Gives every context of `pool` an io_uring instance (before the pool starts).
[[nodiscard]] std::error_code installIoUring(IoPool& pool);

}  // namespace zgw
