#pragma once

#include <functional>

namespace zgw {

/// Makes a write to a connection its peer has reset fail with an error instead of ending the
/// process (splice(2) has no flag for that). Call it before any thread starts.
void ignoreBrokenPipe();

/// True when another instance holds the machine-wide single-instance guard; otherwise this
/// process now holds it, for the rest of its life. A failure counts as no other instance.
bool IsRunning();

/// Starts the installed service and gives true once it was seen running (at most six polls).
bool CheckService();

/// True when the installed service is running.
bool IsServiceRunning();

/// Runs the process as the service: `mainLoop` is started on its own thread and never joined;
/// returns when the service has been stopped, or at once when the process was not started by
/// the service manager.
void RunService(std::function<void()> mainLoop);

}  // namespace zgw
