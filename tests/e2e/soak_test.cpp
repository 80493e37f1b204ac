#include <gtest/gtest.h>

#include <thread>

#include "eventually.h"
#include "gateway_rig.h"
#include "load_peer.h"
#include "soak.h"

namespace zgw::load {
namespace {

using namespace std::chrono_literals;

constexpr int kFtp = 1;

/// Polls until the gateway's descriptors and threads are back to `idle`; returns the last look.
ProcessFootprint settle(int pid, const ProcessFootprint& idle) {
  ProcessFootprint now;
  test::eventually(
      [&] {
        now = footprint(pid);
        return now.fds <= idle.fds && now.threads <= idle.threads;
      },
      10s, 100ms);
  return now;
}

/// What every soak must show: each well-behaved exchange intact on both sides and none left
/// running, then the gateway alive and back to its idle descriptors and threads, its memory near
/// idle. Returns its footprint after.
ProcessFootprint expectCleanRun(const SoakResult& result, const BackendFarm& backends,
                                GatewayRig& gateway, const ProcessFootprint& idle) {
  EXPECT_EQ(result.failures, 0u) << result.firstFailure;
  EXPECT_EQ(result.stuck, 0u) << result.stuckIn;
  EXPECT_GT(result.exchanges, 1000u);
  const auto totals = backends.totals();
  EXPECT_EQ(totals.streamsOk, result.exchanges);
  EXPECT_EQ(totals.streamsBad, 0u);
  EXPECT_EQ(totals.badPreambles, 0u);

  EXPECT_FALSE(gateway.process().waitExit(0ms).has_value());
  const ProcessFootprint after = settle(gateway.pid(), idle);
  EXPECT_EQ(after.fds, idle.fds);
  EXPECT_EQ(after.threads, idle.threads);
  // Tens of thousands of relays have come and gone; a few bytes kept per relay would show.
  if (kTrueFigures) {
    EXPECT_LT(after.rssKiB, idle.rssKiB + 32 * 1024);
  }
  return after;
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

  EXPECT_GE(result.peakOpen, 900u);
  EXPECT_EQ(backends.totals().preambles, backends.totals().connections);
  const ProcessFootprint after = expectCleanRun(result, backends, gateway, idle);
  std::printf(
      "soak: %llu exchanges, %llu bytes each way, peak %zu open; gateway idle %zu fds "
      "%zu threads %zu KiB, after %zu fds %zu threads %zu KiB\n",
      static_cast<unsigned long long>(result.exchanges),
      static_cast<unsigned long long>(result.bytesEachWay), result.peakOpen, idle.fds, idle.threads,
      idle.rssKiB, after.fds, after.threads, after.rssKiB);
}

// A share of the clients and backends misbehave at random moments: they close with bytes unread,
// reset mid-burst, pause or stop reading, half-close, or send nothing; another rule's backend
// refuses now and then and otherwise closes at once. The gateway lives through it, the
// well-behaved relays beside them lose no byte, and afterwards none of them is left behind.
TEST(Soak, MisbehavingPeersHarmNoOtherRelayAndLeaveNothingBehind) {
  ASSERT_TRUE(raiseFileLimit(8192));
  BackendFarm backends(2, true, "127.0.0.1");
  FlakyBackend flaky;
  GatewayRig gateway;
  const unsigned short port = gateway.addRule(kFtp, backends.addresses());
  const unsigned short flakyPort = gateway.addRule(kFtp, {flaky.address()});
  const ProcessFootprint idle = footprint(gateway.pid());

  // Well-behaved exchanges of up to 256 KiB as well, so that theirs also move through pipes, or
  // are copied while stalled relays hold the pipes.
  const PeakFootprint sampler(gateway.pid());
  const SoakResult result = runSoak({.port = port,
                                     .relays = 300,
                                     .duration = 30s,
                                     .maxBytes = 256 * 1024,
                                     .chaos = 0.3,
                                     .flakyPort = flakyPort});
  const ProcessFootprint peak = sampler.peak();

  EXPECT_EQ(result.chaosFailures, 0u) << result.firstFailure;
  for (std::size_t kind = 1; kind < kFaultKinds; ++kind) {
    EXPECT_GT(result.clientFaults[kind], 0u) << faultName(static_cast<Fault>(kind));
    EXPECT_GT(result.backendFaults[kind], 0u) << faultName(static_cast<Fault>(kind));
  }
  EXPECT_GT(result.refused, 0u);
  EXPECT_GT(result.closedAtOnce, 0u);
  EXPECT_EQ(backends.totals().chaosDamaged, 0u);
  ASSERT_FALSE(gateway.process().waitExit(0ms).has_value());
  EXPECT_EQ(test::infoFields(gateway.control().command("INFO", test::within(5s))).size(), 8u);
  const ProcessFootprint after = expectCleanRun(result, backends, gateway, idle);
  std::printf(
      "chaos soak: %llu exchanges intact, %s; peak %zu open; gateway fds/threads/RSS KiB: idle "
      "%zu/%zu/%zu, peak %zu/%zu/%zu, after %zu/%zu/%zu\n",
      static_cast<unsigned long long>(result.exchanges), chaosFigures(result).c_str(),
      result.peakOpen, idle.fds, idle.threads, idle.rssKiB, peak.fds, peak.threads, peak.rssKiB,
      after.fds, after.threads, after.rssKiB);
}

}  // namespace
}  // namespace zgw::load
