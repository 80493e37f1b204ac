#include "gateway/startup.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "control/control_server.h"
#include "forward/registry.h"
#include "forward/relay_seam.h"
#include "gateway/drain.h"
#include "gateway/metrics.h"
#include "gateway/paths.h"
#include "gateway/runtime.h"
#include "log/compress.h"
#include "log/logger.h"
#include "net/io_pool.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace zgw {
namespace {

constexpr std::size_t kLogQueueCapacity = 2048;
// What a fatal end gives the shell or the service manager, so that a restart on failure applies.
constexpr int kFatalExitCode = 1;

void printLine(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// In the console nobody waits for readiness, and a failure ends the process at once; other
// threads are still running, so no static destructors.
class ConsoleStartup final : public StartupReport {
 public:
  void ready() override {}
  void tellWhere(const std::string& lines) override { printLine(lines.c_str()); }
  void failed(std::uint32_t exitCode) override {
    std::fflush(stdout);
    std::_Exit(static_cast<int>(exitCode));
  }
  void stopWith(std::function<void()> onStop, std::chrono::seconds) override {
    watchConsoleStop(std::move(onStop));
  }
  void stopped() override {
    std::fflush(stdout);
    std::_Exit(0);
  }
};

// A file that did not read cleanly is the operator's to mend: rewriting it would replace what
// follows the error with defaults.
void keepSettings(Logger& logger, const std::string& file, const XMLConfig& config,
                  const std::optional<SettingsError>& error) {
  if (error) {
    const std::string where = error->line == 0 ? file
                                               : file + ", line " + std::to_string(error->line) +
                                                     ", column " + std::to_string(error->column);
    logger.Write("[ERROR] Settings file " + where + ": " + error->reason +
                 "; the file is left as it is, and the gateway runs with the values read before "
                 "the error and defaults for the rest");
  } else if (const std::error_code ec = writeSettings(file, config)) {
    logger.Write("[ERROR] Cannot rewrite settings file " + file + ": " + ec.message() +
                 "; the file is left as it was");
  }
}

// The console's first run shows the generated password and nothing else: this says where to go
// on from there.
std::string whereText(const Globals& values, const std::string& settingsFile,
                      const std::string& logDirectory, bool metricsServed) {
  const std::string& control = values.control.address;
  std::string text = "Zorvel Gateway is running.\n  Control port: ";
  text +=
      control.starts_with(':') ? "port " + control.substr(1) + " on every local address" : control;
  text += " (TLS). Backends log in with the Password of " + settingsFile;
  text += values.control.password.empty() ? ", which is empty: set one.\n" : ".\n";
  text += "  Metrics:      ";
  if (values.metricsAddress.empty()) {
    text += "none (no MetricsAddress in settings.xml)\n";
  } else if (metricsServed) {
    text += "http://" + values.metricsAddress + "/metrics\n";
  } else {
    text += values.metricsAddress + " could not be opened; the log says why\n";
  }
  text += "  Log:          " + logDirectory + "/, a file a day (YYYY-MM-DD.log)\n";
  return text + "Stop it with Ctrl-C.\n";
}

// Without a listener the gateway runs all the same: the metrics serve the operator, not clients.
std::unique_ptr<MetricsServer> serveMetrics(const Globals& values, const Registry& registry,
                                            const ControlCounts& control, const Logger& logger) {
  const std::string& address = values.metricsAddress;
  if (address.empty()) return nullptr;
  auto server = std::make_unique<MetricsServer>([&values, &registry, &control, &logger] {
    return renderMetrics(registry, control, values.control.startTime, logger);
  });
  if (const std::error_code ec = server->listen(address)) {
    gatewayLogger().Write("[ERROR] Failed to open the metrics listener on " + address + ": " +
                          ec.message());
    return nullptr;
  }
  gatewayLogger().Write("[INFO] Metrics served on " + address + " at /metrics");
  return server;
}

// The backends need the control port: a gateway without it serves nobody.
bool controlPortListens(std::future<void>& listening) {
  try {
    listening.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // broken: the listener ended first, its reason logged
  }
}

}  // namespace

void main_loop(StartupReport& report) {
  Globals& values = globals();
  raiseDescriptorLimit();
  // One io_context per thread and one thread per core: a connection stays on one thread, and no
  // two io threads compete for a core (blocking work has threads of its own).
  IoPool pool(std::max(1u, std::thread::hardware_concurrency()));
  installIoPool(pool);

  XMLConfig config;
  const std::string settingsFile = values.programDir + "/settings.xml";
  const std::optional<SettingsError> settingsError = readSettings(settingsFile, config);
  applySettings(config, values);
  // Before the first thread starts, so that in the console every thread leaves the stop signals
  // to the drain's watcher.
  Drain drain{std::chrono::seconds(values.drainSeconds)};
  report.stopWith([&drain] { drain.request(); }, std::chrono::seconds(values.drainSeconds));
  const std::string logDirectory = logDirectoryFor(config.LogFilePath, values.programDir);
  (void)MkDir(logDirectory);  // without it, the writer drops its lines at each flush
  const std::unique_ptr<Logger> logger = NewLogger(logDirectory, kLogQueueCapacity);
  installGatewayLogger(logger.get());
  keepSettings(*logger, settingsFile, config, settingsError);  // as read, before the clamping
  if (config.Password.empty()) {
    logger->Write(
        "[ERROR] The control password is empty: any backend that passes the call-back check can "
        "log in. Set Password in settings.xml");
  }

  logger->Write(chooseRelayPath(pool));

  Registry registry;
  ControlCounts controlCounts;
  std::promise<void> stopSignal;
  std::promise<void> listening;
  std::future<void> controlPort = listening.get_future();
  values.control.certificateDir = values.programDir;
  values.control.startTime = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  const std::unique_ptr<MetricsServer> metrics =
      serveMetrics(values, registry, controlCounts, *logger);

  asio::co_spawn(pool.next(),
                 ControlServer(registry, values.control, controlCounts, std::move(listening)), r);
  asio::co_spawn(pool.next(), StartFailover(registry, std::chrono::seconds(values.failoverSeconds)),
                 r);
  if (values.compressOldLogsFlag == 1) {
    asio::co_spawn(pool.next(), CompressOldLogs(values.programDir), r);
  }
  pool.start();

  logger->Write("[INFO] Zorvel Gateway started");
  if (controlPortListens(controlPort)) {
    report.tellWhere(whereText(values, settingsFile, logDirectory, metrics != nullptr));
    report.ready();
  } else {
    logger->Flush();  // the reason must be stored before the process ends
    report.failed(kFatalExitCode);
  }
  drain.run(registry, pool, *logger);
  report.stopped();
  // The process ends from the report; nothing signals this.
  const std::future<void> stopped = stopSignal.get_future();
  for (;;) stopped.wait();
}

int gatewayMain(int argc, char** argv) {
  ignoreBrokenPipe();
  const std::string programDir = GetCurrentPath(programPath(argc > 0 ? argv[0] : ""));
  if (!PathExists(programDir + "/settings.xml")) {
    printLine("ERROR: Cannot find configuration file, please launch the setup package first.\n");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The service manager learns of the failure as well, beyond the exit status.
    if (argc > 1) (void)RunService([](StartupReport& report) { report.failed(kFatalExitCode); });
    return kFatalExitCode;
  }
  printLine("Now starting Zorvel Gateway service...\n");
  globals().programDir = programDir;
  ConsoleStartup console;
  if (programDir == ZGW_DEV_DIR) main_loop(console);
  if (argc <= 1) {
    // The single-instance guard is taken here only, and held for the life of the process.
    if (IsRunning()) {
      std::fputs("Another Zorvel Gateway is running on this machine; this one ends.\n", stderr);
      return 0;
    }
    if (CheckService() || IsServiceRunning()) {
      std::fputs("The Zorvel Gateway service runs the gateway on this machine; this one ends.\n",
                 stderr);
      return 0;
    }
    main_loop(console);
  }
  return RunService(main_loop);
}

}  // namespace zgw
