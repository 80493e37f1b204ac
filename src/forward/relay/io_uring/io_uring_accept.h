#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <system_error>

#include "net/io_uring.h"

namespace zgw {

/// Called on the io thread of `ring`, while it handles that ring's completions, for each client
/// accepted there: takes over the descriptor (blocking, close-on-exec) of the client from `peer`.
using RingClient = std::function<void(Ring& ring, int fd, const asio::ip::tcp::endpoint& peer)>;

/// Called on a ring's io thread when an accept failed (never for one cancelled): false closes
/// the listener. After a shortage of descriptors or memory that ring accepts again after a pause.
/// Called too, on the listener's executor, with the error its close gave once every ring has
/// let go of the port (which then refuses), unless it was closed on such a false.
using RingAcceptFailed = std::function<bool(const std::error_code& ec)>;

/// Accepts the clients of the open `listener` on every io thread's ring until the listener is
/// closed: on the ring of the listener's own thread through a duplicate of the listener's
/// descriptor, on every other ring through a socket of its own that shares the port
/// (SO_REUSEPORT), so that the
/// kernel spreads the clients over the threads and a client never changes threads. Accepted
/// clients inherit no-delay from the listening sockets. Returns once every ring has stopped
/// accepting; neither callback runs after that. Run it on the listener's executor, only once
/// `ringsInstalled()`.
asio::awaitable<void> acceptOnRings(asio::ip::tcp::acceptor& listener, RingClient serve,
                                    RingAcceptFailed failed);

}  // namespace zgw
