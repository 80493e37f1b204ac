#include <gtest/gtest.h>

#include <thread>

#include "../load/gateway_rig.h"
#include "../load/load_peer.h"
#include "../load/soak.h"

namespace zgw::load {
namespace {

using namespace std::chrono_literals;

constexpr int kFtp = 1;

/// Polls until the gateway's descriptors and threads are back to `idle`; returns the last look.
ProcessFootprint settle(int pid, const ProcessFootprint& idle) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto now = footprint(pid);
    if ((now.fds <= idle.fds && now.threads <= idle.threads) ||
        std::chrono::steady_clock::now() >= deadline) {
      return now;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// A thousand relays at once, each replaced as soon as its exchange ends, with every byte checked
// on both sides; afterwards the gateway holds no more descriptors or threads than when idle.
TEST(Soak, ThousandChurningRelaysLoseNothingAndLeaveNothingBehind) {
  ASSERT_TRUE(raiseFileLimit(8192));
  BackendFarm backends(2, true, "127.0.0.1");
  GatewayRig gateway;
  const unsigned short port = gateway.addRule(kFtp, backends.addresses());
  const ProcessFootprint idle = footprint(gateway.pid());

  const SoakResult result = runSoak({.port = port, .relays = 1000, .duration = 30s});

  EXPECT_EQ(result.failures, 0u) << result.firstFailure;
  EXPECT_EQ(result.stuck, 0u);
  EXPECT_GE(result.peakOpen, 900u);
  EXPECT_GT(result.exchanges, 1000u);
  const auto totals = backends.totals();
  EXPECT_EQ(totals.streamsOk, result.exchanges);
  EXPECT_EQ(totals.streamsBad, 0u);
  EXPECT_EQ(totals.badPreambles, 0u);
  EXPECT_EQ(totals.preambles, totals.connections);

  const ProcessFootprint after = settle(gateway.pid(), idle);
  EXPECT_EQ(after.fds, idle.fds);
  EXPECT_EQ(after.threads, idle.threads);
  // Tens of thousands of relays have come and gone; a few bytes kept per relay would show.
  if (kTrueFigures) {
    EXPECT_LT(after.rssKiB, idle.rssKiB + 32 * 1024);
  }
  EXPECT_FALSE(gateway.process().waitExit(0ms).has_value());
  std::printf(
      "soak: %llu exchanges, %llu bytes each way, peak %zu open; gateway idle %zu fds "
      "%zu threads %zu KiB, after %zu fds %zu threads %zu KiB\n",
      static_cast<unsigned long long>(result.exchanges),
      static_cast<unsigned long long>(result.bytesEachWay), result.peakOpen, idle.fds, idle.threads,
      idle.rssKiB, after.fds, after.threads, after.rssKiB);
}

}  // namespace
}  // namespace zgw::load
