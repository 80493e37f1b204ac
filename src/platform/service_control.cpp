/*
 * Starts the installed service or asks for its state, tests the single-instance guard, and runs
 * the process as the service. In that last role the manager's controls and the gateway's own
 * reports become requests on one queue, which Execute handles one at a time on the thread that
 * called run(). Its answers go through a second queue to a pump thread, which hands them to the
 * platform. The last status, the stop callback and the end flag are shared between these threads
 * under lastLock_.
 */
#include "platform/service_control.h"

#include <chrono>
#include <thread>

#include "platform/process.h"

namespace zgw {
namespace {

constexpr int kPolls = 6;

// Closes the service's handle before the manager's on every way out.
class OpenedService {
 public:
  OpenedService(ServiceManagerApi& api, std::uint32_t access) : api_(api) {
    manager_ = api_.openManager(kScManagerConnect);
    if (manager_ != 0) service_ = api_.openService(manager_, kServiceName, access);
  }
  ~OpenedService() {
    if (service_ != 0) api_.close(service_);
    if (manager_ != 0) api_.close(manager_);
  }
  OpenedService(const OpenedService&) = delete;
  OpenedService& operator=(const OpenedService&) = delete;

  ServiceManagerApi::Handle handle() const { return service_; }

 private:
  ServiceManagerApi& api_;
  ServiceManagerApi::Handle manager_ = 0;
  ServiceManagerApi::Handle service_ = 0;
};

}  // namespace

// The test itself takes the guard, so a second call in the same process finds the name in use and
// gives true.
bool isRunning(const CreateMutexFn& createMutex) {
  return createMutex(kMutexName) == kErrorAlreadyExists;
}

bool checkService(ServiceManagerApi& api, const SleepFn& sleep) {
  OpenedService opened(api, kServiceStart | kServiceQueryStatus);
  // Both platforms refuse to start a service that already runs, so that case gives false too.
  if (opened.handle() == 0 || !api.start(opened.handle())) return false;
  for (int poll = 0; poll < kPolls; ++poll) {
    ServiceStatus status;
    if (!api.queryStatus(opened.handle(), status)) return false;
    // The state judged is the one read before the wait, so a quick service is seen at poll two.
    sleep();
    if (status.currentState == kServiceRunning) return true;
  }
  return false;
}

bool isServiceRunning(ServiceManagerApi& api) {
  OpenedService opened(api, kServiceQueryStatus);
  if (opened.handle() == 0) return false;
  // A failed query leaves the zeroed record, which reads as not running.
  ServiceStatus status;
  (void)api.queryStatus(opened.handle(), status);
  return status.currentState == kServiceRunning;
}

service::Result service::Execute(const std::vector<std::string>& /*args*/,
                                 ServiceQueue<ChangeRequest>& requests,
                                 ServiceQueue<ServiceStatus>& statuses) {
  // Running is reported only once the backends can reach the control port.
  statuses.put({kServiceStartPending, 0, 1, kStartWaitHintMs});
  // The thread gets its own copy of the callable and may outlive this call.
  std::thread(mainLoop_).detach();
  Result result;
  std::optional<std::uint32_t> drainHint;  // set once the gateway drains on a stop
  bool stopping = false;
  while (auto request = requests.take()) {
    if (request->cmd == kServiceControlInterrogate) {
      statuses.put(request->currentStatus);
    } else if (request->cmd == kGatewayReady) {
      statuses.put({kServiceRunning, kServiceAcceptStop | kServiceAcceptShutdown, 0, 0});
    } else if (request->cmd == kGatewayFailed) {
      result = {true, static_cast<std::uint32_t>(request->eventData)};
      break;
    } else if (request->cmd == kGatewayDrains) {
      // Until this arrives a stop ends the loop at once, without calling the gateway.
      drainHint = static_cast<std::uint32_t>(request->eventData);
    } else if (request->cmd == kGatewayStopped && stopping) {
      // The pending status with the drain hint is already out, so the final one below is skipped.
      return result;
    } else if (request->cmd == kServiceControlStop || request->cmd == kServiceControlShutdown) {
      if (!drainHint) break;
      // The manager waits as long as the drain may take; a second stop cuts it short.
      if (!stopping) statuses.put({kServiceStopPending, 0, 1, *drainHint});
      stopping = true;
      stopGateway_();
    }
  }
  statuses.put({kServiceStopPending, 0, 0, 0});
  return result;
}

bool IsRunning() {
  return isRunning(createPlatformMutex);
}

bool CheckService() {
  const auto manager = makeServiceManager();
  return checkService(*manager, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
}

bool IsServiceRunning() {
  const auto manager = makeServiceManager();
  return isServiceRunning(*manager);
}

service::Result ServiceDispatch::run(std::function<void(StartupReport&)> mainLoop) {
  ServiceQueue<ServiceStatus> statuses;
  // Reports flow to the manager while Execute still waits for requests.
  std::thread pump([this, &statuses] {
    while (auto status = statuses.take()) {
      {
        std::lock_guard lock(lastLock_);
        last_ = *status;
      }
      passOn_(*status, {});
    }
  });
  service handler([this, mainLoop = std::move(mainLoop)] { mainLoop(*this); },
                  [this] {
                    std::function<void()> onStop;
                    {
                      std::lock_guard lock(lastLock_);
                      // Copied so that the callback runs unlocked: it may report back through
                      // control(), which takes the same lock.
                      onStop = onStop_;
                    }
                    onStop();
                  });
  const service::Result result = handler.Execute({}, requests_, statuses);
  statuses.close();
  // Once the pump has ended, no earlier status can follow the stopped report, and last_ has no
  // other writer.
  pump.join();
  {
    std::lock_guard lock(lastLock_);
    done_ = true;
    last_ = {kServiceStopped, 0, 0, 0};
  }
  passOn_(last_, result);
  return result;
}

void ServiceDispatch::control(std::uint32_t cmd, std::uint32_t eventType,
                              std::uintptr_t eventData) {
  std::lock_guard lock(lastLock_);
  if (done_) return;
  // The request carries the status as of now, which is what an interrogate is answered with.
  requests_.put({cmd, eventType, eventData, last_});
}

void ServiceDispatch::ready() {
  control(kGatewayReady);
}

void ServiceDispatch::failed(std::uint32_t exitCode) {
  // The exit code travels as the event data; Execute turns it into a service-specific result.
  control(kGatewayFailed, 0, exitCode);
}

void ServiceDispatch::stopWith(std::function<void()> onStop, std::chrono::seconds drain) {
  {
    std::lock_guard lock(lastLock_);
    // Stored before the drain request is queued, so Execute never calls an unset callback on a
    // stop. The hint is in milliseconds: a drain of 30 s gives 30000 plus the margin.
    onStop_ = std::move(onStop);
  }
  const auto hint = std::chrono::duration_cast<std::chrono::milliseconds>(drain).count();
  control(kGatewayDrains, 0, static_cast<std::uintptr_t>(hint) + kStopMarginMs);
}

void ServiceDispatch::stopped() {
  control(kGatewayStopped);
}

}  // namespace zgw
