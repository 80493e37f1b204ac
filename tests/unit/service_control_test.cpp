/*
 * Tests the platform-neutral service logic in three layers, without a real service manager. First
 * a scripted manager shows how checkService starts and polls a service and how isServiceRunning
 * reads it. Then the handler's Execute is fed queues of requests filled in advance, and the
 * reports it leaves are compared in order. Last, ServiceDispatch runs the whole path with controls
 * sent from outside while run() is active. A normal life goes from start-pending through running
 * and stop-pending to stopped, and the last of these comes from the dispatcher, not from Execute.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace zgw {
namespace {

// The reports the tests expect; the first two also serve as the current status that a request
// carries into Execute.
constexpr ServiceStatus kStartPendingReport{kServiceStartPending, 0, 1, kStartWaitHintMs};
constexpr ServiceStatus kRunningReport{kServiceRunning, 5, 0, 0};
constexpr ServiceStatus kStopPendingReport{kServiceStopPending, 0, 0, 0};
constexpr ServiceStatus kStoppedReport{kServiceStopped, 0, 0, 0};

// A service manager that plays back a script and writes down every call.
class FakeManager final : public ServiceManagerApi {
 public:
  bool connects = true;
  bool installed = true;
  bool startSucceeds = true;
  std::vector<std::uint32_t> states;  // one per query; the last one repeats
  int failQueryAt = -1;               // index of the query that fails
  std::vector<std::string> calls;

  // Handle 0 stands for failure. The manager is 1 and the service 2, so the recorded calls show
  // which of the two was passed on.
  Handle openManager(std::uint32_t access) override {
    calls.push_back("openManager " + std::to_string(access));
    return connects ? 1 : 0;
  }
  Handle openService(Handle manager, const std::string& name, std::uint32_t access) override {
    calls.push_back("openService " + std::to_string(manager) + " " + name + " " +
                    std::to_string(access));
    return installed ? 2 : 0;
  }
  bool start(Handle service) override {
    calls.push_back("start " + std::to_string(service));
    return startSucceeds;
  }
  bool queryStatus(Handle service, ServiceStatus& status) override {
    calls.push_back("query " + std::to_string(service));
    // A failing query is counted too, so failQueryAt is an index over all queries, starting at 0.
    // On failure the caller's status record is left untouched.
    const int index = queries_++;
    if (index == failQueryAt) return false;
    // Past the end of the script the index is held at the last entry: with two states, the query
    // with index 5 reads entry 1. The script needs at least one state, or at() throws.
    status.currentState = states.at(std::min<std::size_t>(index, states.size() - 1));
    return true;
  }
  void close(Handle handle) override { calls.push_back("close " + std::to_string(handle)); }

  int queries() const { return queries_; }

 private:
  int queries_ = 0;
};

struct ServiceCase {
  const char* name;
  bool connects;
  bool installed;
  bool startSucceeds;
  std::vector<std::uint32_t> states;
  int failQueryAt;
  // True just when this call started the service and then saw it running. A refused start gives
  // false with no polling, even if the service already runs.
  bool wantCheck;
  // There are at most six polls, with a sleep after each one that succeeds. Start-pending followed
  // by running gives 2 sleeps; a query that fails at index 2 also leaves 2, because the failure
  // ends the loop before the third sleep.
  int wantSleeps;
  bool wantRunning;  // what IsServiceRunning then says
};

void PrintTo(const ServiceCase& c, std::ostream* out) {
  *out << c.name;
}

class ServiceDecision : public ::testing::TestWithParam<ServiceCase> {
 protected:
  // Builds a new manager on each call, so the two halves of a test start with their own query
  // counter and call list.
  FakeManager fake() const {
    FakeManager manager;
    manager.connects = GetParam().connects;
    manager.installed = GetParam().installed;
    manager.startSucceeds = GetParam().startSucceeds;
    manager.states = GetParam().states;
    manager.failQueryAt = GetParam().failQueryAt;
    return manager;
  }
};

TEST_P(ServiceDecision, CheckServiceThenIsServiceRunning) {
  const ServiceCase& c = GetParam();
  FakeManager checked = fake();
  int sleeps = 0;
  // The injected sleep just counts, so the six-poll cases finish without real waiting.
  EXPECT_EQ(checkService(checked, [&sleeps] { ++sleeps; }), c.wantCheck);
  EXPECT_EQ(sleeps, c.wantSleeps);

  // The service now stays in the last state of the script.
  FakeManager queried = fake();
  // Connection and installation still come from the case, so noServiceManager reads as not running
  // although its script says running. The query failure is cleared to test the final state alone.
  queried.states = {c.states.back()};
  queried.failQueryAt = -1;
  EXPECT_EQ(isServiceRunning(queried), c.wantRunning);
}

// In runningOnlyAtTheSeventhPoll the two answers differ on purpose: six polls read the states
// before the last one, so checkService gives up, while a later isServiceRunning finds the service
// running.
const ServiceCase kServiceCases[] = {
    {"installedAndStopped",
     true,
     true,
     true,
     {kServiceStartPending, kServiceRunning},
     -1,
     true,
     2,
     true},
    {"alreadyRunning", true, true, false, {kServiceRunning}, -1, false, 0, true},
    {"notInstalled", true, false, true, {kServiceStopped}, -1, false, 0, false},
    {"noServiceManager", false, true, true, {kServiceRunning}, -1, false, 0, false},
    {"slowerThanSixPolls", true, true, true, {kServiceStartPending}, -1, false, 6, false},
    {"runningOnlyAtTheSeventhPoll",
     true,
     true,
     true,
     {1, 2, 2, 2, 2, 2, kServiceRunning},
     -1,
     false,
     6,
     true},
    {"queryFailsAtTheThirdPoll", true, true, true, {kServiceStartPending}, 2, false, 2, false},
};
// The case name becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceDecision, ::testing::ValuesIn(kServiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceHandles, AskForTheirAccessAndCloseTheServiceBeforeTheManager) {
  FakeManager started;
  started.states = {kServiceRunning};
  EXPECT_TRUE(checkService(started, [] {}));
  // The last number of an open call is the access asked for: 20 on the service here, where it is
  // started and queried, but 4 below, where it is just queried.
  EXPECT_EQ(started.calls,
            (std::vector<std::string>{"openManager 1", "openService 1 Zorvel Gateway 20", "start 2",
                                      "query 2", "close 2", "close 1"}));

  FakeManager failing;
  failing.states = {kServiceRunning};
  failing.failQueryAt = 0;
  // A failed query is not tested: the zeroed record reads as not running.
  EXPECT_FALSE(isServiceRunning(failing));
  EXPECT_EQ(failing.calls,
            (std::vector<std::string>{"openManager 1", "openService 1 Zorvel Gateway 4", "query 2",
                                      "close 2", "close 1"}));

  FakeManager missing;
  missing.installed = false;
  EXPECT_FALSE(isServiceRunning(missing));
  // Without a service handle the manager handle must still be closed.
  EXPECT_EQ(missing.calls.back(), "close 1");
}

// Closing first is what ends the loop: take() still hands out the reports left in the queue and
// then an empty optional. Call it once Execute has returned, since the queue is closed afterwards.
std::vector<ServiceStatus> drain(ServiceQueue<ServiceStatus>& statuses) {
  statuses.close();
  std::vector<ServiceStatus> out;
  while (auto status = statuses.take()) out.push_back(*status);
  return out;
}

TEST(ServiceExecute, ReportsRunningWhenReadyAndAnswersRequestsUntilTheEnd) {
  const ChangeRequest ready{kGatewayReady, 0, 0, kStartPendingReport};
  // The third field carries the event's data, here the exit code that comes back in the
  // service-specific result {true, 1}.
  const ChangeRequest failed{kGatewayFailed, 0, 1, kStartPendingReport};
  // The last field is the status current when the request was made. Interrogate is answered with
  // that copy, which is why the first case expects kRunningReport twice.
  const ChangeRequest interrogate{kServiceControlInterrogate, 0, 0, kRunningReport};
  const ChangeRequest pause{kServiceControlPause, 0, 0, kRunningReport};
  const ChangeRequest resume{kServiceControlContinue, 0, 0, kRunningReport};
  const ChangeRequest stop{kServiceControlStop, 0, 0, kRunningReport};
  const ChangeRequest shutdown{kServiceControlShutdown, 0, 0, kRunningReport};
  const ChangeRequest stopWhileStarting{kServiceControlStop, 0, 0, kStartPendingReport};
  struct Case {
    const char* name;
    std::vector<ChangeRequest> requests;
    std::vector<ServiceStatus> want;
    service::Result wantResult;
  };
  // A stop or a failed start ends Execute at once here, as these gateways do not drain. Requests
  // behind it stay in the queue: in stoppedBeforeReady the later ready brings no running report.
  const Case cases[] = {
      {"readyInterrogateThenStop",
       {ready, interrogate, stop},
       {kStartPendingReport, kRunningReport, kRunningReport, kStopPendingReport},
       {}},
      {"pauseAndContinueIgnored",
       {ready, pause, resume, shutdown},
       {kStartPendingReport, kRunningReport, kStopPendingReport},
       {}},
      {"nothingTakenAfterStop",
       {ready, stop, interrogate},
       {kStartPendingReport, kRunningReport, kStopPendingReport},
       {}},
      {"stoppedBeforeReady",
       {stopWhileStarting, ready},
       {kStartPendingReport, kStopPendingReport},
       {}},
      {"failedStartIsServiceSpecific",
       {failed, ready},
       {kStartPendingReport, kStopPendingReport},
       {true, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the handler so that it outlives it, as the callback holds a reference. A
    // second call of the callback would throw, because a promise can be set once.
    std::promise<void> started;
    service handler([&started] { started.set_value(); });
    ServiceQueue<ChangeRequest> requests;
    ServiceQueue<ServiceStatus> statuses;
    // The whole script is queued before Execute runs, which makes the order fixed. Each script
    // therefore contains a request that ends Execute.
    for (const auto& request : c.requests) requests.put(request);

    const service::Result result = handler.Execute({"service"}, requests, statuses);

    EXPECT_EQ(result, c.wantResult);
    EXPECT_EQ(drain(statuses), c.want);
    // The wait leaves room for the callback to run on another thread and fails the test, instead
    // of hanging it, if it is never called.
    EXPECT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

// A gateway that drains is told of every stop, the first of which reports stop-pending with its
// wait hint; the handler ends only when the gateway has stopped.
TEST(ServiceExecute, AGatewayThatDrainsIsToldOfEachStopAndEndsTheServiceWhenItHasStopped) {
  constexpr std::uint32_t kHint = 40'000;
  const ServiceStatus stopPendingWhileDraining{kServiceStopPending, 0, 1, kHint};
  // Here the third field is the wait hint. Execute has to keep it until the first stop, whose
  // stop-pending report must show the same 40000.
  const ChangeRequest drains{kGatewayDrains, 0, kHint, kStartPendingReport};
  const ChangeRequest ready{kGatewayReady, 0, 0, kStartPendingReport};
  const ChangeRequest stop{kServiceControlStop, 0, 0, kRunningReport};
  const ChangeRequest shutdown{kServiceControlShutdown, 0, 0, stopPendingWhileDraining};
  const ChangeRequest stopped{kGatewayStopped, 0, 0, stopPendingWhileDraining};
  const ChangeRequest interrogate{kServiceControlInterrogate, 0, 0, stopPendingWhileDraining};
  struct Case {
    const char* name;
    std::vector<ChangeRequest> requests;
    std::vector<ServiceStatus> want;
    int wantStops;
  };
  // A second stop raises the stop count but adds no report: aSecondStopIsPassedOn expects two
  // stops and still one stop-pending. The extra stop-pending in oneStop is the answer to
  // interrogate.
  const Case cases[] = {
      {"oneStop",
       {drains, ready, stop, interrogate, stopped},
       {kStartPendingReport, kRunningReport, stopPendingWhileDraining, stopPendingWhileDraining},
       1},
      {"aSecondStopIsPassedOn",
       {drains, ready, stop, shutdown, stopped},
       {kStartPendingReport, kRunningReport, stopPendingWhileDraining},
       2},
      {"stoppedWithoutAStopIsIgnored",
       {drains, ready, {kGatewayStopped, 0, 0, kRunningReport}, stop, stopped},
       {kStartPendingReport, kRunningReport, stopPendingWhileDraining},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int stops = 0;
    // The gateway itself does nothing; its side is played by the kGateway requests in the script.
    // The second callback is what a stop calls.
    service handler([] {}, [&stops] { ++stops; });
    ServiceQueue<ChangeRequest> requests;
    ServiceQueue<ServiceStatus> statuses;
    for (const auto& request : c.requests) requests.put(request);

    EXPECT_EQ(handler.Execute({"service"}, requests, statuses), service::Result{});
    EXPECT_EQ(drain(statuses), c.want);
    EXPECT_EQ(stops, c.wantStops);
  }
}

// What a dispatcher passes on to the service manager.
class Reports {
 public:
  using Seen = std::vector<std::pair<ServiceStatus, service::Result>>;

  void add(const ServiceStatus& status, const service::Result& result) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({status, result});
    }
    // Notified after the lock is released, so the woken test does not run straight into a held
    // mutex.
    changed_.notify_all();
  }
  bool waitForCount(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so reports that came earlier count. After ten
    // seconds without enough reports it returns false and the test fails.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;
};

TEST(ServiceDispatch, PassesReportsOnAndReportsStoppedAfterExecute) {
  Reports reports;
  ServiceDispatch dispatch(
      [&reports](const ServiceStatus& s, const service::Result& r) { reports.add(s, r); });
  // Carries the address of run()'s StartupReport to the test thread. The pointer is used while
  // run() is still active, before the stop is sent; the callback's own return neither reports
  // ready nor ends the service.
  std::promise<StartupReport*> gateway;
  std::thread runner([&dispatch, &gateway] {
    dispatch.run([&gateway](StartupReport& report) { gateway.set_value(&report); });
  });

  // Each wait fixes the order between the two threads. Without this one, interrogate could arrive
  // before there is a report to repeat.
  ASSERT_TRUE(reports.waitForCount(1));
  // Interrogate is answered with the last report passed on; pause is ignored.
  dispatch.control(kServiceControlPause);
  dispatch.control(kServiceControlInterrogate);
  ASSERT_TRUE(reports.waitForCount(2));
  gateway.get_future().get()->ready();
  // The running report must be out before the stop is sent, or the stop could overtake it and the
  // expected sequence would change.
  ASSERT_TRUE(reports.waitForCount(3));
  dispatch.control(kServiceControlStop);
  // run() returns after the stopped report, so the list is complete from here on. The interrogate
  // that follows must not add a sixth entry.
  runner.join();
  dispatch.control(kServiceControlInterrogate);

  EXPECT_EQ(reports.seen(), (Reports::Seen{{kStartPendingReport, {}},
                                           {kStartPendingReport, {}},
                                           {kRunningReport, {}},
                                           {kStopPendingReport, {}},
                                           {kStoppedReport, {}}}));
}

TEST(ServiceDispatch, AFailedStartStopsTheServiceWithItsExitCode) {
  Reports reports;
  ServiceDispatch dispatch(
      [&reports](const ServiceStatus& s, const service::Result& r) { reports.add(s, r); });
  // No second thread is needed, as failed() inside the callback is enough to make run() return.
  // The result is returned and also attached to the stopped report, while stop-pending still
  // carries an empty one.
  const service::Result result = dispatch.run([](StartupReport& report) { report.failed(1); });
  EXPECT_EQ(result, (service::Result{true, 1}));
  dispatch.ready();  // too late: dropped
  EXPECT_EQ(reports.seen(),
            (Reports::Seen{
                {kStartPendingReport, {}}, {kStopPendingReport, {}}, {kStoppedReport, {true, 1}}}));
}

}  // namespace
}  // namespace zgw
