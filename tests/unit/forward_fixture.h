// The fixture shared by the forwarding tests: the gateway side on two io threads, the peers
// blocking on the test thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"
#include "forward/registry.h"
#include "forward/relay/seam.h"
#include "log_capture.h"
#include "net/io_pool.h"
#include "peer.h"

namespace zgw::test {

using namespace std::chrono_literals;

/// The gateway side of a test: an io_context run by two background threads, or, with
/// ZGW_TEST_IO_URING=1 in the environment, an io pool of two whose threads have an io_uring
/// instance each, installed as the gateway installs them, so that listeners accept and relay on
/// io_uring.
class IoThreads {
 public:
  static constexpr std::size_t kThreads = 2;

  IoThreads() {
    if (std::getenv("ZGW_TEST_IO_URING") != nullptr) {
      pool_ = std::make_unique<IoPool>(kThreads);
      installIoPool(*pool_);
      const std::string path = settleRelayPath(*pool_);
      if (relayPath() != RelayPath::ioUring) throw std::runtime_error(path);
      pool_->start();
      return;
    }
    // Creates the reactor's descriptors now, so that they count as the test's baseline.
    asio::steady_timer warm(ioc_);
    for (std::size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~IoThreads() {
    if (pool_) {
      pool_->stop();
      return;
    }
    guard_.reset();
    ioc_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context& context() { return pool_ ? pool_->at(0) : ioc_; }

  /// Runs `f` while every io thread waits, so that nothing of the gateway's runs meanwhile.
  void whileHeld(const std::function<void()>& f) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    const auto held = std::make_shared<std::atomic<int>>(0);
    for (std::size_t i = 0; i < kThreads; ++i) {
      asio::post(pool_ ? pool_->at(i) : ioc_, [held, released] {
        ++*held;
        released.wait();
      });
    }
    struct Release {
      std::promise<void>& promise;
      ~Release() { promise.set_value(); }
    } atEnd{release};
    ASSERT_TRUE(eventually([&] { return *held == static_cast<int>(kThreads); }));
    f();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<IoPool> pool_;
};

/// Sends `up` from `client` and `down` from `backend` at once, and checks that each arrives
/// whole at the other end.
inline void expectPassBothWays(Peer& client, Peer& backend, const std::string& up,
                               const std::string& down) {
  std::thread clientSide([&] { client.send(up); });
  std::thread backendSide([&] { backend.send(down); });
  const std::string gotUp = backend.readExactly(up.size(), std::chrono::seconds(10));
  const std::string gotDown = client.readExactly(down.size(), std::chrono::seconds(10));
  clientSide.join();
  backendSide.join();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
}

/// Log capture, io threads and a registry; at the end every descriptor the test opened must be
/// closed again (relays and listeners finish on their own threads, so this waits a little).
class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = openDescriptors(); }
  void TearDown() override {
    const int before = static_cast<int>(baseline_.size());
    eventually([&] { return openDescriptorCount() <= before; });
    const auto now = openDescriptors();
    // Fewer is no leak: a descriptor the harness held at the start may be gone by now.
    EXPECT_LE(now.size(), baseline_.size())
        << describe("now", now) << describe("before", baseline_);
    if (now.size() < baseline_.size()) {
      std::printf("%s%s", describe("fewer descriptors now", now).c_str(),
                  describe("than before", baseline_).c_str());
    }
  }

  LogCapture log;
  Registry registry;
  IoThreads io;

 private:
  static std::string describe(const char* title, const std::vector<std::string>& fds) {
    std::string text = std::string(title) + ":";
    for (const std::string& fd : fds) text += "\n  " + fd;
    return text + "\n";
  }

  std::vector<std::string> baseline_;
};

}  // namespace zgw::test
