#pragma once

#include <string>

#include "gateway/globals.h"
#include "gateway/settings.h"

namespace zgw {

/// The entry point: refuses to start without settings.xml, then runs the gateway in this
/// process, hands the process to the service manager, or ends because the gateway already runs.
/// Returns the exit code, which is always 0; returns only when the process is to end.
int gatewayMain(int argc, char** argv);

/// Brings the gateway up from `globals().programDir` and waits for the life of the process; it
/// never returns.
[[noreturn]] void main_loop();

/// The log directory for `LogFilePath`: exactly "Log" names the program directory's Log folder;
/// anything else is used unchanged.
std::string logDirectoryFor(const std::string& logFilePath, const std::string& programDir);

/// Sets the process-wide values that come from the settings: `controlAddress` ("*" and an empty
/// `ListenerAddress` mean all local addresses), `controlPassword`, and the three runtime values,
/// clamped to their ranges.
void applySettings(const XMLConfig& config, Globals& values);

}  // namespace zgw
