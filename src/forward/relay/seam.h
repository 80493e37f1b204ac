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

/// The relay engines: how this process accepts clients and moves their bytes. Settled once, at
/// start; every switch on it is in the seam's own source (seam_<os>.cpp).
enum class RelayPath {
  ioUring,   ///< Linux: an io_uring instance per io thread accepts, dials and relays
  epoll,     ///< Linux: Asio's epoll reactor, accept4(2) in batches, splice(2) through pipes
  portable,  ///< Asio's completion operations alone; Windows' only path
};

/// Settles the path before `pool` starts and gives the log line that says which and why.
/// ZGW_RELAY=epoll or ZGW_RELAY=portable in the environment asks for that path; otherwise Linux
/// takes io_uring where the kernel and the sandbox allow it (installing an instance on each
/// thread of `pool`), else epoll.
std::string settleRelayPath(IoPool& pool);

/// The settled path; before `settleRelayPath`, the one ZGW_RELAY asks for, else epoll on Linux.
RelayPath relayPath();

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
/// after the last failed attempt. Each client is served on one io thread of the installed pool
/// (on a strand of its own without one). Run it on the listener's strand.
asio::awaitable<void> serveClients(Registry& registry, asio::ip::tcp::acceptor& listener,
                                   PortGroup& group, const std::string& listenAddress,
                                   const RouteClient& route, const AcceptFailed& failed);

/// Relays between two connected sockets: copies both ways until either direction ends (end of
/// stream or error; a half-close is not passed on), then closes `backend` and then `client` and
/// closes `tally` with the side that ended first. Returns at once: the relay owns both sockets
/// and the tally from here on, and counts into the tally the bytes written each way. Both
/// sockets must share one executor that runs one handler at a time (a strand or a context with
/// one thread), and have had `tuneRelaySocket`. A copy buffer or pipe is held only while data
/// moves.
void startRelay(asio::ip::tcp::socket client, asio::ip::tcp::socket backend,
                std::unique_ptr<RelayTally> tally);

}  // namespace zgw
