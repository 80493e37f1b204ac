#include "platform/process_linux.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/handover.h"
#include "platform/process.h"

namespace zgw {
namespace {

constexpr char kSystemd[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// Handles given out by SystemdManager point at one of these.
struct BusObject {
  virtual ~BusObject() = default;
};

struct ManagerObject final : BusObject {
  explicit ManagerObject(sd_bus* b) : bus(b) {}
  ~ManagerObject() override { sd_bus_flush_close_unref(bus); }
  sd_bus* bus;
};

struct UnitObject final : BusObject {
  UnitObject(sd_bus* b, std::string u, std::string p)
      : bus(sd_bus_ref(b)), unit(std::move(u)), path(std::move(p)) {}
  ~UnitObject() override { sd_bus_unref(bus); }
  sd_bus* bus;
  std::string unit;
  std::string path;
};

template <class T>
T* object(ServiceManagerApi::Handle handle) {
  return dynamic_cast<T*>(reinterpret_cast<BusObject*>(handle));
}

ServiceManagerApi::Handle toHandle(BusObject* object) {
  return reinterpret_cast<ServiceManagerApi::Handle>(object);
}

struct BusError {
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
  sd_bus_error error = SD_BUS_ERROR_NULL;
};

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// A string property of the unit; empty when it cannot be read.
std::string unitProperty(const UnitObject& unit, const char* property) {
  BusError error;
  char* value = nullptr;
  if (sd_bus_get_property_string(unit.bus, kSystemd, unit.path.c_str(), kUnitInterface, property,
                                 &error.error, &value) < 0) {
    return {};
  }
  std::string text(value);
  std::free(value);
  return text;
}

std::uint32_t mapActiveState(const std::string& state) {
  if (state == "active" || state == "reloading" || state == "refreshing") return kServiceRunning;
  if (state == "activating") return kServiceStartPending;
  if (state == "deactivating") return kServiceStopPending;
  return kServiceStopped;
}

// The dispatcher's link to systemd: the status reports become readiness notifications. The exit
// code reaches systemd as the process's exit status.
void notifySystemd(const ServiceStatus& status, const service::Result& /*result*/) {
  switch (status.currentState) {
    case kServiceRunning:
      sd_notify(0, "READY=1\nSTATUS=Running");
      break;
    case kServiceStopPending:
      if (status.waitHint == 0) {
        sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
      } else {
        // A drain longer than the unit's stop time-out extends it.
        sd_notifyf(0, "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=%llu",
                   static_cast<unsigned long long>(status.waitHint) * 1000);
      }
      break;
    case kServiceStopped:
      sd_notify(0, "STATUS=Stopped");
      break;
    default:
      break;
  }
}

// The single-instance guard's socket, once held.
std::atomic<int> guardFd{-1};

std::mutex reloadLock;  // guards reloadHandler
std::function<void()> reloadHandler;

// Beyond what the unit and the start raise the limit to.
constexpr int kMaxDescriptors = 1 << 20;

// Set once this process keeps the console for the gateways after it (`keepConsole`).
std::atomic<bool> keeping{false};

// Sends `signal` to every child of this process.
void passOn(int signal) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) ::kill(child, signal);
  }
}

void requestReload() {
  std::function<void()> handler;
  {
    std::lock_guard hold(reloadLock);
    handler = reloadHandler;
  }
  if (handler) handler();
}

}  // namespace

void reloadWith(std::function<void()> onReload) {
  std::lock_guard hold(reloadLock);
  reloadHandler = std::move(onReload);
}

bool becomeServiceMainProcess(int pid) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return true;
  // Before the old process ends: systemd takes the end of its main process for the service's.
  if (sd_notifyf(0, "MAINPID=%d\nREADY=1\nSTATUS=Running", pid) <= 0) return false;
  return sd_notify_barrier(0, 5'000'000) >= 0;
}

int instanceGuardDescriptor() {
  return guardFd.load();
}

void adoptInstanceGuard(int fd) {
  guardFd.store(fd);
}

