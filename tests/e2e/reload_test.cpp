#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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
#include "log_capture.h"
#include "peer.h"
#include "reload_chain.h"
#include "soak.h"
#include "stream_exchange.h"

namespace zgw::load {
namespace {

using namespace std::chrono_literals;
using test::within;

constexpr int kFtp = 1;

// A backend's control connection that logs in again after a reload.
std::unique_ptr<test::BackendPeer> loggedIn(const test::GatewayProcess& gw) {
  auto peer = std::make_unique<test::BackendPeer>(
      test::BackendPeer::Options{.controlPort = gw.controlPort(),
                                 .password = std::string(test::GatewayProcess::kPassword)},
      within(5s));
  peer->login(within(10s));
  return peer;
}

// The portable path's relays stay with the old process to their end.
bool relaysFreezeHere() {
  const char* path = std::getenv("ZGW_RELAY");
  return path == nullptr || std::string_view(path) != "portable";
}

test::GatewayOptions withExtra(std::string extra) {
  test::GatewayOptions options;
  options.extraSettings = std::move(extra);
  return options;
}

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

// A hand-over broken off at any step (the new process dies there) leaves the old process owning
// and serving every socket: no client refused, a transfer under way whole. Once the new process
// has said it takes over, the relays handed to it may have moved bytes there already: those are
// cut, everything else is served on.
TEST(Reload, AHandOverBrokenOffAtAnyStepLeavesTheOldProcessServing) {
  const test::TempDir dir;
  const std::string exitAt = dir.path() + "/exit-at";
  test::GatewayOptions options;
  options.environment = {"ZGW_TEST_SUCCESSOR_EXIT=" + exitAt};
  BackendFarm backends(1, true, "127.0.0.1");
  GatewayRig gateway(options);
  const unsigned short port = gateway.addRule(kFtp, backends.addresses());
  test::GatewayProcess& gw = gateway.process();
  const auto breakOffAt = [&](const char* step) {
    const long before = countLines(gw, "[ERROR] Reload failed: ");
    test::writeFile(exitAt, step);
    ::kill(gw.pid(), SIGHUP);
    return test::eventually([&] { return countLines(gw, "[ERROR] Reload failed: ") > before; },
                            20s);
  };
  Prober prober(port);
  {
    StreamExchange transfer(port, 1, 32ull << 20, {.sendPause = 2ms});
    for (const char* step : {"ready", "sockets", "go"}) EXPECT_TRUE(breakOffAt(step)) << step;
    EXPECT_TRUE(transfer.whole());
  }
  // A probe relayed during the last step would be handed over and cut with the transfer.
  prober.stopNow();
  EXPECT_EQ(prober.failures(), std::vector<std::string>{});
  if (relaysFreezeHere()) {
    StreamExchange transfer(port, 2, 32ull << 20, {.sendPause = 2ms});
    EXPECT_TRUE(breakOffAt("taking"));
    EXPECT_TRUE(gw.waitForLog("; 1 relays handed over are cut"));
    EXPECT_FALSE(transfer.whole());
  }
  EXPECT_EQ(probe(port), "");
  EXPECT_FALSE(gw.waitExit(0ms));
  EXPECT_EQ(gateway.control().command("KEEP", within(5s)), "OK");
  EXPECT_EQ(countLines(gw, "Closed listener"), 0);
  std::filesystem::remove(exitAt);
  ReloadChain chain(gw);
  EXPECT_TRUE(chain.reload());
  EXPECT_EQ(probe(port), "");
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

  const std::unique_ptr<test::BackendPeer> peer = loggedIn(gw);
  test::BackendPeer& again = *peer;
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

// A failover rule standing by moves with a reload: its backend's registration adopts it without
// a second "standing by" line, and once the gateway has no listener it starts working as that
// connection's rule, which goes when the connection drops.
TEST(Reload, AFailoverRuleStandingByMovesAndIsAdopted) {
  BackendFarm backends(1, true, "127.0.0.1");
  GatewayRig gateway(withExtra("\t<FailoverTimer>1</FailoverTimer>\n"));
  test::GatewayProcess& gw = gateway.process();
  const std::string backend = backends.addresses()[0];
  const std::string host = backend.substr(0, backend.rfind(':'));
  const std::string port = backend.substr(backend.rfind(':') + 1);
  const unsigned short regular = gateway.addRule(kFtp, {backend});
  const unsigned short standby = test::freePort();
  const auto addp = [&](unsigned short listen, int failover) {
    return "ADDP " + host + "," + port + ",127.0.0.1," + std::to_string(listen) + "," +
           std::to_string(kFtp) + "," + std::to_string(failover);
  };
  ASSERT_EQ(gateway.control().command(addp(standby, 1), within(5s)), "OK");
  ASSERT_TRUE(gw.waitForLog("is standing by..."));
  ReloadChain chain(gw);
  ASSERT_TRUE(chain.reload());
  EXPECT_TRUE(gateway.control().waitForClose(within(5s)));

  const std::unique_ptr<test::BackendPeer> peer = loggedIn(gw);
  test::BackendPeer& again = *peer;
  EXPECT_EQ(test::infoFields(again.command("INFO", within(5s))).at(2), "1");  // standing by
  EXPECT_EQ(again.command(addp(regular, 0), within(5s)), "OK");
  EXPECT_EQ(again.command(addp(standby, 1), within(5s)), "OK");
  EXPECT_EQ(test::infoFields(again.command("INFO", within(5s))).at(2), "1");
  // With the regular rule gone the gateway has no listener: the standby starts working.
  EXPECT_EQ(again.command("DELP " + host + "," + port + ",127.0.0.1," + std::to_string(regular),
                          within(5s)),
            "OK");
  ASSERT_TRUE(gw.waitForLog("starts working", 10s));
  EXPECT_TRUE(test::eventually([&] { return probe(standby).empty(); }));
  EXPECT_EQ(countLines(gw, "is standing by..."), 1);
  again.close();
  EXPECT_TRUE(gw.waitForLog("[INFO] Closed listener: 127.0.0.1:" + std::to_string(standby), 10s));
}

// Transfers of 256 MiB each way go on across ten reloads, some of them held up by a slow reader
// (the client or the backend) while their relays move with bytes in flight: every byte arrives
// once and in order, and each close record, from the last process, counts every byte.
TEST(Reload, TransfersUnderWayGoOnWholeAcrossTenReloads) {
  if (!relaysFreezeHere()) GTEST_SKIP() << "the portable path's relays stay with the old process";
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
    ASSERT_TRUE(chain.reload()) << "reload " << i
                                << testing::PrintToString(linesWith(gw, "Reload"));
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
