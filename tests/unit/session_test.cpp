#include "control/session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <future>
#include <optional>
#include <thread>

#include "backend_peer.h"
#include "control/cert.h"
#include "control/control_server.h"
#include "eventually.h"
#include "log_capture.h"
#include "net/endpoint.h"
#include "net/listen.h"

namespace zgw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TLS client on a plain blocking socket, with OpenSSL fed through memory buffers so that a
// test decides exactly which bytes of which records go out, and when.
class RawTlsClient {
 public:
  explicit RawTlsClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error("connect failed");
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~RawTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  void handshake() {
    const auto deadline = Clock::now() + 5s;
    while (SSL_do_handshake(ssl_) != 1) {
      flush();
      if (!receive(deadline)) throw std::runtime_error("handshake failed");
    }
    flush();
  }
  // The records that carry `plaintext`, not yet sent.
  std::string seal(std::string_view plaintext) {
    SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
    return pending();
  }
  void sendRaw(std::string_view bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
  }
  void send(std::string_view plaintext) { sendRaw(seal(plaintext)); }
  // One record's worth of reply, or nullopt when nothing comes before the deadline.
  std::optional<std::string> reply(std::chrono::milliseconds within = 5s) {
    const auto deadline = Clock::now() + within;
    char buf[4096];
    for (;;) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) return std::string(buf, n);
      if (!receive(deadline)) return std::nullopt;
    }
  }
  // Ends the session the polite way: close_notify, then the socket.
  void closeCleanly() {
    SSL_shutdown(ssl_);
    flush();
    ::close(fd_);
    fd_ = -1;
  }
  // True when the other side closes before the deadline.
  bool closedByPeer(std::chrono::milliseconds within = 5s) {
    const auto deadline = Clock::now() + within;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }

 private:
  std::string pending() {
    std::string out(BIO_ctrl_pending(out_), '\0');
    BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  void flush() {
    const std::string out = pending();
    if (!out.empty()) sendRaw(out);
  }
  bool receive(Clock::time_point deadline) {
    pollfd p{fd_, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(in_, buf, static_cast<int>(n));
    return true;
  }

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// The control port in this process: the real accept loop or a single session on a record the
// test holds, on an io thread of its own.
class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    generateSSLcert(dir_->path() + "/c.crt", dir_->path() + "/c.key");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(loadControlTls(*tls_, dir_->path() + "/c.crt", dir_->path() + "/c.key"));
    ASSERT_FALSE(listenOn(acceptor_, "127.0.0.1:0"));
  }
  void TearDown() override {
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    // Every session ends once its peer is gone; the io thread then runs out of work.
    if (runner_.joinable()) runner_.join();
    EXPECT_EQ(counts_.connections.load(), 0);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  void useLimits(LoginFigures figures) { limits_.emplace(ioc_.get_executor(), figures); }

  void startAcceptLoop(SessionTimings timings) {
    asio::co_spawn(
        ioc_, acceptControlConns(acceptor_, tls_, registry_, *limits_, settings_, counts_, timings),
        r);
    runner_ = std::thread([this] { ioc_.run(); });
  }

  // Accepts the next connection itself and serves it with `conn`.
  void serveOne(std::shared_ptr<controlConn> conn, SessionTimings timings) {
    acceptor_.async_accept(asio::make_strand(ioc_), [this, conn, timings](std::error_code ec,
                                                                          asio::ip::tcp::socket s) {
      if (ec) return;
      conn->remoteAddress = addressText(s.remote_endpoint());
      auto strand = s.get_executor();
      asio::co_spawn(strand,
                     handleControlConn(std::move(s), tls_, conn,
                                       SessionContext{registry_, *limits_, settings_, counts_,
                                                      ioc_.get_executor()},
                                       timings, *limits_->admit("127.0.0.1")),
                     r);
    });
    runner_ = std::thread([this] { ioc_.run(); });
  }

  // A plain TCP connection to the control port from `source`, any address of 127.0.0.0/8.
  asio::ip::tcp::socket connectFrom(const char* source) {
    asio::ip::tcp::socket socket(ioc_);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(source), 0});
    socket.connect({asio::ip::address_v4::loopback(), port()});
    return socket;
  }

  // Waits until `text` is in `n` lines of the log.
  bool logged(std::string_view text, std::size_t n) {
    return test::eventually([&] { return log_.count(text) >= n; }, 5s, 10ms) &&
           log_.count(text) == n;
  }

  // The counts of the refusal lines for `ip`, in order.
  std::vector<int> refusalCounts(const std::string& ip) {
    const std::string mark = "[ERROR] ZorvelFTP control connections refused from " + ip + ": ";
    std::vector<int> out;
    for (const std::string& line : log_.lines()) {
      if (line.rfind(mark, 0) == 0) out.push_back(std::stoi(line.substr(mark.size())));
    }
    return out;
  }

  // The session lines of the log, without the connected line's address.
  std::vector<std::string> sessionLines() {
    std::vector<std::string> out;
    for (const std::string& line : log_.lines()) {
      for (const char* kind :
           {"connected from", "timeout error", "read error", "write error", "disconnected"}) {
        if (line.find(kind) != std::string::npos) out.push_back(kind);
      }
    }
    return out;
  }

  static test::TempDir* dir_;
  test::LogCapture log_;
  asio::io_context ioc_;
  std::shared_ptr<asio::ssl::context> tls_ =
      std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  Registry registry_;
  std::optional<LoginLimits> limits_{std::in_place, ioc_.get_executor()};
  asio::ip::tcp::acceptor acceptor_{asio::make_strand(ioc_)};
  ControlSettings settings_;
  ControlCounts counts_;
  std::thread runner_;
};
test::TempDir* Session::dir_ = nullptr;

