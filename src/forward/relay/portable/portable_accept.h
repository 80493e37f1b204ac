#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>

#include "forward/relay/engine.h"

namespace zgw {

/// Accepting with Asio's accept alone, one client per operation.
asio::awaitable<std::error_code> acceptPortable(asio::ip::tcp::acceptor& listener,
                                                const ClientExecutor& executorFor,
                                                const ServeClient& serve);

}  // namespace zgw
