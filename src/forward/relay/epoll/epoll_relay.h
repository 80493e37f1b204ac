#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>

#include "forward/relay/freeze.h"
#include "forward/traffic.h"

namespace zgw {

/// `startRelay` on epoll: an idle relay holds its two sockets and two pending reads into small
/// inline buffers; a read that fills its inline buffer starts a burst, which borrows a copy
/// buffer and, once a copy read fills that too, a pipe that splice(2) moves the rest through,
/// each only until the burst has drained.
void startEpollRelay(asio::ip::tcp::socket client, asio::ip::tcp::socket backend,
                     std::unique_ptr<RelayTally> tally);

/// Serves `frozen` on `context`, on its thread.
void thawEpollRelay(asio::io_context& context, FrozenRelay frozen);

}  // namespace zgw
