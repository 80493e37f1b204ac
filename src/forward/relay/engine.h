#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <system_error>

#include "forward/registry.h"
#include "forward/relay/seam.h"

namespace zgw {

// What the engines behind the seam share for accepting.

/// What an accept loop does after an accept failed with `ec`: accept again at once (a client
/// that gave up while queued, which is no failure, or an error `failed` lets pass), after
/// `kResourcePause` (a shortage of descriptors or memory), or stop (`failed` said so).
enum class AfterAcceptError { again, pause, stop };
AfterAcceptError afterAcceptError(const std::error_code& ec, const AcceptFailed& failed);

/// The executor an accepted client's socket is to live on.
using ClientExecutor = std::function<asio::any_io_executor()>;
/// Takes an accepted client and the address it came from.
using ServeClient =
    std::function<void(asio::ip::tcp::socket client, const asio::ip::tcp::endpoint& peer)>;

/// One engine's way of accepting sockets: waits for clients on `listener` and hands each to
/// `serve` as a socket on an executor from `executorFor`, until an accept fails; gives that
/// error.
using AcceptSockets = asio::awaitable<std::error_code> (*)(asio::ip::tcp::acceptor& listener,
                                                           const ClientExecutor& executorFor,
                                                           const ServeClient& serve);

/// `serveClients` for the engines whose clients are sockets, accepted with `accept`: each client
/// is dialled and relayed by `handle`, on the next io thread.
asio::awaitable<void> serveSockets(Registry& registry, asio::ip::tcp::acceptor& listener,
                                   const std::string& listenAddress, const RouteClient& route,
                                   const AcceptFailed& failed, AcceptSockets accept);

/// Starts `handle` for the routed `client` from `peer` on the client's executor.
void spawnRelay(Registry& registry, asio::ip::tcp::socket client,
                const asio::ip::tcp::endpoint& peer, const std::string& listenAddress,
                ClientRoute route);

}  // namespace zgw
