// What a reload costs open relays, beside a restart. Each relay echoes a byte every 20 ms through
// an FTP rule; for each reload this prints the longest wait any relay saw for an echo from the
// request on, the time from the request to the old process's end (for the console's first
// process: until it holds nothing) and the clients that a prober, connecting every 10 ms, saw
// fail. The restart then stops the gateway (it drains for DrainSeconds and cuts what is left),
// starts it again and registers the rule anew, as a backend that reconnects at once does.
//   reload [relays=1000] [reloads=5]
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend_peer.h"
#include "gateway_rig.h"
#include "load_peer.h"
#include "reload_chain.h"

using namespace zgw::load;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFtp = 1;
constexpr auto kEvery = 20ms;

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Relays that each echo a byte every `kEvery`, on a thread of their own; keeps the longest wait
// for an echo since `mark`, the waits still open included.
class Pinger {
 public:
  Pinger(unsigned short port, std::size_t relays) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (std::size_t i = 0; i < relays; ++i) {
      const int fd = loopbackSocket(port);
      const char mode = static_cast<char>(Mode::echo);
      (void)::send(fd, &mode, 1, MSG_NOSIGNAL);
      epoll_event event{EPOLLIN, {.u64 = i}};
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
      relays_.push_back({fd});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Pinger() {
    stop_ = true;
    thread_.join();
    for (const Relay& r : relays_) ::close(r.fd);
    ::close(epoll_);
  }

  void mark() {
    std::lock_guard hold(lock_);
    mark_ = Clock::now();
    longest_ = {};
  }
  Clock::duration longest() {
    std::lock_guard hold(lock_);
    Clock::duration longest = longest_;
    const Clock::time_point now = Clock::now();
    for (const Relay& r : relays_) {
      if (r.waiting && !r.closed) longest = std::max(longest, now - std::max(r.sentAt, mark_));
    }
    return longest;
  }
  std::size_t closed() {
    std::lock_guard hold(lock_);
    return static_cast<std::size_t>(
        std::count_if(relays_.begin(), relays_.end(), [](const Relay& r) { return r.closed; }));
  }
  std::uint64_t echoes() const { return echoes_; }

 private:
  struct Relay {
    int fd;
    bool waiting = false;
    bool closed = false;
    Clock::time_point sentAt{};
  };

  void run() {
    Clock::time_point tick = Clock::now();
    std::vector<epoll_event> events(1024);
    while (!stop_) {
      if (Clock::now() >= tick) {
        std::lock_guard hold(lock_);
        for (Relay& r : relays_) {
          if (r.waiting || r.closed) continue;
          r.sentAt = Clock::now();
          r.waiting = ::send(r.fd, "p", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
          r.closed = !r.waiting;
        }
        tick += kEvery;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tick - Clock::now());
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::max<long long>(left.count(), 0)));
      std::lock_guard hold(lock_);
      for (int i = 0; i < n; ++i) {
        Relay& r = relays_[events[static_cast<std::size_t>(i)].data.u64];
        char byte;
        if (::recv(r.fd, &byte, 1, MSG_DONTWAIT) != 1) {
          r.closed = true;
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, r.fd, nullptr);
          continue;
        }
        longest_ = std::max(longest_, Clock::now() - std::max(r.sentAt, mark_));
        r.waiting = false;
        ++echoes_;
      }
    }
  }

  const int epoll_;
  std::vector<Relay> relays_;
  std::mutex lock_;  // guards relays_, mark_ and longest_
  Clock::time_point mark_ = Clock::now();
  Clock::duration longest_{};
  std::atomic<std::uint64_t> echoes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string refusals(Prober& prober) {
  prober.stopNow();
  const std::vector<std::string> failures = prober.failures();
  return std::to_string(failures.size()) + " of " + std::to_string(prober.probes()) +
         " probes failed" + (failures.empty() ? "" : " (first: " + failures.front() + ")");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t relays = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int reloads = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!raiseFileLimit(4 * relays + 1024)) std::fprintf(stderr, "cannot raise the file limit\n");
  BackendFarm backends(1, true, "127.0.0.1");
  GatewayRig gateway;
  const unsigned short port = gateway.addRule(kFtp, backends.addresses());
  zgw::test::GatewayProcess& gw = gateway.process();
  Pinger pinger(port, relays);
  std::this_thread::sleep_for(2s);
  pinger.mark();
  std::this_thread::sleep_for(2s);
  std::printf("%zu relays echoing every %lld ms; longest wait over 2 s without a reload: %.1f ms\n",
              relays, static_cast<long long>(kEvery.count()), millis(pinger.longest()));

  ReloadChain chain(gw);
  for (int i = 0; i < reloads; ++i) {
    Prober prober(port);
    pinger.mark();
    const Clock::time_point start = Clock::now();
    if (!chain.reload(60s)) {
      std::printf("reload %d did not complete\n", i + 1);
      return 1;
    }
    const Clock::duration toEnd = Clock::now() - start;
    std::this_thread::sleep_for(500ms);
    std::printf("reload %d: longest wait %.1f ms; request to the old process's end %.0f ms; %s\n",
                i + 1, millis(pinger.longest()), millis(toEnd), refusals(prober).c_str());
  }
  std::printf("relays closed across the reloads: %zu\n", pinger.closed());

  // The restart: stop, start again in the same directory, register the rule anew.
  Prober prober(port);
  pinger.mark();
  const Clock::time_point start = Clock::now();
  ::kill(chain.current(), SIGTERM);
  (void)gw.waitExit(120s);
  const Clock::duration toEnd = Clock::now() - start;
  gw.start();
  std::unique_ptr<zgw::test::BackendPeer> control;
  while (!control) {
    try {
      control = std::make_unique<zgw::test::BackendPeer>(
          zgw::test::BackendPeer::Options{
              .controlPort = gw.controlPort(),
              .password = std::string(zgw::test::GatewayProcess::kPassword)},
          zgw::test::within(2s));
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  control->login(zgw::test::within(10s));
  const std::string backend = backends.addresses()[0];
  const auto colon = backend.rfind(':');
  (void)control->command("ADDP " + backend.substr(0, colon) + "," + backend.substr(colon + 1) +
                             ",127.0.0.1," + std::to_string(port) + "," + std::to_string(kFtp) +
                             ",0",
                         zgw::test::within(5s));
  while (!probe(port).empty()) std::this_thread::sleep_for(10ms);
  const Clock::duration toServing = Clock::now() - start;
  std::printf(
      "restart: request to the old process's end %.0f ms, to serving again %.0f ms; %zu of %zu "
      "relays cut; %s\n",
      millis(toEnd), millis(toServing), pinger.closed(), relays, refusals(prober).c_str());
  return 0;
}
