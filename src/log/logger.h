#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zgw {

/// The asynchronous log writer. `Write` hands a text to a bounded queue; `ReceiveServerLog`
/// stamps each text with the local time when it dequeues it and appends it to `buffer`;
/// `SavePerSecond` appends `buffer` to "<fileRoot>/YYYY-MM-DD.log" once a second, opening and
/// closing the file at each flush so that no handle on it is held in between. One descriptor is
/// kept in reserve for the file, so that a process out of descriptors still logs that.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// Starts the two writer threads. `clock` gives "now" for time stamps and file names.
  Logger(std::string fileRoot, std::size_t capacity, Clock clock = {});
  /// Stops and joins the writer threads; what is still queued or buffered is written first.
  /// The process's own logger is never destroyed.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// Queues `text`; waits at most 2 seconds for room, then drops it, counting it only.
  void Write(std::string text);

  /// The texts `Write` has dropped so far.
  std::uint64_t droppedLines() const { return dropped_.load(std::memory_order_relaxed); }

  /// The last few "[ERROR]" lines the writer has taken, time stamp first, oldest first.
  std::vector<std::string> recentErrors() const;

  /// Synchronously moves everything queued into the file. For the fatal exits, where the last
  /// line must be stored before the process ends, and for tests.
  void Flush();

  const std::string& fileRoot() const { return fileRoot_; }

 private:
  void ReceiveServerLog();
  void SavePerSecond();
  void moveToBuffer(std::unique_lock<std::mutex>& queue);
  void flushBuffer();
  void keepErrors(const std::deque<std::string>& texts, const std::string& stamp);

  const std::string fileRoot_;
  const std::size_t capacity_;
  const Clock clock_;

  std::mutex takeLock_;   // one taker at a time, so lines reach buffer_ in queue order;
                          // taken before queueLock_ and bufferLock_
  std::mutex queueLock_;  // guards logchannel_ and stopping_; taken before bufferLock_
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<std::string> logchannel_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> dropped_{0};

  std::mutex fileLock_;    // one flush at a time; guards reserve_; taken before bufferLock_
  std::mutex bufferLock_;  // guards buffer_
  std::string buffer_;
  int reserve_;  // a descriptor held for the file when the process has none left, or -1

  mutable std::mutex errorsLock_;  // guards errors_; taken under takeLock_
  std::deque<std::string> errors_;

  std::condition_variable stopTick_;
  std::thread receiver_;
  std::thread saver_;
};

/// The process's log writer; `main_loop` (or a test fixture) installs it before any task runs.
/// Called with none installed, it says so on stderr and aborts.
Logger& gatewayLogger();
/// Makes `logger` the process's log writer; gives the one it replaces, or nullptr.
Logger* installGatewayLogger(Logger* logger);

/// Creates the process's log writer and starts its two threads.
std::unique_ptr<Logger> NewLogger(std::string fileRoot, std::size_t capacity);

/// Writes all of `text` to `fd`, resuming partial writes; false when a write fails.
bool writeAll(int fd, std::string_view text);

/// Now, in whole seconds since 1970.
std::int64_t unixSeconds();

/// Local time as "YYYY-MM-DD hh:mm:ss".
std::string formatLocalTime(std::chrono::system_clock::time_point t);

/// The panic guard: the completion handler of every task. An exception that escaped the task is
/// logged as "[PANIC] Recovered <what()>"; everything else goes on.
struct PanicGuard {
  void operator()(std::exception_ptr e) const;
  template <class T>
  void operator()(std::exception_ptr e, T&&) const {
    (*this)(e);
  }
};
inline constexpr PanicGuard r{};

/// Runs `body` under the panic guard; for tasks that are plain threads.
void runGuarded(const std::function<void()>& body);

}  // namespace zgw
