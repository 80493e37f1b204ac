/*
 * Runs whole proxy rules over loopback sockets and checks which backend a client reaches, what
 * passes, what is logged and counted, and how listeners are shared, replaced and closed. open
 * spawns a rule and keeps its future, which completes when the listener closes; withdraw brings
 * that about by removing the backends. TearDown waits for these futures, so a test has to withdraw
 * what it opened. A rule that joins an existing listener ends at once and is awaited in place.
 * Tests that set injectedFaults put it back to 0, as it is shared by all rules.
 */
#include "forward/proxy_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <optional>

#include "control/control_conn.h"
#include "forward/relay/dial.h"
#include "forward/relay/seam.h"
#include "forward_fixture.h"
#include "net/injected_faults.h"
#include "ring/consistent.h"

namespace zgw {
namespace {

using namespace std::chrono_literals;
using test::Peer;

/// "<seconds>.<milliseconds>", as the close record gives a duration.
bool isSeconds(std::string_view text) {
  // Refuses an empty part, so ".123" is no duration.
  const auto digits = [](std::string_view part) {
    return !part.empty() &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto dot = text.find('.');
  // Needs exactly three digits behind the dot: "1.234" has 5 - 1 - 1 = 3 and passes, "1.23" and
  // "1.2345" do not.
  return dot != std::string_view::npos && digits(text.substr(0, dot)) &&
         text.size() - dot - 1 == 3 && digits(text.substr(dot + 1));
}
using test::PeerListener;

class ProxyServerTest : public test::ForwardTest {
 protected:
  std::future<void> startRule(const std::string& listen, const std::string& backend,
                              int protocol = 1, bool failover = false,
                              std::shared_ptr<controlConn> conn = nullptr) {
    // The callback holds its own reference to the connection, so the rule may add its entry even
    // after the caller has dropped the pointer. Without a connection the fixture's conn_ gets the
    // entry.
    return asio::co_spawn(
        io.context(),
        proxyServer(registry, listen, backend, protocol, failover,
                    [conn = conn ? conn : conn_](std::string entry) { conn->append(entry); }),
        asio::use_future);
  }

  /// Starts the rule that opens `listen` and gives the port it listens on.
  unsigned short open(const std::string& listen, const std::string& backend, int protocol = 1) {
    // Kept rather than awaited, because the rule that opens a listener goes on accepting until
    // that listener closes.
    serving_.push_back(startRule(listen, backend, protocol));
    EXPECT_TRUE(log.waitFor("[INFO] Started listening on the address " + listen));
    const auto record = registry.GetProxy(listen);
    // An exception, since the fatal assertions of the test library cannot be used in a function
    // that returns a value.
    if (!record) throw std::runtime_error("no listener for " + listen);
    return static_cast<unsigned short>(
        std::stoi(record->localAddress.substr(record->localAddress.rfind(':') + 1)));
  }

  /// Withdraws backends until the listener closes, and waits for its task to end.
  void withdraw(const std::string& listen, const std::vector<std::string>& backends) {
    // Removing the last backend closes the listener, so the list has to name all that are still in
    // the ring or the wait below fails.
    for (const auto& backend : backends) registry.DelProxy(listen, backend);
    EXPECT_TRUE(log.waitFor("[ERROR] Accept error: the listener " + listen + " already closed!"));
  }

  void TearDown() override {
    // Comes before the base teardown, so no rule is still accepting when that begins.
    for (auto& task : serving_) EXPECT_EQ(task.wait_for(5s), std::future_status::ready);
    ForwardTest::TearDown();
  }

  std::shared_ptr<controlConn> conn_ = std::make_shared<controlConn>();
  std::vector<std::future<void>> serving_;
};

// Gives the index of the first line that begins with the prefix, or lines.size() if there is none.
// A caller that compares positions must therefore also check the later one against the size.
std::size_t indexOf(const std::vector<std::string>& lines, const std::string& prefix) {
  const auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  return static_cast<std::size_t>(it - lines.begin());
}

TEST_F(ProxyServerTest, OpensThenJoinsAndRefusesADuplicateBackend) {
  const std::string listen = "127.0.0.1:0";
  auto other = std::make_shared<controlConn>();
  open(listen, "10.0.0.5:21");
  // Joining adds the backend to the open listener and ends the task; only the opener stays to
  // accept.
  ASSERT_EQ(startRule(listen, "10.0.0.6:21", 1, false, other).wait_for(5s),
            std::future_status::ready);
  ASSERT_EQ(startRule(listen, "10.0.0.5:21", 1, false, other).wait_for(5s),
            std::future_status::ready);

  // The full log in order. The opener writes a space after "host:" and a joining rule does not,
  // and the refused duplicate adds no host line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[INFO] Added ZorvelFTP host: 10.0.0.5:21",
                             "[INFO] Started listening on the address 127.0.0.1:0",
                             "[INFO] Added ZorvelFTP host:10.0.0.6:21",
                             "[INFO] Gateway listener 127.0.0.1:0 already exists",
                         }));
  // An entry goes to the connection that asked for the rule, and the duplicate left none behind.
  EXPECT_EQ(conn_->copy(), std::vector<std::string>{"127.0.0.1:0,10.0.0.5:21"});
  EXPECT_EQ(other->copy(), std::vector<std::string>{"127.0.0.1:0,10.0.0.6:21"});
  // Hosts gives no order to rely on, hence the sort before comparing.
  auto hosts = registry.GetProxy(listen)->Consistent->Hosts();
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"10.0.0.5:21", "10.0.0.6:21"}));
  EXPECT_EQ(registry.listenerCount(), 1u);
  withdraw(listen, {"10.0.0.5:21", "10.0.0.6:21"});
}

