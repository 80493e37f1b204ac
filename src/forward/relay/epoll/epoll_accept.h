#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>

#include "forward/relay/engine.h"

namespace zgw {

/// Accepting on epoll: one readiness wait per burst of clients, then accept4(2) in batches, each
/// client non-blocking from the start and its address with it.
asio::awaitable<std::error_code> acceptEpoll(asio::ip::tcp::acceptor& listener,
                                             const ClientExecutor& executorFor,
                                             const ServeClient& serve);

}  // namespace zgw
