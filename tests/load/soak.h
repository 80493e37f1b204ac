#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zgw::load {

struct SoakOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  /// Connections kept open at once; each closes after its exchange and is replaced (churn).
  std::size_t relays = 1000;
  /// No new exchange starts after this; running ones finish within `grace`.
  std::chrono::milliseconds duration{30000};
  std::chrono::milliseconds grace{20000};
  /// Bytes each way per exchange, drawn evenly from this range.
  std::size_t minBytes = 1024;
  std::size_t maxBytes = 64 * 1024;
  unsigned threads = 1;
};

struct SoakResult {
  std::uint64_t exchanges = 0;
  std::uint64_t failures = 0;
  /// Exchanges still running when the grace time ran out.
  std::uint64_t stuck = 0;
  std::uint64_t bytesEachWay = 0;
  std::size_t peakOpen = 0;
  std::string firstFailure;
};

/// Keeps `relays` connections to `host`:`port` busy with checksummed exchanges in
/// `Mode::stream` (a `LoadBackend` behind the relay checks the bytes it gets and the client
/// checks the bytes it gets back) until `duration` passes.
SoakResult runSoak(const SoakOptions& options);

}  // namespace zgw::load