TEST_F(ProxyServerTest, ClientsLandOnTheBackendTheRingPredictsAndStayThere) {
  const std::string listen = "127.0.0.1:0";
  PeerListener backends[3];
  // A second ring with the same backends gives the same answers as the gateway's, so it tells
  // beforehand where each client address belongs.
  Consistent predicted;
  unsigned short port = 0;
  for (auto& backend : backends) {
    predicted.Add(backend.address());
    if (port == 0) {
      // The first backend opens the listener; the other two join it on the port it was given.
      port = open(listen, backend.address());
    } else {
      ASSERT_EQ(startRule(listen, backend.address()).wait_for(5s), std::future_status::ready);
    }
  }

  std::set<std::string> used;
  std::string firstSessionLine;
  // The second round repeats the addresses from new source ports, and each must reach the same
  // backend again.
  for (int round = 0; round < 2; ++round) {
    for (int n = 2; n < 14; ++n) {
      const std::string ip = "127.0.0." + std::to_string(n);
      const std::string want = *predicted.Get(ip);
      used.insert(want);
      Peer client = Peer::connectTo(port, "127.0.0.1", ip);
      if (round == 0 && n == 2) {
        firstSessionLine = "[FTP] (00000001) " + ip + ":" + std::to_string(client.localPort()) +
                           " <=> " + want + " (local listener 127.0.0.1:" + std::to_string(port) +
                           ")";
      }
      auto& backend = *std::find_if(std::begin(backends), std::end(backends),
                                    [&](const PeerListener& b) { return b.address() == want; });
      auto conn = backend.accept();
      ASSERT_TRUE(conn) << ip;
      // The backend first receives the client's IP, padded to 16 bytes.
      EXPECT_EQ(conn->readExactly(16), Pad(ip, 16));
    }
  }
  // No backend has a connection left over, so none was dialed besides the predicted one.
  for (auto& backend : backends) EXPECT_FALSE(backend.accept(0ms)) << backend.address();
  // If all addresses fell on one backend, a gateway that ignores the ring could pass unnoticed.
  EXPECT_GE(used.size(), 2u);
  EXPECT_EQ(registry.counts.sessions.load(), 24);
  EXPECT_TRUE(log.waitFor(firstSessionLine));
  withdraw(listen, {backends[0].address(), backends[1].address(), backends[2].address()});
}

