#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forward/traffic.h"

namespace zgw {

/// A backend's average throughput over one stretch of time, both ways together.
struct RatePoint {
  double fromSecondsAgo = 0;  ///< the stretch's start, seconds before the reading
  double toSecondsAgo = 0;    ///< and its end
  double bytesPerSecond = 0;
};

/// One backend's throughput, oldest stretch first.
struct BackendThroughput {
  std::string backend;
  std::vector<RatePoint> points;
};

/// Each backend's relayed bytes over a bounded past: `capacity` samples of the running totals,
/// kept per backend address (over all its listen addresses). Any thread may call it.
class ThroughputHistory {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ThroughputHistory(std::size_t capacity);

  /// Keeps the totals of `series` as at `at`, dropping the oldest sample beyond the capacity.
  void sample(const std::vector<RelaySeries>& series, Clock::time_point at);
  /// Every backend's rate between consecutive samples, then from the last sample to `current`
  /// as at `now`; backends sorted by address.
  std::vector<BackendThroughput> rates(const std::vector<RelaySeries>& current,
                                       Clock::time_point now) const;

 private:
  struct Sample {
    Clock::time_point at;
    std::vector<std::uint64_t> bytes;  // by backend column; shorter when a backend came later
  };
  /// The totals of `series` by column, adding columns for backends not seen before.
  std::vector<std::uint64_t> columnsOf(const std::vector<RelaySeries>& series);

  const std::size_t capacity_;
  mutable std::mutex lock_;  // guards the fields below; no other lock is taken under it
  std::map<std::string, std::size_t> columns_;
  std::deque<Sample> samples_;
};

/// Feeds `history` with `read()` every `period` on a thread of its own, the first time at once,
/// until destroyed. The reads come from this timer, never from a relay.
class ThroughputSampler {
 public:
  ThroughputSampler(ThroughputHistory& history, std::chrono::milliseconds period,
                    std::function<std::vector<RelaySeries>()> read);
  ~ThroughputSampler();
  ThroughputSampler(const ThroughputSampler&) = delete;
  ThroughputSampler& operator=(const ThroughputSampler&) = delete;

 private:
  std::mutex lock_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zgw
