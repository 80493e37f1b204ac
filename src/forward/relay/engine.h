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

// What the relay paths behind the seam share.

/// The executor an accepted client's socket is to live on.
using ClientExecutor = std::function<asio::any_io_executor()>;
/// Takes an accepted client and the address it came from.
using ServeClient =
    std::function<void(asio::ip::tcp::socket client, const asio::ip::tcp::endpoint& peer)>;

/// One way of accepting: waits for clients on `listener` and hands each to `serve` as a socket on
/// an executor from `executorFor`, until an accept fails; gives that error (a client that gave up
/// while queued is no failure).
using AcceptClients = asio::awaitable<std::error_code> (*)(asio::ip::tcp::acceptor& listener,
                                                           const ClientExecutor& executorFor,
                                                           const ServeClient& serve);

/// `serveClients` for the paths whose clients are sockets, accepted with `accept`.
asio::awaitable<void> serveSockets(Registry& registry, asio::ip::tcp::acceptor& listener,
                                   const std::string& listenAddress, const RouteClient& route,
                                   const AcceptFailed& failed, AcceptClients accept);

/// Starts the relay task of the routed `client` from `peer` on the client's executor.
void spawnRelay(Registry& registry, asio::ip::tcp::socket client,
                const asio::ip::tcp::endpoint& peer, const std::string& listenAddress,
                ClientRoute route);

}  // namespace zgw
