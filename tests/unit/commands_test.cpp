#include "control/commands.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "async.h"
#include "backend_peer.h"
#include "control/command_text.h"
#include "control/digest.h"
#include "control/rules.h"
#include "log_capture.h"

namespace zgw {
namespace {

using Answer = test::CallbackServer::Answer;

TEST(SplitMessage, WordSeparatorArgumentNothingTrimmed) {
  struct Case {
    std::string_view message, word, argument;
  };
  for (const Case& c :
       {Case{"AUTH", "AUTH", ""}, Case{"AUTH ", "AUTH", ""}, Case{"AUTH x", "AUTH", "x"},
        Case{"AUTHxyz", "AUTH", "yz"}, Case{"GWIP\r\n", "GWIP", "\n"},
        Case{"PASS pw\r\n", "PASS", "pw\r\n"}, Case{"AUT", "", ""}, Case{"", "", ""}}) {
    const Message m = splitMessage(c.message);
    EXPECT_EQ(m.word, c.word) << c.message;
    EXPECT_EQ(m.argument, c.argument) << c.message;
  }
  EXPECT_EQ(splitFields("a,,b,"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(splitFields(""), (std::vector<std::string>{""}));
}

TEST(IsIPv4, FourOrMoreSignedDecimalPartsUpTo255) {
  struct Case {
    std::string_view text;
    bool want;
  };
  for (const Case& c :
       {Case{"10.0.0.5", true}, Case{"1.2.3.4.5", true}, Case{"+1.-0.001.255", true},
        Case{"1.2.3", false}, Case{"1.2.3.256", false}, Case{"1.2.3.-1", false},
        Case{"1..2.3", false}, Case{"1.2.3.4 ", false}, Case{"a.b.c.d", false},
        Case{"1.2.3.+-4", false}, Case{"99999999999999999999.1.1.1", false}, Case{"", false}}) {
    EXPECT_EQ(IsIPv4(c.text), c.want) << c.text;
  }
}

TEST(PasswordEquals, ExactBytesOnly) {
  EXPECT_TRUE(passwordEquals("s3cret", "s3cret"));
  EXPECT_TRUE(passwordEquals("", ""));
  EXPECT_FALSE(passwordEquals("s3cret\r\n", "s3cret"));
  EXPECT_FALSE(passwordEquals("s3cre", "s3cret"));
  EXPECT_FALSE(passwordEquals("S3cret", "s3cret"));
  EXPECT_FALSE(passwordEquals("", "s3cret"));
}

std::unique_ptr<controlConn> peerAt(std::string ip, std::string dialHost) {
  auto conn = std::make_unique<controlConn>();
  conn->remoteIp = std::move(ip);
  conn->remoteDialHost = std::move(dialHost);
  return conn;
}

TEST(ParseAddp, FieldsProtocolAndFlag) {
  const auto peer = peerAt("192.168.1.5", "192.168.1.5");
  struct Case {
    std::string argument, listen, backend;
    int protocol;
    bool failover;
  };
  for (const Case& c : {
           Case{"*,21,*,2121,1,0", ":2121", "192.168.1.5:21", 1, false},
           Case{"All IPv4 addresses,21,*,2121,1,0", ":2121", "192.168.1.5:21", 1, false},
           Case{"*,21,All IPv4 addresses,2121,1,0", "All IPv4 addresses:2121", "192.168.1.5:21", 1,
                false},
           Case{"10.0.0.7,2222,0.0.0.0,22,5,0", "0.0.0.0:22", "10.0.0.7:2222", 5, false},
           Case{"h,1,l,2,0,0", "l:2", "h:1", 1, false},
           Case{"h,1,l,2,7,0", "l:2", "h:1", 1, false},
           Case{"h,1,l,2,99,0", "l:2", "h:1", 1, false},
           Case{"h,1,l,2,x,0", "l:2", "h:1", 1, false},
           Case{"h,1,l,2,,0", "l:2", "h:1", 1, false},
           Case{"h,1,l,2,-2,0", "l:2", "h:1", 1, false},
           Case{"h,1,l,2,+3,0", "l:2", "h:1", 3, false},
           Case{"h,1,l,2,2,1", "l:2", "h:1", 2, true},
           Case{"h,1,l,2,2,1\r\n", "l:2", "h:1", 2, false},
           Case{"h,1,l,2,2,01", "l:2", "h:1", 2, false},
       }) {
    const auto got = parseAddp(c.argument, *peer);
    ASSERT_TRUE(got) << c.argument;
    EXPECT_EQ(got->addresses.listenAddress, c.listen) << c.argument;
    EXPECT_EQ(got->addresses.backendAddress, c.backend) << c.argument;
    EXPECT_EQ(got->protocol, c.protocol) << c.argument;
    EXPECT_EQ(got->failover, c.failover) << c.argument;
  }
  for (const char* wrong : {"*,21,*,2121,1", "*,21,*,2121,1,0,", "", "*,21,*,2121,1,0,x"}) {
    EXPECT_FALSE(parseAddp(wrong, *peer)) << wrong;
  }
}

TEST(ParseAddp, DataChannelModeFollowsTheExpectedPeer) {
  const auto peer = peerAt("192.168.1.5", "192.168.1.5");
  const auto active = parseAddp("*,20,*,3000,6,192.168.1.5", *peer);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->protocol, 6);
  EXPECT_FALSE(active->passive);
  EXPECT_EQ(active->expectedPeer, "192.168.1.5");
  const auto passive = parseAddp("*,20,*,3000,6,10.9.8.7", *peer);
  ASSERT_TRUE(passive);
  EXPECT_TRUE(passive->passive);
  EXPECT_EQ(passive->expectedPeer, "10.9.8.7");
}

TEST(ParseAddp, Ipv6PeerIsBracketedAndDialledWithItsZone) {
  const auto peer = peerAt("fe80::1", "fe80::1%eth0");
  const auto rule = parseAddp("*,21,*,2121,6,fe80::1", *peer);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->addresses.backendAddress, "[fe80::1%eth0]:21");
  EXPECT_FALSE(rule->passive);  // compared without the zone
}

TEST(ParseDelp, ExactlyFourFields) {
  const auto peer = peerAt("192.168.1.5", "192.168.1.5");
  const auto rule = parseDelp("*,21,*,2121", *peer);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->listenAddress, ":2121");
  EXPECT_EQ(rule->backendAddress, "192.168.1.5:21");
  EXPECT_FALSE(parseDelp("*,21,*", *peer));
  EXPECT_FALSE(parseDelp("*,21,*,2121,1", *peer));
}

// parseBuffer with a real registry, the real call-back over loopback and a captured log.
class Interpreter : public ::testing::Test {
 protected:
  Interpreter() {
    settings.password = "s3cret";
    conn->remoteIp = "127.0.0.1";
    conn->remoteDialHost = "127.0.0.1";
    conn->remoteAddress = "127.0.0.1:50000";
    web.setHandler([](const std::string&) { return test::CallbackServer::genuine("4711", "t"); });
  }

