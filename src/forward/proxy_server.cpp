#include "forward/proxy_server.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "forward/relay/dial.h"
#include "forward/relay/seam.h"
#include "forward/rule_listen.h"
#include "log/line_throttle.h"
#include "log/logger.h"
#include "net/endpoint.h"
#include "net/errors.h"
#include "net/io_pool.h"
#include "net/listen.h"
#include "platform/system.h"

namespace zgw {
namespace {

using asio::ip::tcp;

constexpr auto kErrorLineInterval = std::chrono::seconds(1);
constexpr auto kBusyPause = std::chrono::milliseconds(20);
constexpr int kBusyRetries = 10;

struct Rule {
  std::string listenAddress;
  std::string backendAddress;
  const char* name;  // from protocolNames
  RecordRule record;
};

bool Contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The rule's backend is in the ring: the connection holds the entry, and the backend is no
// longer withdrawn there.
void registered(Registry& registry, const Rule& rule) {
  rule.record(rule.listenAddress + "," + rule.backendAddress);
  registry.joined(rule.listenAddress, rule.backendAddress);
}

void join(Registry& registry, proxyListener& entry, const Rule& rule) {
  if (Contains(entry.Consistent->Hosts(), rule.backendAddress)) {
    // Registered again after a reload: the rule is this connection's now, and nothing changes.
    if (registry.adoptHandedOver(rule.listenAddress, rule.backendAddress)) {
      registered(registry, rule);
      return;
    }
    gatewayLogger().Write("[INFO] Gateway listener " + rule.listenAddress + " already exists");
    return;
  }
  entry.Consistent->Add(rule.backendAddress);
  registered(registry, rule);
  // No blank after the colon when joining, one when opening: operators' log filters know both.
  gatewayLogger().Write("[INFO] Added ZorvelFTP host:" + rule.backendAddress);
}

struct Opened {
  std::shared_ptr<proxyListener> record;  // set when this task opened the listener
  std::error_code ec;                     // set when listening failed
  bool needsAddress = false;              // nothing to join, and no address to listen on given
};

// Joins the listener that serves the address, or opens and registers one on the first of `at`
// that listens; without `at` only joins.
Opened joinOrOpen(Registry& registry, const Rule& rule, const asio::any_io_executor& strand,
                  const std::vector<std::string>* at) {
  std::lock_guard lock(registry.openLock);
  if (auto entry = registry.GetProxy(rule.listenAddress)) {
    join(registry, *entry, rule);
    return {};
  }
  if (!registry.accepting()) return {};
  if (at == nullptr) return {.record = nullptr, .ec = {}, .needsAddress = true};
  tcp::acceptor acceptor(strand);
  if (const std::error_code ec = listenOnFirst(acceptor, *at)) return {nullptr, ec};
  // The backend is in the ring before the record is published, so no one sees it empty.
  auto ring = Consistent::New();
  ring->Add(rule.backendAddress);
  auto record = std::make_shared<proxyListener>(std::move(acceptor), std::move(ring), rule.name);
  if (!registry.AddProxy(rule.listenAddress, record)) {
    // Registered by someone other than a rule task: serve through that listener instead.
    if (auto entry = registry.GetProxy(rule.listenAddress)) join(registry, *entry, rule);
    return {};
  }
  registered(registry, rule);
  // The blank differs from the joining line's on purpose (see `join`).
  gatewayLogger().Write("[INFO] Added ZorvelFTP host: " + rule.backendAddress);
  return {std::move(record), {}};
}

// The backend the listener's ring gives the client from `remote`, and for protocols other than
// HTTP(S) the session, whose line is written here. A client taken while a reload lets go of the
// listener is served all the same: its ring is the listener's own.
std::optional<ClientRoute> routeClient(Registry& registry, const proxyListener& listener,
                                       const tcp::endpoint& remote, const LocalAddress& local,
                                       const Rule& rule) {
  auto backend = listener.Consistent->Get(clientIpText(remote.address()));
  if (!backend) return std::nullopt;
  ClientRoute route{std::move(*backend), nullptr};
  if (const std::string_view name = rule.name; name != "HTTP" && name != "HTTPS") {
    route.session = std::make_unique<const SessionInfo>(
        SessionInfo{registry.counts.countSession(), rule.name, addressText(remote)});
    const std::optional<tcp::endpoint> at = local();
    gatewayLogger().Write(std::string("[") + rule.name + "] (" +
                          sessionNumberText(route.session->number) + ") " + route.session->client +
                          " <=> " + route.backend + " (local listener " +
                          (at ? addressText(*at) : std::string()) + ")");
  }
  return route;
}

// An accept failed: false when the loop is to end, because the listener has been closed.
bool acceptFailed(Registry& registry, const proxyListener& self, const Rule& rule,
                  LineThrottle& errorLines, const std::error_code& ec) {
  if (!registry.accepting()) return false;  // the stop closed it
  if (registry.GetProxy(rule.listenAddress).get() != &self) {
    gatewayLogger().Write("[ERROR] Accept error: the listener " + rule.listenAddress +
                          " already closed!");
    return false;
  }
  if (auto line = errorLines.admit("[ERROR] Accept error: " + ec.message()); !line.empty()) {
    gatewayLogger().Write(std::move(line));
  }
  return true;
}

// The accept loop of `record`, on the listener's own strand, where its accepts and its posted
// close happen.
asio::awaitable<void> serveRecord(Registry& registry, Rule rule,
                                  std::shared_ptr<proxyListener> record) {
  const Registry::AcceptLoop accepting(registry);
  struct CloseOnExit {
    proxyListener& listener;
    ~CloseOnExit() {
      std::error_code ignored;
      listener.Listener.close(ignored);
      if (listener.releasedFd >= 0) closeDescriptor(std::exchange(listener.releasedFd, -1));
    }
  } closeOnExit{*record};
  LineThrottle errorLines(kErrorLineInterval);
  co_await serveClients(
      registry, record->Listener, record->group, rule.listenAddress,
      [&](const tcp::endpoint& peer, const LocalAddress& local) {
        return routeClient(registry, *record, peer, local, rule);
      },
      [&](const std::error_code& ec) {
        return acceptFailed(registry, *record, rule, errorLines, ec);
      });
}

asio::awaitable<void> serve(Registry& registry, Rule rule) {
  const auto strand = co_await asio::this_coro::executor;
  Opened opened = joinOrOpen(registry, rule, strand, nullptr);
  // With nothing to join, a host name is looked up without openLock and off the io threads;
  // the registry is then asked again, as the address may have been opened meanwhile.
  std::vector<std::string> at;
  if (opened.needsAddress) {
    auto [ec, candidates] = co_await listenCandidates(rule.listenAddress);
    at = std::move(candidates);
    opened = ec ? Opened{nullptr, ec} : joinOrOpen(registry, rule, strand, &at);
  }
  // A listener that DelProxy has just dropped closes on its own strand a moment later (a woken
  // failover rule can get there first); its port is busy until then.
  asio::steady_timer pause(strand);
  for (int retry = 0; opened.ec == asio::error::address_in_use && retry < kBusyRetries; ++retry) {
    pause.expires_after(kBusyPause);
    co_await pause.async_wait(nothrow);
    opened = joinOrOpen(registry, rule, strand, &at);
  }
  if (opened.ec) gatewayLogger().Write("[ERROR] Failed on listening: " + opened.ec.message());
  if (!opened.record) co_return;
  gatewayLogger().Write("[INFO] Started listening on the address " + rule.listenAddress);
  co_await serveRecord(registry, std::move(rule), std::move(opened.record));
}

// A failover rule stands by until the gateway has no listener, then serves.
asio::awaitable<void> standBy(Registry& registry, Rule rule) {
  co_await registry.enterStandby(rule.listenAddress, rule.backendAddress, rule.name);
  gatewayLogger().Write(std::string("[INFO] Failover ") + rule.name + " listener " +
                        rule.backendAddress + " starts working");
  const auto strand = freshStrand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, serve(registry, std::move(rule)), asio::use_awaitable);
}

const char* protocolNamed(const std::string& name) {
  for (const char* known : protocolNames) {
    if (name == known) return known;
  }
  return protocolNames[1];
}

}  // namespace

