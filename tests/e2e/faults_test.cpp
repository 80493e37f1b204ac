#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "control/callback.h"
#include "control/login_limits.h"
#include "eventually.h"
#include "forward/relay/dial.h"
#include "gateway_rig.h"
#include "load_peer.h"

namespace zgw::load {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::within;

constexpr int kHttp = 3;

unsigned short localPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

/// A child process that, on `fd` (accepted first when `acceptFirst`), writes without end until
/// it is killed. Only async-signal-safe calls run in the child.
pid_t spawnWriter(int fd, bool acceptFirst) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    static char chunk[16384];
    const int conn = acceptFirst ? ::accept(fd, nullptr, nullptr) : fd;
    while (::write(conn, chunk, sizeof chunk) > 0) {
    }
    ::_exit(0);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

/// Polls until the gateway holds no more descriptors than `idle`.
bool backToIdle(int pid, std::size_t idleFds,
                std::chrono::milliseconds within = std::chrono::seconds(5)) {
  return eventually([&] { return footprint(pid).fds <= idleFds; }, within, 50ms);
}

class Faults : public ::testing::Test {
 protected:
  // Before the gateway starts, which inherits the limit.
  bool limitRaised = raiseFileLimit(4096);
  GatewayRig gateway;
};

// The far side of a transfer dies: its kernel ends the connection and the relay must pass that
// on at once, whichever side it was, and drop both of its sockets.
TEST_F(Faults, BackendProcessKilledMidTransferClosesTheClient) {
  const int listener = loopbackSocket(0);
  const unsigned short backendPort = localPort(listener);
  const pid_t backend = spawnWriter(listener, true);
  ::close(listener);
  const unsigned short port = gateway.addRule(kHttp, {"127.0.0.1:" + std::to_string(backendPort)});
  const std::size_t idleFds = footprint(gateway.pid()).fds;

  auto client = test::Peer::connectTo(port);
  EXPECT_FALSE(client.readSome().empty());
  const auto killed = std::chrono::steady_clock::now();
  killAndReap(backend);
  EXPECT_TRUE(client.waitForClose(2s));
  std::printf("backend killed: client closed after %lld ms\n",
              static_cast<long long>(since(killed).count()));
  EXPECT_TRUE(backToIdle(gateway.pid(), idleFds));
}

TEST_F(Faults, ClientProcessKilledMidTransferClosesTheBackend) {
  test::PeerListener backend;
  const unsigned short port = gateway.addRule(kHttp, {backend.address()});
  const std::size_t idleFds = footprint(gateway.pid()).fds;

  const int socket = loopbackSocket(port);
  const pid_t client = spawnWriter(socket, false);
  ::close(socket);
  auto accepted = backend.acceptWithPreamble();
  ASSERT_TRUE(accepted);
  auto& [conn, preamble] = *accepted;
  EXPECT_EQ(preamble, std::string("127.0.0.1\0\0\0\0\0\0\0", 16));
  EXPECT_FALSE(conn.readSome().empty());
  const auto killed = std::chrono::steady_clock::now();
  killAndReap(client);
  EXPECT_TRUE(conn.waitForClose(2s));
  std::printf("client killed: backend closed after %lld ms\n",
              static_cast<long long>(since(killed).count()));
  EXPECT_TRUE(backToIdle(gateway.pid(), idleFds));
}

/// Byte `i` of a test stream: no period of a pipe's or buffer's size, so that a lost, repeated
/// or reordered piece shows.
char streamByte(std::size_t i, std::size_t seed) {
  return static_cast<char>((i ^ (i >> 11) ^ (i >> 19) ^ seed) * 0x9d);
}

std::string testStream(std::size_t size, std::size_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = streamByte(i, seed);
  return out;
}

// Bulk both ways at once, with the client slow to start reading so that the gateway waits on a
// full socket with bytes in hand, then the backend's close right behind its last byte: every
// byte arrives in order both ways before the close is passed on.
TEST_F(Faults, BulkBothWaysArrivesWholeBeforeTheClose) {
  constexpr std::size_t kSize = 24 << 20;
  const std::string up = testStream(kSize, 1);
  const std::string down = testStream(kSize, 2);
  test::PeerListener listener;
  const unsigned short port = gateway.addRule(kHttp, {listener.address()});
  const std::size_t idleFds = footprint(gateway.pid()).fds;

  auto client = test::Peer::connectTo(port);
  auto accepted = listener.acceptWithPreamble();
  ASSERT_TRUE(accepted);
  test::Peer& backend = accepted->first;
  // A failed send shows as bytes missing at the other end.
  auto sendAll = [](test::Peer& peer, const std::string& bytes) {
    try {
      peer.send(bytes);
    } catch (const std::runtime_error&) {
    }
  };
  std::string atBackend;
  std::thread backendSide([&] {
    std::thread reader([&] { atBackend = backend.readExactly(kSize, 20s); });
    sendAll(backend, down);
    reader.join();
    backend.close();
  });
  std::thread clientSender([&] { sendAll(client, up); });
  std::this_thread::sleep_for(300ms);
  const std::string atClient = client.readExactly(kSize, 20s);
  clientSender.join();
  backendSide.join();
  EXPECT_TRUE(atBackend == up) << atBackend.size() << " of " << kSize << " bytes to the backend";
  EXPECT_TRUE(atClient == down) << atClient.size() << " of " << kSize << " bytes to the client";
  EXPECT_TRUE(client.waitForClose(2s));
  EXPECT_TRUE(backToIdle(gateway.pid(), idleFds));
}

/// A backend that answers every connection, once its first bytes arrive, with `size` bytes, then
/// closes; a thread per connection, each ending at the first failed write.
class DownloadBackend {
 public:
  explicit DownloadBackend(std::size_t size) : size_(size), listener_(loopbackSocket(0)) {
    acceptor_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(listener_, nullptr, nullptr);
        if (conn < 0) return;  // shut down
        std::lock_guard lock(lock_);
        senders_.emplace_back([this, conn] { send(conn); });
      }
    });
  }
  ~DownloadBackend() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(lock_);
    for (auto& sender : senders_) sender.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(localPort(listener_)); }

 private:
  void send(int conn) {
    static const std::string chunk(64 * 1024, 'd');
    char request[64];
    if (::recv(conn, request, sizeof request, 0) > 0) {
      for (std::size_t sent = 0; sent < size_;) {
        const ssize_t n =
            ::send(conn, chunk.data(), std::min(chunk.size(), size_ - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(conn);
  }

  std::size_t size_;
  int listener_;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> senders_;
};

/// A client that asks `port` for a download and reads none of it; false when nothing arrives.
bool requestAndStall(int fd) {
  if (::write(fd, "GET /\r\n\r\n", 9) != 9) return false;
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, 5000) == 1;
}

/// Pipes the gateway holds now (each by both ends): where bulk data waits while a receiver
/// does not read.
std::size_t pipesOf(int pid) {
  std::set<std::string> pipes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code linkEc;
    std::string target = std::filesystem::read_symlink(it->path(), linkEc).string();
    if (target.starts_with("pipe:")) pipes.insert(std::move(target));
  }
  return pipes.size();
}

// Clients that ask for a large download and close without reading it: the gateway's next write
// to each meets a reset connection. That must end the client's own relay and nothing else, both
// while bursts move through pipes and once stalled downloads hold every pipe the gateway allows
// and bursts are copied instead.
TEST_F(Faults, AbortedDownloadsEndOnlyTheirOwnRelays) {
  ASSERT_TRUE(limitRaised);
  DownloadBackend downloads(24 << 20);
  test::PeerListener echo;
  const unsigned short downloadPort = gateway.addRule(kHttp, {downloads.address()});
  const unsigned short echoPort = gateway.addRule(kHttp, {echo.address()});
  const std::size_t idlePipes = pipesOf(gateway.pid());
  auto bystander = test::Peer::connectTo(echoPort);
  auto accepted = echo.acceptWithPreamble();
  ASSERT_TRUE(accepted);
  test::Peer& echoed = accepted->first;

  // Each client stalls long enough for the gateway to wait on its full receive window, then
  // closes with unread data, so that the kernel resets the connection under that wait.
  auto abortSix = [&] {
    std::vector<int> clients;
    for (int i = 0; i < 6; ++i) {
      clients.push_back(loopbackSocket(downloadPort));
      EXPECT_TRUE(requestAndStall(clients.back()));
    }
    std::this_thread::sleep_for(300ms);
    for (const int fd : clients) ::close(fd);
  };
  auto stillServing = [&](const char* when) {
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(gateway.process().waitExit(0ms).has_value()) << when;
    bystander.send("ping");
    EXPECT_EQ(echoed.readExactly(4), "ping") << when;
    EXPECT_EQ(test::infoFields(gateway.control().command("INFO", within(5s))).size(), 8u) << when;
  };

  abortSix();
  stillServing("bursts through pipes");

  // Stalled downloads hold a pipe each until the gateway's pipe budget is spent.
  constexpr std::size_t kStalled = kMostPipes + 16;
  std::vector<int> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(loopbackSocket(downloadPort));
    EXPECT_TRUE(requestAndStall(stalled.back()));
  }
  std::this_thread::sleep_for(500ms);
  const std::size_t pipes = pipesOf(gateway.pid()) - idlePipes;
  EXPECT_LE(pipes, kMostPipes);
  abortSix();
  stillServing("bursts copied");
  for (const int fd : stalled) ::close(fd);
  std::printf("aborted downloads: %zu stalled downloads held %zu pipes\n", kStalled, pipes);
}