TEST_F(ProxyServerTest, LastBackendWithdrawnClosesTheListenerButNotItsRelays) {
  const std::string listen = "127.0.0.1:0";
  PeerListener backend;
  const unsigned short port = open(listen, backend.address());
  Peer client = Peer::connectTo(port);
  auto conn = backend.accept();
  ASSERT_TRUE(conn);
  // Reading the preamble makes sure the relay is at work before the listener goes.
  ASSERT_EQ(conn->readExactly(16).size(), 16u);

  withdraw(listen, {backend.address()});
  const auto lines = log.lines();
  const std::size_t closed =
      indexOf(lines, "[INFO] Closed listener: 127.0.0.1:" + std::to_string(port));
  const std::size_t ended =
      indexOf(lines, "[ERROR] Accept error: the listener 127.0.0.1:0 already closed!");
  // Together with the next check this proves that both lines are there, since a missing one has
  // the index lines.size().
  EXPECT_LT(closed, ended);
  EXPECT_LT(ended, lines.size());
  EXPECT_TRUE(test::refuses(port));

  // The relay outlives its listener and still carries data both ways.
  client.send("STOR x\r\n");
  EXPECT_EQ(conn->readExactly(8), "STOR x\r\n");
  conn->send("226 done\r\n");
  EXPECT_EQ(client.readExactly(10), "226 done\r\n");
}

TEST_F(ProxyServerTest, WebRulesAreRelayedButNeitherLoggedNorCounted) {
  PeerListener backend;
  for (const int protocol : {3, 4}) {
    // Each protocol gets its own host, so the log waits in open and withdraw cannot be met by the
    // lines of the other turn.
    const std::string host = "127.0.0." + std::to_string(protocol);
    const std::string listen = host + ":0";
    const unsigned short port = open(listen, backend.address(), protocol);
    Peer client = Peer::connectTo(port, host);
    auto conn = backend.accept();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->readExactly(16), Pad("127.0.0.1", 16));
    withdraw(listen, {backend.address()});
  }
  EXPECT_EQ(registry.counts.sessions.load(), 0);
  EXPECT_EQ(log.count("[HTTP"), 0u);
}

// The series a test's relays count under, once every one of them has ended.
RelaySeries settledSeries(const std::string& listen, const std::string& backend) {
  // Keeps the last series seen, so on a timeout the caller's checks fail on real numbers; without
  // a match they fail on the initial ones.
  RelaySeries found;
  test::eventually([&] {
    for (const RelaySeries& s : relaySeries()) {
      if (s.listen == listen && s.backend == backend) found = s;
    }
    // The total is tested too, because a series not yet there would otherwise look settled with no
    // relay open.
    return found.total > 0 && found.open == 0;
  });
  return found;
}