// True when the gateway closes `socket` before `within` passes.
bool closedWithin(asio::ip::tcp::socket& socket, std::chrono::milliseconds within) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
  char byte;
  return ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0;
}

std::shared_ptr<controlConn> recordWithDeadline(Clock::duration in) {
  auto conn = std::make_shared<controlConn>();
  conn->deadline = Clock::now() + in;
  return conn;
}

TEST_F(Session, PeerThatNeverHandshakesFailsAtOnceAfterItsDeadline) {
  // The extension is far beyond the test's wait: only a handshake failure that stays failed
  // gets through the three timeouts in time.
  startAcceptLoop({.firstDeadline = 100ms, .timeoutExtension = 30s});
  asio::ip::tcp::socket silent(ioc_);
  silent.connect({asio::ip::address_v4::loopback(), port()});
  ASSERT_TRUE(log_.waitFor(" disconnected.", 5000ms));
  EXPECT_EQ(sessionLines(),
            (std::vector<std::string>{"connected from", "timeout error", "timeout error",
                                      "timeout error", "read error", "disconnected"}));
  const std::string address = addressText(silent.local_endpoint());
  EXPECT_EQ(log_.count("[INFO] ZorvelFTP control connected from " + address), 1u);
  EXPECT_EQ(log_.count("[INFO] ZorvelFTP control " + address + " disconnected."), 1u);
  std::array<char, 1> byte;
  std::error_code ec;
  silent.read_some(asio::buffer(byte), ec);
  EXPECT_TRUE(ec) << "the gateway closed the connection";
}