  // "{http}" and "{https}" stand for the call-back server's ports.
  std::string send(std::string message) {
    for (const auto& [mark, port] :
         {std::pair{"{http}", web.httpPort()}, std::pair{"{https}", web.httpsPort()}}) {
      const auto at = message.find(mark);
      if (at != std::string::npos) message.replace(at, std::strlen(mark), std::to_string(port));
    }
    return test::runFor(ioc, parseBuffer(std::move(message), conn, ctx));
  }

  void logIn() {
    ASSERT_EQ(send("AUTH"), "OK");
    ASSERT_EQ(send("CODE {http},0,4711"), "OK");
    ASSERT_EQ(send("PASS s3cret"), "OK");
  }

  // Runs the io_context until `done` holds or two seconds pass.
  template <class Pred>
  bool runUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  test::LogCapture log;
  asio::io_context ioc;
  Registry registry;
  // Short periods and delays, so that the password rules show in a test's time.
  LoginLimits limits{ioc.get_executor(),
                     {.reportPeriod = std::chrono::milliseconds(300),
                      .delayStep = std::chrono::milliseconds(100),
                      .maxDelay = std::chrono::milliseconds(300)}};
  ControlSettings settings;
  ControlCounts counts;
  SessionContext ctx{registry, limits, settings, counts, ioc.get_executor()};
  std::shared_ptr<controlConn> conn = std::make_shared<controlConn>();
  test::CallbackServer web;
};

TEST_F(Interpreter, LoginStates) {
  using Steps = std::vector<std::pair<std::string, std::string>>;
  const std::vector<Steps> scripts = {
      {{"AUTH", "OK"}, {"AUTH", "FAIL"}},
      {{"AUTH and more", "OK"}, {"TEST s3cret", "FAIL"}},
      {{"auth", "FAIL"}, {"AUT", "FAIL"}, {"", "FAIL"}, {"NOPE", "FAIL"}, {"AUTH", "OK"}},
      {{"TEST s3cret", "OK"}, {"TEST s3cret", "OK"}, {"TEST wrong", "FAIL"}, {"AUTH", "FAIL"}},
      {{"PASS s3cret", "FAIL"},
       {"CODE {http},0,4711", "FAIL"},
       {"AUTH", "OK"},
       {"PASS s3cret", "FAIL"}},
      {{"KEEP", "FAIL"},
       {"GWIP", "FAIL"},
       {"INFO", "FAIL"},
       {"HTTP 10.0.0.5,HTTP", "FAIL"},
       {"ADDP *,21,*,2121,1,0", "FAIL"},
       {"DELP *,21,*,2121", "FAIL"}},
      {{"AUTH", "OK"},
       {"CODE {http},0,4711", "OK"},
       {"CODE {http},0,4711", "FAIL"},
       {"PASS s3cret\r\n", "FAIL"},
       {"PASS wrong", "FAIL"},
       {"PASS s3cret", "OK"},
       {"AUTH", "FAIL"},
       {"CODE {http},0,4711", "FAIL"},
       {"PASS s3cret", "FAIL"},
       {"TEST s3cret", "FAIL"},
       {"KEEP", "OK"},
       {"KEEP ", "OK"},
       {"KEEP anything", "OK"},
       {"GWIP\r\n", "FAIL"},
       {"INFO x", "FAIL"},
       {"GWIP\n", GetIntranetIp()}},
  };
  for (const Steps& script : scripts) {
    conn->lastCmd.clear();
    conn->loggedIn = false;
    for (const auto& [message, want] : script) EXPECT_EQ(send(message), want) << message;
  }
  EXPECT_TRUE(conn->loggedIn);
  EXPECT_EQ(conn->lastCmd, "GWIP");
  EXPECT_EQ(log.count("[INFO] ZorvelFTP control 127.0.0.1:50000 logged in."), 1u);
  EXPECT_EQ(log.count("s3cret"), 0u);
}

TEST_F(Interpreter, EmptyPasswordTakesAnEmptyArgument) {
  settings.password.clear();
  EXPECT_EQ(send("TEST"), "OK");
  conn->lastCmd.clear();
  ASSERT_EQ(send("AUTH"), "OK");
  ASSERT_EQ(send("CODE {http},0,4711"), "OK");
  EXPECT_EQ(send("PASS "), "OK");
}

TEST_F(Interpreter, CodeCallBack) {
  const std::string good = md5Hex("4711 t");
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto reply = test::CallbackServer::reply;
  struct Case {
    const char* name;
    std::string code;
    Answer answer;
    std::string want;
    std::size_t requests;
  };
  const Case cases[] = {
      {"genuine", "CODE {http},0,4711", reply(200, "ZorvelFTP (t)", good), "OK", 1},
      {"404 passes", "CODE {http},0,4711", reply(404, "ZorvelFTP (t)", good), "OK", 1},
      {"https", "CODE {https},1,4711", reply(200, "ZorvelFTP (t)", good), "OK", 1},
      {"non-digit port", "CODE 8x,0,4711", reply(200, "ZorvelFTP (t)", good), "FAIL", 0},
      {"empty port", "CODE ,0,4711", reply(200, "ZorvelFTP (t)", good), "FAIL", 0},
      {"two fields", "CODE {http},0", reply(200, "ZorvelFTP (t)", good), "FAIL", 0},
      {"no Server", "CODE {http},0,4711", reply(200, std::nullopt, good), "FAIL", 1},
      {"empty brackets", "CODE {http},0,4711", reply(200, "ZorvelFTP ()", md5Hex("4711 ")), "FAIL",
       1},
      {"wrong digest", "CODE {http},0,4711", reply(200, "ZorvelFTP (t)", md5Hex("4712 t")), "FAIL",
       1},
      {"line end", "CODE {http},0,4711", reply(200, "ZorvelFTP (t)", good + "\r\n"), "FAIL", 1},
      {"upper case", "CODE {http},0,4711", reply(200, "ZorvelFTP (t)", upper), "FAIL", 1},
  };
  const std::size_t before = web.requests();
  std::size_t expected = before;
  for (const Case& c : cases) {
    web.setHandler([answer = c.answer](const std::string&) { return answer; });
    conn->lastCmd = "AUTH";
    EXPECT_EQ(send(c.code), c.want) << c.name;
    EXPECT_EQ(conn->lastCmd, c.want == "OK" ? "CODE" : "AUTH") << c.name;
    expected += c.requests;
    EXPECT_EQ(web.requests(), expected) << c.name;
  }
  EXPECT_EQ(log.count("AUTH error"), 0u) << "refusals other than request failures are silent";
}

TEST_F(Interpreter, CodeCallsAnIpv6PeerBackInBrackets) {
  test::CallbackServer web6("::1");
  web6.setHandler([](const std::string&) { return test::CallbackServer::genuine("4711", "t"); });
  conn->remoteIp = conn->remoteDialHost = "::1";
  conn->lastCmd = "AUTH";
  EXPECT_EQ(send("CODE " + std::to_string(web6.httpsPort()) + ",1,4711"), "OK");
  EXPECT_EQ(web6.requests(), 1u);
}

TEST_F(Interpreter, CodeRequestFailureIsLogged) {
  asio::ip::tcp::acceptor closed(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(closed.local_endpoint().port());
  closed.close();
  conn->lastCmd = "AUTH";
  EXPECT_EQ(send("CODE " + port + ",0,4711"), "FAIL");
  EXPECT_EQ(conn->lastCmd, "AUTH");
  EXPECT_TRUE(log.waitFor("[ERROR] ZorvelFTP control AUTH error: "));
}

TEST_F(Interpreter, InfoShape) {
  logIn();
  settings.startTime = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() -
                       5;
  counts.connections = 1;
  const std::string info = send("INFO");
  const std::vector<std::string> fields = test::infoFields(info);
  ASSERT_EQ(fields.size(), 8u) << info;
  EXPECT_EQ(fields[0], "0");  // open gateway listeners
  EXPECT_FALSE(fields[1].empty());
  EXPECT_EQ(fields[2], "0");  // standbys waiting
  EXPECT_EQ(fields[3], "0");  // rules of this connection
  EXPECT_TRUE(fields[4] == "5" || fields[4] == "6") << fields[4];
  EXPECT_EQ(fields[5], "0");
  EXPECT_EQ(fields[6], "1");
  EXPECT_EQ(fields[7], "1.0.8");
  EXPECT_EQ(conn->lastCmd, "PASS");
}

TEST_F(Interpreter, HttpCountsAndLogsTheWebLogin) {
  logIn();
  registry.counts.sessions = 41;
  EXPECT_EQ(send("HTTP 10.0.0.5,HTTPS"), "OK");
  EXPECT_EQ(registry.counts.sessions.load(), 42);
  EXPECT_TRUE(log.waitFor("[HTTPS] (00000042) 10.0.0.5 logged in with host: 127.0.0.1"));
  EXPECT_EQ(send("HTTP 1.2.3.4.5,HTTP"), "OK");
  for (const char* refused : {"HTTP 1.2.3,HTTP", "HTTP 1.2.3.256,HTTP", "HTTP 10.0.0.5,https",
                              "HTTP 10.0.0.5,HTTP,x", "HTTP 10.0.0.5"}) {
    EXPECT_EQ(send(refused), "FAIL") << refused;
  }
  EXPECT_EQ(registry.counts.sessions.load(), 43);
}

TEST_F(Interpreter, KeepMovesTheDeadline) {
  logIn();
  conn->deadline = std::chrono::steady_clock::now();
  EXPECT_EQ(send("KEEP"), "OK");
  EXPECT_GT(conn->deadline, std::chrono::steady_clock::now() + std::chrono::seconds(25));
}

asio::awaitable<void> answerInto(std::string message, std::shared_ptr<controlConn> conn,
                                 SessionContext& ctx, std::string& reply,
                                 std::chrono::steady_clock::time_point& at) {
  reply = co_await parseBuffer(std::move(message), conn, ctx);
  at = std::chrono::steady_clock::now();
}

TEST_F(Interpreter, WrongPasswordsAreLoggedPerAddressAndSlowedAfterFive) {
  using namespace std::chrono_literals;
  const auto timed = [&](const std::string& message) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(message), "FAIL") << message;
    return std::chrono::steady_clock::now() - start;
  };
  for (int i = 0; i < 5; ++i) timed("TEST guess" + std::to_string(i));
  EXPECT_EQ(log.count("[ERROR] ZorvelFTP control wrong passwords from 127.0.0.1: 1"), 1u);
  // The other four come in one line once the period is over.
  ASSERT_TRUE(runUntil([&] { return log.count("wrong passwords from 127.0.0.1: 4") == 1; }));

