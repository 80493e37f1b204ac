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

void Drain::run(Registry& registry, IoPool& pool, Logger& logger) {
  std::unique_lock hold(lock_);
  requested_.wait(hold, [this] { return requests_ > 0; });
  hold.unlock();
  registry.stopAccepting();
  logger.Write("[INFO] Stop requested: no longer accepting connections; " +
               std::to_string(openRelays()) + " relays open, waiting up to " +
               std::to_string(limit_.count()) + " s for them to end");

  const auto deadline = std::chrono::steady_clock::now() + limit_;
  hold.lock();
  while (openRelays() > 0 && std::chrono::steady_clock::now() < deadline) {
    if (requested_.wait_until(hold, std::min(deadline, std::chrono::steady_clock::now() + kPoll),
                              [this] { return requests_ > 1; })) {
      logger.Write("[INFO] Second stop request: the open relays are cut now");
      break;
    }
  }
  hold.unlock();

  pool.stop();
  logger.Write("[INFO] Zorvel Gateway stopped: " + std::to_string(cutOpenRelays()) + " relays cut");
  logger.Flush();
}

}  // namespace zgw
