#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_capture.h"

namespace zgw::test {

/// How a gateway process is set up and started.
struct GatewayOptions {
  /// The text of settings.xml; unset writes the seven elements with `controlPort`, ListenerAddress
  /// 127.0.0.1 and `kPassword`.
  std::optional<std::string> settings;
  /// Elements added after the seven of the default settings, such as
  /// "<DrainSeconds>1</DrainSeconds>".
  std::string extraSettings;
  /// Writes no settings.xml at all.
  bool noSettings = false;
  /// Arguments after argument zero.
  std::vector<std::string> args;
  /// Argument zero; empty means the full path of the copied binary.
  std::string argv0;
  /// Working directory of the process; empty means the program directory.
  std::string workDir;
  /// The gateway binary to copy, for comparisons; empty means the one built with the tests.
  std::string binary;
  /// Variables added to the process's environment, as "NAME=value".
  std::vector<std::string> environment;
  /// Captures standard error for `stderrText()`; otherwise it goes where the test's goes, so that
  /// a sanitizer's report shows in the test's output.
  bool captureStderr = false;
  /// A program and its arguments that runs the binary (such as Wine for a Windows binary), given
  /// the binary's path and `args` after its own; `argv0` is then not used.
  std::vector<std::string> launcher;
};

/// A gateway binary (ZGW_BINARY) copied into a fresh temporary program directory, under its own
/// name's extension, and run there.
/// The process is killed (SIGKILL, by its own pid) and the directory removed on destruction.
class GatewayProcess {
 public:
  static constexpr std::string_view kPassword = "e2e-control-password";

  /// Makes the program directory, copies the binary and writes settings.xml; starts nothing.
  explicit GatewayProcess(GatewayOptions options = {});
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  /// Starts the process with its standard output captured. Files placed in `programDir()` before
  /// this call are seen by the gateway at start. Once `waitExit` has seen it end, starts it again.
  GatewayProcess& start();

  pid_t pid() const { return pid_; }
  const std::string& programDir() const { return programDir_; }
  const std::string& binaryPath() const { return binaryPath_; }
  /// A loopback port that was free when the object was made; the default settings use it.
  unsigned short controlPort() const { return controlPort_; }

  /// Every line of the program directory's Log/*.log so far, without time stamp and line end.
  std::vector<std::string> logLines() const;
  /// Polls the log files until a line contains `text`; false when `timeout` passes first.
  bool waitForLog(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  /// The exit code (128 + signal number for a killed process), or nothing while still running
  /// when `timeout` passes.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// What the process printed on standard output so far.
  std::string stdoutText() const;
  /// What the process printed on standard error so far, with `captureStderr`.
  std::string stderrText() const;

 private:
  TempDir root_;
  std::string programDir_;
  std::string binaryPath_;
  std::string stdoutPath_;
  std::string stderrPath_;
  GatewayOptions options_;
  unsigned short controlPort_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

/// `options` for a start in service mode under a service manager whose readiness socket is
/// `notifySocket`: the argument "service" and NOTIFY_SOCKET.
GatewayOptions underServiceManager(const std::string& notifySocket, GatewayOptions options = {});

}  // namespace zgw::test
