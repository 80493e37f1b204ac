#include "log/line_throttle.h"

namespace zgw {

std::string LineThrottle::admit(std::string text, Clock::time_point now) {
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep next = next_.load(std::memory_order_relaxed);
  // Of the callers that find the interval over, one wins the exchange and writes the line.
  if (at < next ||
      !next_.compare_exchange_strong(next, at + interval_.count(), std::memory_order_relaxed)) {
    held_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  if (const std::uint64_t held = held_.exchange(0, std::memory_order_relaxed)) {
    text += " (" + std::to_string(held) + " more since the last line)";
  }
  return text;
}

}  // namespace zgw
