#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "eventually.h"
#include "gateway_rig.h"
#include "load_peer.h"
#include "notify_socket.h"
#include "peer.h"
#include "stream_exchange.h"

namespace zgw::load {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::within;

constexpr int kFtp = 1;
constexpr int kDataChannel = 6;

bool refuses(unsigned short port) {
  try {
    ::close(loopbackSocket(port));
    return false;
  } catch (const std::system_error& e) {
    return e.code() == std::errc::connection_refused;
  }
}

test::GatewayOptions withDrain(int seconds, test::GatewayOptions options = {}) {
  options.extraSettings = "\t<DrainSeconds>" + std::to_string(seconds) + "</DrainSeconds>\n";
  return options;
}

// A transfer under way at the stop ends whole, while new clients, control connections and data
// channels are refused from the request on; then the gateway ends by itself with status 0.
TEST(Drain, ATransferUnderWayEndsWholeWhileEverythingNewIsRefused) {
  BackendFarm backends(1, true, "127.0.0.1");
  GatewayRig gateway(withDrain(60));
  const unsigned short port = gateway.addRule(kFtp, backends.addresses());
  const unsigned short dataPort = test::freePort();
  ASSERT_EQ(gateway.control().command("ADDP 127.0.0.1,1,127.0.0.1," + std::to_string(dataPort) +
                                          "," + std::to_string(kDataChannel) + ",127.0.0.1",
                                      within(5s)),
            "OK");
  ASSERT_TRUE(gateway.process().waitForLog("mode listener started on the address"));

  constexpr std::uint64_t kLength = 8 << 20;  // about 2.6 s at the client's pace
  StreamExchange transfer(port, 1, kLength, {.sendPause = 20ms});
  ASSERT_TRUE(eventually([&] { return transfer.received() >= 256 * 1024; }, 10s));
  ASSERT_EQ(::kill(gateway.pid(), SIGTERM), 0);
  const std::uint64_t atTheRequest = transfer.received();
  ASSERT_TRUE(gateway.process().waitForLog("[INFO] Stop requested"));
  EXPECT_TRUE(refuses(port));
  EXPECT_TRUE(refuses(gateway.process().controlPort()));
  EXPECT_TRUE(refuses(dataPort));
  EXPECT_LT(atTheRequest, kLength);

  EXPECT_TRUE(transfer.whole());
  EXPECT_EQ(gateway.process().waitExit(10s), 0);
  const auto lines = gateway.process().logLines();
  const auto has = [&lines](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(
      has("[INFO] Stop requested: no longer accepting connections; 1 relays open, "
          "waiting up to 60 s for them to end"));
  // The stream's header and the backend's verdict pass through as well.
  EXPECT_TRUE(has("[INFO] (00000001) FTP session closed: client 127.0.0.1:"));
  EXPECT_TRUE(has(std::to_string(kLength + 17) + " bytes to the backend, " +
                  std::to_string(kLength + 1) + " bytes to the client, "));
  EXPECT_TRUE(has("[INFO] Zorvel Gateway stopped: 0 relays cut"));
  EXPECT_FALSE(has("Accept error"));
  EXPECT_EQ(backends.totals().streamsOk, 1u);
}

// A relay that outlives the drain is cut at its end; a second request, or no drain time, cuts
// at once. Either way the cut session gets its close record and the process ends with 0.
TEST(Drain, RelaysLeftAtTheEndAreCut) {
  struct Case {
    const char* name;
    int drainSeconds;
    int signal;
    bool secondRequest;
    bool serviceMode;
    std::chrono::milliseconds stillOpenFor;  // the relay is not cut before this
  };
  const Case cases[] = {
      {"the drain time runs out", 3, SIGTERM, false, false, 1500ms},
      {"Ctrl-C twice", 3600, SIGINT, true, false, 0ms},
      {"a second service stop", 3600, SIGTERM, true, true, 0ms},
      {"no drain time", 0, SIGTERM, false, false, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::NotifySocket notify;
    BackendFarm backends(1, true, "127.0.0.1");
    GatewayRig gateway(withDrain(c.drainSeconds, c.serviceMode
                                                     ? test::underServiceManager(notify.path())
                                                     : test::GatewayOptions{}));
    const unsigned short port = gateway.addRule(kFtp, backends.addresses());
    const int client = loopbackSocket(port);
    const std::uint8_t echo = static_cast<std::uint8_t>(Mode::echo);
    ASSERT_EQ(::send(client, &echo, 1, 0), 1);
    ASSERT_TRUE(eventually([&] { return backends.totals().connections == 1; }, 10s));

    ASSERT_EQ(::kill(gateway.pid(), c.signal), 0);
    if (c.stillOpenFor > 0ms) {
      std::this_thread::sleep_for(c.stillOpenFor);
      EXPECT_FALSE(gateway.process().waitExit(0ms).has_value());
      char byte = 0;
      EXPECT_EQ(::recv(client, &byte, 1, MSG_DONTWAIT), -1);  // nothing, and not closed
    }
    ASSERT_TRUE(gateway.process().waitForLog("[INFO] Stop requested"));
    if (c.secondRequest) {
      ASSERT_EQ(::kill(gateway.pid(), c.signal), 0);
    }
    EXPECT_EQ(gateway.process().waitExit(10s), 0);
    char byte = 0;
    EXPECT_LE(::recv(client, &byte, 1, 0), 0);
    ::close(client);
    EXPECT_TRUE(gateway.process().waitForLog("[INFO] Zorvel Gateway stopped: 1 relays cut", 0ms));
    EXPECT_TRUE(gateway.process().waitForLog("closed first by the gateway", 0ms));
    EXPECT_EQ(gateway.process().waitForLog("[INFO] Second stop request", 0ms), c.secondRequest);
  }
}

}  // namespace
}  // namespace zgw::load
