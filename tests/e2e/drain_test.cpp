#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "eventually.h"
#include "gateway_rig.h"
#include "load_peer.h"
#include "notify_socket.h"
#include "peer.h"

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

/// One exchange with a backend in stream mode through the gateway: sends `length` bytes of its
/// stream in paced chunks while checking every byte of the backend's, on threads of its own.
class StreamExchange {
 public:
  StreamExchange(unsigned short port, std::uint64_t id, std::uint64_t length)
      : fd_(loopbackSocket(port)), id_(id), length_(length) {
    std::array<std::uint8_t, 17> header{static_cast<std::uint8_t>(Mode::stream)};
    putLe64(header.data() + 1, id);
    putLe64(header.data() + 9, length);
    sendAll(header.data(), header.size());
    sender_ = std::thread([this] { send(); });
    receiver_ = std::thread([this] { receive(); });
  }
  ~StreamExchange() {
    ::shutdown(fd_, SHUT_RDWR);
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
    ::close(fd_);
  }

  std::uint64_t received() const { return received_; }
  /// Waits for the end, then closes: true when every byte came back intact and the backend
  /// said so.
  bool whole() {
    sender_.join();
    receiver_.join();
    ::shutdown(fd_, SHUT_RDWR);
    return intact_;
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  bool sendAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  void send() {
    std::vector<std::uint8_t> chunk(kChunk);
    for (std::uint64_t sent = 0; sent < length_; sent += chunk.size()) {
      fillStream(2 * id_, sent, chunk);
      if (!sendAll(chunk.data(), chunk.size())) return;
      std::this_thread::sleep_for(20ms);  // a transfer that takes a while
    }
  }
  void receive() {
    std::vector<std::uint8_t> chunk(kChunk);
    bool matches = true;
    while (received_ < length_) {
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n <= 0) return;
      matches = matches &&
                matchesStream(2 * id_ + 1, received_, {chunk.data(), static_cast<std::size_t>(n)});
      received_ += static_cast<std::uint64_t>(n);
    }
    char verdict = 0;
    intact_ = matches && ::recv(fd_, &verdict, 1, MSG_WAITALL) == 1 && verdict == 'K';
  }

  const int fd_;
  const std::uint64_t id_;
  const std::uint64_t length_;
  std::atomic<std::uint64_t> received_{0};
  bool intact_ = false;
  std::thread sender_;
  std::thread receiver_;
};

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
  StreamExchange transfer(port, 1, kLength);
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
