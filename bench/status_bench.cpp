// What a request of the status page costs beside a scrape of the metrics, with 10,000 relays
// open and 1,000 rules registered: the books summed, every ring's shares, the page rendered.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/control_state.h"
#include "forward/registry.h"
#include "forward/traffic.h"
#include "gateway/globals.h"
#include "gateway/metrics.h"
#include "gateway/status_page.h"
#include "log/logger.h"
#include "ring/consistent.h"

namespace zgw {
namespace {

// Compares the metrics scrape with the status page on one shared World, and splits the page's cost
// into stages. BooksSummed times relaySeries alone, StatusRead times readStatus, and PageHtml and
// PageJson time readStatus plus rendering, so a page figure less StatusRead is roughly the
// rendering. The relays carry no traffic and the listeners accept none: the tallies are filled
// directly and the acceptors are never opened.
constexpr int kListens = 500;
constexpr int kBackendsEach = 2;  // 1,000 rules
constexpr int kRelays = 10000;
constexpr int kThreads = 4;  // each thread keeps a book of its own
constexpr int kControlConns = 100;
// World() stamps them 10 s apart, so they span 15 minutes.
constexpr std::size_t kSamples = 90;

std::string listenOf(int i) {
  return ":" + std::to_string(20000 + i);
}

std::string backendOf(int i, int k) {
  // The last octet stays within 1 to 250 and repeats after 250 listens, but the port keeps the
  // addresses apart: i = 0 and i = 250 both end in 1, with ports 20000 and 20250.
  return "10.0." + std::to_string(k) + "." + std::to_string(i % 250 + 1) + ":" +
         std::to_string(20000 + i);
}

// The gateway's state at the size measured; built once for every benchmark.
struct World {
  // Declared first so that it is destroyed last: the acceptors held through the registry must not
  // outlive it.
  asio::io_context ioc;
  Globals values;
  Registry registry;
  ControlCounts control;
  std::unique_ptr<Logger> logger;
  ThroughputHistory history{kSamples};
  std::vector<std::unique_ptr<RelayTally>> tallies;
  std::vector<std::shared_ptr<void>> listed;

  World() {
    const auto dir = std::filesystem::temp_directory_path() / "zgw-status-bench";
    std::filesystem::create_directories(dir);
    logger = std::make_unique<Logger>(dir.string(), 64);
    values.relayPath = "epoll";
    for (int i = 0; i < kListens; ++i) {
      auto ring = Consistent::New();
      for (int k = 0; k < kBackendsEach; ++k) ring->Add(backendOf(i, k));
      registry.AddProxy(listenOf(i), std::make_shared<proxyListener>(asio::ip::tcp::acceptor(ioc),
                                                                     std::move(ring), "FTP"));
    }
    for (int c = 0; c < kControlConns; ++c) {
      auto conn = std::make_shared<controlConn>();
      conn->remoteAddress = "10.0.0." + std::to_string(c + 1) + ":50000";
      // Rule r is backend r % 2 of listen r / 2. Steps of 100 deal out the 1,000 rules without
      // overlap, ten to a connection: c = 3 takes rules 3, 103 and so on up to 903, which is
      // backend 1 of listen 451.
      for (int r = c; r < kListens * kBackendsEach; r += kControlConns) {
        conn->append(listenOf(r / kBackendsEach) + "," + backendOf(r / kBackendsEach, r % 2));
      }
      listed.push_back(control.open.enter(std::move(conn)));
    }
    std::vector<std::thread> threads;
    // Sized before the threads start: they write to different slots, so they need no lock as long
    // as the vector is not resized meanwhile.
    tallies.resize(kRelays);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int r = t; r < kRelays; r += kThreads) {
          const int i = r % kListens;
          tallies[r] = std::make_unique<RelayTally>(listenOf(i), backendOf(i, r % kBackendsEach));
          tallies[r]->addUp(1000 + r);
          tallies[r]->addDown(100000 + r);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const auto now = ThroughputHistory::Clock::now();
    for (std::size_t s = 0; s < kSamples; ++s) {
      // Oldest first: s = 0 is stamped 900 s ago and s = 89 is stamped 10 s ago.
      history.sample(relaySeries(), now - std::chrono::seconds(10 * (kSamples - s)));
    }
  }

  StatusSources sources() const { return {values, registry, control, *logger, history}; }
};

World& world() {
  // Built by the first benchmark that asks for it, which happens before its timing loop, so the
  // setup is not measured.
  static World w;
  return w;
}

void Scrape(benchmark::State& state) {
  World& w = world();
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string text =
        renderMetrics(w.registry, w.control, w.values.control.startTime, *w.logger);
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}

// The part that takes the relays' book locks: the same call for the page as for the scrape.
void BooksSummed(benchmark::State& state) {
  // Called for its effect alone: relaySeries takes no World, so without this call a run of just
  // this benchmark would have no relays to sum.
  world();
  for (auto _ : state) benchmark::DoNotOptimize(relaySeries().data());
}

void StatusRead(benchmark::State& state) {
  const StatusSources from = world().sources();
  for (auto _ : state) benchmark::DoNotOptimize(readStatus(from).listens.data());
}

void PageHtml(benchmark::State& state) {
  const StatusSources from = world().sources();
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string page = statusHtml(readStatus(from), kDefaultRefreshSeconds);
    size = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void PageJson(benchmark::State& state) {
  const StatusSources from = world().sources();
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string page = statusJson(readStatus(from));
    size = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}

BENCHMARK(Scrape)->Unit(benchmark::kMillisecond);
BENCHMARK(BooksSummed)->Unit(benchmark::kMillisecond);
BENCHMARK(StatusRead)->Unit(benchmark::kMillisecond);
BENCHMARK(PageHtml)->Unit(benchmark::kMillisecond);
BENCHMARK(PageJson)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zgw
