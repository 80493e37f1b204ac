#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "forward/registry.h"
#include "forward/relay/dial.h"
#include "forward/traffic.h"
#include "net/io_uring.h"

namespace zgw {

/// Serves the accepted client `fd` from `peer` on `ring`, whose completions the calling thread is
/// handling, as `handle` does on the reactor: opens its tally (with `session`
/// for the close record), dials `backendAddress` on `schedule`, withdraws it from
/// `listenAddress` after the last failed attempt, sends the client-address preamble before any
/// client byte, then copies both ways until either side ends (a half-close is not passed on) and
/// closes the backend before the client. Returns true having taken `fd` and `session`; false,
/// taking neither, when `backendAddress` is not an IP address with a port number (only the
/// reactor's path looks names up).
bool startRingRelay(Ring& ring, Registry& registry, int fd, const asio::ip::tcp::endpoint& peer,
                    const std::string& backendAddress, const std::string& listenAddress,
                    std::unique_ptr<const SessionInfo>& session,
                    const ConnectSchedule& schedule = kBackendSchedule);

}  // namespace zgw
