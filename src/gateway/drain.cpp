/*
 * Carries out the gateway's stop in one blocking call, run, which other threads steer through a
 * request count under lock_. The first request or hand-over wakes run, and a count above 1 ends
 * its wait for the open relays.
 */
#include "gateway/drain.h"

#include <string>

#include "forward/registry.h"
#include "forward/traffic.h"
#include "log/logger.h"
#include "net/io_pool.h"

namespace zgw {
namespace {

// How often the drain looks whether the last relay has ended.
constexpr auto kPoll = std::chrono::milliseconds(50);

}  // namespace

void Drain::request() {
  {
    std::lock_guard hold(lock_);
    ++requests_;
  }
  requested_.notify_all();
}

bool Drain::handOver(std::function<void()> letGo) {
  {
    // Testing and counting under one lock lets either a stop or a hand-over come first, not both.
    // letGo_ is set before run can see the count.
    std::lock_guard hold(lock_);
    if (requests_ > 0) return false;
    letGo_ = std::move(letGo);
    ++requests_;
  }
  requested_.notify_all();
  return true;
}

bool Drain::requested() {
  std::lock_guard hold(lock_);
  return requests_ > 0;
}

bool Drain::run(Registry& registry, IoPool& pool, Logger& logger) {
  std::unique_lock hold(lock_);
  requested_.wait(hold, [this] { return requests_ > 0; });
  // Copied so that it can be called without the lock, which keeps request and requested from
  // blocking meanwhile.
  const std::function<void()> letGo = letGo_;
  hold.unlock();
  const std::string waiting = std::to_string(openRelays()) + " relays open, waiting up to " +
                              std::to_string(limit_.count()) + " s for them to end";
  if (letGo) {
    letGo();
    logger.Write("[INFO] Reload handed over: no longer accepting connections here; " + waiting);
  } else {
    registry.stopAccepting();
    logger.Write("[INFO] Stop requested: no longer accepting connections; " + waiting);
  }

  const auto deadline = std::chrono::steady_clock::now() + limit_;
  hold.lock();
  while (openRelays() > 0 && std::chrono::steady_clock::now() < deadline) {
    // A relay's end notifies nobody here, so the wait times out every kPoll to count again.
    if (requested_.wait_until(hold, std::min(deadline, std::chrono::steady_clock::now() + kPoll),
                              [this] { return requests_ > 1; })) {
      logger.Write("[INFO] Second stop request: the open relays are cut now");
      break;
    }
  }
  hold.unlock();

  pool.stop();
  // cutOpenRelays runs while this text is built, so the close records are written before the
  // summary.
  logger.Write(std::string(letGo ? "[INFO] Zorvel Gateway process ended after the reload: "
                                 : "[INFO] Zorvel Gateway stopped: ") +
               std::to_string(cutOpenRelays()) + " relays cut");
  logger.Flush();
  return static_cast<bool>(letGo);
}

}  // namespace zgw
