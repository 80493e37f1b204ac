/*
 * Keeps a bounded series of byte totals per backend and turns neighbouring totals into average
 * rates. A background thread adds a sample each period, while readers compute rates up to the
 * present from their own reading; one lock guards the samples and the table that gives each
 * backend its column. Columns are only ever added, so a column number means the same backend in
 * every sample.
 */
#include "gateway/throughput.h"

#include "log/logger.h"

namespace zgw {
namespace {

constexpr double kShortestStretch = 1.0;  // seconds

}  // namespace

ThroughputHistory::ThroughputHistory(std::size_t capacity) : capacity_(capacity) {}

// Called with the lock held. Series with the same backend add up, both directions together.
std::vector<std::uint64_t> ThroughputHistory::columnsOf(const std::vector<RelaySeries>& series) {
  std::vector<std::uint64_t> bytes(columns_.size());
  for (const RelaySeries& s : series) {
    // The size before the insertion is the next free column, so `bytes` grows in step with the
    // table.
    const auto [it, added] = columns_.try_emplace(s.backend, columns_.size());
    if (added) bytes.push_back(0);
    bytes[it->second] += s.bytesUp + s.bytesDown;
  }
  return bytes;
}

void ThroughputHistory::sample(const std::vector<RelaySeries>& series, Clock::time_point at) {
  std::lock_guard hold(lock_);
  samples_.push_back({at, columnsOf(series)});
  if (samples_.size() > capacity_) samples_.pop_front();
}

std::vector<BackendThroughput> ThroughputHistory::rates(const std::vector<RelaySeries>& current,
                                                        Clock::time_point now) const {
  std::lock_guard hold(lock_);
  std::vector<const Sample*> stretch;
  for (const Sample& s : samples_) stretch.push_back(&s);
  // The reading itself closes the last stretch; its new backends have no column yet.
  Sample latest{now, std::vector<std::uint64_t>(columns_.size())};
  for (const RelaySeries& s : current) {
    if (const auto it = columns_.find(s.backend); it != columns_.end()) {
      latest.bytes[it->second] += s.bytesUp + s.bytesDown;
    }
  }
  stretch.push_back(&latest);
  const auto ago = [now](Clock::time_point at) {
    return std::chrono::duration<double>(now - at).count();
  };
  const auto bytesAt = [](const Sample& s, std::size_t column) {
    // Samples taken before a backend was known are shorter and count as 0 for it.
    return column < s.bytes.size() ? s.bytes[column] : 0;
  };
  std::vector<BackendThroughput> out;
  for (const auto& [backend, column] : columns_) {
    BackendThroughput& b = out.emplace_back(BackendThroughput{backend, {}});
    for (std::size_t i = 1; i < stretch.size(); ++i) {
      const double seconds = ago(stretch[i - 1]->at) - ago(stretch[i]->at);
      // A reading just after a sample would turn the bytes of a moment into a spike.
      if (seconds < kShortestStretch) continue;
      const std::uint64_t before = bytesAt(*stretch[i - 1], column);
      const std::uint64_t after = bytesAt(*stretch[i], column);
      // 1000 bytes, then 6000 five seconds later, give 1000 per second. A total that fell gives 0,
      // as the unsigned difference would wrap.
      b.points.push_back({ago(stretch[i - 1]->at), ago(stretch[i]->at),
                          after > before ? static_cast<double>(after - before) / seconds : 0});
    }
  }
  return out;
}

// The thread keeps a reference to `history`, which must outlive the sampler.
ThroughputSampler::ThroughputSampler(ThroughputHistory& history, std::chrono::milliseconds period,
                                     std::function<std::vector<RelaySeries>()> read) {
  thread_ = std::thread([this, &history, period, read = std::move(read)] {
    runGuarded([&] {
      std::unique_lock hold(lock_);
      while (!stopping_) {
        // Reading without the lock lets the destructor set the flag meanwhile; the wait tests it
        // before sleeping, so the wake-up is not lost.
        hold.unlock();
        history.sample(read(), ThroughputHistory::Clock::now());
        hold.lock();
        wake_.wait_for(hold, period, [this] { return stopping_; });
      }
    });
  });
}

ThroughputSampler::~ThroughputSampler() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a sample in progress; the thread uses this object's members until then.
  thread_.join();
}

}  // namespace zgw