// Each FTP session ends with one record of its bytes each way, its duration and who closed
// first, under the number of its session line; the relay's own counts feed the series too.
TEST_F(ProxyServerTest, SessionsEndWithACloseRecordAndCountIntoTheirSeries) {
  struct Case {
    const char* label;
    bool clientCloses;
    const char* closer;
  };
  const Case cases[] = {{"the client closes", true, "client"},
                        {"the backend closes", false, "backend"}};
  PeerListener backend;
  // The series is found by its listen text, so the test uses a port of its own instead of the text
  // with port 0 that other tests share.
  const std::string listen = "127.0.0.1:" + std::to_string(test::freePort());
  const unsigned short port = open(listen, backend.address(), 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<Peer> client = Peer::connectTo(port, "127.0.0.1", "127.0.0.5");
    const std::string clientAddress = "127.0.0.5:" + std::to_string(client->localPort());
    auto conn = backend.accept();
    ASSERT_TRUE(conn);
    client->send("SSH-2.0-client\r\n");
    // The 16 bytes of the preamble come first, then the 16 of the client's greeting.
    EXPECT_EQ(conn->readExactly(16 + 16).substr(16), "SSH-2.0-client\r\n");
    // 24 bytes against 16 the other way, so counts that were swapped would show.
    conn->send("SSH-2.0-backend-longer\r\n");
    EXPECT_EQ(client->readExactly(24), "SSH-2.0-backend-longer\r\n");
    if (c.clientCloses) {
      client->close();
      EXPECT_TRUE(conn->waitForClose());
    } else {
      conn->close();
      EXPECT_TRUE(client->waitForClose());
    }
    // Session numbers go on within one registry, so the second case expects 2.
    const std::string number = c.clientCloses ? "00000001" : "00000002";
    // Stops before the duration, the one part not known beforehand. The 16 bytes to the backend
    // leave out the preamble.
    const std::string head = "[INFO] (" + number + ") SFTP session closed: client " +
                             clientAddress + ", backend " + backend.address() +
                             ", 16 bytes to the backend, 24 bytes to the client, ";
    ASSERT_TRUE(log.waitFor(head));
    const auto lines = log.lines();
    const std::string& line = lines[indexOf(lines, head)];
    const std::string end = " s, closed first by the " + std::string(c.closer);
    const std::string tail = line.substr(head.size());
    // A tail such as "0.012 s, closed first by the client" loses its fixed end, and "0.012" is
    // left for isSeconds.
    EXPECT_TRUE(tail.ends_with(end) && isSeconds(tail.substr(0, tail.size() - end.size()))) << line;
    // The line that opens a session stands before the record that closes it, under the same
    // number.
    EXPECT_LT(indexOf(lines, "[SFTP] (" + number + ") " + clientAddress), indexOf(lines, head));
  }
  const RelaySeries series = settledSeries(listen, backend.address());
  EXPECT_EQ(series.total, 2u);
  EXPECT_EQ(series.open, 0u);
  // Two sessions of 16 bytes up and 24 down give 32 and 48.
  EXPECT_EQ(series.bytesUp, 32u);
  EXPECT_EQ(series.bytesDown, 48u);
  EXPECT_EQ(series.connectFailures, 0u);
  withdraw(listen, {backend.address()});
  EXPECT_EQ(log.count("session closed"), 2u);
}

// What a client sends before its relay starts reaches the backend right behind the preamble, once
// and in order, and only the client's bytes are counted: also when they are more than the first
// read takes.
TEST_F(ProxyServerTest, BytesSentBeforeTheRelayStartsFollowThePreambleAndAreCountedOnce) {
  PeerListener backend;
  const std::string listen = "127.0.0.1:" + std::to_string(test::freePort());
  const unsigned short port = open(listen, backend.address(), 5);
  std::uint64_t up = 0;
  for (const std::size_t early : {100u, 1000u}) {
    SCOPED_TRACE(early);
    std::string first(early, '\0');
    // A running alphabet rather than one letter, so that a lost, repeated or swapped piece changes
    // the text.
    for (std::size_t i = 0; i < early; ++i) first[i] = static_cast<char>('a' + i % 26);
    std::optional<Peer> client;
    // Connecting and sending while the I/O is held has the bytes waiting before the gateway turns
    // to this client.
    io.whileHeld([&] {
      client = Peer::connectTo(port, "127.0.0.1", "127.0.0.5");
      client->send(first);
    });
    auto conn = backend.accept();
    ASSERT_TRUE(conn);
    // The nine characters of the address and seven zero bytes make the 16. The length is given
    // because of those zeros.
    EXPECT_EQ(conn->readExactly(16 + early), std::string("127.0.0.5\0\0\0\0\0\0\0", 16) + first);
    client->send("after");
    EXPECT_EQ(conn->readExactly(5), "after");
    client->close();
    EXPECT_TRUE(conn->waitForClose());
    // The early bytes and the five of "after": 105 + 1005 = 1110 in the end, with no preamble in
    // it.
    up += early + 5;
  }
  EXPECT_EQ(settledSeries(listen, backend.address()).bytesUp, up);
  withdraw(listen, {backend.address()});
}

