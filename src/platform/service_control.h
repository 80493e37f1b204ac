#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace zgw {

/// The service name and the single-instance guard's name, the same on every platform.
inline constexpr char kServiceName[] = "Zorvel Gateway";
inline constexpr char kMutexName[] = "Global\\{ZORVELGATEWAY-MUTEX-4FDE-0575-51D5AEB5BBBA}";

/// Codes under their Windows names; the Linux side maps its own states onto them.
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x4;
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
/// The gateway's own requests to its handler, beyond the range of the manager's control codes.
inline constexpr std::uint32_t kGatewayReady = 0x10000;
inline constexpr std::uint32_t kGatewayFailed = 0x10001;  ///< the exit code in `eventData`
/// The gateway drains on a stop; `eventData` holds the wait hint of the stop in milliseconds.
inline constexpr std::uint32_t kGatewayDrains = 0x10002;
/// The gateway has finished its stop.
inline constexpr std::uint32_t kGatewayStopped = 0x10003;
/// How long the manager is to wait for the running report: certificate generation comes first.
inline constexpr std::uint32_t kStartWaitHintMs = 30'000;
/// What a stop needs beyond the drain: cutting what is left and storing the log.
inline constexpr std::uint32_t kStopMarginMs = 10'000;

/// A status report as the handler sends it to the service manager.
struct ServiceStatus {
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

/// A change request as the handler receives it; `currentStatus` is the last status passed on.
struct ChangeRequest {
  std::uint32_t cmd = 0;
  std::uint32_t eventType = 0;
  std::uintptr_t eventData = 0;
  ServiceStatus currentStatus;
};

/// The service manager's operations that the decision logic needs. A handle of 0 is a failure;
/// every other handle is closed with `close`.
class ServiceManagerApi {
 public:
  using Handle = std::uintptr_t;
  virtual ~ServiceManagerApi() = default;
  /// Connects to the local machine's service manager.
  virtual Handle openManager(std::uint32_t access) = 0;
  /// Opens the service `name`; fails when it is not installed or the access is denied.
  virtual Handle openService(Handle manager, const std::string& name, std::uint32_t access) = 0;
  /// Starts the service without arguments; fails, for instance, when it runs already.
  virtual bool start(Handle service) = 0;
  /// Reads the service's status into `status`; false on failure.
  virtual bool queryStatus(Handle service, ServiceStatus& status) = 0;
  virtual void close(Handle handle) = 0;
};

/// Creates (or finds) the machine-wide named mutex; gives 0, or the platform's error code, with
/// `kErrorAlreadyExists` when another process holds it.
using CreateMutexFn = std::function<std::uint32_t(const std::string& name)>;

/// Waits between the polls of `checkService`.
using SleepFn = std::function<void()>;

/// True when another instance holds the machine-wide single-instance guard; otherwise this
/// process now holds it, for the rest of its life. A failure counts as no other instance.
bool IsRunning();

/// Starts the installed service and gives true once it was seen running (at most six polls).
bool CheckService();

/// True when the installed service is running.
bool IsServiceRunning();

/// `IsRunning` against a mutex creator.
bool isRunning(const CreateMutexFn& createMutex);
/// `CheckService` against a manager: start, then at most six polls with `sleep` between them.
bool checkService(ServiceManagerApi& api, const SleepFn& sleep);
/// `IsServiceRunning` against a manager.
bool isServiceRunning(ServiceManagerApi& api);

/// A blocking first-in first-out queue between the handler and the dispatcher.
template <class T>
class ServiceQueue {
 public:
  void put(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }
  /// Waits for the next item; none once `close` was called and everything was taken.
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards items_ and closed_
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

/// The service handler. `mainLoop` is the gateway, started on a thread of its own;
/// `stopGateway` passes a stop request on to a gateway that drains.
class service {
 public:
  struct Result {
    bool serviceSpecific = false;
    std::uint32_t exitCode = 0;
    bool operator==(const Result&) const = default;
  };

  explicit service(std::function<void()> mainLoop, std::function<void()> stopGateway = {})
      : mainLoop_(std::move(mainLoop)), stopGateway_(std::move(stopGateway)) {}

  /// Reports start-pending, starts `mainLoop` (never joined), answers requests until stop,
  /// shutdown or `kGatewayFailed`, then reports stop-pending. `kGatewayReady` makes it report
  /// running. Once the gateway has sent `kGatewayDrains`, a stop or shutdown instead reports
  /// stop-pending with the gateway's wait hint and calls `stopGateway` (again at every further
  /// one), and the handler returns at `kGatewayStopped`. Gives the failure's service-specific
  /// exit code, or 0. Any thread may call it.
  Result Execute(const std::vector<std::string>& args, ServiceQueue<ChangeRequest>& requests,
                 ServiceQueue<ServiceStatus>& statuses);

 private:
  std::function<void()> mainLoop_;
  std::function<void()> stopGateway_;
};

/// The platform-neutral half of a service dispatcher: runs `Execute` and passes its status
/// reports on to the service manager through `passOn`, remembering the last one for the
/// change requests. It is the `StartupReport` of the gateway that it runs.
class ServiceDispatch final : public StartupReport {
 public:
  using PassOn = std::function<void(const ServiceStatus& status, const service::Result& result)>;

  explicit ServiceDispatch(PassOn passOn) : passOn_(std::move(passOn)) {}

  /// Runs `Execute` on the calling thread, with `mainLoop` given this object as its report; when
  /// it returns, reports the service stopped with `Execute`'s result and gives that result.
  service::Result run(std::function<void(StartupReport&)> mainLoop);

  /// Hands a control from the service manager to the handler. Called from the platform's control
  /// thread; controls that arrive after the handler has returned are dropped.
  void control(std::uint32_t cmd, std::uint32_t eventType = 0, std::uintptr_t eventData = 0);

  /// The gateway's reports, handed to the handler as `kGatewayReady`, `kGatewayFailed`,
  /// `kGatewayDrains` and `kGatewayStopped`.
  void ready() override;
  void failed(std::uint32_t exitCode) override;
  void stopWith(std::function<void()> onStop, std::chrono::seconds drain) override;
  void stopped() override;

 private:
  PassOn passOn_;
  ServiceQueue<ChangeRequest> requests_;
  std::mutex lastLock_;  // guards last_, done_ and onStop_
  ServiceStatus last_;
  bool done_ = false;
  std::function<void()> onStop_;
};

}  // namespace zgw
