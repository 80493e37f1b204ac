#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "eventually.h"
#include "gateway_rig.h"
#include "load_peer.h"
#include "peer.h"
#include "soak.h"
#include "stream_exchange.h"

namespace zgw::load {
namespace {

using namespace std::chrono_literals;
using test::within;

constexpr int kFtp = 1;
constexpr std::string_view kServes = "[INFO] Reload: process ";

bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(") ");
  return text.empty() || (close != std::string::npos && text[close + 2] == 'Z');
}

std::vector<std::string> linesWith(const test::GatewayProcess& gw, std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : gw.logLines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

long countLines(const test::GatewayProcess& gw, std::string_view text) {
  return static_cast<long>(linesWith(gw, text).size());
}

// Whether `pid` holds no descriptor beyond its standard streams.
bool holdsNothing(pid_t pid) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::stoi(entry.path().filename().string()) > 2) return false;
  }
  return !ec;
}

// The processes that reloads of one console gateway start, each named by its predecessor's log
// line; every one of them still running is killed at the end. The first process stays for the
// console's sake, holding nothing.
class ReloadChain {
 public:
  explicit ReloadChain(test::GatewayProcess& gw) : gw_(gw), current_(gw.pid()) {}
  ~ReloadChain() {
    for (const pid_t pid : started_) {
      if (!ended(pid)) ::kill(pid, SIGKILL);
    }
  }

  pid_t current() const { return current_; }