/// How many of the gateway's log lines contain `text`.
std::size_t countLines(const test::GatewayProcess& gateway, std::string_view text) {
  const auto lines = gateway.logLines();
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  });
}

// The gateway runs out of descriptors with clients waiting: it must wait for some to be freed
// rather than spin on accept or flood its log, must not blame the backend for its own shortage,
// and must serve again as soon as descriptors are free.
TEST_F(Faults, OutOfDescriptorsPausesLogsSparinglyAndRecovers) {
  ASSERT_TRUE(limitRaised);
  BackendFarm backends(1, true);
  const unsigned short port = gateway.addRule(kHttp, backends.addresses());
  const int pid = gateway.pid();
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = footprint(pid).fds + 40;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<int> holders;
  for (int i = 0; i < 80; ++i) holders.push_back(loopbackSocket(port));
  std::this_thread::sleep_for(500ms);
  const double cpuBefore = cpuSeconds(pid);
  std::this_thread::sleep_for(2s);
  const double cpuShare = (cpuSeconds(pid) - cpuBefore) / 2;
  EXPECT_TRUE(gateway.process().waitForLog("[ERROR] Accept error: Too many open files", 3s));
  const std::size_t acceptErrors = countLines(gateway.process(), "Accept error");
  const std::size_t shortCloses = countLines(gateway.process(), "short of resources");
  if (kTrueFigures) {
    EXPECT_LT(cpuShare, 0.1);
  }
  EXPECT_LE(acceptErrors, 10u);
  EXPECT_LE(shortCloses, 10u);
  EXPECT_EQ(countLines(gateway.process(), "Connect to ZorvelFTP"), 0u);

  for (const int fd : holders) ::close(fd);
  const auto freed = std::chrono::steady_clock::now();
  // Its descriptors are free once it has seen the holders go; a client that comes first may
  // still find it short.
  EXPECT_TRUE(eventually([&] { return footprint(pid).fds + 10 <= limit.rlim_cur; }, 1s, 1ms));
  const int client = loopbackSocket(port);
  EXPECT_EQ(::write(client, "Eo", 2), 2);
  pollfd reply{client, POLLIN, 0};
  char echoed = 0;
  EXPECT_TRUE(::poll(&reply, 1, 5000) == 1 && ::read(client, &echoed, 1) == 1 && echoed == 'o');
  EXPECT_LT(since(freed), 1s);
  ::close(client);
  EXPECT_FALSE(gateway.process().waitExit(0ms).has_value());
  std::printf(
      "out of descriptors: %.3f CPU s/s, %zu accept error and %zu short-close lines; served again "
      "after %lld ms\n",
      cpuShare, acceptErrors, shortCloses, static_cast<long long>(since(freed).count()));
}

