#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "../load/gateway_rig.h"
#include "../load/load_peer.h"
#include "control/callback.h"
#include "forward/relay.h"

namespace zgw::load {
namespace {

using namespace std::chrono_literals;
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
bool backToIdle(int pid, std::size_t idleFds) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (footprint(pid).fds > idleFds) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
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

  auto client = test::PeerConn::connect("127.0.0.1", port, within(5s));
  EXPECT_FALSE(client.readSome(within(5s)).empty());
  const auto killed = std::chrono::steady_clock::now();
  killAndReap(backend);
  EXPECT_TRUE(client.waitForClose(within(2s)));
  std::printf("backend killed: client closed after %lld ms\n",
              static_cast<long long>(since(killed).count()));
  EXPECT_TRUE(backToIdle(gateway.pid(), idleFds));
}

TEST_F(Faults, ClientProcessKilledMidTransferClosesTheBackend) {
  test::DataBackend backend;
  const unsigned short port = gateway.addRule(kHttp, {backend.address()});
  const std::size_t idleFds = footprint(gateway.pid()).fds;

  const int socket = loopbackSocket(port);
  const pid_t client = spawnWriter(socket, false);
  ::close(socket);
  auto [conn, preamble] = backend.acceptWithPreamble(within(5s));
  EXPECT_EQ(preamble, std::string("127.0.0.1\0\0\0\0\0\0\0", 16));
  EXPECT_FALSE(conn.readSome(within(5s)).empty());
  const auto killed = std::chrono::steady_clock::now();
  killAndReap(client);
  EXPECT_TRUE(conn.waitForClose(within(2s)));
  std::printf("client killed: backend closed after %lld ms\n",
              static_cast<long long>(since(killed).count()));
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
  test::DataBackend echo;
  const unsigned short downloadPort = gateway.addRule(kHttp, {downloads.address()});
  const unsigned short echoPort = gateway.addRule(kHttp, {echo.address()});
  const std::size_t idlePipes = pipesOf(gateway.pid());
  auto bystander = test::PeerConn::connect("127.0.0.1", echoPort, within(5s));
  auto [echoed, preamble] = echo.acceptWithPreamble(within(5s));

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
    bystander.write("ping", within(5s));
    EXPECT_EQ(echoed.readExactly(4, within(5s)), "ping") << when;
    EXPECT_EQ(test::infoFields(gateway.control().command("INFO", within(5s))).size(), 8u) << when;
  };

  abortSix();
  stillServing("bursts through pipes");

  // Stalled downloads hold a pipe each until the gateway's pipe budget is spent.
  constexpr std::size_t kStalled = kPipeBudget / kPipeSize + 16;
  std::vector<int> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(loopbackSocket(downloadPort));
    EXPECT_TRUE(requestAndStall(stalled.back()));
  }
  std::this_thread::sleep_for(500ms);
  const std::size_t pipes = pipesOf(gateway.pid()) - idlePipes;
  EXPECT_LE(pipes, kPipeBudget / kPipeSize);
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

/// Opens `silent` control connections that never speak and `noisy` ones that send random bytes.
struct Flood {
  std::vector<int> fds;
  Flood(unsigned short port, std::size_t silent, std::size_t noisy) {
    std::mt19937 random(7);
    for (std::size_t i = 0; i < silent + noisy; ++i) {
      fds.push_back(loopbackSocket(port));
      if (i < silent) continue;
      char junk[512];
      for (auto& c : junk) c = static_cast<char>(random());
      EXPECT_EQ(::write(fds.back(), junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    }
  }
  ~Flood() {
    for (const int fd : fds) ::close(fd);
  }
};

/// How long a fresh backend takes to log in and register a rule.
std::chrono::milliseconds loginAndRule(GatewayRig& gateway) {
  const auto start = std::chrono::steady_clock::now();
  test::DataBackend data;
  test::BackendPeer backend({.controlPort = gateway.process().controlPort(),
                             .password = std::string(test::GatewayProcess::kPassword)},
                            within(5s));
  backend.login(within(5s));
  EXPECT_EQ(backend.addRule("127.0.0.1", test::freeLoopbackPort(), data, kHttp, "0", within(5s)),
            "OK");
  return since(start);
}

// Peers that open the control port and never speak TLS, or speak garbage, must not keep a
// genuine backend from logging in and registering a rule, and leave nothing behind.
TEST_F(Faults, HandshakeFloodDoesNotHoldOffAGenuineBackend) {
  ASSERT_TRUE(limitRaised);
  constexpr std::size_t kSilent = 1000;
  constexpr std::size_t kNoisy = 100;
  constexpr std::size_t kFlooders = kSilent + kNoisy;
  // The same login on the quiet gateway: what this (possibly busy) machine takes anyway. The
  // footprint is read after it, once everything opened at start-up and at a first login is there.
  const auto quiet = loginAndRule(gateway);
  const auto idle = footprint(gateway.pid());
  std::size_t firstGrowthKiB = 0;
  for (int round = 0; round < 3; ++round) {
    auto flood = std::make_unique<Flood>(gateway.process().controlPort(), kSilent, kNoisy);
    const auto took = loginAndRule(gateway);
    if (kTrueFigures) {
      EXPECT_LT(took, quiet + 1s) << took.count() << " ms, quiet " << quiet.count() << " ms";
    }
    const auto flooded = footprint(gateway.pid());
    if (round == 0) {
      firstGrowthKiB = flooded.rssKiB - idle.rssKiB;
      // A connection that has sent nothing holds no TLS state (some 85 KiB when it did).
      if (kTrueFigures) {
        EXPECT_LT(firstGrowthKiB, kFlooders * 16) << firstGrowthKiB << " KiB";
      }
    }
    // The allocator keeps what a flood freed and later floods reuse it: repeated floods level
    // off instead of adding up.
    if (kTrueFigures) {
      EXPECT_LT(flooded.rssKiB, idle.rssKiB + 2 * firstGrowthKiB);
    }
    std::printf(
        "flood %d: login and rule in %lld ms (quiet %lld ms); gateway %zu KiB idle, "
        "%zu KiB flooded\n",
        round, static_cast<long long>(took.count()), static_cast<long long>(quiet.count()),
        idle.rssKiB, flooded.rssKiB);
    flood.reset();
    EXPECT_TRUE(backToIdle(gateway.pid(), idle.fds));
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
