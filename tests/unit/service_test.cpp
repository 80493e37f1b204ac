#include "platform/process_linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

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

#include "log_capture.h"
#include "notify_socket.h"
#include "platform/process.h"
#include "platform/service_control.h"

namespace zgw {
namespace {

TEST(LinuxServiceManager, WithoutSystemdBothTestsFailAndTheDispatcherReturnsAtOnce) {
  EXPECT_EQ(unitName(kServiceName), "zorvel-gateway.service");

  // Points sd-bus at a socket that does not exist, so connecting fails even on a machine where
  // systemd runs.
  ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zgw-test-bus", 1), 0);
  EXPECT_FALSE(CheckService());
  EXPECT_FALSE(IsServiceRunning());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

  ::unsetenv("NOTIFY_SOCKET");
  bool ran = false;
  // Without NOTIFY_SOCKET the process was not started as a notifying service: RunService returns 0
  // and does not call the main loop.
  EXPECT_EQ(RunService([&ran](StartupReport&) { ran = true; }), 0);
  EXPECT_FALSE(ran);
}

// systemd's side of the system bus, played on a private bus of a dbus-daemon of our own.
class FakeSystemd {
 public:
  FakeSystemd() {
    address_ = "unix:path=" + dir_.path() + "/bus";
    const std::string listen = "--address=" + address_;
    // The session configuration lets an ordinary user own the systemd name. With --nofork the
    // daemon stays our direct child, so daemon_ is the process to signal and wait for.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", listen.c_str(), nullptr};
    if (::posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv),
                       environ) != 0) {
      throw std::runtime_error("cannot start dbus-daemon");
    }
    // The spawn returns before the daemon listens, so connect() has to retry.
    bus_ = connect();
    if (bus_ == nullptr) throw std::runtime_error("dbus-daemon did not come up");
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1",
                             "org.freedesktop.systemd1.Manager", kManager, this);
    sd_bus_add_object_vtable(bus_, nullptr, kUnitPath, "org.freedesktop.systemd1.Unit", kUnit,
                             this);
    // The name is requested after both objects are in place, so a client that finds the name also
    // finds something that answers.
    if (sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0) < 0) {
      throw std::runtime_error("cannot own the systemd name");
    }
    // From here on the serving thread alone uses bus_, because an sd-bus connection must not be
    // used by two threads at once. The destructor touches it again after the join.
    serve_ = std::thread([this] { serve(); });
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~FakeSystemd() {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The serving thread sees the flag after at most one 50 ms wait. It must be joined before the
    // bus is closed and the daemon ended.
    stop_ = true;
    serve_.join();
    sd_bus_flush_close_unref(bus_);
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }

  // The script: what LoadUnit finds, the ActiveState reads in turn (the last one repeats), and
  // what a start does.
  void set(std::string loadState, std::deque<std::string> states, bool startDenied = false,
           std::deque<std::string> afterStart = {}) {
    std::lock_guard lock(mutex_);
    loadState_ = std::move(loadState);
    states_ = std::move(states);
    startDenied_ = startDenied;
    afterStart_ = std::move(afterStart);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // systemd escapes characters that an object path does not allow as an underscore and their hex
  // code: the hyphen becomes _2d and the dot _2e.
  static constexpr char kUnitPath[] = "/org/freedesktop/systemd1/unit/zorvel_2dgateway_2eservice";

  sd_bus* connect() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      sd_bus* bus = nullptr;
      // The steps run in order and stop at the first failure. A half-made bus is then released and
      // a new one tried 20 ms later, until ten seconds have passed.
      if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
          sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
        return bus;
      }
      sd_bus_unref(bus);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

  void serve() {
    while (!stop_) {
      // A positive result means something was processed and more may be waiting, so the loop goes
      // on before it sleeps. The wait below is in microseconds and is kept short so that stop_ is
      // noticed.
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 50'000);
    }
  }

  static FakeSystemd& self(void* userdata) { return *static_cast<FakeSystemd*>(userdata); }

  static int loadUnit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* unit = nullptr;
    sd_bus_message_read(m, "s", &unit);
    self(userdata).record(std::string("LoadUnit ") + unit);
    // The path is returned even for a unit that is not installed; the caller learns that from
    // LoadState, which then reads not-found.
    return sd_bus_reply_method_return(m, "o", kUnitPath);
  }

  static int startUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const char* unit = nullptr;
    const char* mode = nullptr;
    sd_bus_message_read(m, "ss", &unit, &mode);
    FakeSystemd& fake = self(userdata);
    // Recorded before the lock below is taken, since record() locks the same mutex and std::mutex
    // is not recursive. A refused start is therefore in the list too.
    fake.record(std::string("StartUnit ") + unit + " " + mode);
    std::lock_guard lock(fake.mutex_);
    if (fake.startDenied_) {
      return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not allowed");
    }
    // A granted start replaces the rest of the script. Since property() reads the front entry,
    // afterStart needs at least one state in such a case.
    fake.states_ = fake.afterStart_;
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
  }

  static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply,
                      void* userdata, sd_bus_error*) {
    FakeSystemd& fake = self(userdata);
    std::lock_guard lock(fake.mutex_);
    if (std::string(name) == "LoadState") {
      return sd_bus_message_append(reply, "s", fake.loadState_.c_str());
    }
    // Copied before the pop destroys it. With activating and active in the script, the first read
    // gives activating and later ones active; reading LoadState does not advance the script.
    const std::string state = fake.states_.front();
    if (fake.states_.size() > 1) fake.states_.pop_front();
    return sd_bus_message_append(reply, "s", state.c_str());
  }

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  // The strings are D-Bus signatures: text arguments in, an object path out. The unprivileged flag
  // spares the caller the privilege check that sd-bus makes otherwise.
  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("LoadUnit", "s", "o", loadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("StartUnit", "ss", "o", startUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kUnit[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("LoadState", "s", property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("ActiveState", "s", property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END};

  test::TempDir dir_;
  std::string address_;
  pid_t daemon_ = 0;
  sd_bus* bus_ = nullptr;
  std::thread serve_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards the script and calls_
  std::string loadState_ = "loaded";
  std::deque<std::string> states_{"inactive"};
  bool startDenied_ = false;
  std::deque<std::string> afterStart_;
  std::vector<std::string> calls_;
};

TEST(SystemdManager, StartsTheUnitAndReadsItsActiveState) {
  FakeSystemd systemd;
  SystemdManager manager;
  const std::string load = "LoadUnit zorvel-gateway.service";
  const std::string start = "StartUnit zorvel-gateway.service replace";
  struct Case {
    const char* name;
    std::string loadState;
    std::deque<std::string> states;
    bool startDenied;
    std::deque<std::string> afterStart;
    bool wantCheck;
    std::vector<std::string> wantCalls;
  };
  // An active unit gets no StartUnit and counts as a refused start, so the check is false. In the
  // first case inactive leads to a start, and the polls then read activating and active.
  const Case cases[] = {
      {"stoppedThenStarted",
       "loaded",
       {"inactive"},
       false,
       {"activating", "active"},
       true,
       {load, start}},
      {"alreadyActive", "loaded", {"active"}, false, {}, false, {load}},
      {"startRefused", "loaded", {"failed"}, true, {}, false, {load, start}},
      {"notInstalled", "not-found", {"inactive"}, false, {}, false, {load}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemd.set(c.loadState, c.states, c.startDenied, c.afterStart);
    // The call list grows over all cases, so just the entries added from this position on belong
    // to the current one.
    const std::size_t before = systemd.calls().size();
    EXPECT_EQ(checkService(manager, [] {}), c.wantCheck);
    const auto calls = systemd.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), c.wantCalls);
  }

  struct State {
    const char* activeState;
    std::uint32_t want;
  };
  // Several unit states fold into one service state: reloading still counts as running, and failed
  // counts as stopped.
  for (const State s :
       {State{"active", kServiceRunning}, State{"reloading", kServiceRunning},
        State{"activating", kServiceStartPending}, State{"deactivating", kServiceStopPending},
        State{"inactive", kServiceStopped}, State{"failed", kServiceStopped}}) {
    SCOPED_TRACE(s.activeState);
    systemd.set("loaded", {s.activeState});
    const auto bus = manager.openManager(kScManagerConnect);
    ASSERT_NE(bus, 0u);
    const auto unit = manager.openService(bus, kServiceName, kServiceQueryStatus);
    ASSERT_NE(unit, 0u);
    ServiceStatus status;
    EXPECT_TRUE(manager.queryStatus(unit, status));
    EXPECT_EQ(status.currentState, s.want);
    manager.close(unit);
    manager.close(bus);
  }
  systemd.set("loaded", {"active"});
  // This free function takes no manager, so it finds the fake through the bus address in the
  // environment.
  EXPECT_TRUE(IsServiceRunning());
}

// A service process forked from the test, running `mainLoop` under RunService.
pid_t forkService(const test::NotifySocket& notify, std::function<void(StartupReport&)> mainLoop) {
  // The child sets NOTIFY_SOCKET in its own copy of the environment, so the test's stays as it
  // was. It leaves through _exit, which skips exit handlers and does not flush output buffers
  // inherited from the test. A failed fork returns -1, which callers check.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    ::_exit(RunService(std::move(mainLoop)));
  }
  return child;
}

int exitStatusOf(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  // A death by signal is given as 128 plus the signal number, as shells do: SIGTERM, 15, gives 143
  // and cannot pass for a normal exit with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LinuxServiceMode, ReportsReadyOnlyWhenTheGatewayIsAndStopsOnSigterm) {
  test::NotifySocket notify;
  // The pipe is shared across the fork: the child blocks in read until the test writes a byte.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  // The gateway reports ready once the test opens the gate.
  const pid_t child = forkService(notify, [fd = gate[0]](StartupReport& report) {
    char byte = 0;
    if (::read(fd, &byte, 1) == 1) report.ready();
  });
  ASSERT_GE(child, 0);
  // Silence for 300 ms shows that starting the process alone does not report ready.
  EXPECT_EQ(notify.next(std::chrono::milliseconds(300)), std::nullopt);
  ASSERT_EQ(::write(gate[1], "g", 1), 1);
  EXPECT_EQ(notify.next(), "READY=1\nSTATUS=Running");

  ::kill(child, SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(notify.next(), "STATUS=Stopped");
  // Status 0 shows that SIGTERM was handled; left to its default action it would have ended the
  // child with 143 here.
  EXPECT_EQ(exitStatusOf(child), 0);
  ::close(gate[0]);
  ::close(gate[1]);
}

// A gateway that drains: the first SIGTERM extends systemd's stop time-out by the drain and a
// margin, the second reaches the gateway too, and the process ends with 0 once it has stopped.
TEST(LinuxServiceMode, ADrainingGatewayExtendsTheStopTimeoutAndEndsWhenItHasStopped) {
  test::NotifySocket notify;
  int stops[2];
  ASSERT_EQ(::pipe(stops), 0);
  // The capture turns the array into a pointer to stops. It holds in the child because fork copies
  // the test's stack.
  const pid_t child = forkService(notify, [fds = stops](StartupReport& report) {
    // The stop callback just writes a byte to wake the loop below, one for each SIGTERM. The drain
    // time is announced before ready, so it is known when the first stop arrives.
    report.stopWith([fd = fds[1]] { (void)!::write(fd, "s", 1); }, std::chrono::seconds(30));
    report.ready();
    char byte = 0;
    // A read that fails adds 0 and is tried again, so the loop ends after exactly two bytes.
    for (int seen = 0; seen < 2;) seen += static_cast<int>(::read(fds[0], &byte, 1) == 1);
    report.stopped();
  });
  ASSERT_GE(child, 0);
  EXPECT_EQ(notify.next(), "READY=1\nSTATUS=Running");
  ::kill(child, SIGTERM);
  // The value is in microseconds: 30 seconds of drain and a margin of 10 make 40000000.
  EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=40000000");
  // One stop must not end this gateway, and nothing more is sent while it waits. The second
  // SIGTERM then leads straight to Stopped, without another STOPPING message.
  EXPECT_EQ(notify.next(std::chrono::milliseconds(300)), std::nullopt);
  ::kill(child, SIGTERM);
  EXPECT_EQ(notify.next(), "STATUS=Stopped");
  EXPECT_EQ(exitStatusOf(child), 0);
  ::close(stops[0]);
  ::close(stops[1]);
}

TEST(LinuxServiceMode, AFailedStartEndsTheProcessWithItsExitCodeAndNeverReportsReady) {
  test::NotifySocket notify;
  const pid_t child = forkService(notify, [](StartupReport& report) { report.failed(1); });
  ASSERT_GE(child, 0);
  // Waiting for the exit first means the messages have been sent and are queued in the socket. The
  // last read can then use a zero wait to show that nothing, and so no READY, follows.
  EXPECT_EQ(exitStatusOf(child), 1);
  EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(notify.next(), "STATUS=Stopped");
  EXPECT_EQ(notify.next(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
}  // namespace zgw