  // From the sixth on, each answer waits one step more, up to the longest delay.
  for (const auto least : {100ms, 200ms, 300ms, 300ms}) EXPECT_GE(timed("TEST guess"), least);
  conn->lastCmd = "CODE";
  EXPECT_GE(timed("PASS guess"), 300ms) << "PASS counts like TEST";

  // Meanwhile another address is answered at once, and the held answer blocks nothing.
  auto other = std::make_shared<controlConn>();
  other->remoteIp = "10.0.0.9";
  std::string heldReply, otherReply;
  std::chrono::steady_clock::time_point heldAt, otherAt;
  conn->lastCmd.clear();
  auto held =
      asio::co_spawn(ioc, answerInto("TEST guess", conn, ctx, heldReply, heldAt), asio::use_future);
  auto quick = asio::co_spawn(ioc, answerInto("TEST guess", other, ctx, otherReply, otherAt),
                              asio::use_future);
  ASSERT_TRUE(runUntil([&] {
    return held.wait_for(0s) == std::future_status::ready &&
           quick.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(heldReply, "FAIL");
  EXPECT_EQ(otherReply, "FAIL");
  EXPECT_LT(otherAt, heldAt);

  // The right password, once its own wait is over, clears the address's record.
  EXPECT_EQ(send("TEST s3cret"), "OK");
  EXPECT_EQ(limits.answerDelay("127.0.0.1"), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(log.count("guess"), 0u) << "no password in the log";
  EXPECT_EQ(log.count("s3cret"), 0u);
}

TEST_F(Interpreter, ControlBytesInRuleAndReportArgumentsAreRefused) {
  logIn();
  for (const std::string& bad : std::vector<std::string>{
           "127.0.0.1\r\nFORGED,9,127.0.0.1,0,1,0", "127.0.0.1,9\n,127.0.0.1,0,1,0",
           "127.0.0.1,9,127.0.0.1,0,1,0\x7F", "127.0.0.1\t,9,127.0.0.1,0,1,0",
           std::string("127.0.0.1,9,127.0.0.1,0,1,") + '\0'}) {
    EXPECT_EQ(send("ADDP " + bad), "FAIL") << bad;
  }
  EXPECT_EQ(send("ADDP 127.0.0.1,9,127.0.0.1,0,1,0"), "OK");
  const std::string entry = "127.0.0.1:0,127.0.0.1:9";
  ASSERT_TRUE(runUntil([&] { return conn->copy() == std::vector<std::string>{entry}; }));
  for (const std::string bad : {"127.0.0.1,9,127.0.0.1,0\r\n", "127.0.0.1\x01,9,127.0.0.1,0"}) {
    EXPECT_EQ(send("DELP " + bad), "FAIL") << bad;
  }
  EXPECT_EQ(conn->copy(), std::vector<std::string>{entry}) << "nothing withdrawn";
  EXPECT_EQ(registry.listenerCount(), 1u);
  for (const std::string bad : {"10.0.0.5,HTTP\r\n", "10.0.0.5\n,HTTP",
                                "\x1b"
                                "10.0.0.5,HTTP"}) {
    EXPECT_EQ(send("HTTP " + bad), "FAIL") << bad;
  }
  EXPECT_EQ(registry.counts.sessions.load(), 0);
  EXPECT_EQ(send("DELP 127.0.0.1,9,127.0.0.1,0"), "OK");
  EXPECT_EQ(log.count("FORGED"), 0u);
  EXPECT_EQ(registry.listenerCount(), 0u);
}

asio::awaitable<std::size_t> acceptedCount(std::vector<std::string> messages,
                                           std::shared_ptr<controlConn> conn, SessionContext& ctx) {
  std::size_t ok = 0;
  for (std::string& message : messages) {
    ok += co_await parseBuffer(std::move(message), conn, ctx) == "OK" ? 1 : 0;
  }
  co_return ok;
}

TEST_F(Interpreter, RulesPerConnectionAreCapped) {
  logIn();
  // Registered rules: the entries the connection's listeners recorded.
  for (std::size_t i = 0; i < kMaxRulesPerConn; ++i) conn->append("e" + std::to_string(i));
  EXPECT_EQ(send("ADDP 127.0.0.1,9,127.0.0.1,0,1,0"), "FAIL");
  EXPECT_EQ(log.count("[ERROR] ZorvelFTP control 127.0.0.1:50000 already holds 4096 rules; "
                      "ADDP refused"),
            1u);
  EXPECT_EQ(registry.listenerCount(), 0u);
  for (std::size_t i = 0; i < kMaxRulesPerConn; ++i) conn->remove("e" + std::to_string(i));

  // Running rule tasks: failover rules, which stand by for ever here.
  std::vector<std::string> failovers;
  for (std::size_t i = 0; i < kMaxRulesPerConn; ++i) {
    failovers.push_back("ADDP 127.0.0.1,9,127.0.0.1," + std::to_string(30000 + i % 1000) + ",1,1");
  }
  EXPECT_EQ(test::runFor(ioc, acceptedCount(std::move(failovers), conn, ctx)), kMaxRulesPerConn);
  ASSERT_TRUE(runUntil([&] { return conn->runningRules == kMaxRulesPerConn; }));
  EXPECT_EQ(send("ADDP 127.0.0.1,9,127.0.0.1,0,6,127.0.0.1"), "FAIL");
  EXPECT_EQ(log.count("already holds 4096 rules"), 2u);
}

TEST_F(Interpreter, AddpOpensTheListenerAndDelpWithdrawsIt) {
  logIn();
  EXPECT_EQ(send("ADDP 127.0.0.1,9,127.0.0.1,0,1"), "FAIL");
  EXPECT_EQ(conn->lastCmd, "ADDP");
  EXPECT_EQ(send("DELP 127.0.0.1,9,127.0.0.1"), "FAIL");
  EXPECT_EQ(conn->lastCmd, "DELP");

  EXPECT_EQ(send("ADDP 127.0.0.1,9,127.0.0.1,0,1,0"), "OK");
  const std::string entry = "127.0.0.1:0,127.0.0.1:9";
  ASSERT_TRUE(runUntil([&] { return conn->copy() == std::vector<std::string>{entry}; }));
  EXPECT_EQ(registry.listenerCount(), 1u);

  EXPECT_EQ(send("DELP 127.0.0.1,9,127.0.0.1,0"), "OK");
  EXPECT_TRUE(conn->copy().empty());
  EXPECT_EQ(registry.listenerCount(), 0u);
  EXPECT_EQ(send("DELP 127.0.0.1,9,127.0.0.1,0"), "OK");
  EXPECT_TRUE(conn->copy().empty());
}

}  // namespace
}  // namespace zgw
