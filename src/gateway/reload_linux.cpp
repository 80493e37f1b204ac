#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "forward/passive.h"
#include "forward/proxy_server.h"
#include "forward/relay/freeze.h"
#include "forward/traffic.h"
#include "gateway/drain.h"
#include "gateway/reload.h"
#include "log/logger.h"
#include "net/io_pool.h"
#include "platform/handover.h"
#include "platform/process.h"
#include "platform/system.h"

namespace zgw {
namespace {

using namespace std::chrono_literals;

// What the new process may take to read its settings, load its pair and start its threads, and
// then to take over what it was handed.
constexpr auto kReadyLimit = 10s;
constexpr auto kServingLimit = 10s;
// How long a new process that failed gets to end before it is killed.
constexpr auto kEndLimit = 2s;
// What the relays may take to stop: each waits for its pending operations to come back.
constexpr auto kFreezeLimit = 5s;

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = text.find('\t', start);
    fields.push_back(text.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

std::string join(const std::vector<std::string>& fields) {
  std::string text;
  for (const std::string& field : fields) text += (text.empty() ? "" : "\t") + field;
  return text;
}

std::uint64_t number(const std::string& field) {
  std::uint64_t value = 0;
  std::from_chars(field.data(), field.data() + field.size(), value);
  return value;
}

void closeAll(const std::vector<int>& fds) {
  for (const int fd : fds) closeDescriptor(fd);
}

// The old process's side of one reload, on a thread of its own.
class Handover {
 public:
  explicit Handover(ReloadContext& context) : context_(context) {}

  void run() {
    gatewayLogger().Write("[INFO] Reload requested: starting " + programFile());
    std::error_code ec;
    child_ = spawnWithChannel(programFile(), context_.args, channel_, ec);
    if (child_ < 0) return rollBack("cannot start " + programFile() + ": " + ec.message());
    if (!channel_.peerIsSameUser()) return rollBack("the new process runs as another user");
    std::string ready;
    if (!expect("READY", kReadyLimit, "report ready", &ready)) return;
    // A new process on a path that cannot take relays over leaves them to end here.
    const bool relaysMove = ready == "READY\t1" && relaysFreeze();

    context_.registry.freeze(listeners_, dataChannels_, control_);
    if (const std::error_code sent = sendSockets()) {
      return rollBack("the sockets could not be handed over: " + sent.message());
    }
    if (!expect("HAVE", kServingLimit, "take the sockets")) return;
    // The new process holds every socket: this one stops taking clients, and the new one starts
    // once the counters are final. Clients wait in the sockets' queues meanwhile.
    released_ = true;
    context_.registry.releaseListeners();
    const auto deadline = std::chrono::steady_clock::now() + kServingLimit;
    while (context_.registry.acceptLoops() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // What the loops took has reached its io thread and counts as a relay.
    (void)context_.pool.settle(kServingLimit);
    if (relaysMove) {
      std::optional<std::vector<FrozenRelay>> frozen =
          freezeRelays(context_.registry, context_.pool, kFreezeLimit);
      if (!frozen) return rollBack("the relays did not stop within 5 s");
      relays_ = std::move(*frozen);
      if (const std::error_code sent = sendRelays()) {
        return rollBack("the relays could not be handed over: " + sent.message());
      }
    }
    // The service manager must know the new main process before this one ends.
    if (!becomeServiceMainProcess(child_)) {
      return rollBack("the service manager did not take the new process as the main process");
    }
    if (const std::error_code sent = sendCounts()) {
      return rollBack("the counters could not be handed over: " + sent.message());
    }
    // Once the new process has said it takes everything, it may move the relays' bytes: they
    // cannot come back. Until then it has moved none.
    if (!expect("TAKING", kServingLimit, "take over")) return;
    committed_ = true;
    if (!expect("SERVING", kServingLimit, "report serving")) return;
    closeDuplicates();
    ReloadContext& context = context_;
    const pid_t child = child_;
    const bool handedOver = context.drain.handOver([&context, child] {
      context.registry.releaseControl();
      context.counts.sessions.hangUpAll();
      context.letGoOfMetrics();
      gatewayLogger().Write("[INFO] Reload: process " + std::to_string(child) +
                            " serves now; the control connections here are closed");
    });
    if (!handedOver) {
      // A stop came first: the new process stops too, as it would have been stopped.
      ::kill(child_, SIGTERM);
      gatewayLogger().Write("[INFO] Reload: a stop was requested meanwhile; process " +
                            std::to_string(child) + " stops as well");
    }
  }

 private:
  // The next message within `limit`, which must be `text` (or start with it and a tab, when
  // `got` takes the message); false after a roll-back.
  bool expect(std::string_view text, std::chrono::milliseconds limit, const char* step,
              std::string* got = nullptr) {
    HandoverMessage message;
    if (const std::error_code ec = channel_.receive(message, limit)) {
      closeAll(message.fds);
      if (ec == std::errc::timed_out) {
        rollBack("the new process did not " + std::string(step) + " within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                 " s");
      } else {
        const int status = reapChild(child_, kEndLimit);
        rollBack(status >= 0 ? "the new process ended with exit status " + std::to_string(status)
                             : "the new process closed the channel: " + ec.message());
      }
      return false;
    }
    closeAll(message.fds);
    if (message.text.starts_with("FAIL\t")) {
      rollBack(message.text.substr(5));
      return false;
    }
    if (message.text != text &&
        !(got != nullptr && message.text.starts_with(std::string(text) + "\t"))) {
      rollBack("unexpected message from the new process");
      return false;
    }
    if (got != nullptr) *got = std::move(message.text);
    return true;
  }

  std::error_code sendSockets() {
    std::error_code ec;
    const auto send = [this, &ec](const std::vector<std::string>& fields,
                                  const std::vector<int>& fds) {
      if (!ec) ec = channel_.send(join(fields), fds);
    };
    if (const int guard = instanceGuardDescriptor(); guard >= 0) send({"GUARD"}, {guard});
    if (control_ >= 0) send({"CONTROL", context_.values.control.address}, {control_});
    for (const ListenerState& listener : listeners_) {
      std::vector<std::string> fields{"LISTENER", listener.address, listener.protocol};
      fields.insert(fields.end(), listener.backends.begin(), listener.backends.end());
      if (listener.fds.size() > HandoverChannel::kMaxFds) {
        return std::make_error_code(std::errc::argument_list_too_long);
      }
      send(fields, listener.fds);
    }
    for (const DataChannelState& data : dataChannels_) {
      send({"DATA", data.listenAddress, data.targetAddress, data.expectedPeer,
            data.passive ? "1" : "0", std::to_string(data.left.count())},
           {data.fd});
    }
    for (const StandbyRule& standby : context_.registry.standbys()) {
      send({"STANDBY", standby.listenAddress, standby.backendAddress, standby.protocol}, {});
    }
    const auto check = std::chrono::steady_clock::duration(context_.registry.nextFailoverCheck);
    if (check.count() != 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          check - std::chrono::steady_clock::now().time_since_epoch());
      send({"FAILOVER", std::to_string(std::max<std::int64_t>(left.count(), 0))}, {});
    }
    send({"END"}, {});
    return ec;
  }

  std::error_code sendRelays() {
    for (const FrozenRelay& r : relays_) {
      std::string text =
          join({"RELAY", r.listenAddress, r.backendAddress, std::to_string(r.bytesUp),
                std::to_string(r.bytesDown), std::to_string(r.session), r.protocol, r.sessionClient,
                std::to_string(r.age.count()), std::to_string(r.up.unsent.size()),
                std::to_string(r.up.piped), std::to_string(r.down.unsent.size()),
                std::to_string(r.down.piped)});
      text += '\n';
      text += r.up.unsent;
      text += r.down.unsent;
      if (const std::error_code ec = channel_.send(text, r.fds())) return ec;
    }
    return {};
  }

  std::error_code sendCounts() {
    std::error_code ec;
    const auto send = [this, &ec](const std::vector<std::string>& fields) {
      if (!ec) ec = channel_.send(join(fields));
    };
    const ForwardCounts& forward = context_.registry.counts;
    send({"COUNTS", std::to_string(forward.sessions.load()),
          std::to_string(forward.backendsWithdrawn.load()),
          std::to_string(forward.dataListenersOpened.load()),
          std::to_string(forward.dataListenersTimedOut.load()),
          std::to_string(forward.dataWrongPeers.load()),
          std::to_string(context_.counts.loginsSucceeded.load()),
          std::to_string(context_.counts.loginsFailed.load()),
          std::to_string(context_.values.control.startTime)});
    for (const RelaySeries& s : relaySeries()) {
      send({"SERIES", s.listen, s.backend, std::to_string(s.total), std::to_string(s.bytesUp),
            std::to_string(s.bytesDown), std::to_string(s.connectFailures)});
    }
    send({"GO"});
    return ec;
  }

  void closeDuplicates() {
    if (control_ >= 0) closeDescriptor(std::exchange(control_, -1));
    for (const ListenerState& listener : listeners_) closeAll(listener.fds);
    for (const DataChannelState& data : dataChannels_) closeDescriptor(data.fd);
    for (FrozenRelay& relay : relays_) relay.close();
    listeners_.clear();
    dataChannels_.clear();
    relays_.clear();
  }

  void rollBack(const std::string& reason) {
    // First the new process goes, and with it every socket it held: then each one has a single
    // owner again, this process.
    if (child_ > 0 && reapChild(child_, 0ms) < 0) {
      ::kill(child_, SIGKILL);
      (void)reapChild(child_, kEndLimit);
    }
    if (released_) {
      context_.registry.resume();
      for (ListenerState& listener : listeners_) {
        serveHandedOver(context_.registry, std::move(listener), context_.pool.next().get_executor(),
                        false);
      }
      for (DataChannelState& data : dataChannels_) {
        serveHandedOver(context_.registry, std::move(data), context_.pool.next().get_executor());
      }
      listeners_.clear();
      dataChannels_.clear();
    } else {
      context_.registry.thaw();
    }
    std::string lost;
    if (committed_) {
      // The new process may have moved bytes of the relays already: serving them on here could
      // send a byte twice or lose one, so they are cut.
      (void)becomeServiceMainProcess(::getpid());
      if (!relays_.empty()) {
        lost = "; " + std::to_string(relays_.size()) + " relays handed over are cut";
      }
    } else {
      thawRelays(context_.registry, context_.pool, std::exchange(relays_, {}));
    }
    closeDuplicates();
    gatewayLogger().Write("[ERROR] Reload failed: " + reason + "; this process keeps serving" +
                          lost);
  }

  ReloadContext& context_;
  HandoverChannel channel_;
  pid_t child_ = -1;
  // Duplicates of the sockets handed over, kept until the new process serves, so that this one
  // can serve them again.
  std::vector<ListenerState> listeners_;
  std::vector<DataChannelState> dataChannels_;
  std::vector<FrozenRelay> relays_;
  int control_ = -1;
  bool released_ = false;
  bool committed_ = false;  // GO sent
};

// Tests break a hand-over off by naming its step in the file that ZGW_TEST_SUCCESSOR_EXIT names:
// the new process then dies there, as if killed.
void breakOffIfAsked(std::string_view step) {
  const char* file = std::getenv("ZGW_TEST_SUCCESSOR_EXIT");
  if (file == nullptr) return;
  std::ifstream asked(file);
  std::string named;
  if (std::getline(asked, named) && named == step) std::_Exit(9);
}

class LinkToParent final : public Successor {
 public:
  explicit LinkToParent(HandoverChannel channel) : channel_(std::move(channel)) {}

  [[noreturn]] void fail(const std::string& reason) override {
    // The old process logs it: this one may have no log yet.
    (void)channel_.send("FAIL\t" + reason);
    std::_Exit(1);
  }

  std::optional<int> takeOver(Registry& registry, ControlCounts& counts, Globals& values,
                              IoPool& pool) override {
    if (const std::error_code ec = channel_.send(relaysFreeze() ? "READY\t1" : "READY\t0")) {
      fail("cannot report ready");
    }
    breakOffIfAsked("ready");
    std::vector<ListenerState> listeners;
    std::vector<DataChannelState> dataChannels;
    std::vector<RelaySeries> series;
    std::vector<FrozenRelay> relays;
    std::vector<std::vector<std::string>> standbys;
    std::optional<int> control;
    for (bool sockets = true;;) {
      HandoverMessage message;
      if (const std::error_code ec = channel_.receive(message, kServingLimit)) {
        fail("the hand-over broke off: " + ec.message());
      }
      const std::size_t fieldsEnd = message.text.find('\n');
      const std::vector<std::string> f = split(message.text.substr(0, fieldsEnd));
      if (f[0] == "RELAY" && !sockets) {
        std::optional<FrozenRelay> relay =
            relayFrom(f, fieldsEnd == std::string::npos ? "" : message.text.substr(fieldsEnd + 1),
                      message.fds);
        if (!relay) {
          closeAll(message.fds);
          fail("the hand-over broke off: a relay came incomplete");
        }
        relays.push_back(std::move(*relay));
      } else if (f[0] == "END" && sockets) {
        sockets = false;
        if (channel_.send("HAVE")) fail("the hand-over broke off");
        breakOffIfAsked("sockets");
      } else if (f[0] == "GO" && !sockets) {
        break;
      } else if (f[0] == "COUNTS" && f.size() == 9) {
        registry.counts.sessions = static_cast<std::int64_t>(number(f[1]));
        registry.counts.backendsWithdrawn = number(f[2]);
        registry.counts.dataListenersOpened = number(f[3]);
        registry.counts.dataListenersTimedOut = number(f[4]);
        registry.counts.dataWrongPeers = number(f[5]);
        counts.loginsSucceeded = number(f[6]);
        counts.loginsFailed = number(f[7]);
        values.control.startTime = static_cast<std::int64_t>(number(f[8]));
      } else if (f[0] == "SERIES" && f.size() == 7) {
        series.push_back({f[1], f[2], 0, number(f[3]), number(f[4]), number(f[5]), number(f[6])});
      } else if (f[0] == "CONTROL" && f.size() == 2 && message.fds.size() == 1) {
        // A control port moved in the settings opens anew; the old one closes with its process.
        if (f[1] == values.control.address) {
          control = message.fds[0];
        } else {
          closeDescriptor(message.fds[0]);
        }
      } else if (f[0] == "GUARD" && message.fds.size() == 1) {
        adoptInstanceGuard(message.fds[0]);
      } else if (f[0] == "LISTENER" && f.size() >= 4 && !message.fds.empty()) {
        listeners.push_back({f[1], f[2], {f.begin() + 3, f.end()}, std::move(message.fds)});
      } else if (f[0] == "STANDBY" && f.size() == 4) {
        standbys.push_back(f);
      } else if (f[0] == "FAILOVER" && f.size() == 2) {
        registry.nextFailoverCheck =
            (std::chrono::steady_clock::now() + std::chrono::milliseconds(number(f[1])))
                .time_since_epoch()
                .count();
      } else if (f[0] == "DATA" && f.size() == 6 && message.fds.size() == 1) {
        dataChannels.push_back({f[1], f[2], f[3], f[4] == "1",
                                std::chrono::milliseconds(number(f[5])), message.fds[0]});
      } else {
        closeAll(message.fds);
      }
    }
    breakOffIfAsked("go");
    if (channel_.send("TAKING")) fail("the hand-over broke off");
    breakOffIfAsked("taking");
    carryRelaySeries(series);
    for (ListenerState& listener : listeners) {
      serveHandedOver(registry, std::move(listener), pool.next().get_executor(), true);
    }
    for (DataChannelState& data : dataChannels) {
      serveHandedOver(registry, std::move(data), pool.next().get_executor());
    }
    for (const std::vector<std::string>& f : standbys) {
      standByHandedOver(registry, f[1], f[2], f[3], pool.next().get_executor());
    }
    thawRelays(registry, pool, std::move(relays));
    asio::co_spawn(pool.next(), withdrawUnreturned(registry, values.reloadGraceSeconds), r);
    return control;
  }

  void serving() override {
    (void)channel_.send("SERVING");
    channel_.close();
  }

 private:
  static std::optional<FrozenRelay> relayFrom(const std::vector<std::string>& f,
                                              const std::string& payload,
                                              const std::vector<int>& fds) {
    if (f.size() != 13) return std::nullopt;
    FrozenRelay r;
    r.listenAddress = f[1];
    r.backendAddress = f[2];
    r.bytesUp = number(f[3]);
    r.bytesDown = number(f[4]);
    r.session = f[5] == "-1" ? -1 : static_cast<std::int64_t>(number(f[5]));
    r.protocol = f[6];
    r.sessionClient = f[7];
    r.age = std::chrono::milliseconds(number(f[8]));
    const std::size_t upSize = number(f[9]);
    r.up.piped = number(f[10]);
    r.down.piped = number(f[12]);
    const std::size_t pipes = (r.up.piped > 0 ? 2 : 0) + (r.down.piped > 0 ? 2 : 0);
    if (fds.size() != 2 + pipes || payload.size() != upSize + number(f[11])) return std::nullopt;
    r.up.unsent = payload.substr(0, upSize);
    r.down.unsent = payload.substr(upSize);
    r.client = fds[0];
    r.backend = fds[1];
    std::size_t next = 2;
    for (FrozenFlow* flow : {&r.up, &r.down}) {
      if (flow->piped == 0) continue;
      flow->pipeRead = fds[next++];
      flow->pipeWrite = fds[next++];
    }
    return r;
  }

  // Rules handed over that no backend registered again within `grace` seconds go as a dropped
  // control connection's go.
  static asio::awaitable<void> withdrawUnreturned(Registry& registry, std::int64_t grace) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(grace));
    co_await timer.async_wait(asio::use_awaitable);
    for (const auto& [listen, backend] : registry.unreturned()) registry.DelProxy(listen, backend);
  }

  HandoverChannel channel_;
};

}  // namespace

void answerReloads(ReloadContext context) {
  auto shared = std::make_shared<ReloadContext>(std::move(context));
  auto running = std::make_shared<std::atomic<bool>>(false);
  reloadWith([shared, running] {
    if (shared->drain.requested()) return;  // stopping, or handed over already
    if (running->exchange(true)) {
      gatewayLogger().Write("[INFO] Reload requested while one is under way: ignored");
      return;
    }
    // Never joined: it ends with the reload, and the process may end first.
    std::thread([shared, running] {
      Handover(*shared).run();
      running->store(false);
    }).detach();
  });
}

void endAfterHandOver(bool consoleFirst) {
  std::fflush(stdout);
  if (consoleFirst) keepConsole();
  std::_Exit(0);
}

std::unique_ptr<Successor> successorLink() {
  HandoverChannel channel = inheritedChannel();
  if (!channel.open()) return nullptr;
  return std::make_unique<LinkToParent>(std::move(channel));
}

}  // namespace zgw
