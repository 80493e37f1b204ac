/*
 * Builds the pages of the metrics address and ties their lifetime to one object. The start
 * function checks the address, registers the pages with the server, opens the listener and only
 * then starts the sampler that fills the history. Each request then runs a page's render function
 * on the server's side, reading live state through what the lambdas captured.
 */
#include "gateway/monitoring.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/globals.h"
#include "gateway/status_page.h"
#include "log/logger.h"

namespace zgw {
namespace {

// Fifteen minutes of history, a sample every ten seconds.
constexpr auto kSamplePeriod = std::chrono::seconds(10);
constexpr std::size_t kSamples = 90;

// A parameter given without a value yields an empty string, not nullopt; when a name is repeated,
// which of its values is returned is unspecified.
std::optional<std::string> parameter(const std::multimap<std::string, std::string>& query,
                                     const std::string& name) {
  const auto it = query.find(name);
  return it == query.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace

Monitoring::Monitoring() : history_(kSamples) {}

std::unique_ptr<Monitoring> Monitoring::start(const Globals& values, const Registry& registry,
                                              const ControlCounts& control, const Logger& logger,
                                              std::chrono::milliseconds patience) {
  const std::string& address = values.metricsAddress;
  if (address.empty()) return nullptr;
  // The constructor is private, so std::make_unique could not call it. On the heap, history_ also
  // keeps its address when m is returned.
  std::unique_ptr<Monitoring> m(new Monitoring());
  const StatusSources sources{values, registry, control, logger, m->history_};
  const std::vector<std::pair<std::string, std::string>> pageHeaders = {
      {"Content-Security-Policy", kStatusPagePolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
  };
  std::vector<HttpPage> pages = {
      {"/metrics",
       "text/plain; version=0.0.4; charset=utf-8",
       {},
       [&values, &registry, &control, &logger](const auto&) {
         // The start time is read at each scrape, so a value carried over by a reload shows up.
         return renderMetrics(registry, control, values.control.startTime, logger);
       }},
      {"/", "text/html; charset=utf-8", pageHeaders,
       [sources](const auto& query) {
         return statusHtml(readStatus(sources), refreshSeconds(parameter(query, "refresh")));
       }},
      {"/status.json", "application/json", pageHeaders,
       [sources](const auto&) { return statusJson(readStatus(sources)); }},
  };
  m->server_ = std::make_unique<MetricsServer>(std::move(pages));
  if (const std::error_code ec = m->server_->listen(address, patience)) {
    gatewayLogger().Write("[ERROR] Failed to open the metrics listener on " + address + ": " +
                          ec.message());
    return nullptr;
  }
  // Created after listening succeeded, so a failed start leaves no sampler behind.
  m->sampler_ = std::make_unique<ThroughputSampler>(m->history_, kSamplePeriod, relaySeries);
  gatewayLogger().Write("[INFO] Metrics served on " + address + " at /metrics");
  return m;
}

// Sampling goes on until destruction. The server's thread is joined before this returns, and the
// destructor's second stop finds nothing left to join.
void Monitoring::letGo() {
  server_->stop();
}

}  // namespace zgw
