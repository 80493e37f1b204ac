/*
 * Makes the kernel pipes that carry relay bytes between sockets by splice(2), and charges their
 * capacity to one process-wide count. A pipe is filled from one socket, then drained to the other
 * until held_ is back at 0; it must not be filled before that, because filling overwrites held_.
 * The charge moves with the object and is given back once, by the destructor or by release.
 */
#include "forward/relay/splice_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "forward/relay/dial.h"
#include "net/injected_faults.h"

namespace zgw {
namespace {

// Pipe capacity of all relays together; a pipe is counted from before it is made until it is
// closed, so the budget holds at every moment.
std::atomic<std::size_t> pipeCapacityInUse{0};

// Adds first and takes back on excess, so two threads cannot both claim the same remaining room. A
// caller may be refused because of another's short-lived excess.
bool reserve(std::size_t capacity) {
  if (pipeCapacityInUse.fetch_add(capacity, std::memory_order_relaxed) + capacity <= kPipeBudget) {
    return true;
  }
  pipeCapacityInUse.fetch_sub(capacity, std::memory_order_relaxed);
  return false;
}

// Must wrap the system call directly, before another call can change errno.
ssize_t spliced(ssize_t n) {
  return n < 0 ? -errno : n;
}

}  // namespace

Pipe::Pipe(Pipe&& other) noexcept
    : held_(std::exchange(other.held_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      read_(std::exchange(other.read_, -1)),
      write_(std::exchange(other.write_, -1)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  // The previous pipe passes to `other` and is closed and uncharged when that object dies.
  std::swap(held_, other.held_);
  std::swap(capacity_, other.capacity_);
  std::swap(read_, other.read_);
  std::swap(write_, other.write_);
  return *this;
}

Pipe::~Pipe() {
  if (read_ < 0) return;
  ::close(read_);
  ::close(write_);
  pipeCapacityInUse.fetch_sub(capacity_, std::memory_order_relaxed);
}

Pipe Pipe::open() {
  // Large pipes are chosen only up to half the budget, which leaves room for small ones. This load
  // is a hint; reserve decides.
  const bool large =
      pipeCapacityInUse.load(std::memory_order_relaxed) + kLargePipeSize <= kPipeBudget / 2;
  const std::size_t capacity = large ? kLargePipeSize : kPipeSize;
  Pipe pipe;
  if (!reserve(capacity)) return pipe;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    pipeCapacityInUse.fetch_sub(capacity, std::memory_order_relaxed);
    return pipe;
  }
  pipe.read_ = fds[0];
  pipe.write_ = fds[1];
  // Set before resizing, so that on the failing return below the local pipe's destructor closes
  // both ends and gives back the full reservation.
  pipe.capacity_ = static_cast<std::uint32_t>(capacity);
  if (!(large && injected(injectedFaults.largePipes)) &&
      ::fcntl(pipe.write_, F_SETPIPE_SZ, static_cast<int>(capacity)) >= 0) {
    return pipe;
  }
  // Refused past the user's pipe allowance, or a large one past the system's pipe-max-size.
  if (!large || ::fcntl(pipe.write_, F_SETPIPE_SZ, static_cast<int>(kPipeSize)) < 0) return Pipe();
  // Returns just the difference, as the destructor later subtracts kPipeSize.
  pipeCapacityInUse.fetch_sub(kLargePipeSize - kPipeSize, std::memory_order_relaxed);
  pipe.capacity_ = kPipeSize;
  return pipe;
}

Pipe Pipe::adopt(int read, int write, std::size_t held) {
  Pipe pipe;
  const int capacity = ::fcntl(write, F_GETPIPE_SZ);
  pipe.capacity_ = static_cast<std::uint32_t>(capacity > 0 ? capacity : kPipeSize);
  pipeCapacityInUse.fetch_add(pipe.capacity_, std::memory_order_relaxed);
  pipe.read_ = read;
  pipe.write_ = write;
  pipe.held_ = static_cast<std::uint32_t>(held);
  return pipe;
}

std::size_t Pipe::release(int& read, int& write) {
  if (read_ >= 0) pipeCapacityInUse.fetch_sub(capacity_, std::memory_order_relaxed);
  capacity_ = 0;
  read = std::exchange(read_, -1);
  write = std::exchange(write_, -1);
  return std::exchange(held_, 0);
}

ssize_t Pipe::fillFrom(int socket) {
  const ssize_t n = spliced(
      ::splice(socket, nullptr, write_, nullptr, capacity_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK));
  if (n > 0) held_ = static_cast<std::uint32_t>(n);
  return n;
}

ssize_t Pipe::drainTo(int socket) {
  const ssize_t n =
      spliced(::splice(read_, nullptr, socket, nullptr, held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK));
  // A partial move leaves the rest for the next call: 100 held and 40 moved leave 60.
  if (n > 0) held_ -= static_cast<std::uint32_t>(n);
  return n;
}

}  // namespace zgw
