/*
 * Runs a copy of the gateway binary in its own temporary directory and watches it from outside,
 * through its log files, redirected output files and exit status. The constructor prepares the
 * directory, binary and settings, and start() then forks and executes. The pid and the exit code
 * together hold the state: a positive pid without an exit code means a child that has not been
 * reaped yet. waitExit() fills in the exit code, which allows another start() in the same
 * directory and tells the destructor that there is nothing left to kill.
 */
#include "gateway_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "eventually.h"
#include "peer.h"

namespace zgw::test {

namespace fs = std::filesystem;

namespace {

std::string defaultSettings(unsigned short port, const std::string& extra) {
  // `extra` goes in verbatim before the closing tag, so the caller must pass well-formed elements.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZorvelGateway>\n\t<Password>" +
         std::string(GatewayProcess::kPassword) + "</Password>\n\t<ListenerPort>" +
         std::to_string(port) +
         "</ListenerPort>\n\t<ListenerAddress>127.0.0.1</ListenerAddress>\n"
         "\t<LogFilePath>Log</LogFilePath>\n\t<FailoverTimer>30</FailoverTimer>\n"
         "\t<ListenerTimeout>20</ListenerTimeout>\n\t<CompressOldLog>1</CompressOldLog>\n" +
         extra + "</ZorvelGateway>";
}

}  // namespace

GatewayOptions underServiceManager(const std::string& notifySocket, GatewayOptions options) {
  // Replaces arguments already in `options`, while its environment entries are kept and added to.
  options.args = {"service"};
  options.environment.push_back("NOTIFY_SOCKET=" + notifySocket);
  return options;
}

GatewayProcess::GatewayProcess(GatewayOptions options)
    : programDir_(root_.path() + "/program"),
      stdoutPath_(root_.path() + "/stdout.txt"),
      stderrPath_(root_.path() + "/stderr.txt"),
      options_(std::move(options)),
      controlPort_(freePort()) {
  const fs::path binary = options_.binary.empty() ? ZGW_BINARY : options_.binary;
  // Keeps the extension: "x.exe" is copied as "zorvel-gateway.exe", a name without one as plain
  // "zorvel-gateway".
  binaryPath_ = programDir_ + "/zorvel-gateway" + binary.extension().string();
  fs::create_directory(programDir_);
  fs::copy_file(binary, binaryPath_);
  if (options_.noSettings) return;
  std::ofstream out(programDir_ + "/settings.xml", std::ios::binary);
  // `extraSettings` takes effect only through the default text; with `settings` set it is ignored.
  out << options_.settings.value_or(defaultSettings(controlPort_, options_.extraSettings));
}

GatewayProcess::~GatewayProcess() {
  // A reaped pid may already belong to another process, so it must not be signalled. Waiting after
  // the kill makes sure the child is gone before `root_` removes the directory it runs in.
  if (pid_ > 0 && !exitCode_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

GatewayProcess& GatewayProcess::start() {
  // Once the process has ended, the same directory can be started again (a restart).
  if (pid_ > 0 && !exitCode_) throw std::logic_error("gateway already started");
  // Without this, waitExit() would return the previous run's code at once.
  exitCode_.reset();
  const std::string argv0 = options_.argv0.empty() ? binaryPath_ : options_.argv0;
  const std::string workDir = options_.workDir.empty() ? programDir_ : options_.workDir;
  // Both arrays are complete before the fork because growing a vector allocates. They point into
  // `options_` and local strings, which stay unchanged until the exec. With launcher {"/bin/run"}
  // and args {"service"} the list is "/bin/run", the binary's path, "service", null. The exec
  // searches no PATH, so a launcher needs a path.
  std::vector<char*> argv;
  for (std::string& arg : options_.launcher) argv.push_back(arg.data());
  argv.push_back(
      const_cast<char*>(options_.launcher.empty() ? argv0.c_str() : binaryPath_.c_str()));
  for (std::string& arg : options_.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // An added variable replaces an inherited one of its name.
  std::vector<char*> envp;
  for (char** inherited = environ; *inherited != nullptr; ++inherited) {
    const std::string_view name(*inherited, std::strcspn(*inherited, "="));
    // The "=" is part of the comparison, so an added "PATHS=x" does not replace an inherited
    // "PATH=y".
    const bool replaced = std::any_of(
        options_.environment.begin(), options_.environment.end(),
        [name](const std::string& added) { return added.starts_with(std::string(name) + "="); });
    if (!replaced) envp.push_back(*inherited);
  }
  for (std::string& variable : options_.environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  // Truncating gives a restarted process empty output files. Close-on-exec drops this descriptor
  // in the child, where the duplicate on standard output stays open.
  const int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot create the stdout file");
  const int err = options_.captureStderr
                      ? ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                      : STDERR_FILENO;
  if (err < 0) throw std::runtime_error("cannot create the stderr file");
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec. The gateway starts with the default
    // broken-pipe action, as from a shell, not with this test program's.
    ::signal(SIGPIPE, SIG_DFL);
    // A failed set-up step or exec shows up as exit code 127 in waitExit(), not as an exception
    // from start().
    if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
        ::chdir(workDir.c_str()) != 0) {
      ::_exit(127);
    }
    ::execve(options_.launcher.empty() ? binaryPath_.c_str() : argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  if (err != STDERR_FILENO) ::close(err);
  // Tested after the closes so that a failed fork leaks no descriptor.
  if (pid_ < 0) throw std::runtime_error("fork failed");
  return *this;
}

std::vector<std::string> GatewayProcess::logLines() const {
  return logLinesIn(programDir_ + "/Log");
}

bool GatewayProcess::waitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  return eventually(
      [&] {
        // Reads all files afresh on each poll. start() does not clear the log directory, so a line
        // from an earlier run matches too.
        for (const std::string& line : logLines()) {
          if (line.find(text) != std::string::npos) return true;
        }
        return false;
      },
      timeout, std::chrono::milliseconds(20));
}

std::optional<int> GatewayProcess::waitExit(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so later calls return the stored code.
  if (exitCode_ || pid_ <= 0) return exitCode_;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // A process ended by SIGKILL (9) gives 137.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout, std::chrono::milliseconds(10));
  return exitCode_;
}

std::string GatewayProcess::stdoutText() const {
  return readFile(stdoutPath_);
}

std::string GatewayProcess::stderrText() const {
  return readFile(stderrPath_);
}

}  // namespace zgw::test
