#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "forward/registry.h"
#include "forward/relay/dial.h"
#include "forward/relay/freeze.h"
#include "forward/traffic.h"
#include "net/io_uring.h"

namespace zgw {

/// Serves the accepted client `fd` from `peer` on `uring`, whose completions the calling thread is
/// handling, as `handle` does for the other engines: opens its tally (with `session` for the
/// close record), dials `target` (`backendAddress` as an IP address and port) on
/// `kBackendSchedule`, withdraws `backendAddress` from `listenAddress` after the last failed
/// attempt, sends the client-address preamble before any client byte, then copies both ways until
/// either side ends (a half-close is not passed on) and closes the backend before the client. Takes
/// `fd`.
void startIoUringRelay(IoUring& uring, Registry& registry, int fd,
                       const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& target,
                       const std::string& backendAddress, const std::string& listenAddress,
                       std::unique_ptr<const SessionInfo> session);

/// Serves `frozen` on `uring`, on its thread.
void thawIoUringRelay(IoUring& uring, Registry& registry, FrozenRelay frozen);

}  // namespace zgw
