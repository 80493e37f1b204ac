#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway_process.h"

namespace zgw::load {

/// Whether process `pid` has ended (gone, or a zombie).
bool ended(pid_t pid);
/// Whether `pid` holds no descriptor beyond its standard streams.
bool holdsNothing(pid_t pid);

/// The lines of `gw`'s log that contain `text`, and how many there are.
std::vector<std::string> linesWith(const test::GatewayProcess& gw, std::string_view text);
long countLines(const test::GatewayProcess& gw, std::string_view text);

/// The processes that reloads of one console gateway start, each named by its predecessor's log
/// line; every one of them still running is killed at the end. The first process stays for the
/// console's sake, holding nothing.
class ReloadChain {
 public:
  explicit ReloadChain(test::GatewayProcess& gw) : gw_(gw), current_(gw.pid()) {}
  ~ReloadChain();
  ReloadChain(const ReloadChain&) = delete;
  ReloadChain& operator=(const ReloadChain&) = delete;

  pid_t current() const { return current_; }

  /// SIGHUP to the serving process; true once the new one serves and the old one has ended (or,
  /// for the first, holds nothing).
  bool reload(std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  test::GatewayProcess& gw_;
  pid_t current_;
  std::vector<pid_t> started_;
};

/// One echo through the gateway on `port`: the text of what went wrong, or empty.
std::string probe(unsigned short port);

/// Probes `port` every 10 ms on a thread of its own until stopped; keeps every failure.
class Prober {
 public:
  explicit Prober(unsigned short port);
  ~Prober() { stopNow(); }
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  void stopNow();
  long probes() const { return probes_; }
  std::vector<std::string> failures();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> probes_{0};
  std::mutex lock_;  // guards failures_
  std::vector<std::string> failures_;
  std::thread thread_;
};

}  // namespace zgw::load
