// Loopback peers of a test: blocking sockets on the test's own thread, every wait bounded by a
// time-out. They play clients, data backends and data-channel targets.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zgw::test {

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

  /// Connects to `host`:`port` (an IPv4 or IPv6 literal), from `source` (port 0) when given;
  /// not `connected()` when refused or not answered within `timeout`.
  static Peer connectTo(unsigned short port, const std::string& host = "127.0.0.1",
                        const std::string& source = "",
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

  bool connected() const { return fd_ >= 0; }

  /// Sends all of `bytes`; throws std::runtime_error when the connection fails.
  void send(std::string_view bytes);
  /// Up to `n` bytes: fewer when the stream ends or `timeout` passes first.
  std::string readExactly(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Whatever one read delivers; empty when the stream ends or `timeout` passes first.
  std::string readSome(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// True when the other side closes (or resets) within `timeout`; bytes still arriving are
  /// counted in `drained` and dropped.
  bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                    std::size_t* drained = nullptr);
  /// True when no byte and no close arrives within `quiet`.
  bool silentFor(std::chrono::milliseconds quiet);
  void shutdownSend();
  /// Closes with SO_LINGER 0: the other side sees a reset.
  void reset();
  unsigned short localPort() const;
  /// "%s" text of the local end, e.g. "127.0.0.1:40000".
  std::string localAddress() const;
  void close();

 private:
  int fd_;
};

/// A blocking listener on a loopback host, port 0 unless given: plays a data backend or a
/// data-channel target. Not listening, it holds a port that refuses every connection for as
/// long as it lives.
class PeerListener {
 public:
  explicit PeerListener(const std::string& host = "127.0.0.1", bool listening = true,
                        unsigned short port = 0);
  ~PeerListener() { close(); }
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  const std::string& host() const { return host_; }
  unsigned short port() const { return port_; }
  /// The address as a rule names it: "127.0.0.1:40000" or "[::1]:40000".
  std::string address() const;
  std::optional<Peer> accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Accepts one relayed connection and reads its 16-byte client-address preamble; nullopt when
  /// no connection, or no whole preamble, arrives within `timeout`.
  std::optional<std::pair<Peer, std::string>> acceptWithPreamble(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();

 private:
  std::string host_;
  int fd_ = -1;
  unsigned short port_ = 0;
};

/// A loopback port that nothing listens on (for a moment).
unsigned short freePort(const std::string& host = "127.0.0.1");

/// True when a connection attempt to the port is refused.
bool refuses(unsigned short port, const std::string& host = "127.0.0.1");

}  // namespace zgw::test
