#include "gateway/runtime.h"

namespace zgw {
namespace {

std::int64_t inRangeOr(std::int64_t value, std::int64_t low, std::int64_t high,
                       std::int64_t fallback) {
  return value >= low && value <= high ? value : fallback;
}

}  // namespace

std::string logDirectoryFor(const std::string& logFilePath, const std::string& programDir) {
  return logFilePath == "Log" ? programDir + "/Log" : logFilePath;
}

void applySettings(const XMLConfig& config, Globals& values) {
  const std::string host = config.ListenerAddress == "*" ? "" : config.ListenerAddress;
  values.controlAddress = host + ":" + config.ListenerPort;
  values.controlPassword = config.Password;
  values.failoverSeconds = inRangeOr(config.FailoverTimer, 1, 3600, 30);
  values.listenerTimeoutSeconds = inRangeOr(config.ListenerTimeout, 1, 100, 20);
  values.compressOldLogsFlag = inRangeOr(config.CompressOldLog, 0, 1, 1);
}

}  // namespace zgw