/// A connection to the control port on 127.0.0.1 from `source`, any address of 127.0.0.0/8.
int connectFrom(const std::string& source, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    throw std::runtime_error("connect from " + source + " failed");
  }
  return fd;
}

/// True once the other side has closed `fd`.
bool closedByGateway(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

/// `perAddress` control connections from each of `addresses` addresses of 127.10.0.0/16 that
/// never speak. The gateway closes those over its caps at once; the ones it keeps stay open.
struct Flood {
  std::vector<int> fds;
  std::size_t refused = 0;
  Flood(unsigned short port, int addresses, int perAddress) {
    const auto keeps = static_cast<int>(LoginFigures{}.maxWaitingPerAddress);
    for (int a = 0; a < addresses; ++a) {
      const std::string source =
          "127.10." + std::to_string(a / 250) + "." + std::to_string(1 + a % 250);
      std::vector<int> batch;
      for (int i = 0; i < perAddress; ++i) batch.push_back(connectFrom(source, port));
      // The gateway works through its backlog in order; wait until it has closed the rest.
      for (const auto until = within(5s); std::chrono::steady_clock::now() < until;) {
        const auto closed = std::count_if(batch.begin(), batch.end(), closedByGateway);
        if (closed >= perAddress - keeps) break;
        std::this_thread::sleep_for(1ms);
      }
      for (const int fd : batch) {
        if (closedByGateway(fd)) {
          ::close(fd);
          ++refused;
        } else {
          fds.push_back(fd);
        }
      }
    }
  }
  ~Flood() {
    for (const int fd : fds) ::close(fd);
  }
};

/// Control connections from `sources` that complete TLS and send wrong TESTs until stopped; the
/// times of the answers are kept per source.
class Guessers {
 public:
  Guessers(unsigned short port, const std::vector<std::string>& sources, int perSource) {
    for (const std::string& source : sources) {
      for (int i = 0; i < perSource; ++i) asio::co_spawn(ioc_, guess(source, port), asio::detached);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Guessers() {
    ioc_.stop();
    thread_.join();
  }
  /// Answer times per source so far.
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> answers() {
    std::lock_guard lock(lock_);
    return answers_;
  }
  std::size_t connected() const { return connected_; }

 private:
  asio::awaitable<void> guess(std::string source, unsigned short port) {
    constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
    asio::ssl::stream<asio::ip::tcp::socket> stream(ioc_, tls_);
    auto& socket = stream.next_layer();
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(source), 0});
    auto [connectError] =
        co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, nothrow);
    if (connectError) co_return;
    // A connection over the caps is closed before its handshake.
    auto [handshakeError] = co_await stream.async_handshake(stream.client, nothrow);
    if (handshakeError) co_return;
    ++connected_;
    char reply[64];
    for (int n = 0;; ++n) {
      const std::string test = "TEST guess" + std::to_string(n);
      auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(test), nothrow);
      auto [readError, read] = co_await stream.async_read_some(asio::buffer(reply), nothrow);
      if (writeError || readError) co_return;
      std::lock_guard lock(lock_);
      answers_[source].push_back(std::chrono::steady_clock::now());
    }
  }

  asio::ssl::context tls_{asio::ssl::context::tls_client};
  asio::io_context ioc_;
  std::atomic<std::size_t> connected_{0};
  std::mutex lock_;  // guards answers_
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> answers_;
  std::thread thread_;
};

