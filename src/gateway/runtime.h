#pragma once

#include <string>

#include "gateway/globals.h"
#include "gateway/settings.h"

namespace zgw {

/// The log directory for `LogFilePath`: exactly "Log" names the program directory's Log folder;
/// anything else is used unchanged.
std::string logDirectoryFor(const std::string& logFilePath, const std::string& programDir);

/// Sets the process-wide values that come from the settings: the control address ("*" and an
/// empty `ListenerAddress` mean all local addresses), the control password, the metrics address,
/// and the four runtime numbers, clamped to their ranges.
void applySettings(const XMLConfig& config, Globals& values);

}  // namespace zgw
