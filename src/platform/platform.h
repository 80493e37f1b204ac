#pragma once

#include <cstdint>
#include <functional>

namespace zgw {

/// Makes a write to a connection its peer has reset fail with an error instead of ending the
/// process (splice(2) has no flag for that). Call it before any thread starts.
void ignoreBrokenPipe();

/// How the gateway tells whoever runs it that its start-up is over; each is called at most once,
/// from any thread.
class StartupReport {
 public:
  virtual ~StartupReport() = default;
  /// Start-up is complete and the control port listens.
  virtual void ready() = 0;
  /// The gateway cannot run: the process is to end with `exitCode` (a service reports it as its
  /// service-specific exit code). May end the process before it returns.
  virtual void failed(std::uint32_t exitCode) = 0;
};

/// True when another instance holds the machine-wide single-instance guard; otherwise this
/// process now holds it, for the rest of its life. A failure counts as no other instance.
bool IsRunning();

/// Starts the installed service and gives true once it was seen running (at most six polls).
bool CheckService();

/// True when the installed service is running.
bool IsServiceRunning();

/// Runs the process as the service: `mainLoop` is started on its own thread and never joined, and
/// the service is reported running once `mainLoop` reports ready. Returns when the service has
/// been stopped (0) or after `mainLoop` reported a failure (its exit code), or at once (0) when
/// the process was not started by the service manager.
int RunService(std::function<void(StartupReport&)> mainLoop);

}  // namespace zgw
