/*
 * Ties the relay interface to the portable engine at compile time, with no settled state to keep.
 */
#include <utility>

#include "forward/relay/engine.h"
#include "forward/relay/portable/portable_accept.h"
#include "forward/relay/portable/portable_relay.h"
#include "forward/relay/seam.h"

namespace zgw {

using asio::ip::tcp;

// Windows has the portable path alone: nothing to switch on.

std::string settleRelayPath(IoPool&) {
  // Neither the pool nor ZGW_RELAY is consulted here.
  return "[INFO] Relay path: portable, on I/O completion ports";
}

RelayPath relayPath() {
  return RelayPath::portable;
}

asio::awaitable<void> serveClients(Registry& registry, tcp::acceptor& listener,
                                   PortGroup& /*group*/, const std::string& listenAddress,
                                   const RouteClient& route, const AcceptFailed& failed) {
  // Not a coroutine itself: it hands on the awaitable of `serveSockets`, so what the references
  // name must outlive the accepting.
  return serveSockets(registry, listener, listenAddress, route, failed, acceptPortable);
}

void startRelay(tcp::socket client, tcp::socket backend, std::unique_ptr<RelayTally> tally) {
  startPortableRelay(std::move(client), std::move(backend), std::move(tally));
}

}  // namespace zgw
