#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <future>
#include <memory>
#include <optional>

#include "control/control_state.h"
#include "control/session.h"
#include "forward/registry.h"

namespace zgw {

/// The control listener task: makes sure the certificate pair exists in `settings.certificateDir`,
/// listens with TLS on `settings.address`, keeps `listening`, and starts one `handleControlConn`
/// per accepted private peer. When the pair cannot be loaded or the port cannot be opened it
/// logs why and ends, which breaks `listening` (as does anything that escapes it before); the
/// starter ends the process then. The registry's stop closes the port. Spawn it with `r`. In a
/// reload's new process it serves the listening socket `handed` instead of opening the port.
asio::awaitable<void> ControlServer(
    Registry& registry, const ControlSettings& settings, ControlCounts& counts,
    std::promise<void> listening,
    std::optional<asio::ip::tcp::acceptor::native_handle_type> handed = std::nullopt);

/// The accept loop behind `ControlServer`: closes connections from public peers, and those that
/// `limits` does not admit, at once; gives every other one a `controlConn` whose deadline lies
/// `timings.firstDeadline` after the accept, and spawns its `handleControlConn` on a strand of
/// its own; sessions share `tls` and `limits`. Returns only once `acceptor` has been closed.
asio::awaitable<void> acceptControlConns(asio::ip::tcp::acceptor& acceptor,
                                         std::shared_ptr<asio::ssl::context> tls,
                                         Registry& registry, LoginLimits& limits,
                                         const ControlSettings& settings, ControlCounts& counts,
                                         SessionTimings timings);

}  // namespace zgw
