#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/control_state.h"
#include "forward/registry.h"
#include "gateway/globals.h"

namespace zgw {

class Drain;
class IoPool;

/// What a reload needs of the process that answers it.
struct ReloadContext {
  Registry& registry;
  ControlCounts& counts;
  Drain& drain;
  IoPool& pool;
  const Globals& values;
  /// The process's arguments, argument zero first, for the new process.
  std::vector<std::string> args;
  /// Closes the metrics listener, for the new process to open.
  std::function<void()> letGoOfMetrics;
};

/// Answers each reload request from now on: starts the program file at this process's path as a
/// new process, which reads the settings and loads the certificate pair as a start does, hands
/// it every listener, data channel and the counters, and lets it serve; then drains what is left
/// here and ends the process. When the new process fails, ends or does not report ready in time,
/// this process keeps serving and the log says why. Windows has no reload request.
void answerReloads(ReloadContext context);

/// The new process's side of a reload.
class Successor {
 public:
  virtual ~Successor() = default;
  /// Tells the process that started this one why this one cannot take over, and ends this
  /// process with exit code 1.
  [[noreturn]] virtual void fail(const std::string& reason) = 0;
  /// Reports ready, then takes what the old process hands over: serves its listeners and data
  /// channels on `executor`'s contexts, holds its rules for the grace period, carries its
  /// counters and single-instance guard. Gives the control port's listening socket when it
  /// listens where `values` says. Calls `fail` when the hand-over breaks off.
  virtual std::optional<int> takeOver(Registry& registry, ControlCounts& counts, Globals& values,
                                      IoPool& pool) = 0;
  /// Tells the old process that this one serves now.
  virtual void serving() = 0;
};

/// Ends this process once it has handed everything over. The console's first gateway process
/// instead stays for the console's sake, holding nothing, until the gateways after it end.
[[noreturn]] void endAfterHandOver(bool consoleFirst);

/// The link back when a reload started this process; null otherwise, and always on Windows.
std::unique_ptr<Successor> successorLink();

}  // namespace zgw
