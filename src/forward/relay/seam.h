#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "forward/registry.h"
#include "forward/traffic.h"

namespace zgw {

class IoPool;

/// Settles how this process accepts and relays clients, before `pool` starts, and gives the log
/// line that says which way and why. ZGW_RELAY=epoll or ZGW_RELAY=portable in the environment
/// asks for that path. Otherwise Linux relays on io_uring where the kernel and the sandbox allow
/// it, with a ring per thread of `pool`, and else on the reactor (accept4 batches, splice through
/// pipes); Windows relays on the portable path (Asio's completion operations alone).
std::string chooseRelayPath(IoPool& pool);

/// Where one accepted client goes: its backend, and its session when the listener wrote a
/// session line for it (the close record then names it).
struct ClientRoute {
  std::string backend;
  std::unique_ptr<const SessionInfo> session;
};

/// The address a client reached on this machine; none when the system cannot tell.
using LocalAddress = std::function<std::optional<asio::ip::tcp::endpoint>()>;

/// Picks the route of the client from `peer`; `local` is asked only when the route needs it.
/// None drops the client.
using RouteClient = std::function<std::optional<ClientRoute>(const asio::ip::tcp::endpoint& peer,
                                                             const LocalAddress& local)>;

/// An accept on the listener failed with `ec`, the listener's close included (a client that gave
/// up while queued is no failure): false ends the accepting. After a shortage of descriptors or
/// memory the next accept waits a moment. May run on any io thread.
using AcceptFailed = std::function<bool(const std::error_code& ec)>;

/// Accepts clients on the open `listener` until `failed` says to stop, and relays each to the
/// backend `route` gives it, dialled on `kBackendSchedule` and withdrawn from `listenAddress`
/// after the last failed attempt. Each client goes to the next io thread of the installed pool,
/// or to a strand of its own without one. Run it on the listener's strand.
asio::awaitable<void> serveClients(Registry& registry, asio::ip::tcp::acceptor& listener,
                                   const std::string& listenAddress, const RouteClient& route,
                                   const AcceptFailed& failed);

}  // namespace zgw
