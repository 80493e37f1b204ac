/*
 * Runs proxyPassiveMode, which listens for a single data connection, and checks whom it lets in,
 * what it relays and that its port closes again. start spawns it on the fixture's I/O context and
 * returns once its start line is logged, so that a client can connect at once. The listen address,
 * the timeout and the task's future are kept in the fixture. TearDown waits for that future before
 * the base fixture goes down, so a task still running shows as a failure.
 */
#include "forward/passive.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "forward_fixture.h"
#include "ring/consistent.h"

namespace zgw {
namespace {

using namespace std::chrono_literals;
using test::Peer;
using test::PeerListener;

class PassiveTest : public test::ForwardTest {
 protected:
  void TearDown() override {
    // A future is valid only after a test has started a forwarder; waiting on an empty one is
    // undefined.
    if (task_.valid()) {
      EXPECT_EQ(task_.wait_for(5s), std::future_status::ready);
    }
    ForwardTest::TearDown();
  }

  /// Starts the forwarder on a free loopback port and waits until it listens.
  unsigned short start(const std::string& target, const std::string& expected, bool passive) {
    const unsigned short port = test::freePort();
    listen_ = "127.0.0.1:" + std::to_string(port);
    task_ = asio::co_spawn(
        io.context(),
        proxyPassiveMode(registry, listen_, target, expected, passive, acceptTimeout_),
        asio::use_future);
    // A client that connected before this line might be refused.
    EXPECT_TRUE(log.waitFor("mode listener started on the address " + listen_));
    return port;
  }

  /// Registers a gateway listener under `key` whose only backend is `backend`.
  void registerListener(const std::string& key, const std::string& backend) {
    // Port 0 takes any free port. The record is found by its key alone, so this socket does not
    // occupy the address the key names, and the forwarder can still bind it.
    asio::ip::tcp::acceptor socket(asio::make_strand(io.context()),
                                   {asio::ip::make_address("127.0.0.1"), 0});
    auto ring = Consistent::New();
    ring->Add(backend);
    ASSERT_TRUE(
        registry.AddProxy(key, std::make_shared<proxyListener>(std::move(socket), ring, "FTP")));
  }

  std::string listen_;
  // Handed over when the forwarder is spawned, so a test that wants another limit sets it before
  // start.
  std::chrono::seconds acceptTimeout_ = 5s;
  std::future<void> task_;
};

// One way of opening the data connection: the flag given to the forwarder, and the tag and the
// word its log lines must then carry.
struct Mode {
  bool passive;
  std::string tag;
  std::string name;
};

class PassiveModeTest : public PassiveTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(PassiveModeTest, ExpectedPeerIsRelayedByteForByteWithoutPreamble) {
  const Mode& mode = GetParam();
  PeerListener target;
  const unsigned short port = start(target.address(), "127.0.0.1", mode.passive);
  // Read before a client connects, since the entry leaves the list with the accept.
  const auto waiting = registry.dataListenersWaiting();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].listenAddress, listen_);
  EXPECT_EQ(waiting[0].targetAddress, target.address());
  EXPECT_EQ(waiting[0].expectedPeer, "127.0.0.1");
  Peer client = Peer::connectTo(port);
  auto conn = target.accept();
  ASSERT_TRUE(conn);
  // Listed while waiting only.
  EXPECT_TRUE(registry.dataListenersWaiting().empty());
  // The length is given because the text begins with a zero byte, at which a plain literal would
  // end.
  const std::string binary("\x00\x01\xff\r\n", 5);
  client.send(binary);
  // The first bytes the target sees are the client's own; no address goes ahead of them.
  EXPECT_EQ(conn->readExactly(5), binary);
  conn->send("data back");
  EXPECT_EQ(client.readExactly(9), "data back");
  // The port is closed while the relay still runs: one listener serves one connection.
  EXPECT_TRUE(test::refuses(port));

  conn->close();
  EXPECT_TRUE(client.waitForClose());
  // The complete log, so a relay that ends well adds neither an error nor a closing line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[" + mode.tag + "] " + mode.name +
                                 " mode listener started on the address " + listen_,
                             "[" + mode.tag + "] 127.0.0.1:" + std::to_string(client.localPort()) +
                                 " <=> " + target.address() + " (local listener " + listen_ + ")",
                         }));
}

INSTANTIATE_TEST_SUITE_P(Modes, PassiveModeTest,
                         ::testing::Values(Mode{true, "PASV", "Passive"},
                                           Mode{false, "PORT", "Port"}));

TEST_F(PassiveTest, WrongPeerIsClosedAndThePortWithIt) {
  PeerListener target;
  const unsigned short port = start(target.address(), "127.0.0.2", true);
  Peer stranger = Peer::connectTo(port);
  std::size_t received = 0;
  EXPECT_TRUE(stranger.waitForClose(5s, &received));
  EXPECT_EQ(received, 0u);
  EXPECT_TRUE(log.waitFor("[ERROR] Passive mode listener accept error: "));
  EXPECT_TRUE(test::refuses(port));
  // 0 ms looks without waiting. The port has already closed by now, and the target was never
  // dialed for the stranger.
  EXPECT_FALSE(target.accept(0ms));
}

TEST_F(PassiveTest, NoConnectionInTimeFreesThePort) {
  // Set before start, which passes it on; nobody connects, so the accept runs into this limit.
  acceptTimeout_ = 1s;
  const unsigned short port = start("127.0.0.1:9", "127.0.0.1", false);
  EXPECT_EQ(registry.dataListenersWaiting().size(), 1u);
  EXPECT_TRUE(log.waitFor("[ERROR] Port mode listener accept error: "));
  EXPECT_EQ(log.count("accept error"), 1u);
  EXPECT_TRUE(registry.dataListenersWaiting().empty());
  EXPECT_TRUE(test::refuses(port));
}

TEST_F(PassiveTest, UnreachableTargetIsWithdrawnUnderTheListenAddressOnly) {
  PeerListener refusing("127.0.0.1", false);
  const std::string dead = refusing.address();
  const unsigned short port = test::freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // Both records name the same dead backend. Only the one whose key is the forwarder's listen
  // address may lose it.
  registerListener(listen, dead);
  registerListener("127.0.0.1:2121", dead);

  // Spawned by hand, as start would pick its own port and the record above needs the address
  // beforehand.
  listen_ = listen;
  task_ = asio::co_spawn(
      io.context(), proxyPassiveMode(registry, listen, dead, "127.0.0.1", true, acceptTimeout_),
      asio::use_future);
  ASSERT_TRUE(log.waitFor("mode listener started on the address " + listen));
  Peer client = Peer::connectTo(port);
  std::size_t received = 0;
  EXPECT_TRUE(client.waitForClose(5s, &received));
  EXPECT_EQ(received, 0u);
  ASSERT_TRUE(log.waitFor("[INFO] Closed listener: "));
  // One failed dial is enough to withdraw the backend, and as it was the only one there, its
  // listener closes too.
  EXPECT_EQ(log.count("[ERROR] Connect to local Passive listener " + dead + " failed: "), 1u);
  EXPECT_EQ(log.count("[INFO] Removed ZorvelFTP host: " + dead), 1u);
  EXPECT_EQ(registry.GetProxy(listen), nullptr);
  ASSERT_NE(registry.GetProxy("127.0.0.1:2121"), nullptr);
  // Takes the last backend from the surviving record, so that its listener does not stay open into
  // the teardown.
  registry.DelProxy("127.0.0.1:2121", dead);
}

}  // namespace
}  // namespace zgw
