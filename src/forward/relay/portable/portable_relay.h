#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <system_error>

#include "forward/relay/engine.h"
#include "forward/traffic.h"

namespace zgw {

/// `startRelay` on Asio's completion operations alone: a read, then a write of what it brought,
/// per direction.
void startPortableRelay(asio::ip::tcp::socket client, asio::ip::tcp::socket backend,
                        std::unique_ptr<RelayTally> tally);

/// `acceptClients` with Asio's accept, one client per operation.
asio::awaitable<std::error_code> acceptPortable(asio::ip::tcp::acceptor& listener,
                                                const ClientExecutor& executorFor,
                                                const ServeClient& serve);

}  // namespace zgw