/// How long a fresh backend takes to log in and register a rule.
std::chrono::milliseconds loginAndRule(GatewayRig& gateway) {
  const auto start = std::chrono::steady_clock::now();
  test::PeerListener data;
  test::BackendPeer backend({.controlPort = gateway.process().controlPort(),
                             .password = std::string(test::GatewayProcess::kPassword)},
                            within(5s));
  backend.login(within(5s));
  EXPECT_EQ(backend.addRule("127.0.0.1", test::freePort(), data, kHttp, "0", within(5s)), "OK");
  return since(start);
}

// 10,000 connections from 100 addresses that never log in, and 1,000 from 10 other addresses
// that guess the password, must not keep a genuine backend from logging in and registering a
// rule, nor grow the gateway beyond its caps: its threads stay as they were and its memory within
// the budget of the connections the caps let wait.
TEST_F(Faults, PreLoginFloodAndGuessingDoNotHoldOffAGenuineBackend) {
  ASSERT_TRUE(limitRaised);
  constexpr int kAddresses = 100;
  constexpr int kPerAddress = 100;
  constexpr int kGuessingAddresses = 10;
  constexpr int kGuessersPerAddress = 100;
  const LoginFigures figures;
  // Per connection kept waiting: a silent one holds a socket and a session's frames; a guesser
  // also holds its TLS state (some 85 KiB).
  constexpr std::size_t kSilentBudgetKiB = 16;
  constexpr std::size_t kTlsBudgetKiB = 128;
  std::vector<std::string> guessing;
  for (int a = 1; a <= kGuessingAddresses; ++a) guessing.push_back("127.20.0." + std::to_string(a));

  // The same login on the quiet gateway: what this (possibly busy) machine takes anyway. The
  // footprint is read after it, once everything opened at start-up and at a first login is there.
  const auto quiet = loginAndRule(gateway);
  const auto idle = footprint(gateway.pid());
  for (int round = 0; round < 2; ++round) {
    const auto started = std::chrono::steady_clock::now();
    auto guessers =
        std::make_unique<Guessers>(gateway.process().controlPort(), guessing, kGuessersPerAddress);
    auto flood = std::make_unique<Flood>(gateway.process().controlPort(), kAddresses, kPerAddress);
    const auto floodTook = since(started);
    const auto took = loginAndRule(gateway);
    if (kTrueFigures) {
      EXPECT_LT(took, 1s) << took.count() << " ms, quiet " << quiet.count() << " ms";
    }
    EXPECT_EQ(flood->fds.size(), kAddresses * figures.maxWaitingPerAddress);
    // The kept guessers' TLS handshakes take their time, under the sanitizers most of all.
    const std::size_t kept = kGuessingAddresses * figures.maxWaitingPerAddress;
    for (const auto handshakes = within(20s);
         guessers->connected() < kept && std::chrono::steady_clock::now() < handshakes;) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(guessers->connected(), kept);

    // Let the guessers run into their delays, then look at the gateway.
    std::this_thread::sleep_for(6s);
    const auto flooded = footprint(gateway.pid());
    EXPECT_LE(flooded.threads, idle.threads) << "no thread per connection or guess";
    const std::size_t budgetKiB =
        flood->fds.size() * kSilentBudgetKiB + guessers->connected() * kTlsBudgetKiB;
    if (kTrueFigures) {
      EXPECT_LT(flooded.rssKiB, idle.rssKiB + budgetKiB) << flooded.rssKiB - idle.rssKiB << " KiB";
    }

    // After its free wrong answers an address gets at most one answer per delay step on each of
    // its connections.
    const auto window = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    std::size_t slowedAnswers = 0;
    for (const auto& [source, times] : guessers->answers()) {
      const std::size_t free = static_cast<std::size_t>(figures.freeWrongAnswers);
      const std::size_t slowed = times.size() > free ? times.size() - free : 0;
      EXPECT_LE(slowed, figures.maxWaitingPerAddress * static_cast<std::size_t>(window.count()))
          << source;
      slowedAnswers += slowed;
    }
    std::printf(
        "flood %d: %zu kept, %zu refused in %lld ms; login and rule in %lld ms (quiet %lld ms); "
        "%.2f wrong answers/s per guessing address after its first %d; gateway %zu threads "
        "(idle %zu), %zu KiB (idle %zu KiB, budget +%zu KiB)\n",
        round, flood->fds.size(), flood->refused, static_cast<long long>(floodTook.count()),
        static_cast<long long>(took.count()), static_cast<long long>(quiet.count()),
        static_cast<double>(slowedAnswers) / kGuessingAddresses / window.count(),
        figures.freeWrongAnswers, flooded.threads, idle.threads, flooded.rssKiB, idle.rssKiB,
        budgetKiB);
    flood.reset();
    guessers.reset();
    // A guesser's last answer may still be held back for the longest delay.
    EXPECT_TRUE(
        backToIdle(gateway.pid(), idle.fds,
                   std::chrono::duration_cast<std::chrono::milliseconds>(figures.maxDelay + 5s)));
  }
  EXPECT_FALSE(gateway.process().waitExit(0ms).has_value());
}

