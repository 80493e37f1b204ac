#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "forward/relay/dial.h"
#include "forward/relay/engine.h"
#include "forward/relay/epoll/epoll_relay.h"
#include "forward/relay/io_uring/io_uring_accept.h"
#include "forward/relay/io_uring/io_uring_relay.h"
#include "forward/relay/portable/portable_relay.h"
#include "net/io_uring.h"

namespace zgw {
namespace {

using asio::ip::tcp;

// Read once, as the path must not change under running relays.
bool portableAsked() {
  static const bool asked = [] {
    const char* chosen = std::getenv("ZGW_RELAY");
    return chosen != nullptr && std::string_view(chosen) == "portable";
  }();
  return asked;
}

// Runs on the ring's io thread that accepted `fd`, which serves the client from then on.
void serveRingClient(Ring& ring, Registry& registry, int fd, const tcp::endpoint& peer,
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
  if (startRingRelay(ring, registry, fd, peer, routed->backend, listenAddress, routed->session))
    return;
  // A backend by name: the reactor's relay looks it up, on the same thread.
  tcp::socket client(ring.executor());
  std::error_code ec;
  client.assign(peer.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  spawnRelay(registry, std::move(client), peer, listenAddress, std::move(*routed));
}

}  // namespace

std::string chooseRelayPath(IoPool& pool) {
  if (portableAsked()) return "[INFO] Relay path: portable, as ZGW_RELAY asks";
  if (const char* forced = std::getenv("ZGW_RELAY");
      forced && std::string_view(forced) == "epoll") {
    return "[INFO] Relay path: epoll, as ZGW_RELAY asks";
  }
  std::string reason = ringUnavailable();
  if (const std::error_code ec = reason.empty() ? installRings(pool) : std::error_code()) {
    reason = "io_uring set-up: " + ec.message();
  }
  if (!reason.empty()) return "[INFO] Relay path: epoll, io_uring is unavailable: " + reason;
  return "[INFO] Relay path: io_uring, one ring per io thread";
}

void startRelay(tcp::socket client, tcp::socket backend, std::unique_ptr<RelayTally> tally) {
  if (portableAsked()) {
    return startPortableRelay(std::move(client), std::move(backend), std::move(tally));
  }
  startSpliceRelay(std::move(client), std::move(backend), std::move(tally));
}

asio::awaitable<void> serveClients(Registry& registry, tcp::acceptor& listener,
                                   const std::string& listenAddress, const RouteClient& route,
                                   const AcceptFailed& failed) {
  if (portableAsked()) {
    co_await serveSockets(registry, listener, listenAddress, route, failed, acceptPortable);
  } else if (!ringsInstalled()) {
    co_await serveSockets(registry, listener, listenAddress, route, failed, acceptBatches);
  } else {
    // On io_uring each io thread accepts its own share of the clients and serves them itself.
    co_await acceptOnRings(
        listener,
        [&](Ring& ring, int fd, const tcp::endpoint& peer) {
          serveRingClient(ring, registry, fd, peer, listenAddress, route);
        },
        failed);
  }
}

}  // namespace zgw
