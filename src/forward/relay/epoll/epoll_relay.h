#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <system_error>

#include "forward/relay/engine.h"
#include "forward/traffic.h"

namespace zgw {

/// `startRelay` on Linux: an idle relay holds its two sockets and two pending reads into small
/// inline buffers; a read that fills its inline buffer starts a burst, which borrows a copy
/// buffer and, once a copy read fills that too, a pipe that splice(2) moves the rest through,
/// each only until the burst has drained.
void startSpliceRelay(asio::ip::tcp::socket client, asio::ip::tcp::socket backend,
                      std::unique_ptr<RelayTally> tally);

/// `acceptClients` on Linux: one readiness wait per burst of clients, then accept4(2) in batches,
/// each client non-blocking from the start and its address with it.
asio::awaitable<std::error_code> acceptBatches(asio::ip::tcp::acceptor& listener,
                                               const ClientExecutor& executorFor,
                                               const ServeClient& serve);

}  // namespace zgw
