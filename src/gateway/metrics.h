#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zgw {

class Logger;
class Registry;
struct ControlCounts;

/// Every metric of the gateway in the Prometheus text exposition format (version 0.0.4), each
/// family with its HELP and TYPE lines. The relay figures are summed from the threads' books at
/// this call; the rest are counters of their own. `startTime` is in seconds since 1970.
std::string renderMetrics(const Registry& registry, const ControlCounts& control,
                          std::int64_t startTime, const Logger& logger);

/// One answer of the metrics address to GET.
struct HttpPage {
  std::string path;
  std::string contentType;
  /// Sent with the answer besides the content type.
  std::vector<std::pair<std::string, std::string>> headers;
  /// The body, from the request's query parameters.
  std::function<std::string(const std::multimap<std::string, std::string>& query)> render;
};

/// GET of `pages` over HTTP on threads of its own, away from the io threads; any other request
/// gets 404. Stops and joins its threads on destruction.
class MetricsServer {
 public:
  explicit MetricsServer(std::vector<HttpPage> pages);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  /// Listens on an endpoint text ("127.0.0.1:9466", "[::1]:9466"; an empty host means every IPv4
  /// address) and starts serving; an error when it cannot.
  /// While the address is in use it tries again every 50 ms for up to `patience` (a reload's old
  /// process lets go of it only once the new one serves).
  [[nodiscard]] std::error_code listen(
      const std::string& address,
      std::chrono::milliseconds patience = std::chrono::milliseconds(0));
  /// Stops serving and closes the listener; a reload's old process lets go of it this way.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zgw
