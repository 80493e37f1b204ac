#pragma once

#include <chrono>
#include <memory>

#include "gateway/metrics.h"
#include "gateway/throughput.h"

namespace zgw {

class Logger;
class Registry;
struct ControlCounts;
struct Globals;

/// What the metrics address serves: GET /metrics, the status page at / and its JSON form at
/// /status.json, and the throughput history the page draws, sampled on a thread of its own.
class Monitoring {
 public:
  /// Serves on `values.metricsAddress`; null when it is empty or cannot be listened on (logged).
  /// While the address is in use it tries again for up to `patience` (a reload's old process
  /// letting go of it). Everything passed in outlives the result.
  static std::unique_ptr<Monitoring> start(
      const Globals& values, const Registry& registry, const ControlCounts& control,
      const Logger& logger, std::chrono::milliseconds patience = std::chrono::milliseconds(0));
  /// Stops serving and closes the listener, for a reload's new process to open.
  void letGo();

 private:
  Monitoring();

  ThroughputHistory history_;
  std::unique_ptr<ThroughputSampler> sampler_;
  std::unique_ptr<MetricsServer> server_;  // stopped first: its pages read the history
};

}  // namespace zgw