std::uint32_t createPlatformMutex(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The leading NUL byte puts the name in the abstract namespace.
  if (name.size() + 1 > sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return static_cast<std::uint32_t>(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EADDRINUSE ? kErrorAlreadyExists : static_cast<std::uint32_t>(error);
  }
  // Never closed: the process holds the name until it ends, or a reload passes it on.
  guardFd.store(fd);
  return 0;
}

std::string unitName(const std::string& name) {
  std::string unit;
  for (const char c : name) {
    unit += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return unit + ".service";
}

ServiceManagerApi::Handle SystemdManager::openManager(std::uint32_t /*access*/) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return 0;
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  return toHandle(new ManagerObject(bus));
}

// The access asked for is not checked here: systemd decides per call, when the unit is started.
ServiceManagerApi::Handle SystemdManager::openService(Handle manager, const std::string& name,
                                                      std::uint32_t /*access*/) {
  const auto* owner = object<ManagerObject>(manager);
  if (owner == nullptr) return 0;
  const std::string unit = unitName(name);
  BusError error;
  sd_bus_message* raw = nullptr;
  // LoadUnit, not GetUnit: systemd unloads installed units that are inactive.
  if (sd_bus_call_method(owner->bus, kSystemd, kManagerPath, kManagerInterface, "LoadUnit",
                         &error.error, &raw, "s", unit.c_str()) < 0) {
    return 0;
  }
  Message reply(raw);
  const char* path = nullptr;
  if (sd_bus_message_read(reply.get(), "o", &path) < 0) return 0;
  auto opened = std::make_unique<UnitObject>(owner->bus, unit, path);
  if (unitProperty(*opened, "LoadState") != "loaded") return 0;
  return toHandle(opened.release());
}

bool SystemdManager::start(Handle service) {
  const auto* unit = object<UnitObject>(service);
  if (unit == nullptr) return false;
  // systemd accepts a start of an active unit; the service manager's contract refuses it.
  if (mapActiveState(unitProperty(*unit, "ActiveState")) == kServiceRunning) return false;
  BusError error;
  sd_bus_message* raw = nullptr;
  const int result =
      sd_bus_call_method(unit->bus, kSystemd, kManagerPath, kManagerInterface, "StartUnit",
                         &error.error, &raw, "ss", unit->unit.c_str(), "replace");
  Message reply(raw);
  return result >= 0;
}

bool SystemdManager::queryStatus(Handle service, ServiceStatus& status) {
  const auto* unit = object<UnitObject>(service);
  if (unit == nullptr) return false;
  const std::string state = unitProperty(*unit, "ActiveState");
  if (state.empty()) return false;
  status = {mapActiveState(state), 0, 0, 0};
  if (status.currentState == kServiceRunning) {
    status.controlsAccepted = kServiceAcceptStop | kServiceAcceptShutdown;
  }
  return true;
}

void SystemdManager::close(Handle handle) {
  delete reinterpret_cast<BusObject*>(handle);
}

std::unique_ptr<ServiceManagerApi> makeServiceManager() {
  return std::make_unique<SystemdManager>();
}

void ignoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

int RunService(std::function<void(StartupReport&)> mainLoop) {
  // Not started by systemd as a notify service: the dispatcher fails at once.
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return 0;

  // Blocked before any thread exists, so every thread inherits the mask and SIGTERM is only
  // ever taken by the waiter below, as the stop request.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Never destroyed: the gateway and the waiter are never joined and may still report to it.
  auto* dispatch = new ServiceDispatch(notifySystemd);
  std::thread([dispatch, stopSignals] {
    // Every SIGTERM is a stop request: a second one cuts a drain short.
    for (;;) {
      int signal = 0;
      if (sigwait(&stopSignals, &signal) != 0) continue;
      if (signal == SIGTERM) dispatch->control(kServiceControlStop);
      if (signal == SIGHUP) requestReload();
    }
  }).detach();
  return static_cast<int>(dispatch->run(std::move(mainLoop)).exitCode);
}

void watchConsoleStop(std::function<void()> onStop) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // The gateways that reloads start from here end up this process's children, for
  // `keepConsole` to wait for.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Never joined: it waits for the life of the process.
  std::thread([onStop = std::move(onStop), stopSignals] {
    for (;;) {
      siginfo_t info{};
      if (sigwaitinfo(&stopSignals, &info) < 0) continue;
      if (keeping.load()) {
        // Ctrl-C reaches the gateways from the terminal already; what was sent to this process
        // alone is passed on.
        if (info.si_code == SI_USER && info.si_pid != ::getpid()) passOn(info.si_signo);
      } else if (info.si_signo == SIGHUP) {
        requestReload();
      } else {
        onStop();
      }
    }
  }).detach();
}

void keepConsole() {
  keeping.store(true);
  // Nothing but the console's streams stays open here.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < kMaxDescriptors; ++fd) ::close(fd);
  }
  int status = 0;
  for (;;) {
    int ended = 0;
    const pid_t pid = ::waitpid(-1, &ended, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) break;
    status = WIFSIGNALED(ended) ? 128 + WTERMSIG(ended) : WEXITSTATUS(ended);
  }
  std::_Exit(status);
}

}  // namespace zgw