// A client that resets before its relay starts ends that relay alone: a backend connection made
// for it closes, nothing stays open, and the next client is served.
TEST_F(ProxyServerTest, ClientResetBeforeTheRelayStartsEndsOnlyItsRelay) {
  PeerListener backend;
  const std::string listen = "127.0.0.1:" + std::to_string(test::freePort());
  const unsigned short port = open(listen, backend.address(), 5);
  // Held, so that connection, data and reset have all happened before the gateway deals with the
  // client.
  io.whileHeld([&] {
    Peer client = Peer::connectTo(port, "127.0.0.1", "127.0.0.5");
    client.send("early bytes");
    client.reset();
  });
  // Whether the backend was dialed at all depends on when the reset is noticed. Both are allowed,
  // but a connection that was made must close.
  if (std::optional<Peer> conn = backend.accept(1s)) {
    EXPECT_TRUE(conn->waitForClose());
  }
  Peer next = Peer::connectTo(port);
  auto conn = backend.accept();
  ASSERT_TRUE(conn);
  next.send("ping");
  EXPECT_EQ(conn->readExactly(16 + 4).substr(16), "ping");
  next.close();
  EXPECT_TRUE(conn->waitForClose());
  // Neither the reset client nor the served one may stay counted as open.
  EXPECT_EQ(settledSeries(listen, backend.address()).open, 0u);
  withdraw(listen, {backend.address()});
}

// Web rules write no session line, and so no close record; their bytes are counted all the same.
TEST_F(ProxyServerTest, WebSessionsLeaveNoCloseRecord) {
  PeerListener backend;
  const std::string listen = "127.0.0.1:" + std::to_string(test::freePort());
  const unsigned short port = open(listen, backend.address(), 3);
  {
    // The inner block closes both ends when it is left, which settledSeries needs to see no relay
    // open.
    Peer client = Peer::connectTo(port);
    auto conn = backend.accept();
    ASSERT_TRUE(conn);
    client.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(conn->readExactly(16 + 18).size(), 34u);
  }
  // The request has 14 characters and two CRLF, 18 bytes, and the preamble is again not counted.
  EXPECT_EQ(settledSeries(listen, backend.address()).bytesUp, 18u);
  withdraw(listen, {backend.address()});
  EXPECT_EQ(log.count("session closed"), 0u);
}

TEST_F(ProxyServerTest, FailoverRuleWaitsUntilTheLastListenerCloses) {
  PeerListener first;
  PeerListener standby;
  const std::string active = "127.0.0.1:0";
  open(active, first.address());

  const unsigned short failoverPort = test::freePort();
  const std::string failover = "127.0.0.1:" + std::to_string(failoverPort);
  // The task of a standby rule lives on from waiting into serving, so its future is kept like that
  // of an opened one.
  serving_.push_back(startRule(failover, standby.address(), 5, true));
  ASSERT_TRUE(
      log.waitFor("[INFO] Failover SFTP listener " + standby.address() + " is standing by..."));
  EXPECT_TRUE(test::eventually([&] { return registry.standbyCount() == 1; }));
  // While standing by, the rule must not hold its port.
  EXPECT_TRUE(test::refuses(failoverPort));

  // This was the only open listener, and its closing is what wakes the standby.
  withdraw(active, {first.address()});
  ASSERT_TRUE(log.waitFor("[INFO] Started listening on the address " + failover));
  const auto lines = log.lines();
  // The rule announces its start before it adds its backend, so the address is opened only after
  // the wake.
  EXPECT_LT(
      indexOf(lines, "[INFO] Failover SFTP listener " + standby.address() + " starts working"),
      indexOf(lines, "[INFO] Added ZorvelFTP host: " + standby.address()));
  Peer client = Peer::connectTo(failoverPort);
  EXPECT_TRUE(standby.accept());
  withdraw(failover, {standby.address()});
}

