#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace zgw::load {

/// What a hostile or careless peer does to its side of an exchange, at a moment given in bytes.
enum class Fault : std::uint8_t {
  none,
  /// Stops reading, lets more bytes arrive, and closes: the kernel then sends a reset.
  closeUnread,
  /// Closes with SO_LINGER 0 while still sending: a reset mid-burst.
  reset,
  /// Stops reading for its hold time, then reads on: the exchange must still complete intact.
  pause,
  /// Stops reading and never reads again; closes once its hold time is over.
  stall,
  /// Shuts its sending side while the other side goes on sending to it; reads on.
  halfClose,
  /// Sends nothing at all (a client not even its request); closes once its hold time is over.
  silent,
};
inline constexpr std::size_t kFaultKinds = 7;

/// "closeUnread", "reset", ...
const char* faultName(Fault fault);

/// One peer's misbehaviour in an exchange of streams.
struct Misbehaviour {
  Fault fault = Fault::none;
  /// Bytes sent (`reset`, `halfClose`) or received (the others) before it strikes; `silent`
  /// strikes at once.
  std::uint64_t at = 0;
  /// How long a pause, stall or silence lasts.
  std::chrono::milliseconds hold{0};
};

/// True when `fault` strikes on the sending side, its moment counted in bytes sent.
bool strikesWhileSending(Fault fault);

/// Does what `m` says now that its moment has come; false when this peer is done with its side
/// of the exchange (the socket closed, or its sending side shut). Run it on the socket's strand.
asio::awaitable<bool> strike(asio::ip::tcp::socket& socket, const Misbehaviour& m);

/// A backend on 127.0.0.1 that refuses connections for `down` out of every `up` + `down` (its
/// port stays bound but nothing listens) and otherwise accepts each connection and closes it
/// at once. It starts up. Served by its own thread until destroyed. By default a refused
/// connection, which the gateway dials again 10 s later, then finds it up.
class FlakyBackend {
 public:
  explicit FlakyBackend(std::chrono::milliseconds up = std::chrono::seconds(18),
                        std::chrono::milliseconds down = std::chrono::seconds(2));
  ~FlakyBackend();
  FlakyBackend(const FlakyBackend&) = delete;
  FlakyBackend& operator=(const FlakyBackend&) = delete;

  /// The address as a rule names it: "127.0.0.1:40000".
  std::string address() const;
  /// Connections accepted and closed so far.
  std::uint64_t accepted() const { return accepted_; }

 private:
  asio::awaitable<void> flap();
  asio::awaitable<void> acceptAndClose();

  std::chrono::milliseconds up_;
  std::chrono::milliseconds down_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::uint64_t> accepted_{0};
  std::thread thread_;
};

}  // namespace zgw::load