// A web port that accepts the call-back and never answers: CODE fails within the call-back's
// time limit, and logins of other backends meanwhile go through as if nothing happened, also
// while several such call-backs are under way.
TEST_F(Faults, SilentCallbacksFailInTimeWithoutDelayingOthers) {
  constexpr int kSilent = 3;
  using Reply = std::pair<std::string, std::chrono::milliseconds>;
  std::vector<std::unique_ptr<test::BackendPeer>> silent;
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<test::BackendPeer>(
        test::BackendPeer::Options{.controlPort = gateway.process().controlPort(), .password = ""},
        within(5s)));
    silent.back()->callback().setHandler([](const std::string&) {
      test::CallbackServer::Answer silence;
      silence.hang = true;
      return silence;
    });
    ASSERT_EQ(silent.back()->command("AUTH", within(5s)), "OK");
    replies.push_back(std::async(std::launch::async, [peer = silent.back().get()] {
      const auto start = std::chrono::steady_clock::now();
      auto reply = peer->command("CODE " + std::to_string(peer->callback().httpPort()) + ",0,4711",
                                 within(30s));
      return Reply{reply, since(start)};
    }));
  }
  // The good login starts once at least two silent call-backs hold their web ports.
  const auto deadline = within(5s);
  while (std::count_if(silent.begin(), silent.end(),
                       [](const auto& peer) { return peer->callback().requests() > 0; }) < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }

  const auto start = std::chrono::steady_clock::now();
  test::BackendPeer good({.controlPort = gateway.process().controlPort(),
                          .password = std::string(test::GatewayProcess::kPassword)},
                         within(5s));
  good.login(within(10s));
  const auto goodTook = since(start);
  EXPECT_LT(goodTook, 1s) << goodTook.count() << " ms";
  std::printf("silent call-backs: a good login in %lld ms\n",
              static_cast<long long>(goodTook.count()));

  for (auto& reply : replies) {
    const auto [text, took] = reply.get();
    EXPECT_EQ(text, "FAIL");
    EXPECT_LE(took, CallbackLimits{}.totalTimeout + 1s) << took.count() << " ms";
    std::printf("silent call-back: %s after %lld ms\n", text.c_str(),
                static_cast<long long>(took.count()));
  }
}

}  // namespace
}  // namespace zgw::load