TEST_F(ProxyServerTest, FailoverRuleTakesOverTheAddressOfTheListenerItReplaces) {
  PeerListener first;
  PeerListener standby;
  const unsigned short port = test::freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  open(listen, first.address());
  // Names the address in use. A rule without failover would join that listener; this one waits for
  // it to go.
  serving_.push_back(startRule(listen, standby.address(), 1, true));
  ASSERT_TRUE(log.waitFor("is standing by..."));
  ASSERT_TRUE(test::eventually([&] { return registry.standbyCount() == 1; }));

  // The woken rule may try the port before the old socket's posted close has run.
  registry.DelProxy(listen, first.address());
  // Counts to two, because the first listener logged the same text and a plain wait would be met
  // at once.
  ASSERT_TRUE(test::eventually(
      [&] { return log.count("[INFO] Started listening on the address " + listen) == 2; }));
  EXPECT_TRUE(log.waitFor("[ERROR] Accept error: the listener " + listen + " already closed!"));
  // Not even a passing failure to bind may be logged during the takeover.
  EXPECT_EQ(log.count("Failed on listening"), 0u);
  Peer client = Peer::connectTo(port);
  EXPECT_TRUE(standby.accept());

  // Called directly for the same reason as the count above: withdraw would be content with the
  // first listener's closing line.
  registry.DelProxy(listen, standby.address());
  EXPECT_TRUE(test::eventually([&] { return log.count("already closed!") == 2; }));
}

TEST_F(ProxyServerTest, AllIpv4AddressesListensOnEveryIpv4AddressUnderItsOwnText) {
  PeerListener backend;
  const unsigned short port = test::freePort();
  const std::string listen = "All IPv4 addresses:" + std::to_string(port);
  open(listen, backend.address());
  // The entry keeps the rule's own wording and not the address that was bound.
  EXPECT_EQ(conn_->copy(), std::vector<std::string>{listen + "," + backend.address()});
  Peer client = Peer::connectTo(port, "127.0.0.1", "127.0.0.7");
  auto conn = backend.accept();
  ASSERT_TRUE(conn);
  // The client's address arrives in plain dotted form.
  EXPECT_EQ(conn->readExactly(16), Pad("127.0.0.7", 16));
  withdraw(listen, {backend.address()});
  EXPECT_TRUE(test::refuses(port));
}

TEST_F(ProxyServerTest, ListenHostNameIsLookedUpAndTheRuleKeepsItsText) {
  PeerListener backend;
  // Live, so that the client meets no retry wait whichever backend its address hashes to.
  PeerListener second;
  const std::string listen = "localhost:" + std::to_string(test::freePort());
  const unsigned short port = open(listen, backend.address());
  EXPECT_EQ(conn_->copy(), std::vector<std::string>{listen + "," + backend.address()});
  // A second rule for the name joins the listener.
  ASSERT_EQ(startRule(listen, second.address()).wait_for(5s), std::future_status::ready);
  EXPECT_EQ(registry.GetProxy(listen)->Consistent->Hosts().size(), 2u);
  const std::string local = registry.GetProxy(listen)->localAddress;
  const std::string host = local.substr(0, local.rfind(':'));
  // The record writes IPv6 in brackets, "[::1]", which have to go before dialing.
  Peer client = Peer::connectTo(port, host == "[::1]" ? "::1" : host);
  withdraw(listen, {backend.address(), second.address()});
  EXPECT_EQ(log.count("Failed on listening"), 0u);
}