  // SIGHUP to the serving process; true once the new one serves and the old one has ended.
  bool reload(std::chrono::seconds limit = 20s) {
    const long before = countLines(gw_, kServes);
    ::kill(current_, SIGHUP);
    const auto deadline = within(limit);
    while (countLines(gw_, kServes) == before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    std::string line;
    for (const std::string& l : gw_.logLines()) {
      if (l.find(kServes) != std::string::npos) line = l;
    }
    const pid_t next = std::stoi(line.substr(line.find(kServes) + kServes.size()));
    started_.push_back(next);
    const pid_t old = std::exchange(current_, next);
    while (old == gw_.pid() ? !holdsNothing(old) : !ended(old)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  test::GatewayProcess& gw_;
  pid_t current_;
  std::vector<pid_t> started_;
};

test::GatewayOptions withExtra(std::string extra) {
  test::GatewayOptions options;
  options.extraSettings = std::move(extra);
  return options;
}

// One echo through the gateway on `port`: the text of what went wrong, or empty.
std::string probe(unsigned short port) {
  int fd = -1;
  try {
    fd = loopbackSocket(port);
  } catch (const std::system_error& e) {
    return e.what();
  }
  const timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const char request[] = {static_cast<char>(Mode::echo), 'x'};
  char answer = 0;
  std::string failure;
  if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
    failure = std::string("send: ") + std::strerror(errno);
  } else if (const ssize_t n = ::recv(fd, &answer, 1, 0); n != 1 || answer != 'x') {
    failure = n < 0 ? std::string("recv: ") + std::strerror(errno) : "no echo";
  }
  ::close(fd);
  return failure;
}

// Probes `port` every 10 ms on a thread of its own until stopped; keeps every failure.
class Prober {
 public:
  explicit Prober(unsigned short port)
      : thread_([this, port] {
          while (!stop_) {
            if (std::string failure = probe(port); !failure.empty()) {
              std::lock_guard hold(lock_);
              failures_.push_back(std::move(failure));
            }
            ++probes_;
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~Prober() { stopNow(); }
  void stopNow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long probes() const { return probes_; }
  std::vector<std::string> failures() {
    std::lock_guard hold(lock_);
    return failures_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> probes_{0};
  std::mutex lock_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

// Clients keep coming every 10 ms across ten reloads, each answered; every reload starts a new
// process that takes the listeners over while the old one ends, and the metrics port passes on.
TEST(Reload, AProberIsNeverRefusedAcrossTenReloads) {
  BackendFarm backends(2, true, "127.0.0.1");
  GatewayRig gateway(withExtra("\t<MetricsAddress>127.0.0.1:" + std::to_string(test::freePort()) +
                               "</MetricsAddress>\n"));
  const unsigned short port = gateway.addRule(kFtp, backends.addresses());
  ReloadChain chain(gateway.process());
  Prober prober(port);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(chain.reload()) << "reload " << i;
    std::this_thread::sleep_for(50ms);
  }
  prober.stopNow();
  EXPECT_GT(prober.probes(), 50);
  EXPECT_EQ(prober.failures(), std::vector<std::string>{});
  EXPECT_EQ(probe(port), "");
  EXPECT_EQ(countLines(gateway.process(), "Started listening on the address"), 1);
  EXPECT_EQ(countLines(gateway.process(), "Closed listener"), 0);
  // Each new process serves the metrics once its predecessor has let go of the port.
  EXPECT_TRUE(test::eventually(
      [&] { return countLines(gateway.process(), "[INFO] Metrics served on") == 11; }));
  EXPECT_EQ(linesWith(gateway.process(), "[ERROR]"), std::vector<std::string>{});

  // The console's first process passes a stop on, and ends with the last gateway.
  ::kill(gateway.pid(), SIGTERM);
  EXPECT_EQ(gateway.process().waitExit(20s), 0);
  EXPECT_TRUE(ended(chain.current()));
}

// Whatever keeps the new process from taking over, the old one goes on serving everything: its
// clients, its control connection, its rules; the log says why.
TEST(Reload, TheOldProcessKeepsServingWhenTheNewOneCannotTakeOver) {
  BackendFarm backends(1, true, "127.0.0.1");
  GatewayRig gateway;
  const unsigned short port = gateway.addRule(kFtp, backends.addresses());
  test::GatewayProcess& gw = gateway.process();
  const std::string settingsFile = gw.programDir() + "/settings.xml";
  const std::string settings = test::readFile(settingsFile);
  const std::string certificate = gw.programDir() + "/zorv_gateway_ssl.crt";
  const std::string pair = test::readFile(certificate);
  const auto program = [&gw](const std::string& script) {
    std::filesystem::remove(gw.binaryPath());  // the running file stays whole
    test::writeFile(gw.binaryPath(), script);
    ::chmod(gw.binaryPath().c_str(), 0755);
  };
  struct Case {
    const char* name;
    std::function<void()> set;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"settings error",
       [&] { test::writeFile(settingsFile, settings.substr(0, settings.size() / 2)); },
       "[ERROR] Reload failed: Settings file " + settingsFile},
      {"certificate that does not load", [&] { test::writeFile(certificate, "not a certificate"); },
       "[ERROR] Reload failed: Load x509 key pair error: "},
      {"new process exits at start", [&] { program("#!/bin/sh\nexit 3\n"); },
       "[ERROR] Reload failed: the new process ended with exit status 3"},
      {"new process hangs", [&] { program("#!/bin/sh\nexec sleep 60\n"); },
       "[ERROR] Reload failed: the new process did not report ready within 10 s"},
  };
  Prober prober(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    ::kill(gw.pid(), SIGHUP);
    EXPECT_TRUE(gw.waitForLog(c.logged, 20s));
    test::writeFile(settingsFile, settings);
    test::writeFile(certificate, pair);
    EXPECT_FALSE(gw.waitExit(0ms));
    EXPECT_EQ(gateway.control().command("KEEP", within(5s)), "OK");
    EXPECT_EQ(probe(port), "");
  }
  prober.stopNow();
  EXPECT_EQ(prober.failures(), std::vector<std::string>{});
  EXPECT_EQ(countLines(gw, "Reload failed: "), 4);
  EXPECT_EQ(countLines(gw, "Closed listener"), 0);
}

// Backends reconnect after a reload and register their rules again: those are adopted without a
// listener closing or a line logged twice; a rule nobody registers again is withdrawn once the
// grace period is over, as a dropped control connection's would be.
TEST(Reload, RulesRegisteredAgainAreAdoptedAndTheOthersWithdrawnAfterTheGracePeriod) {
  BackendFarm backends(2, true, "127.0.0.1");
  GatewayRig gateway(withExtra("\t<ReloadGraceSeconds>3</ReloadGraceSeconds>\n"));
  const auto addresses = backends.addresses();
  const unsigned short kept = gateway.addRule(kFtp, {addresses[0]});
  const unsigned short dropped = gateway.addRule(kFtp, {addresses[1]});
  test::GatewayProcess& gw = gateway.process();
  ReloadChain chain(gw);
  Prober prober(kept);
  ASSERT_TRUE(chain.reload());
  EXPECT_TRUE(gateway.control().waitForClose(within(5s)));

  test::BackendPeer again(
      {.controlPort = gw.controlPort(), .password = std::string(test::GatewayProcess::kPassword)},
      within(5s));
  again.login(within(10s));
  const auto colon = addresses[0].rfind(':');
  EXPECT_EQ(
      again.command("ADDP " + addresses[0].substr(0, colon) + "," + addresses[0].substr(colon + 1) +
                        ",127.0.0.1," + std::to_string(kept) + "," + std::to_string(kFtp) + ",0",
                    within(5s)),
      "OK");
  const std::string closed = "[INFO] Closed listener: 127.0.0.1:" + std::to_string(dropped);
  ASSERT_TRUE(gw.waitForLog(closed, 10s));
  EXPECT_NE(probe(dropped), "");
  prober.stopNow();
  EXPECT_EQ(prober.failures(), std::vector<std::string>{});
  EXPECT_EQ(probe(kept), "");
  EXPECT_EQ(countLines(gw, "[INFO] Closed listener: "), 1);
  EXPECT_EQ(countLines(gw, "Added ZorvelFTP host: " + addresses[0]), 1);
  EXPECT_EQ(countLines(gw, "already exists"), 0);
  EXPECT_EQ(countLines(gw, "[INFO] Removed ZorvelFTP host: " + addresses[1]), 1);
  EXPECT_EQ(countLines(gw, "[INFO] Removed ZorvelFTP host: " + addresses[0]), 0);
  // The adopted rule is the new connection's: it goes when that connection drops.
  again.close();
  EXPECT_TRUE(gw.waitForLog("[INFO] Removed ZorvelFTP host: " + addresses[0], 10s));
}

// Transfers of 256 MiB each way go on across ten reloads, some of them held up by a slow reader
// (the client or the backend) while their relays move with bytes in flight: every byte arrives
// once and in order, and each close record, from the last process, counts every byte.
TEST(Reload, TransfersUnderWayGoOnWholeAcrossTenReloads) {
  constexpr std::uint64_t kLength = 256ull << 20;
  BackendFarm backends(1, true, "127.0.0.1", 2);
  GatewayRig gateway;
  const unsigned short port = gateway.addRule(kFtp, backends.addresses());
  test::GatewayProcess& gw = gateway.process();
  ReloadChain chain(gw);
  std::atomic<bool> held{true};
  std::vector<std::unique_ptr<StreamExchange>> transfers;
  transfers.push_back(std::make_unique<StreamExchange>(port, 1, kLength));
  transfers.push_back(
      std::make_unique<StreamExchange>(port, 2, kLength, ExchangePace{.sendPause = 1ms}));
  transfers.push_back(std::make_unique<StreamExchange>(
      port, 3, kLength,
      ExchangePace{.readPauseEvery = 8ull << 20, .readPause = 50ms, .readHeld = &held}));
  transfers.push_back(std::make_unique<StreamExchange>(
      port, 4, kLength, ExchangePace{.backend = Misbehaviour{Fault::pause, 32ull << 20, 2000ms}}));
  ASSERT_TRUE(test::eventually([&] { return transfers[2]->received() >= 8ull << 20; }, 20s));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(chain.reload()) << "reload " << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(transfers[2]->received(), kLength);  // under way across every reload
  held = false;
  for (std::size_t i = 0; i < transfers.size(); ++i) EXPECT_TRUE(transfers[i]->whole()) << i + 1;
  transfers.clear();
  EXPECT_EQ(backends.totals().streamsOk, 3u);
  EXPECT_EQ(backends.counters(0).chaosDamaged, 0u);
  // The old processes held no relay when they let go.
  EXPECT_EQ(countLines(gw,
                       "[INFO] Reload handed over: no longer accepting connections here; 0 "
                       "relays open"),
            10);
  const std::string plain = std::to_string(kLength + 17) + " bytes to the backend, " +
                            std::to_string(kLength + 1) + " bytes to the client, ";
  const std::string paused = std::to_string(kLength + 34) + " bytes to the backend, " +
                             std::to_string(kLength + 1) + " bytes to the client, ";
  ASSERT_TRUE(test::eventually([&] { return countLines(gw, " FTP session closed: ") == 4; }));
  EXPECT_EQ(countLines(gw, plain), 3);
  EXPECT_EQ(countLines(gw, paused), 1);
  for (const char* number : {"00000001", "00000002", "00000003", "00000004"}) {
    EXPECT_EQ(countLines(gw, "(" + std::string(number) + ") FTP session closed: "), 1) << number;
  }
  EXPECT_EQ(linesWith(gw, "[ERROR]"), std::vector<std::string>{});
}

// A chaos soak with reloads in between: every exchange intact, each old process ends, and the
// last one, once the soak is over, holds no more than when idle.
TEST(Reload, AChaosSoakAcrossReloadsLeavesNothingBehind) {
  ASSERT_TRUE(raiseFileLimit(8192));
  BackendFarm backends(2, true, "127.0.0.1");
  GatewayRig gateway;
  const unsigned short port = gateway.addRule(kFtp, backends.addresses());
  ReloadChain chain(gateway.process());
  ASSERT_TRUE(chain.reload());
  const ProcessFootprint idle = footprint(chain.current());
  SoakResult result;
  std::thread soak([&] {
    result = runSoak(
        {.port = port, .relays = 200, .duration = 15s, .maxBytes = 256 * 1024, .chaos = 0.3});
  });
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(chain.reload()) << "reload " << i;
  }
  soak.join();
  EXPECT_EQ(result.failures, 0u) << result.firstFailure;
  EXPECT_EQ(result.chaosFailures, 0u) << result.firstFailure;
  EXPECT_EQ(result.stuck, 0u) << result.stuckIn;
  EXPECT_GT(result.exchanges, 100u);
  EXPECT_EQ(backends.totals().chaosDamaged, 0u);
  EXPECT_EQ(backends.totals().streamsBad, 0u);
  ProcessFootprint now;
  EXPECT_TRUE(test::eventually(
      [&] {
        now = footprint(chain.current());
        return now.fds <= idle.fds && now.threads <= idle.threads;
      },
      10s, 100ms))
      << now.fds << " fds, " << now.threads << " threads; idle " << idle.fds << ", "
      << idle.threads;
}

}  // namespace
}  // namespace zgw::load
