#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "platform/system.h"

namespace zgw {
namespace {

constexpr auto kWriteWait = std::chrono::seconds(2);
constexpr auto kFlushPeriod = std::chrono::seconds(1);
constexpr auto kGatherTime = std::chrono::milliseconds(2);
// Lines kept for the next flush while the file cannot be opened for want of a descriptor.
constexpr std::size_t kHeldBackLimit = 1 << 20;
// "[ERROR]" lines kept for the status page.
constexpr std::size_t kRecentErrors = 10;
const int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | ownFileFlags();

int openReserve() {
  return ::open(nullDevice(), O_RDONLY | ownFileFlags());
}

bool outOfDescriptors() {
  return errno == EMFILE || errno == ENFILE;
}

std::tm localTm(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string formatTm(const std::tm& tm, const char* pattern) {
  char out[32];
  const std::size_t n = std::strftime(out, sizeof out, pattern, &tm);
  return std::string(out, n);
}

// The process's log writer: installed before tasks start, read by every task.
std::atomic<Logger*> installed{nullptr};

}  // namespace

Logger& gatewayLogger() {
  Logger* logger = installed.load(std::memory_order_relaxed);
  // A task that runs before start-up installed the writer is a fault of the program's own.
  if (logger == nullptr) {
    std::fputs("zorvel-gateway: a line was logged before the log writer was installed\n", stderr);
    std::abort();
  }
  return *logger;
}

Logger* installGatewayLogger(Logger* logger) {
  return installed.exchange(logger);
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string formatLocalTime(std::chrono::system_clock::time_point t) {
  return formatTm(localTm(t), "%Y-%m-%d %H:%M:%S");
}

Logger::Logger(std::string fileRoot, std::size_t capacity, Clock clock)
    : fileRoot_(std::move(fileRoot)),
      capacity_(capacity),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      reserve_(openReserve()) {
  receiver_ = std::thread([this] { runGuarded([this] { ReceiveServerLog(); }); });
  saver_ = std::thread([this] { runGuarded([this] { SavePerSecond(); }); });
}

Logger::~Logger() {
  {
    std::lock_guard lock(queueLock_);
    stopping_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  stopTick_.notify_all();
  receiver_.join();
  saver_.join();
  Flush();
  if (reserve_ >= 0) ::close(reserve_);
}

std::unique_ptr<Logger> NewLogger(std::string fileRoot, std::size_t capacity) {
  return std::make_unique<Logger>(std::move(fileRoot), capacity);
}

void Logger::Write(std::string text) {
  std::unique_lock lock(queueLock_);
  if (!notFull_.wait_for(lock, kWriteWait, [this] { return logchannel_.size() < capacity_; })) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool wasEmpty = logchannel_.empty();
  logchannel_.push_back(std::move(text));
  lock.unlock();
  // The receiver sleeps only on an empty queue: later lines are taken with the first.
  if (wasEmpty) notEmpty_.notify_one();
}

// Kept on the writer's side, so that writing a line costs the caller nothing more.
void Logger::keepErrors(const std::deque<std::string>& texts, const std::string& stamp) {
  std::lock_guard hold(errorsLock_);
  for (const std::string& text : texts) {
    if (!text.starts_with("[ERROR]")) continue;
    if (errors_.size() == kRecentErrors) errors_.pop_front();
    errors_.push_back(stamp + text);
  }
}

std::vector<std::string> Logger::recentErrors() const {
  std::lock_guard hold(errorsLock_);
  return {errors_.begin(), errors_.end()};
}

// Moves every queued text, stamped with the time of taking, into buffer_. Entered and left with
// `queue` locked; the stamping runs without it so that writers are never held up by it, and
// under takeLock_ so that a concurrent Flush cannot overtake lines already taken.
void Logger::moveToBuffer(std::unique_lock<std::mutex>& queue) {
  queue.unlock();
  std::lock_guard take(takeLock_);
  queue.lock();
  std::deque<std::string> texts;
  texts.swap(logchannel_);
  queue.unlock();
  notFull_.notify_all();
  if (!texts.empty()) {
    const std::string stamp = formatLocalTime(clock_()) + " ";
    std::string lines;
    for (const std::string& text : texts) {
      lines += stamp;
      lines += text;
      lines += "\r\n";
    }
    {
      std::lock_guard buffer(bufferLock_);
      buffer_ += lines;
    }
    keepErrors(texts, stamp);
  }
  queue.lock();
}

void Logger::ReceiveServerLog() {
  std::unique_lock lock(queueLock_);
  for (;;) {
    notEmpty_.wait(lock, [this] { return !logchannel_.empty() || stopping_; });
    if (logchannel_.empty()) return;  // stopping, and everything taken
    // Lets a busy moment's lines gather, so that a line per connection does not cost a thread
    // wake-up per connection. The stamp is still taken when the lines are taken.
    if (!stopping_) stopTick_.wait_for(lock, kGatherTime, [this] { return stopping_; });
    moveToBuffer(lock);
  }
}

void Logger::SavePerSecond() {
  auto next = std::chrono::steady_clock::now() + kFlushPeriod;
  for (;;) {
    {
      std::unique_lock lock(queueLock_);
      if (stopTick_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    flushBuffer();
    // A late wake-up skips the ticks it missed instead of flushing several times in a row.
    next += kFlushPeriod;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + kFlushPeriod;
  }
}

void Logger::Flush() {
  {
    std::unique_lock lock(queueLock_);
    moveToBuffer(lock);
  }
  flushBuffer();
}

// The file lock is taken before the buffer is emptied, so two flushes append in buffer order.
void Logger::flushBuffer() {
  std::lock_guard files(fileLock_);
  std::string text;
  {
    std::lock_guard buffer(bufferLock_);
    text.swap(buffer_);
  }
  if (text.empty()) return;
  const std::string name = fileRoot_ + "/" + formatTm(localTm(clock_()), "%Y-%m-%d") + ".log";
  int fd = ::open(name.c_str(), kAppendFlags, 0666);
  // Out of descriptors, the reserve makes room, so that the shortage itself is recorded.
  if (fd < 0 && outOfDescriptors() && reserve_ >= 0) {
    ::close(std::exchange(reserve_, -1));
    fd = ::open(name.c_str(), kAppendFlags, 0666);
  }
  if (fd >= 0) {
    (void)writeAll(fd, text);  // a failed write counts as written
    ::close(fd);
  } else if (outOfDescriptors()) {
    // Another thread took the freed descriptor first: the lines wait for the next flush.
    std::lock_guard buffer(bufferLock_);
    if (text.size() + buffer_.size() <= kHeldBackLimit) buffer_.insert(0, text);
  }  // else no directory yet: this flush's lines are lost
  if (reserve_ < 0) reserve_ = openReserve();
}

void PanicGuard::operator()(std::exception_ptr e) const {
  if (!e) return;
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  if (Logger* logger = installed.load()) logger->Write("[PANIC] Recovered " + what);
}

void runGuarded(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    r(std::current_exception());
  }
}

}  // namespace zgw
