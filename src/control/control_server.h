#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <memory>

#include "control/session.h"
#include "forward/registry.h"

namespace zgw {

/// The control listener task: makes sure the certificate pair exists in the program directory,
/// listens with TLS on `controlAddress` and starts one `handleControlConn` per accepted private
/// peer. Ends the whole process (exit status 0, last line stored) when the pair cannot be loaded
/// or the port cannot be opened. Spawn it with `r`.
asio::awaitable<void> ControlServer(Registry& registry);

/// The accept loop behind `ControlServer`: closes connections from public peers, and those that
/// `limits` does not admit, at once; gives every other one a `controlConn` whose deadline lies
/// `timings.firstDeadline` after the accept, and spawns its `handleControlConn` on a strand of
/// its own; sessions share `tls` and `limits`. Returns only once `acceptor` has been closed.
asio::awaitable<void> acceptControlConns(asio::ip::tcp::acceptor& acceptor,
                                         std::shared_ptr<asio::ssl::context> tls,
                                         Registry& registry, LoginLimits& limits,
                                         SessionTimings timings);

}  // namespace zgw
