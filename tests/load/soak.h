#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "misbehave.h"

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
  /// The share of exchanges (0 to 1) in which the client or the backend misbehaves at a random
  /// moment (a `Fault` drawn evenly), each pause, stall or silence up to `maxHold`. Their
  /// exchanges are larger, so that what a peer leaves unread backs up into the gateway.
  double chaos = 0;
  std::size_t chaosMaxBytes = 4 * 1024 * 1024;
  std::chrono::milliseconds maxHold{3000};
  /// A rule whose backend is a `FlakyBackend`; when set, chaos exchanges also go there.
  unsigned short flakyPort = 0;
};

struct SoakResult {
  /// Well-behaved exchanges that completed intact, and those that did not.
  std::uint64_t exchanges = 0;
  std::uint64_t failures = 0;
  /// Exchanges in which a peer misbehaved, by side and `Fault`, and those among them whose bytes
  /// were damaged or whose pause did not end in a complete exchange.
  std::array<std::uint64_t, kFaultKinds> clientFaults{};
  std::array<std::uint64_t, kFaultKinds> backendFaults{};
  std::uint64_t chaosFailures = 0;
  /// Connections through the flaky backend's rule that the gateway held through its connect
  /// retries (refused at first), and those the backend closed at once.
  std::uint64_t refused = 0;
  std::uint64_t closedAtOnce = 0;
  /// Exchanges still running when the grace time ran out, and their kinds:
  /// "client stall 2, flaky rule 1".
  std::uint64_t stuck = 0;
  std::string stuckIn;
  std::uint64_t bytesEachWay = 0;
  std::size_t peakOpen = 0;
  std::string firstFailure;
};

/// Keeps `relays` connections to `host`:`port` busy with checksummed exchanges in
/// `Mode::stream` (a `LoadBackend` behind the relay checks the bytes it gets and the client
/// checks the bytes it gets back) until `duration` passes; with `chaos`, misbehaving peers
/// in between (`Mode::chaos`).
SoakResult runSoak(const SoakOptions& options);

/// The misbehaviours of a chaos run: "900 with a misbehaving peer (client closeUnread 12, ...".
std::string chaosFigures(const SoakResult& result);

}  // namespace zgw::load
