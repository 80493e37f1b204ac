#include "gateway/throughput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace zgw {
namespace {

using namespace std::chrono_literals;
using Clock = ThroughputHistory::Clock;

RelaySeries bytes(const std::string& listen, const std::string& backend, std::uint64_t up,
                  std::uint64_t down) {
  RelaySeries s;
  s.listen = listen;
  s.backend = backend;
  s.bytesUp = up;
  s.bytesDown = down;
  return s;
}

struct Want {
  double from, to, rate;
};

void expectPoints(const BackendThroughput& got, const std::string& backend,
                  const std::vector<Want>& want) {
  SCOPED_TRACE(backend);
  EXPECT_EQ(got.backend, backend);
  ASSERT_EQ(got.points.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_DOUBLE_EQ(got.points[i].fromSecondsAgo, want[i].from) << i;
    EXPECT_DOUBLE_EQ(got.points[i].toSecondsAgo, want[i].to) << i;
    EXPECT_DOUBLE_EQ(got.points[i].bytesPerSecond, want[i].rate) << i;
  }
}

// A backend's bytes over all its listen addresses and both ways, as rates between samples and
// up to the reading; a backend that comes later starts from nothing.
TEST(ThroughputHistory, RatesBetweenSamplesAndUpToTheReading) {
  ThroughputHistory history(3);
  const auto t0 = Clock::now();
  history.sample({bytes("L1", "b1", 0, 0)}, t0);
  history.sample({bytes("L1", "b1", 400, 200), bytes("L2", "b1", 300, 100)}, t0 + 10s);
  history.sample(
      {bytes("L1", "b1", 1400, 1200), bytes("L2", "b1", 300, 100), bytes("L1", "b2", 250, 250)},
      t0 + 20s);
  const std::vector<RelaySeries> now = {bytes("L1", "b1", 1650, 1450), bytes("L2", "b1", 300, 100),
                                        bytes("L1", "b2", 250, 250), bytes("L3", "b3", 9, 9)};
  const auto rates = history.rates(now, t0 + 25s);
  ASSERT_EQ(rates.size(), 2u);  // b3 has no sample yet
  expectPoints(rates[0], "b1", {{25, 15, 100}, {15, 5, 200}, {5, 0, 100}});
  expectPoints(rates[1], "b2", {{25, 15, 0}, {15, 5, 50}, {5, 0, 0}});

  // The oldest sample goes beyond the capacity; a reading just after a sample adds no stretch.
  history.sample(now, t0 + 30s);
  expectPoints(history.rates(now, t0 + 30500ms)[0], "b1", {{20.5, 10.5, 200}, {10.5, 0.5, 50}});
}

}  // namespace
}  // namespace zgw
