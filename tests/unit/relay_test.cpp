#include "forward/relay/dial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <optional>
#include <random>

#include "forward/relay/seam.h"
#include "forward/relay/splice_pipe.h"
#include "forward_fixture.h"
#include "log/logger.h"
#include "net/endpoint.h"
#include "net/injected_faults.h"

namespace zgw {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using test::Peer;
using test::PeerListener;

TEST(Pad, FillsToSizeOrGivesNothing) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.10", std::string("127.0.0.10") + std::string(6, '\0')},
      {"255.255.255.255", std::string("255.255.255.255") + std::string(1, '\0')},
      {"::1", std::string("::1") + std::string(13, '\0')},
      {"fe80::1234:5678a", ""},
      {"", std::string(16, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(Pad(c.bytes, 16), c.want) << c.bytes;
}

TEST(Pad, LongIpv6ClientGetsNoPreamble) {
  const auto text = clientIpText(asio::ip::make_address("2001:db8::8a2e:370:7334"));
  EXPECT_GE(text.size(), 16u);
  EXPECT_EQ(Pad(text, 16), "");
}

// Shortened 9-attempt schedule with distinct pauses (112 ms in all).
constexpr ConnectSchedule kQuickSchedule{1000ms,
                                         {0ms, 0ms, 10ms, 12ms, 14ms, 16ms, 18ms, 20ms, 22ms}};

class RelayTest : public test::ForwardTest {
 protected:
  /// Connects a client (from `source` when given) to a gateway-side socket on `host` and starts
  /// the relay for it towards `backend`; `early` is queued at the gateway before that.
  Peer startRelay(const std::string& host, const std::string& source, const std::string& backend,
                  const ConnectSchedule& schedule = kQuickSchedule, const std::string& early = {}) {
    tcp::acceptor acceptor(io.context(), {asio::ip::make_address(host), 0});
    Peer client = Peer::connectTo(acceptor.local_endpoint().port(), host, source);
    tcp::socket accepted = acceptor.accept(asio::make_strand(io.context()));
    if (!early.empty()) client.send(early);
    const auto executor = accepted.get_executor();
    const tcp::endpoint peer = accepted.remote_endpoint();
    asio::co_spawn(executor,
                   handle(registry, std::move(accepted), peer, backend, kListen, schedule), r);
    return client;
  }

  static constexpr const char* kListen = "127.0.0.1:2121";
};

struct PreambleCase {
  std::string host;
  std::string source;
  std::string preamble;
};

class PreambleTest : public RelayTest, public ::testing::WithParamInterface<PreambleCase> {};

TEST_P(PreambleTest, PrecedesTheClientBytesWhichFlowBothWays) {
  const auto& param = GetParam();
  PeerListener backend(param.host);
  {
    Peer client = startRelay(param.host, param.source, backend.address());
    // Sent while the relay may still be dialling: must arrive after the preamble.
    client.send("USER anonymous\r\n");
    auto conn = backend.accept();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->readExactly(16), param.preamble);
    EXPECT_EQ(conn->readExactly(16), "USER anonymous\r\n");
    conn->send("331 ok\r\n");
    EXPECT_EQ(client.readExactly(8), "331 ok\r\n");
  }
  EXPECT_EQ(log.count("Connect to ZorvelFTP"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    ClientAddresses, PreambleTest,
    ::testing::Values(PreambleCase{"127.0.0.1", "127.0.0.10",
                                   std::string("127.0.0.10") + std::string(6, '\0')},
                      PreambleCase{"127.0.0.1", "127.100.100.100",
                                   std::string("127.100.100.100") + std::string(1, '\0')},
                      PreambleCase{"::1", "::1", std::string("::1") + std::string(13, '\0')}));

// More than the gateway takes along with the preamble is already queued when the relay starts.
TEST_F(RelayTest, BytesQueuedBeforeTheDialFollowThePreambleWholeAndInOrder) {
  PeerListener backend;
  std::string early(3000, '\0');
  for (std::size_t i = 0; i < early.size(); ++i) early[i] = static_cast<char>('a' + i % 26);
  Peer client = startRelay("127.0.0.1", "127.0.0.10", backend.address(), kQuickSchedule, early);
  auto conn = backend.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->readExactly(16 + early.size()),
            std::string("127.0.0.10") + std::string(6, '\0') + early);
  client.send("more");
  EXPECT_EQ(conn->readExactly(4), "more");
}

TEST_F(RelayTest, BackendCloseClosesClientAfterItsLastBytes) {
  PeerListener backend;
  Peer client = startRelay("127.0.0.1", "", backend.address());
  auto conn = backend.accept();
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->readExactly(16).size(), 16u);
  conn->send("221 bye\r\n");
  conn->close();
  EXPECT_EQ(client.readExactly(9), "221 bye\r\n");
  EXPECT_TRUE(client.waitForClose());
}

// A daemon or test that tears its io_context down mid-relay must not leak the relay's sockets.
TEST(RelayShutdown, DestroyedContextClosesBothSides) {
  auto ioc = std::make_unique<asio::io_context>();
  std::optional<Peer> client, backend;
  {
    tcp::acceptor acceptor(*ioc, {asio::ip::make_address("127.0.0.1"), 0});
    client = Peer::connectTo(acceptor.local_endpoint().port());
    tcp::socket clientSide = acceptor.accept();
    backend = Peer::connectTo(acceptor.local_endpoint().port());
    tcp::socket backendSide = acceptor.accept();
    tuneRelaySocket(clientSide);
    tuneRelaySocket(backendSide);
    zgw::startRelay(std::move(clientSide), std::move(backendSide),
                    std::make_unique<RelayTally>("", ""));
  }
  ioc->poll();
  ioc.reset();  // both reads still pending
  EXPECT_TRUE(client->waitForClose());
  EXPECT_TRUE(backend->waitForClose());
}

TEST_F(RelayTest, ClientHalfCloseClosesBothWhileBackendStillHasData) {
  PeerListener backend;
  Peer client = startRelay("127.0.0.1", "", backend.address());
  auto conn = backend.accept();
  ASSERT_TRUE(conn);
  client.send("RETR big\r\n");
  client.shutdownSend();
  EXPECT_EQ(conn->readExactly(16 + 10).substr(16), "RETR big\r\n");
  // The backend has not answered yet; the half-close ends the relay all the same.
  EXPECT_TRUE(conn->waitForClose());
  EXPECT_TRUE(client.waitForClose());
}

TEST_F(RelayTest, RefusedBackendFollowsTheScheduleThenIsWithdrawn) {
  PeerListener refusing("127.0.0.1", false);
  const std::string dead = refusing.address();
  tcp::acceptor listener(asio::make_strand(io.context()), {asio::ip::make_address("127.0.0.1"), 0});
  auto ring = Consistent::New();
  ring->Add(dead);
  ASSERT_TRUE(registry.AddProxy(kListen,
                                std::make_shared<proxyListener>(std::move(listener), ring, "FTP")));

  const auto start = std::chrono::steady_clock::now();
  Peer client = startRelay("127.0.0.1", "", dead);
  std::size_t received = 0;
  EXPECT_TRUE(client.waitForClose(5s, &received));
  EXPECT_EQ(received, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 112ms);

  ASSERT_TRUE(log.waitFor("Closed listener: "));
  const auto lines = log.lines();
  const std::vector<std::string> want = {
      "[ERROR] Connect to ZorvelFTP " + dead + " failed: ",
      "[INFO] Removed ZorvelFTP host: " + dead,
      "[INFO] Closed listener: ",
  };
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(lines[i].rfind(want[i], 0), 0u) << lines[i];
  EXPECT_EQ(registry.GetProxy(kListen), nullptr);
  // Its rule is still registered: the address is left with no backend but the withdrawn one.
  EXPECT_EQ(registry.counts.backendsWithdrawn.load(), 1u);
  const auto figures = registry.listenFigures();
  ASSERT_EQ(figures.size(), 1u);
  EXPECT_EQ(figures[0].listen, kListen);
  EXPECT_EQ(figures[0].backends, 0u);
  EXPECT_EQ(figures[0].withdrawn, std::vector<std::string>{dead});
}

// Every client that was dialling a dead backend fails; the backend is withdrawn once.
TEST_F(RelayTest, RelaysFailingToOneBackendWithdrawItOnce) {
  PeerListener refusing("127.0.0.1", false);
  const std::string dead = refusing.address();
  tcp::acceptor listener(asio::make_strand(io.context()), {asio::ip::make_address("127.0.0.1"), 0});
  auto ring = Consistent::New();
  ring->Add(dead);
  ring->Add("10.0.0.9:21");
  ASSERT_TRUE(registry.AddProxy(kListen,
                                std::make_shared<proxyListener>(std::move(listener), ring, "FTP")));

  std::vector<Peer> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(startRelay("127.0.0.1", "", dead));
  // A relay closes its client after it has withdrawn the backend.
  for (Peer& client : clients) ASSERT_TRUE(client.waitForClose(5s));
  EXPECT_EQ(log.count("[INFO] Removed ZorvelFTP host: " + dead), 3u);
  EXPECT_EQ(registry.counts.backendsWithdrawn.load(), 1u);
  const auto figures = registry.listenFigures();
  ASSERT_EQ(figures.size(), 1u);
  EXPECT_EQ(figures[0].backends, 1u);
  EXPECT_EQ(figures[0].withdrawn, std::vector<std::string>{dead});
  registry.DelProxy(kListen, "10.0.0.9:21");  // closes the listener
}

// The relay dials on the schedule it was given, whatever becomes of the caller's object once the
// relay has started.
TEST_F(RelayTest, DialsOnItsOwnCopyOfTheSchedule) {
  PeerListener refusing("127.0.0.1", false);
  ConnectSchedule schedule = kQuickSchedule;
  Peer client = startRelay("127.0.0.1", "", refusing.address(), schedule);
  schedule = ConnectSchedule{1000ms, {0ms, 1h, 1h, 1h, 1h, 1h, 1h, 1h, 1h}};
  EXPECT_TRUE(client.waitForClose(5s));
}

TEST_F(RelayTest, BulkBytesPassUnchangedBothWaysAtOnce) {
  std::mt19937 random(7);
  std::string up(3 << 20, '\0');
  std::string down(3 << 20, '\0');
  for (auto& c : up) c = static_cast<char>(random());
  for (auto& c : down) c = static_cast<char>(random());

  PeerListener backend;
  Peer client = startRelay("127.0.0.1", "", backend.address());
  auto conn = backend.accept();
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->readExactly(16).size(), 16u);
  test::expectPassBothWays(client, *conn, up, down);
}

