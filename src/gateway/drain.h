#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace zgw {

class IoPool;
class Logger;
class Registry;

/// The gateway's orderly stop: the open relays get up to `limit` to end on their own.
class Drain {
 public:
  explicit Drain(std::chrono::seconds limit) : limit_(limit) {}

  /// A stop request, from any thread: the first starts the drain, a later one cuts it short.
  void request();
  /// A reload has handed everything over: as a stop request, except that `letGo` runs in place
  /// of closing the listeners. False when a stop was requested first (nothing happens then).
  bool handOver(std::function<void()> letGo);
  /// True once a stop or a hand-over has been requested.
  bool requested();

  /// Waits for the first request; then stops every listener of `registry` at once (or lets go
  /// of them after a hand-over), logs how many relays are open and lets them run until they have
  /// ended, `limit` has passed or a second request came. Then stops `pool`, so that no relay
  /// moves another byte, closes the records of the relays left (cut by the gateway), logs how
  /// many were cut and flushes `logger`. True after a hand-over.
  bool run(Registry& registry, IoPool& pool, Logger& logger);

 private:
  const std::chrono::seconds limit_;
  std::mutex lock_;  // guards requests_
  std::condition_variable requested_;
  int requests_ = 0;
  std::function<void()> letGo_;  // set by a hand-over
};

}  // namespace zgw
