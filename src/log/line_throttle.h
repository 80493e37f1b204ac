#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace zgw {

/// Lets through at most one log line of a kind per interval, from any thread, and counts the
/// lines it held back, so that an error that repeats thousands of times a second costs a line a
/// second and still says how often it happened.
class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineThrottle(Clock::duration interval) : interval_(interval) {}

  /// `text` when a line may be written at `now`, with " (N more since the last line)" appended
  /// when N were held back; empty when this one is held back.
  std::string admit(std::string text, Clock::time_point now = Clock::now());

 private:
  const Clock::duration interval_;
  std::atomic<Clock::rep> next_{0};  // since the clock's epoch: the first line passes
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace zgw
