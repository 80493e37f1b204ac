#include <gtest/gtest.h>

#include "backend_peer.h"
#include "control/commands.h"
#include "control/digest.h"
#include "eventually.h"
#include "gateway_process.h"
#include "peer.h"

namespace zgw::test {
namespace {

using namespace std::chrono_literals;

// A fresh gateway per test; each test logs in with its own control connections.
class ControlCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway.start();
    ASSERT_TRUE(gateway.waitForLog("[INFO] Zorvel Gateway controller starts listening on "))
        << "another gateway may hold the single-instance guard";
  }

  BackendPeer::Options peerOptions() const {
    BackendPeer::Options o;
    o.controlPort = gateway.controlPort();
    o.password = std::string(GatewayProcess::kPassword);
    return o;
  }

  std::unique_ptr<BackendPeer> loggedInPeer() const {
    auto peer = std::make_unique<BackendPeer>(peerOptions(), within(5s));
    peer->login(within(10s));
    return peer;
  }

  // A rule's listener opens and closes a moment after the reply.
  static bool refusesConnections(unsigned short port) {
    return eventually([&] { return refuses(port); }, 5s, 20ms);
  }

  static Peer connectClient(unsigned short port) {
    Peer client(-1);
    eventually([&] { return (client = Peer::connectTo(port)).connected(); }, 5s, 20ms);
    return client;
  }

  GatewayProcess gateway;
};

TEST_F(ControlCommands, LoginStatusAndWebLoginCounter) {
  auto peer = loggedInPeer();
  EXPECT_TRUE(gateway.waitForLog(" logged in."));

  const std::string info = peer->command("INFO", within(5s));
  const std::vector<std::string> fields = infoFields(info);
  ASSERT_EQ(fields.size(), 8u) << info;
  EXPECT_EQ(fields[5], "0") << "no client served yet";
  EXPECT_GE(std::stoi(fields[6]), 1);
  EXPECT_EQ(fields[7], "1.0.8");

  EXPECT_EQ(peer->command("HTTP 10.0.0.5,HTTPS", within(5s)), "OK");
  EXPECT_TRUE(gateway.waitForLog("[HTTPS] (00000001) 10.0.0.5 logged in with host: 127.0.0.1"));
  EXPECT_EQ(peer->command("KEEP", within(5s)), "OK");
  for (const auto& line : gateway.logLines()) {
    EXPECT_EQ(line.find(GatewayProcess::kPassword), std::string::npos) << line;
  }
}

TEST_F(ControlCommands, FramingAndRefusalsOnTheWire) {
  BackendPeer peer(peerOptions(), within(5s));
  EXPECT_EQ(peer.command("auth", within(5s)), "FAIL");
  EXPECT_EQ(peer.command("AU", within(5s)), "FAIL");
  EXPECT_EQ(peer.command("AUTH anything", within(5s)), "OK");
  EXPECT_EQ(peer.command("CODE 8x,0,4711", within(5s)), "FAIL");
  EXPECT_EQ(peer.callback().requests(), 0u);

  peer.callback().setHandler([](const std::string&) {
    return CallbackServer::reply(404, "ZorvelFTP (t)", md5Hex("4711 T"));  // another text
  });
  const std::string code = "CODE " + std::to_string(peer.callback().httpPort()) + ",0,4711";
  EXPECT_EQ(peer.command(code, within(5s)), "FAIL");
  peer.callback().setHandler([](const std::string&) {
    return CallbackServer::reply(404, "ZorvelFTP (t)", md5Hex("4711 t"));
  });
  EXPECT_EQ(peer.command(code, within(5s)), "OK") << "a 404 with the right body passes";
  EXPECT_EQ(peer.command("PASS " + peerOptions().password + "\r\n", within(5s)), "FAIL");
  EXPECT_EQ(peer.command("PASS " + peerOptions().password, within(5s)), "OK");

  EXPECT_EQ(peer.command("KEEP x", within(5s)), "OK");
  EXPECT_EQ(peer.command("GWIP\r\n", within(5s)), "FAIL");
  // The list may be empty on a machine without IPv4 beyond loopback; then nothing comes back.
  const std::string list = GetIntranetIp();
  peer.send("GWIP\n", within(5s));
  EXPECT_EQ(peer.tryRead(within(list.empty() ? 300ms : 5s)).value_or(""), list);
  EXPECT_EQ(peer.command("INFO", within(5s)).substr(0, 1), "0");
}

TEST_F(ControlCommands, TestCommandOnly) {
  BackendPeer peer(peerOptions(), within(5s));
  EXPECT_EQ(peer.command("TEST wrong", within(5s)), "FAIL");
  EXPECT_EQ(peer.command("TEST " + peerOptions().password, within(5s)), "OK");
  EXPECT_EQ(peer.command("AUTH", within(5s)), "FAIL");
  EXPECT_EQ(peer.command("INFO", within(5s)), "FAIL");
}

TEST_F(ControlCommands, AddpRelaysWithThePreambleAndDelpWithdraws) {
  auto peer = loggedInPeer();
  PeerListener backend;
  const unsigned short listenPort = freePort();
  EXPECT_EQ(peer->addRule("127.0.0.1", listenPort, backend, 1, "0", within(5s)), "OK");

  Peer client = connectClient(listenPort);
  auto accepted = backend.acceptWithPreamble();
  ASSERT_TRUE(accepted);
  auto& [relayed, preamble] = *accepted;
  EXPECT_EQ(preamble, std::string("127.0.0.1") + std::string(7, '\0'));
  client.send("hello");
  EXPECT_EQ(relayed.readExactly(5), "hello");
  relayed.send("world");
  EXPECT_EQ(client.readExactly(5), "world");

  EXPECT_EQ(peer->deleteRule("127.0.0.1", listenPort, backend, within(5s)), "OK");
  EXPECT_TRUE(refusesConnections(listenPort));
  EXPECT_EQ(peer->deleteRule("127.0.0.1", listenPort, backend, within(5s)), "OK");
}

TEST_F(ControlCommands, DroppedControlConnectionWithdrawsEveryRule) {
  auto peer = loggedInPeer();
  PeerListener backend;
  const unsigned short first = freePort();
  const unsigned short second = freePort();
  EXPECT_EQ(peer->addRule("127.0.0.1", first, backend, 2, "0", within(5s)), "OK");
  // "*" stands for the control peer's own address.
  EXPECT_EQ(peer->command("ADDP *," + std::to_string(backend.port()) + ",127.0.0.1," +
                              std::to_string(second) + ",5,0",
                          within(5s)),
            "OK");
  for (const unsigned short port : {first, second}) {
    Peer client = connectClient(port);
    const auto accepted = backend.acceptWithPreamble();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->second.substr(0, 9), "127.0.0.1");
  }
  EXPECT_EQ(peer->command("INFO", within(5s)).substr(0, 1), "2");

  peer->close();
  EXPECT_TRUE(gateway.waitForLog(" disconnected."));
  EXPECT_TRUE(refusesConnections(first));
  EXPECT_TRUE(refusesConnections(second));
}

}  // namespace
}  // namespace zgw::test
