#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "misbehave.h"

namespace zgw::load {

/// How a `StreamExchange` paces itself.
struct ExchangePace {
  /// A pause after each 64 KiB chunk sent: a transfer that takes a while.
  std::chrono::milliseconds sendPause{0};
  /// A slow reader: after each `readPauseEvery` bytes received, it stops reading for
  /// `readPause`, and on for as long as `readHeld` points at true.
  std::uint64_t readPauseEvery = 0;
  std::chrono::milliseconds readPause{0};
  const std::atomic<bool>* readHeld = nullptr;
  /// How the backend misbehaves (`Mode::chaos`); a plain stream without.
  std::optional<Misbehaviour> backend{};
};

/// One exchange with a `LoadBackend` through the gateway at `port`: sends `length` bytes of its
/// stream while checking every byte of the backend's, on threads of its own.
class StreamExchange {
 public:
  StreamExchange(unsigned short port, std::uint64_t id, std::uint64_t length,
                 ExchangePace pace = {});
  ~StreamExchange();
  StreamExchange(const StreamExchange&) = delete;
  StreamExchange& operator=(const StreamExchange&) = delete;

  std::uint64_t received() const { return received_; }
  /// Waits for the end, then closes: true when every byte came back intact and the backend
  /// said so.
  bool whole();

 private:
  bool sendAll(const std::uint8_t* data, std::size_t size);
  void send();
  void receive();

  const int fd_;
  const std::uint64_t id_;
  const std::uint64_t length_;
  const ExchangePace pace_;
  std::atomic<std::uint64_t> received_{0};
  bool intact_ = false;
  std::thread sender_;
  std::thread receiver_;
};

}  // namespace zgw::load
