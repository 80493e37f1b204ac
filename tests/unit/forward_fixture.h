// Loopback peers and the fixture shared by the forwarding tests: blocking sockets with bounded
// waits on the test thread, the gateway side on two io threads.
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
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "../support/log_capture.h"
#include "forward/registry.h"
#include "net/io_pool.h"
#include "net/uring.h"

namespace zgw::test {

using namespace std::chrono_literals;

/// The gateway side of a test: an io_context run by two background threads, or, with
/// ZGW_TEST_RINGS=1 in the environment, an io pool of two whose threads have a ring each,
/// installed as the gateway installs them, so that listeners accept and relay on io_uring.
class IoThreads {
 public:
  IoThreads() {
    if (std::getenv("ZGW_TEST_RINGS") != nullptr) {
      pool_ = std::make_unique<IoPool>(2);
      installIoPool(*pool_);
      if (const std::error_code ec = installRings(*pool_)) throw std::system_error(ec, "rings");
      pool_->start();
      return;
    }
    // Creates the reactor's descriptors now, so that they count as the test's baseline.
    asio::steady_timer warm(ioc_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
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

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<IoPool> pool_;
};

inline sockaddr_storage socketAddress(const std::string& host, unsigned short port,
                                      socklen_t& length) {
  sockaddr_storage storage{};
  if (host.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) throw std::runtime_error(host);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) throw std::runtime_error(host);
    length = sizeof(sockaddr_in);
  }
  return storage;
}

inline bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

/// One blocking loopback connection of a test peer.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Peer& operator=(Peer&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Peer() { close(); }

  /// Connects to `host`:`port`, from `source` (port 0) when given; -1 inside when refused.
  static Peer connectTo(unsigned short port, const std::string& host = "127.0.0.1",
                        const std::string& source = "") {
    socklen_t length = 0;
    const sockaddr_storage to = socketAddress(host, port, length);
    Peer peer(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!source.empty()) {
      socklen_t fromLength = 0;
      const sockaddr_storage from = socketAddress(source, 0, fromLength);
      if (::bind(peer.fd_, reinterpret_cast<const sockaddr*>(&from), fromLength) != 0) {
        throw std::runtime_error("bind " + source);
      }
    }
    if (::connect(peer.fd_, reinterpret_cast<const sockaddr*>(&to), length) != 0) peer.close();
    return peer;
  }

  bool connected() const { return fd_ >= 0; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  /// Up to `n` bytes: fewer when the stream ends or `timeout` passes first.
  std::string readExactly(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char chunk[65536];
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(fd_, left)) break;
      const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
      if (got <= 0) break;
      out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
  }

  /// True when the other side closes (or resets) within `timeout`; bytes still arriving are
  /// counted in `drained` and dropped.
  bool waitForClose(std::chrono::milliseconds timeout = 5s, std::size_t* drained = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(fd_, left)) return false;
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return true;
      if (drained) *drained += static_cast<std::size_t>(got);
    }
  }

  /// True when no byte and no close arrives within `quiet`.
  bool silentFor(std::chrono::milliseconds quiet) { return !readable(fd_, quiet); }

  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  unsigned short localPort() const {
    sockaddr_storage at{};
    socklen_t length = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
  }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

/// A blocking listener on a loopback host, port 0: plays a backend or a data-channel target.
/// Not listening, it holds a port that refuses every connection for as long as it lives.
class PeerListener {
 public:
  explicit PeerListener(const std::string& host = "127.0.0.1", bool listening = true)
      : host_(host) {
    socklen_t length = 0;
    sockaddr_storage at = socketAddress(host, 0, length);
    fd_ = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), length) != 0 ||
        (listening && ::listen(fd_, 128) != 0)) {
      throw std::runtime_error("listen " + host);
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
  }
  ~PeerListener() { close(); }
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  unsigned short port() const { return port_; }
  /// The address as a rule names it: "127.0.0.1:40000" or "[::1]:40000".
  std::string address() const {
    return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
           std::to_string(port_);
  }
  std::optional<Peer> accept(std::chrono::milliseconds timeout = 5s) {
    if (!readable(fd_, timeout)) return std::nullopt;
    return Peer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  std::string host_;
  int fd_ = -1;
  unsigned short port_ = 0;
};

/// A loopback port that nothing listens on (for a moment).
inline unsigned short freePort(const std::string& host = "127.0.0.1") {
  PeerListener probe(host);
  return probe.port();
}

/// True when a connection attempt to the port is refused.
inline bool refuses(unsigned short port, const std::string& host = "127.0.0.1") {
  return !Peer::connectTo(port, host).connected();
}

/// Polls `done` until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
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