TEST_F(Session, Ipv6PeerIsNamedWithBrackets) {
  acceptor_.close();
  if (listenOn(acceptor_, "[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  startAcceptLoop({});
  asio::ip::tcp::socket peer(ioc_);
  peer.connect({asio::ip::address_v6::loopback(), port()});
  const std::string address = "[::1]:" + std::to_string(peer.local_endpoint().port());
  EXPECT_TRUE(log_.waitFor("[INFO] ZorvelFTP control connected from " + address));
  peer.close();
  EXPECT_TRUE(log_.waitFor("[INFO] ZorvelFTP control " + address + " disconnected."));
}

TEST_F(Session, SilentPeerAfterHandshakeGetsThreeTimeoutsThenAReadError) {
  startAcceptLoop({.firstDeadline = 100ms, .timeoutExtension = 100ms});
  RawTlsClient client(port());
  client.handshake();
  ASSERT_TRUE(client.closedByPeer());
  ASSERT_TRUE(log_.waitFor(" disconnected."));
  EXPECT_EQ(sessionLines(),
            (std::vector<std::string>{"connected from", "timeout error", "timeout error",
                                      "timeout error", "read error", "disconnected"}));
}

TEST_F(Session, TimedOutReadKeepsThePartOfARecordAlreadyReceived) {
  startAcceptLoop({.firstDeadline = 200ms, .timeoutExtension = 30s});
  RawTlsClient client(port());
  client.handshake();
  const std::string record = client.seal("AUTH");
  client.sendRaw(record.substr(0, record.size() / 2));
  ASSERT_TRUE(log_.waitFor("[ERROR] ZorvelFTP control timeout error: "));
  client.sendRaw(record.substr(record.size() / 2));
  EXPECT_EQ(client.reply(), "OK");
  // The session state survived too: a second AUTH is refused.
  client.send("AUTH");
  EXPECT_EQ(client.reply(), "FAIL");
  client.closeCleanly();
  ASSERT_TRUE(log_.waitFor(" disconnected."));
  EXPECT_EQ(log_.count("[ERROR] ZorvelFTP control read error: "), 1u);
}

TEST_F(Session, OneMessagePerRecordAndAtMost1024BytesPerRead) {
  startAcceptLoop({.firstDeadline = 30s, .timeoutExtension = 30s});
  RawTlsClient client(port());
  client.handshake();
  // Two records in one TCP segment are two messages: AUTH passes, then TEST is refused.
  const std::string first = client.seal("AUTH");
  client.sendRaw(first + client.seal("TEST secret"));
  EXPECT_EQ(client.reply(), "OK");
  EXPECT_EQ(client.reply(), "FAIL");
  // Two commands in one record are one message with one reply: "AUTH" and its argument.
  client.send("AUTHxAUTH");
  EXPECT_EQ(client.reply(), "FAIL");
  EXPECT_EQ(client.reply(200ms), std::nullopt);
  // 1500 bytes arrive as 1024 + 476: "KEEP..." refused before login, then "xxxx..." refused.
  client.send("KEEP " + std::string(1495, 'x'));
  EXPECT_EQ(client.reply(), "FAIL");
  EXPECT_EQ(client.reply(), "FAIL");
  EXPECT_EQ(client.reply(200ms), std::nullopt);
  client.closeCleanly();
  ASSERT_TRUE(log_.waitFor(" disconnected."));
}

TEST_F(Session, AnsweredCommandResetsTheCountButNotTheDeadline) {
  auto conn = recordWithDeadline(150ms);
  const auto firstDeadline = conn->deadline;
  serveOne(conn, {.firstDeadline = 0ms, .timeoutExtension = 400ms});
  RawTlsClient client(port());
  client.handshake();
  client.send("AUTH");
  ASSERT_EQ(client.reply(), "OK");
  EXPECT_EQ(conn->deadline, firstDeadline);

  ASSERT_TRUE(log_.waitFor("[ERROR] ZorvelFTP control timeout error: "));
  client.send("AUTH");
  ASSERT_EQ(client.reply(), "FAIL");  // answered: the count starts again from 0
  const std::size_t before = log_.count("timeout error");
  ASSERT_TRUE(client.closedByPeer());
  ASSERT_TRUE(log_.waitFor(" disconnected."));
  EXPECT_GE(before, 1u);
  EXPECT_EQ(log_.count("timeout error"), before + 3);
  EXPECT_EQ(log_.count("[ERROR] ZorvelFTP control read error: "), 1u);
}

TEST_F(Session, KeepMovesTheDeadlineOfALoggedInSession) {
  auto conn = recordWithDeadline(200ms);
  conn->loggedIn = true;
  conn->lastCmd = "PASS";
  // The login lifetime does not apply to a session that has logged in.
  serveOne(conn, {.firstDeadline = 0ms, .timeoutExtension = 100ms, .loginLifetime = 100ms});
  RawTlsClient client(port());
  client.handshake();
  client.send("KEEP");
  ASSERT_EQ(client.reply(), "OK");
  EXPECT_GE(conn->deadline, Clock::now() + 20s);
  // Well past the first deadline, the session is still quiet and answers.
  EXPECT_FALSE(client.closedByPeer(500ms));
  client.send("INFO");
  EXPECT_TRUE(client.reply().has_value());
  EXPECT_EQ(log_.count("timeout error"), 0u);
  client.closeCleanly();
  ASSERT_TRUE(log_.waitFor(" disconnected."));
}

TEST_F(Session, WithoutLoginTheSessionEndsAtItsLifetimeWhateverItSends) {
  // Deadlines beyond the lifetime: no reply can race one of them.
  startAcceptLoop({.firstDeadline = 10s, .timeoutExtension = 10s, .loginLifetime = 1s});
  const auto start = Clock::now();
  RawTlsClient client(port());
  client.handshake();
  // Answered commands reset the timeout count, and each read timeout moves the deadline: without
  // the lifetime this peer would stay for ever.
  while (Clock::now() - start < 4s) {
    client.send("KEEP");
    if (client.reply(500ms) != "FAIL") break;
    std::this_thread::sleep_for(50ms);
  }
  const auto lasted = Clock::now() - start;
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_GE(lasted, 1s);
  ASSERT_TRUE(log_.waitFor(" disconnected."));
  EXPECT_EQ(log_.count("[ERROR] ZorvelFTP control 127.0.0.1:"), 1u);
  EXPECT_EQ(log_.count(" did not log in within 1 seconds"), 1u);
  EXPECT_EQ(log_.count("read error"), 0u);
}

TEST_F(Session, WaitingConnectionsAreCappedPerAddressAndRefusalsLoggedOncePerPeriod) {
  useLimits({.maxWaiting = 100, .maxWaitingPerAddress = 3, .reportPeriod = 1s});
  startAcceptLoop({});
  std::vector<asio::ip::tcp::socket> admitted;
  for (int i = 0; i < 3; ++i) admitted.push_back(connectFrom("127.0.0.1"));
  ASSERT_TRUE(logged("connected from", 3));
  std::vector<asio::ip::tcp::socket> refused;
  for (int i = 0; i < 4; ++i) refused.push_back(connectFrom("127.0.0.1"));
  for (auto& socket : refused) EXPECT_TRUE(closedWithin(socket, 2000ms));
  for (auto& socket : admitted) EXPECT_FALSE(closedWithin(socket, 0ms));
  // One line at once, then one with the rest when the period is over.
  ASSERT_TRUE(logged("connections refused from 127.0.0.1: ", 2));
  EXPECT_EQ(refusalCounts("127.0.0.1"), (std::vector<int>{1, 3}));
  EXPECT_EQ(log_.count("connected from"), 3u);

  // A place given up is free again.
  admitted.pop_back();
  ASSERT_TRUE(logged(" disconnected.", 1));
  auto next = connectFrom("127.0.0.1");
  EXPECT_TRUE(logged("connected from", 4));
  EXPECT_FALSE(closedWithin(next, 0ms));
}

TEST_F(Session, GatewayWideCapCountsTheWaitingConnectionsOfEveryAddress) {
  useLimits({.maxWaiting = 4, .maxWaitingPerAddress = 2, .reportPeriod = 1s});
  startAcceptLoop({});
  std::vector<asio::ip::tcp::socket> admitted;
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    admitted.push_back(connectFrom(source));
  }
  ASSERT_TRUE(logged("connected from", 4));
  for (const char* source : {"127.0.0.4", "127.0.0.5", "127.0.0.1"}) {
    auto socket = connectFrom(source);
    EXPECT_TRUE(closedWithin(socket, 2000ms)) << source;
    EXPECT_TRUE(logged(std::string("connections refused from ") + source + ": 1,", 1)) << source;
  }
  EXPECT_EQ(log_.count("connected from"), 4u);
}

TEST_F(Session, LoggedInConnectionLeavesItsPlaceToOthers) {
  settings_.password = "pw";
  useLimits({.maxWaiting = 1, .maxWaitingPerAddress = 1});
  test::CallbackServer web;
  web.setHandler([](const std::string&) { return test::CallbackServer::genuine("4711", "t"); });
  startAcceptLoop({});
  RawTlsClient backend(port());
  backend.handshake();
  for (const std::string& command :
       {std::string("AUTH"), "CODE " + std::to_string(web.httpPort()) + ",0,4711",
        std::string("PASS pw")}) {
    backend.send(command);
    EXPECT_EQ(backend.reply(), "OK") << command;
  }
  RawTlsClient second(port());
  second.handshake();
  second.send("AUTH");
  EXPECT_EQ(second.reply(), "OK");
  // The second one is waiting for its login and holds the only place.
  auto third = connectFrom("127.0.0.1");
  EXPECT_TRUE(closedWithin(third, 2000ms));
}

TEST_F(Session, EndWithdrawsEveryRuleInOrderAndKeepsWhatWasNotRegistered) {
  auto ring = [](const std::string& backend) {
    auto consistent = Consistent::New();
    consistent->Add(backend);
    return consistent;
  };
  for (const auto& [listen, backend] :
       {std::pair{"127.0.0.1:1", "10.0.0.1:21"}, std::pair{"127.0.0.1:2", "10.0.0.2:21"}}) {
    asio::ip::tcp::acceptor listener(asio::make_strand(ioc_));
    ASSERT_FALSE(listenOn(listener, "127.0.0.1:0"));
    ASSERT_TRUE(registry_.AddProxy(
        listen, std::make_shared<proxyListener>(std::move(listener), ring(backend), "FTP")));
  }
  auto conn = recordWithDeadline(30s);
  for (const char* entry :
       {"127.0.0.1:1,10.0.0.1:21", "127.0.0.1:9,10.0.0.9:21", "a,b,c", "127.0.0.1:2,10.0.0.2:21"}) {
    conn->append(entry);
  }
  serveOne(conn, {});
  RawTlsClient client(port());
  client.handshake();
  client.send("AUTH");
  ASSERT_EQ(client.reply(), "OK");
  client.closeCleanly();
  ASSERT_TRUE(log_.waitFor(" disconnected."));

  EXPECT_EQ(conn->copy(), (std::vector<std::string>{"127.0.0.1:9,10.0.0.9:21", "a,b,c"}));
  EXPECT_EQ(registry_.GetProxy("127.0.0.1:1"), nullptr);
  EXPECT_EQ(registry_.GetProxy("127.0.0.1:2"), nullptr);
  std::vector<std::string> order;
  for (const std::string& line : log_.lines()) {
    for (const char* mark : {"Removed ZorvelFTP host: 10.0.0.1:21",
                             "Removed ZorvelFTP host: 10.0.0.2:21", "read error", "disconnected"}) {
      if (line.find(mark) != std::string::npos) order.push_back(mark);
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"read error", "Removed ZorvelFTP host: 10.0.0.1:21",
                                      "Removed ZorvelFTP host: 10.0.0.2:21", "disconnected"}));
}

TEST_F(Session, CountsOpenSessionsAndNeverGoesBelowZero) {
  startAcceptLoop({});
  {
    RawTlsClient a(port()), b(port());
    a.handshake();
    b.handshake();
    a.send("AUTH");
    b.send("AUTH");
    ASSERT_EQ(a.reply(), "OK");
    ASSERT_EQ(b.reply(), "OK");
    EXPECT_EQ(counts_.connections.load(), 2);
    // Something else lowered it meanwhile: the ends of both sessions stop at 0.
    counts_.connections = 1;
  }
  test::eventually([&] { return log_.count(" disconnected.") >= 2; }, 5s, 20ms);
  EXPECT_EQ(log_.count(" disconnected."), 2u);
  EXPECT_EQ(counts_.connections.load(), 0);
}

}  // namespace
}  // namespace zgw