// What the kernel made of a pipe; the pipe is closed.
std::size_t capacityOf(Pipe& pipe) {
  int read = -1;
  int write = -1;
  pipe.release(read, write);
  const int capacity = ::fcntl(write, F_GETPIPE_SZ);
  ::close(read);
  ::close(write);
  return static_cast<std::size_t>(capacity);
}

std::vector<Pipe> pipesUpToTheBudget() {
  std::vector<Pipe> pipes;
  for (Pipe p = Pipe::open(); p.valid(); p = Pipe::open()) pipes.push_back(std::move(p));
  return pipes;
}

// Large pipes while less than half the budget is spent, then small ones up to the budget; a pipe
// given up returns its share, so the next bursts get large pipes again.
TEST(Pipe, LargeThenSmallWithinTheBudget) {
  for (int round = 0; round < 2; ++round) {
    std::vector<Pipe> pipes = pipesUpToTheBudget();
    ASSERT_EQ(pipes.size(), kMostPipes) << "round " << round;
    std::vector<std::size_t> sizes;
    for (Pipe& p : pipes) sizes.push_back(capacityOf(p));
    const auto large = static_cast<std::ptrdiff_t>(kPipeBudget / 2 / kLargePipeSize);
    EXPECT_EQ(std::count(sizes.begin(), sizes.begin() + large, kLargePipeSize), large);
    EXPECT_EQ(std::count(sizes.begin() + large, sizes.end(), kPipeSize),
              static_cast<std::ptrdiff_t>(sizes.size()) - large);
  }
}

// Where the system refuses the large size, the burst gets a small pipe, and only the small size
// is taken from the budget.
TEST(Pipe, SmallWhereTheLargeSizeIsRefused) {
  injectedFaults.largePipes = 1;
  std::vector<Pipe> pipes = pipesUpToTheBudget();
  injectedFaults.largePipes = 0;
  ASSERT_FALSE(pipes.empty());
  EXPECT_EQ(pipes.size(), kMostPipes + (kLargePipeSize - kPipeSize) / kPipeSize);
  EXPECT_EQ(capacityOf(pipes.front()), kPipeSize);
}

}  // namespace
}  // namespace zgw