TEST_F(ProxyServerTest, AddressHeldByAnotherProgramFailsToListen) {
  PeerListener holder;
  const std::string listen = holder.address();
  // The rule ends by itself when it cannot bind, instead of waiting for the address to come free.
  ASSERT_EQ(startRule(listen, "10.0.0.5:21").wait_for(5s), std::future_status::ready);
  EXPECT_EQ(log.count("[ERROR] Failed on listening: "), 1u);
  EXPECT_EQ(registry.GetProxy(listen), nullptr);
  // No entry either: the connection must not list a rule that never came to work.
  EXPECT_TRUE(conn_->copy().empty());
}

TEST_F(ProxyServerTest, RulesRacingToOpenOneAddressShareOneListener) {
  for (int round = 0; round < 5; ++round) {
    const std::string listen = "127.0.0.1:" + std::to_string(test::freePort());
    auto a = std::make_shared<controlConn>();
    auto b = std::make_shared<controlConn>();
    // Either rule may become the opener, so both futures are kept for the teardown.
    serving_.push_back(startRule(listen, "10.0.0.5:21", 1, false, a));
    serving_.push_back(startRule(listen, "10.0.0.6:21", 1, false, b));
    // An entry in both lists means that both rules are through, whichever came first; only then
    // can the ring be expected to hold two hosts.
    ASSERT_TRUE(test::eventually([&] { return a->copy().size() == 1 && b->copy().size() == 1; }));
    EXPECT_EQ(registry.GetProxy(listen)->Consistent->Hosts().size(), 2u);
    withdraw(listen, {"10.0.0.5:21", "10.0.0.6:21"});
  }
  EXPECT_EQ(log.count("Failed on listening"), 0u);
  // Ten rules, but one opened listener in each of the five rounds.
  EXPECT_EQ(log.count("Started listening on the address"), 5u);
}

// A listener withdrawn while its accepts are armed, and whose accepting threads stop late: its
// port refuses at once, and a rule opened right after (likely on the same descriptor number)
// keeps every one of its clients.
TEST_F(ProxyServerTest, WithdrawnListenerRefusesAndLeavesTheNextRuleItsClients) {
  // Set before the rule opens, so that its accepting threads are still stopping while the next
  // rule starts.
  injectedFaults.ringStopDelayMs = 300;
  PeerListener first;
  const unsigned short oldPort = open("127.0.0.1:0", first.address());
  withdraw("127.0.0.1:0", {first.address()});
  PeerListener second;
  // Another host, so the wait for the start line cannot be met by the line of the first rule.
  const unsigned short newPort = open("127.0.0.2:0", second.address());
  // Each probe the kernel gives an old socket would re-arm its accept.
  for (int probe = 0; probe < 8; ++probe) EXPECT_TRUE(test::refuses(oldPort));
  // Several clients in a row, since an accept left over from the old listener might take only one
  // of them.
  for (int i = 0; i < 16; ++i) {
    Peer client = Peer::connectTo(newPort, "127.0.0.2");
    auto conn = second.accept(2s);
    ASSERT_TRUE(conn) << "client " << i << " was taken from the new rule";
    EXPECT_EQ(conn->readExactly(16).size(), 16u);
  }
  injectedFaults.ringStopDelayMs = 0;
  withdraw("127.0.0.2:0", {second.address()});
}

// The gateway short of a backend socket: the client is closed at once, its close record blames
// the gateway, and the relay leaves the books (a leaked relay shows under the leak checker).
TEST_F(ProxyServerTest, ClientCutForWantOfABackendSocket) {
  PeerListener backend;
  const unsigned short port = open("127.0.0.1:0", backend.address());
  injectedFaults.backendSockets = 2;  // the io_uring dial tries twice
  Peer client = Peer::connectTo(port);
  EXPECT_TRUE(client.waitForClose());
  EXPECT_TRUE(log.waitFor(", closed first by the gateway"));
  // Cleared before the next client, as a path that tries only once would leave a failure pending
  // for it.
  injectedFaults.backendSockets = 0;
  // The count is of relays in the whole process, and the cut one may take a moment to leave it.
  EXPECT_TRUE(test::eventually([] { return openRelays() == 0; }));

  Peer next = Peer::connectTo(port);
  auto conn = backend.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->readExactly(16).size(), 16u);
  next.close();
  withdraw("127.0.0.1:0", {backend.address()});
}

