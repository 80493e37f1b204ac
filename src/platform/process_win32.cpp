// The platform layer on Windows: the named kernel mutex and the service control manager.
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/wide_text.h"

namespace zgw {
namespace {

using CreateMutexWFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR);

SC_HANDLE sc(ServiceManagerApi::Handle handle) {
  return reinterpret_cast<SC_HANDLE>(handle);
}

ServiceManagerApi::Handle toHandle(SC_HANDLE handle) {
  return reinterpret_cast<ServiceManagerApi::Handle>(handle);
}

class Win32Manager final : public ServiceManagerApi {
 public:
  Handle openManager(std::uint32_t access) override {
    return toHandle(OpenSCManagerW(nullptr, nullptr, access));
  }
  Handle openService(Handle manager, const std::string& name, std::uint32_t access) override {
    return toHandle(OpenServiceW(sc(manager), widen(name).c_str(), access));
  }
  bool start(Handle service) override { return StartServiceW(sc(service), 0, nullptr) != FALSE; }
  bool queryStatus(Handle service, ServiceStatus& status) override {
    SERVICE_STATUS raw{};
    if (QueryServiceStatus(sc(service), &raw) == FALSE) return false;
    status = {raw.dwCurrentState, raw.dwControlsAccepted, raw.dwCheckPoint, raw.dwWaitHint};
    return true;
  }
  void close(Handle handle) override { CloseServiceHandle(sc(handle)); }
};

// Set by RunService before the dispatcher starts; ServiceMain takes no context of its own.
std::function<void(StartupReport&)> serviceMainLoop;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
// Stored before the stopped report, after which the dispatcher may return at once.
std::atomic<std::uint32_t> processExitCode{0};

void passOn(const ServiceStatus& status, const service::Result& result) {
  if (status.currentState == kServiceStopped) processExitCode = result.exitCode;
  SERVICE_STATUS raw{};
  raw.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  raw.dwCurrentState = status.currentState;
  raw.dwControlsAccepted = status.controlsAccepted;
  raw.dwWin32ExitCode = result.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : result.exitCode;
  raw.dwServiceSpecificExitCode = result.serviceSpecific ? result.exitCode : 0;
  raw.dwCheckPoint = status.checkPoint;
  raw.dwWaitHint = status.waitHint;
  SetServiceStatus(statusHandle, &raw);
}

DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  static_cast<ServiceDispatch*>(context)->control(control, eventType,
                                                  reinterpret_cast<std::uintptr_t>(eventData));
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  // Never destroyed: the manager may still deliver a control after the stopped report.
  auto* dispatch = new ServiceDispatch(passOn);
  static const std::wstring name = widen(kServiceName);
  statusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), controlHandler, dispatch);
  if (statusHandle == nullptr) return;
  dispatch->run(serviceMainLoop);
}

}  // namespace

std::uint32_t createPlatformMutex(const std::string& name) {
  // Looked up by name at the first call.
  static const auto create = reinterpret_cast<CreateMutexWFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateMutexW")));
  if (create == nullptr) return GetLastError();
  // A success need not clear the last-error code, and a stale one must not read as a failure.
  SetLastError(ERROR_SUCCESS);
  // The handle is never closed: the process holds the mutex until it ends.
  (void)create(nullptr, FALSE, widen(name).c_str());
  return GetLastError();
}

std::unique_ptr<ServiceManagerApi> makeServiceManager() {
  return std::make_unique<Win32Manager>();
}

// Windows has no reload request; a restart (a stop with drain, then a start) stands for it.
void reloadWith(std::function<void()> /*onReload*/) {}

// Windows has no broken-pipe signal: a send to a reset connection fails with an error.
void ignoreBrokenPipe() {}

void watchConsoleStop(std::function<void()> onStop) {
  static std::function<void()> handler;
  handler = std::move(onStop);
  SetConsoleCtrlHandler(
      [](DWORD type) -> BOOL {
        if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) {
          return FALSE;
        }
        handler();
        return TRUE;
      },
      TRUE);
}

int RunService(std::function<void(StartupReport&)> mainLoop) {
  serviceMainLoop = std::move(mainLoop);
  static std::wstring name = widen(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  // Fails at once when the process was not started by the service manager; ignored.
  (void)StartServiceCtrlDispatcherW(table);
  return static_cast<int>(processExitCode.load());
}

}  // namespace zgw