void standByHandedOver(Registry& registry, std::string listenAddress, std::string backendAddress,
                       const std::string& protocol, const asio::any_io_executor& executor) {
  auto owner = registry.awaitStandbyReturn(listenAddress, backendAddress);
  Rule rule{std::move(listenAddress), std::move(backendAddress), protocolNamed(protocol),
            [owner](std::string entry) {
              if (*owner) (*owner)(std::move(entry));
            }};
  asio::co_spawn(executor, standBy(registry, std::move(rule)), r);
}

void serveHandedOver(Registry& registry, ListenerState state, const asio::any_io_executor& executor,
                     bool awaitBackends) {
  const auto strand = freshStrand(executor);
  tcp::acceptor acceptor(strand);
  if (const std::error_code ec = adoptListener(acceptor, state.fds.front())) {
    gatewayLogger().Write("[ERROR] Failed to take over the listener " + state.address + ": " +
                          ec.message());
    for (const int fd : state.fds) closeDescriptor(fd);
    return;
  }
  auto ring = Consistent::New();
  for (const std::string& backend : state.backends) {
    ring->Add(backend);
    if (awaitBackends) registry.awaitReturn(state.address, backend);
  }
  const char* name = protocolNamed(state.protocol);
  auto record = std::make_shared<proxyListener>(std::move(acceptor), std::move(ring), name);
  record->group.fds.assign(state.fds.begin() + 1, state.fds.end());
  if (!registry.AddProxy(state.address, record)) {
    for (const int fd : record->group.fds) closeDescriptor(fd);
    return;
  }
  // The rule stands for the listener; each backend's own registration adopts its entry.
  Rule rule{state.address, std::string(), name, [](std::string) {}};
  asio::co_spawn(strand, serveRecord(registry, std::move(rule), std::move(record)), r);
}

asio::awaitable<void> proxyServer(Registry& registry, std::string listenAddress,
                                  std::string backendAddress, int protocol, bool failover,
                                  RecordRule recordRule) {
  Rule rule{std::move(listenAddress), std::move(backendAddress),
            protocolNames[protocol >= 1 && protocol <= 5 ? protocol : 1], std::move(recordRule)};
  if (failover) {
    // Registered again after a reload: the standby handed over is this connection's now.
    if (registry.adoptHandedStandby(rule.listenAddress, rule.backendAddress, rule.record)) {
      co_return;
    }
    gatewayLogger().Write(std::string("[INFO] Failover ") + rule.name + " listener " +
                          rule.backendAddress + " is standing by...");
    co_return co_await standBy(registry, std::move(rule));
  }
  const auto strand = freshStrand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, serve(registry, std::move(rule)), asio::use_awaitable);
}

}  // namespace zgw
