#include <utility>

#include "forward/relay/dial.h"
#include "forward/relay/engine.h"
#include "forward/relay/portable/portable_relay.h"

namespace zgw {

using asio::ip::tcp;

std::string chooseRelayPath(IoPool&) {
  return "[INFO] Relay path: portable, on I/O completion ports";
}

void startRelay(tcp::socket client, tcp::socket backend, std::unique_ptr<RelayTally> tally) {
  startPortableRelay(std::move(client), std::move(backend), std::move(tally));
}

asio::awaitable<void> serveClients(Registry& registry, tcp::acceptor& listener,
                                   const std::string& listenAddress, const RouteClient& route,
                                   const AcceptFailed& failed) {
  return serveSockets(registry, listener, listenAddress, route, failed, acceptPortable);
}

}  // namespace zgw
