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
#include <string_view>
#include <thread>
#include <vector>

#include "control/control_server.h"
#include "forward/registry.h"
#include "forward/relay/seam.h"
#include "gateway/drain.h"
#include "gateway/monitoring.h"
#include "gateway/paths.h"
#include "gateway/reload.h"
#include "gateway/runtime.h"
#include "gateway/start_check.h"
#include "log/compress.h"
#include "log/logger.h"
#include "net/io_pool.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/system.h"

namespace zgw {
namespace {

constexpr std::size_t kLogQueueCapacity = 2048;
// What a fatal end gives the shell or the service manager, so that a restart on failure applies.
constexpr int kFatalExitCode = 1;
// How long a reload's new process waits for the old one to let go of the metrics port.
constexpr auto kMetricsPatience = std::chrono::seconds(10);

// Set when a reload started this process; read by the gateway's thread.
std::unique_ptr<Successor> startedByReload;
// Set for a gateway that runs in the console.
bool inConsole = false;
// The arguments this process was started with, argument zero first, for a reload.
std::vector<std::string> startArguments;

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
    logger.Write("[ERROR] " + settingsErrorText(file, *error) +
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
    text += "  Status page:  http://" + values.metricsAddress + "/\n";
  } else {
    text += values.metricsAddress + " could not be opened; the log says why\n";
  }
  text += "  Log:          " + logDirectory + "/, a file a day (YYYY-MM-DD.log)\n";
  return text + "Stop it with Ctrl-C.\n";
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

  // A reload's new process takes over only when a start would find nothing wrong.
  if (startedByReload) {
    StartCheck check = checkStart(values.programDir);
    if (!check.ok) {
      const auto error = std::find_if(check.lines.begin(), check.lines.end(), [](const auto& line) {
        return line.starts_with("[ERROR] ");
      });
      startedByReload->fail(error->substr(8));
    }
  }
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

  const std::string relayLine = settleRelayPath(pool);
  logger->Write(relayLine);
  values.relayPath = relayLine.substr(relayLine.find(": ") + 2);

  Registry registry;
  ControlCounts controlCounts;
  std::promise<void> stopSignal;
  std::promise<void> listening;
  std::future<void> controlPort = listening.get_future();
  values.control.certificateDir = values.programDir;
  values.control.startTime = unixSeconds();
  std::optional<int> handedControl;
  if (startedByReload) {
    handedControl = startedByReload->takeOver(registry, controlCounts, values, pool);
  }
  // Without a listener the gateway runs all the same: the metrics serve the operator, not clients.
  // A reload's new process serves them once the old one has let go of their port.
  std::unique_ptr<Monitoring> monitoring;
  if (!startedByReload) monitoring = Monitoring::start(values, registry, controlCounts, *logger);

  asio::co_spawn(
      pool.next(),
      ControlServer(registry, values.control, controlCounts, std::move(listening), handedControl),
      r);
  asio::co_spawn(pool.next(), StartFailover(registry, std::chrono::seconds(values.failoverSeconds)),
                 r);
  if (values.compressOldLogsFlag == 1) {
    asio::co_spawn(pool.next(), CompressOldLogs(values.programDir), r);
  }
  pool.start();

  logger->Write(startedByReload ? "[INFO] Zorvel Gateway started by a reload"
                                : "[INFO] Zorvel Gateway started");
  if (controlPortListens(controlPort)) {
    if (startedByReload) {
      startedByReload->serving();
      monitoring = Monitoring::start(values, registry, controlCounts, *logger, kMetricsPatience);
    }
    report.tellWhere(whereText(values, settingsFile, logDirectory, monitoring != nullptr));
    report.ready();
  } else {
    logger->Flush();  // the reason must be stored before the process ends
    if (startedByReload) startedByReload->fail("its control listener did not start (see the log)");
    report.failed(kFatalExitCode);
  }
  answerReloads({registry, controlCounts, drain, pool, values, startArguments, [&monitoring] {
                   if (monitoring) monitoring->letGo();
                 }});
  // Handed over: the service manager's main process is the new one, which reports from now on.
  if (drain.run(registry, pool, *logger)) endAfterHandOver(inConsole && !startedByReload);
  report.stopped();
  // The process ends from the report; nothing signals this.
  const std::future<void> stopped = stopSignal.get_future();
  for (;;) stopped.wait();
}

int gatewayMain(int argc, char** argv) {
  ignoreBrokenPipe();
  const std::string programDir = GetCurrentPath(programPath(argc > 0 ? argv[0] : ""));
  if (argc == 2 && std::string_view(argv[1]) == "--check") {
    const StartCheck check = checkStart(programDir);
    for (const std::string& line : check.lines) printLine((line + "\n").c_str());
    return check.ok ? 0 : kFatalExitCode;
  }
  if (!PathExists(programDir + "/settings.xml")) {
    printLine("ERROR: Cannot find configuration file, please launch the setup package first.\n");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The service manager learns of the failure as well, beyond the exit status.
    if (argc > 1) (void)RunService([](StartupReport& report) { report.failed(kFatalExitCode); });
    return kFatalExitCode;
  }
  printLine("Now starting Zorvel Gateway service...\n");
  globals().programDir = programDir;
  startArguments.assign(argv, argv + argc);
  startedByReload = successorLink();
  ConsoleStartup console;
  if (programDir == ZGW_DEV_DIR) {
    inConsole = true;
    main_loop(console);
  }
  if (argc <= 1) {
    // The single-instance guard is taken here only, and held for the life of the process; a
    // reload's new process is handed it instead.
    if (!startedByReload && IsRunning()) {
      std::fputs("Another Zorvel Gateway is running on this machine; this one ends.\n", stderr);
      return 0;
    }
    if (!startedByReload && (CheckService() || IsServiceRunning())) {
      std::fputs("The Zorvel Gateway service runs the gateway on this machine; this one ends.\n",
                 stderr);
      return 0;
    }
    inConsole = true;
    main_loop(console);
  }
  return RunService(main_loop);
}

}  // namespace zgw
