/*
 * Turns the settings as read into the values the gateway runs with: a number outside its range
 * gives way to its default here, while the config keeps what was read.
 */
#include "gateway/runtime.h"

namespace zgw {

std::string logDirectoryFor(const std::string& logFilePath, const std::string& programDir) {
  return logFilePath == "Log" ? programDir + "/Log" : logFilePath;
}

void applySettings(const XMLConfig& config, Globals& values) {
  // "*" with port 7466 gives ":7466"; the start-up text takes a leading colon to mean every local
  // address.
  const std::string host = config.ListenerAddress == "*" ? "" : config.ListenerAddress;
  values.control.address = host + ":" + config.ListenerPort;
  values.control.password = config.Password;
  values.failoverSeconds = runtimeValue(config, &XMLConfig::FailoverTimer);
  values.control.dataChannelTimeout =
      std::chrono::seconds(runtimeValue(config, &XMLConfig::ListenerTimeout));
  values.compressOldLogsFlag = runtimeValue(config, &XMLConfig::CompressOldLog);
  values.drainSeconds = runtimeValue(config, &XMLConfig::DrainSeconds);
  values.reloadGraceSeconds = runtimeValue(config, &XMLConfig::ReloadGraceSeconds);
  values.metricsAddress = config.MetricsAddress.value_or("");
}

}  // namespace zgw
