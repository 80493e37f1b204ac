// The long soak: many concurrent relays with churn through a freshly started gateway, every byte
// checked both ways, then the gateway's descriptors, threads and memory against its idle state.
// With a chaos share, that many exchanges have a misbehaving client or backend, and a second
// rule's backend refuses now and then and otherwise closes at once.
//   soak [relays=10000] [seconds=600] [threads=2] [chaos percent=0]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "gateway_rig.h"
#include "load_peer.h"
#include "soak.h"

using namespace zgw::load;
using namespace std::chrono_literals;

// Starts backends and a gateway with a rule for them, drives relays through it for the given time,
// and turns the counts into an exit status of 0 or 1. Setup order matters: the backends exist
// before the rules that name them, and the idle footprint is taken after the rules, so their cost
// is part of the baseline. A second thread keeps the control connection alive during the run and
// is joined before the final footprint is taken.
int main(int argc, char** argv) {
  const std::size_t relays = argc > 1 ? std::stoul(argv[1]) : 10000;
  const auto seconds = std::chrono::seconds(argc > 2 ? std::stoul(argv[2]) : 600);
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 2;
  // Given in percent, used as a fraction: 5 becomes 0.05. At 0 no flaky backend is made and its
  // port stays 0.
  const double chaos = argc > 4 ? std::stod(argv[4]) / 100 : 0;
  // This process holds both ends at the backends and the clients; the gateway inherits it.
  if (!raiseFileLimit(2 * relays + 1024)) {
    std::fprintf(stderr, "soak: cannot raise the descriptor limit\n");
    return 1;
  }
  BackendFarm backends(2, true, "127.0.0.1", threads);
  const auto flaky = chaos > 0 ? std::make_unique<FlakyBackend>() : nullptr;
  GatewayRig gateway;
  const unsigned short port = gateway.addRule(1, backends.addresses());
  const unsigned short flakyPort = flaky ? gateway.addRule(1, {flaky->address()}) : 0;
  const ProcessFootprint idle = footprint(gateway.pid());

  std::atomic<bool> running = true;
  std::thread keeper([&] {
    // Sends a keep-alive about every 20 s but looks at `running` every half second, so the join
    // below does not wait for a whole interval. The exception is caught here because one leaving a
    // thread's function would end the process; the soak then goes on without keep-alives.
    for (auto nextKeep = std::chrono::steady_clock::now() + 20s; running;) {
      if (std::chrono::steady_clock::now() >= nextKeep) {
        try {
          gateway.keepAlive();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "soak: control connection: %s\n", e.what());
          return;
        }
        nextKeep = std::chrono::steady_clock::now() + 20s;
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  auto sampler = std::make_unique<PeakFootprint>(gateway.pid());
  const auto start = std::chrono::steady_clock::now();
  const SoakResult result = runSoak({.port = port,
                                     .relays = relays,
                                     .duration = seconds,
                                     .grace = 60s,
                                     .threads = threads,
                                     .chaos = chaos,
                                     .maxHold = 10s,
                                     .flakyPort = flakyPort});
  // Measured around the call, not taken from `seconds`, so time spent past the requested duration
  // also counts in the rate.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The peak is read before the reset, which destroys the sampler.
  const ProcessFootprint peak = sampler->peak();
  sampler.reset();
  running = false;
  keeper.join();
  // The final descriptor and thread counts must equal the idle ones exactly, so the gateway gets 5
  // s to finish closing what the last relays used.
  std::this_thread::sleep_for(5s);
  const ProcessFootprint after = footprint(gateway.pid());
  const auto totals = backends.totals();
  const auto exitStatus = gateway.process().waitExit(0ms);
  const bool alive = !exitStatus.has_value();

  std::printf(
      "relays %zu, %.0f s: %llu exchanges (%.0f/s), %llu failures, %llu stuck, "
      "%.2f GB each way, peak %zu open\n",
      relays, elapsed, static_cast<unsigned long long>(result.exchanges),
      result.exchanges / elapsed, static_cast<unsigned long long>(result.failures),
      static_cast<unsigned long long>(result.stuck), result.bytesEachWay / 1e9, result.peakOpen);
  if (chaos > 0) std::printf("chaos: %s\n", chaosFigures(result).c_str());
  if (!result.firstFailure.empty()) std::printf("first failure: %s\n", result.firstFailure.c_str());
  if (result.stuck > 0) std::printf("stuck: %s\n", result.stuckIn.c_str());
  std::printf(
      "backends: %llu connections, %llu good preambles, %llu bad, %llu streams ok, "
      "%llu bad, %llu chaos streams, %llu damaged\n",
      static_cast<unsigned long long>(totals.connections),
      static_cast<unsigned long long>(totals.preambles),
      static_cast<unsigned long long>(totals.badPreambles),
      static_cast<unsigned long long>(totals.streamsOk),
      static_cast<unsigned long long>(totals.streamsBad),
      static_cast<unsigned long long>(totals.chaosStreams),
      static_cast<unsigned long long>(totals.chaosDamaged));
  std::printf(
      "gateway %s; fds/threads/RSS KiB: idle %zu/%zu/%zu, peak %zu/%zu/%zu, after %zu/%zu/%zu\n",
      alive ? "alive" : "GONE", idle.fds, idle.threads, idle.rssKiB, peak.fds, peak.threads,
      peak.rssKiB, after.fds, after.threads, after.rssKiB);
  if (!alive) {
    std::printf("gateway exit status %d; its last log lines:\n", *exitStatus);
    const auto lines = gateway.process().logLines();
    // Prints at most the last 20 lines: with 50 lines it starts at index 30. A shorter log starts
    // at begin(), since end() - 20 would lie before it.
    for (auto it = lines.size() > 20 ? lines.end() - 20 : lines.begin(); it != lines.end(); ++it) {
      std::printf("  %s\n", it->c_str());
    }
    std::printf("its standard output: %s\n", gateway.process().stdoutText().c_str());
  }
  // Resident size and the peak figures are printed but not judged; descriptors and threads have to
  // return to their idle counts.
  const bool clean = alive && result.failures == 0 && result.chaosFailures == 0 &&
                     result.stuck == 0 && totals.badPreambles == 0 && totals.streamsBad == 0 &&
                     totals.chaosDamaged == 0 && after.fds == idle.fds &&
                     after.threads == idle.threads;
  return clean ? 0 : 1;
}
