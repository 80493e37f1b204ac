// The long soak: many concurrent relays with churn through a freshly started gateway, every byte
// checked both ways, then the gateway's descriptors, threads and memory against its idle state.
//   soak [relays=10000] [seconds=600] [threads=2]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "../tests/load/gateway_rig.h"
#include "../tests/load/load_peer.h"
#include "../tests/load/soak.h"

using namespace zgw::load;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const std::size_t relays = argc > 1 ? std::stoul(argv[1]) : 10000;
  const auto seconds = std::chrono::seconds(argc > 2 ? std::stoul(argv[2]) : 600);
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 2;
  // This process holds both ends at the backends and the clients; the gateway inherits it.
  if (!raiseFileLimit(2 * relays + 1024)) {
    std::fprintf(stderr, "soak: cannot raise the descriptor limit\n");
    return 1;
  }
  BackendFarm backends(2, true, "127.0.0.1", threads);
  GatewayRig gateway;
  const unsigned short port = gateway.addRule(1, backends.addresses());
  const ProcessFootprint idle = footprint(gateway.pid());

  std::atomic<bool> running = true;
  ProcessFootprint peak;
  std::thread sampler([&] {
    auto nextKeep = std::chrono::steady_clock::now() + 20s;
    while (running) {
      const auto now = footprint(gateway.pid());
      peak.fds = std::max(peak.fds, now.fds);
      peak.threads = std::max(peak.threads, now.threads);
      peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
      if (std::chrono::steady_clock::now() >= nextKeep) {
        gateway.keepAlive();
        nextKeep = std::chrono::steady_clock::now() + 20s;
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const SoakResult result = runSoak(
      {.port = port, .relays = relays, .duration = seconds, .grace = 60s, .threads = threads});
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  running = false;
  sampler.join();
  std::this_thread::sleep_for(5s);
  const ProcessFootprint after = footprint(gateway.pid());
  const auto totals = backends.totals();

  std::printf(
      "relays %zu, %.0f s: %llu exchanges (%.0f/s), %llu failures, %llu stuck, "
      "%.2f GB each way, peak %zu open\n",
      relays, elapsed, static_cast<unsigned long long>(result.exchanges),
      result.exchanges / elapsed, static_cast<unsigned long long>(result.failures),
      static_cast<unsigned long long>(result.stuck), result.bytesEachWay / 1e9, result.peakOpen);
  if (!result.firstFailure.empty()) std::printf("first failure: %s\n", result.firstFailure.c_str());
  std::printf(
      "backends: %llu connections, %llu good preambles, %llu bad, %llu streams ok, "
      "%llu bad\n",
      static_cast<unsigned long long>(totals.connections),
      static_cast<unsigned long long>(totals.preambles),
      static_cast<unsigned long long>(totals.badPreambles),
      static_cast<unsigned long long>(totals.streamsOk),
      static_cast<unsigned long long>(totals.streamsBad));
  std::printf(
      "gateway fds/threads/RSS KiB: idle %zu/%zu/%zu, peak %zu/%zu/%zu, after %zu/%zu/%zu\n",
      idle.fds, idle.threads, idle.rssKiB, peak.fds, peak.threads, peak.rssKiB, after.fds,
      after.threads, after.rssKiB);
  const bool clean = result.failures == 0 && result.stuck == 0 && totals.badPreambles == 0 &&
                     totals.streamsBad == 0 && after.fds == idle.fds &&
                     after.threads == idle.threads;
  return clean ? 0 : 1;
}
