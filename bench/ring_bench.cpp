// The ring's hot path (one lookup per accepted client) and its rare changes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ring/consistent.h"

namespace zgw {
namespace {

// Times three things: blake2bPoint on client addresses, lookups on rings of 1, 10 and 100 members,
// and adding or removing one member beside 99 others. Rings and keys are built before the timing
// loops, so their string work stays out of the figures. The lookups cycle through 1024 different
// keys, so a figure averages over many points instead of one.
std::string member(int i) {
  return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":21";
}

std::vector<std::string> clientKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) {
    keys.push_back("192.168." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  return keys;
}

void ringOf(Consistent& ring, int members) {
  for (int i = 0; i < members; ++i) ring.Add(member(i));
}

void BM_Point(benchmark::State& state) {
  const auto keys = clientKeys();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(blake2bPoint(keys[i++ % keys.size()]));
}
BENCHMARK(BM_Point);

void BM_Get(benchmark::State& state) {
  Consistent ring;
  ringOf(ring, static_cast<int>(state.range(0)));
  const auto keys = clientKeys();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ring.Get(keys[i++ % keys.size()]));
}
BENCHMARK(BM_Get)->Arg(1)->Arg(10)->Arg(100);

// Add and Remove of the 100th member; the opposite step runs with the clock paused.
void BM_AddAt100(benchmark::State& state) {
  Consistent ring;
  ringOf(ring, 99);
  // ringOf added members 0 to 98, so index 99 is new and the timed Add inserts instead of meeting
  // a duplicate.
  const std::string extra = member(99);
  for (auto _ : state) {
    ring.Add(extra);
    state.PauseTiming();
    ring.Remove(extra);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddAt100);

void BM_RemoveAt100(benchmark::State& state) {
  Consistent ring;
  ringOf(ring, 99);
  const std::string extra = member(99);
  for (auto _ : state) {
    state.PauseTiming();
    ring.Add(extra);
    state.ResumeTiming();
    ring.Remove(extra);
  }
}
BENCHMARK(BM_RemoveAt100);

}  // namespace
}  // namespace zgw
