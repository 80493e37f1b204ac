#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "forward/relay/engine.h"
#include "forward/relay/epoll/epoll_accept.h"
#include "forward/relay/epoll/epoll_relay.h"
#include "forward/relay/freeze.h"
#include "forward/relay/io_uring/io_uring_accept.h"
#include "forward/relay/io_uring/io_uring_relay.h"
#include "forward/relay/portable/portable_accept.h"
#include "forward/relay/portable/portable_relay.h"
#include "forward/relay/seam.h"
#include "log/logger.h"
#include "net/endpoint.h"
#include "net/io_uring.h"

namespace zgw {
namespace {

using asio::ip::tcp;

// The path ZGW_RELAY asks for, read once.
std::optional<RelayPath> askedPath() {
  static const std::optional<RelayPath> asked = []() -> std::optional<RelayPath> {
    const char* text = std::getenv("ZGW_RELAY");
    if (text == nullptr) return std::nullopt;
    if (std::string_view(text) == "epoll") return RelayPath::epoll;
    if (std::string_view(text) == "portable") return RelayPath::portable;
    return std::nullopt;
  }();
  return asked;
}

std::atomic<RelayPath>& settledPath() {
  static std::atomic<RelayPath> path{askedPath().value_or(RelayPath::epoll)};
  return path;
}

// A backend given by host name: io_uring dials IP addresses only, so the client is served as on
// epoll, on the thread that accepted it. Said once, the first time.
void serveByName(IoUring& uring, Registry& registry, int fd, const tcp::endpoint& peer,
                 const std::string& listenAddress, ClientRoute route) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    gatewayLogger().Write("[INFO] Relay path: epoll for backends given by host name, such as " +
                          route.backend + ": io_uring dials IP addresses only");
  }
  tcp::socket client(uring.executor());
  std::error_code ec;
  client.assign(peer.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  spawnRelay(registry, std::move(client), peer, listenAddress, std::move(route));
}

// Runs on the io thread of `uring`, which accepted `fd` and serves the client from then on.
void serveIoUringClient(IoUring& uring, Registry& registry, int fd, const tcp::endpoint& peer,
                        const std::string& listenAddress, const RouteClient& route) {
  const LocalAddress local = [fd]() -> std::optional<tcp::endpoint> {
    tcp::endpoint at;
    socklen_t size = static_cast<socklen_t>(at.capacity());
    if (::getsockname(fd, at.data(), &size) != 0) return std::nullopt;
    at.resize(size);
    return at;
  };
  std::optional<ClientRoute> routed = route(peer, local);
  if (!routed) {
    ::close(fd);
    return;
  }
  const std::optional<tcp::endpoint> target = literalEndpoint(routed->backend);
  if (!target) return serveByName(uring, registry, fd, peer, listenAddress, std::move(*routed));
  startIoUringRelay(uring, registry, fd, peer, *target, routed->backend, listenAddress,
                    std::move(routed->session));
}

}  // namespace

std::string settleRelayPath(IoPool& pool) {
  if (const std::optional<RelayPath> asked = askedPath()) {
    settledPath() = *asked;
    return std::string("[INFO] Relay path: ") +
           (*asked == RelayPath::epoll ? "epoll" : "portable") + ", as ZGW_RELAY asks";
  }
  std::string reason = ioUringUnavailable();
  if (const std::error_code ec = reason.empty() ? installIoUring(pool) : std::error_code()) {
    reason = "io_uring set-up: " + ec.message();
  }
  if (!reason.empty()) {
    settledPath() = RelayPath::epoll;
    return "[INFO] Relay path: epoll, io_uring is unavailable: " + reason;
  }
  settledPath() = RelayPath::ioUring;
  return "[INFO] Relay path: io_uring, one ring per io thread";
}

RelayPath relayPath() {
  return settledPath().load(std::memory_order_relaxed);
}

asio::awaitable<void> serveClients(Registry& registry, tcp::acceptor& listener, PortGroup& group,
                                   const std::string& listenAddress, const RouteClient& route,
                                   const AcceptFailed& failed) {
  if (relayPath() != RelayPath::ioUring) {
    // Only io_uring accepts on a port group: sockets handed over for one would take clients that
    // nobody accepts.
    std::lock_guard hold(group.lock);
    for (const int fd : group.fds) ::close(fd);
    group.fds.clear();
  }
  switch (relayPath()) {
    case RelayPath::ioUring:
      // Each io thread accepts its own share of the clients and serves them itself.
      co_await acceptIoUring(
          listener, group,
          [&](IoUring& uring, int fd, const tcp::endpoint& peer) {
            serveIoUringClient(uring, registry, fd, peer, listenAddress, route);
          },
          failed);
      break;
    case RelayPath::epoll:
      co_await serveSockets(registry, listener, listenAddress, route, failed, acceptEpoll);
      break;
    case RelayPath::portable:
      co_await serveSockets(registry, listener, listenAddress, route, failed, acceptPortable);
      break;
  }
}

void startRelay(tcp::socket client, tcp::socket backend, std::unique_ptr<RelayTally> tally) {
  switch (relayPath()) {
    case RelayPath::portable:
      return startPortableRelay(std::move(client), std::move(backend), std::move(tally));
    // io_uring relays the pairs of sockets that reach it (FTP data channels, backends given by
    // host name) on epoll, on the same thread.
    case RelayPath::ioUring:
    case RelayPath::epoll:
      return startEpollRelay(std::move(client), std::move(backend), std::move(tally));
  }
}

bool relaysFreeze() {
  return relayPath() != RelayPath::portable;
}

void thawRelay(Registry& registry, asio::io_context& context, FrozenRelay relay) {
  switch (relayPath()) {
    case RelayPath::ioUring:
      return thawIoUringRelay(*IoUring::of(context), registry, std::move(relay));
    case RelayPath::epoll:
      return thawEpollRelay(context, std::move(relay));
    case RelayPath::portable:  // never frozen
      relay.close();
      return;
  }
}

}  // namespace zgw
