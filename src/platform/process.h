#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zgw {

class ServiceManagerApi;

/// Creates (or finds) the machine-wide single-instance guard `name` and holds it for the life of
/// the process; see `CreateMutexFn` (service_control.h) for the answer.
std::uint32_t createPlatformMutex(const std::string& name);
/// The platform's service manager.
std::unique_ptr<ServiceManagerApi> makeServiceManager();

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
  /// Where the started gateway serves, in lines for a person: the console prints them; a
  /// service manager has nobody to show them to.
  virtual void tellWhere(const std::string& lines) { (void)lines; }
  /// The gateway cannot run: the process is to end with `exitCode` (a service reports it as its
  /// service-specific exit code). May end the process before it returns.
  virtual void failed(std::uint32_t exitCode) = 0;
  /// From now on every stop request from outside (SIGINT or SIGTERM in the console, the service
  /// manager's stop) calls `onStop`, on a thread of the platform's, instead of ending the
  /// process; a service is reported stopping for up to `drain` and a margin. Call it before the
  /// gateway starts any thread.
  virtual void stopWith(std::function<void()> onStop, std::chrono::seconds drain) = 0;
  /// The stop asked for through `onStop` is complete: the process is to end with exit code 0.
  /// May end the process before it returns.
  virtual void stopped() = 0;
};

/// The console's stop requests: calls `onStop` on a thread of its own for each SIGINT or SIGTERM
/// (Ctrl-C, Ctrl-Break or the console's close on Windows). Call it before any other thread
/// starts, so that every thread leaves those signals to it.
void watchConsoleStop(std::function<void()> onStop);

/// From now on each reload request (SIGHUP, in the console and from the service manager) calls
/// `onReload` on a thread of the platform's. Windows has no such request: there a restart is the
/// reload.
void reloadWith(std::function<void()> onReload);

/// Runs the process as the service: `mainLoop` is started on its own thread and never joined, and
/// the service is reported running once `mainLoop` reports ready. Returns when the service has
/// been stopped (0) or after `mainLoop` reported a failure (its exit code), or at once (0) when
/// the process was not started by the service manager.
int RunService(std::function<void(StartupReport&)> mainLoop);

}  // namespace zgw