// Short of memory for copy buffers, bursts go on through the small buffer every relay has.
TEST_F(ProxyServerTest, BulkPassesWithoutCopyBuffers) {
  PeerListener backend;
  const unsigned short port = open("127.0.0.1:0", backend.address());
  Peer client = Peer::connectTo(port);
  auto conn = backend.accept();
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->readExactly(16).size(), 16u);
  // Set once the relay runs, and so large that the failures do not run out during the transfer.
  injectedFaults.copyBuffers = 1 << 30;
  // 1 MiB each way, far more than one small buffer holds, in different letters so that mixed
  // directions would show.
  test::expectPassBothWays(client, *conn, std::string(1 << 20, 'u'), std::string(1 << 20, 'd'));
  injectedFaults.copyBuffers = 0;
  withdraw("127.0.0.1:0", {backend.address()});
}

// No submission entry to be had on io_uring: the relay that needed one is cut as by a shortage,
// and the thread serves on.
TEST_F(ProxyServerTest, IoUringWithoutEntriesCutsTheRelayAndServesOn) {
  if (relayPath() != RelayPath::ioUring) GTEST_SKIP() << "relays on io_uring only";
  PeerListener backend;
  const unsigned short port = open("127.0.0.1:0", backend.address());
  Peer client = Peer::connectTo(port);
  auto conn = backend.accept();
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->readExactly(16).size(), 16u);
  // Set after the preamble has arrived, so it is the running relay that lacks an entry and not the
  // dial.
  injectedFaults.ringEntries = 2;  // the entry and the one after the queue went to the kernel
  client.send("STOR x\r\n");
  // Both ends are closed, not only the side whose bytes could not be passed on.
  EXPECT_TRUE(client.waitForClose());
  EXPECT_TRUE(conn->waitForClose());
  EXPECT_TRUE(log.waitFor(", closed first by the gateway"));
  injectedFaults.ringEntries = 0;

  Peer next = Peer::connectTo(port);
  auto again = backend.accept();
  ASSERT_TRUE(again);
  next.send("RETR y\r\n");
  // A new client is dialed and relayed after the shortage, so the thread that cut the relay still
  // works.
  EXPECT_EQ(again->readExactly(16 + 8).substr(16), "RETR y\r\n");
  withdraw("127.0.0.1:0", {backend.address()});
}

// A backend given by host name is looked up and relayed on every path; io_uring, which dials IP
// addresses only, says once that such backends go the epoll way.
TEST_F(ProxyServerTest, BackendGivenByHostNameIsRelayed) {
  PeerListener backend;
  // The listener's port under a name in place of its IP address, which forces a lookup.
  const std::string byName = "localhost:" + std::to_string(backend.port());
  const unsigned short port = open("127.0.0.1:0", byName);
  Peer client = Peer::connectTo(port);
  auto conn = backend.accept();
  ASSERT_TRUE(conn);
  client.send("USER a\r\n");
  EXPECT_EQ(conn->readExactly(16 + 8).substr(16), "USER a\r\n");
  conn->send("331 ok\r\n");
  EXPECT_EQ(client.readExactly(8), "331 ok\r\n");
  if (relayPath() == RelayPath::ioUring) {
    EXPECT_TRUE(
        log.waitFor("[INFO] Relay path: epoll for backends given by host name, such as " + byName));
  }
  // The backend is withdrawn under the text of its rule, the name, and not under the address it
  // was resolved to.
  withdraw("127.0.0.1:0", {byName});
}

}  // namespace
}  // namespace zgw
