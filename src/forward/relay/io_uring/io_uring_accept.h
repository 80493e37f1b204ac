#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <system_error>

#include "forward/registry.h"
#include "forward/relay/engine.h"
#include "net/io_uring.h"

namespace zgw {

/// Called on the io thread of `uring`, while it handles that io_uring instance's completions, for
/// each client accepted there: takes over the descriptor (blocking, close-on-exec) of the client
/// from `peer`.
using IoUringClient =
    std::function<void(IoUring& uring, int fd, const asio::ip::tcp::endpoint& peer)>;

/// Accepts the clients of the open `listener` on every io thread's io_uring instance until the
/// listener is closed: on the io_uring instance of the listener's own thread through a duplicate of
/// the listener's descriptor, on every other io_uring instance through a socket of its own that
/// shares the port (SO_REUSEPORT), so that the kernel spreads the clients over the threads and a
/// client never changes threads. Those sockets are kept in `group`: the ones it holds at the start
/// (handed over by a reload) are taken first, each by an io_uring instance, and each is closed and
/// dropped from it once its instance stopped. Accepted clients inherit no-delay from the listening
/// sockets.
/// `failed` runs on the io thread whose accept failed (never for one cancelled); the error the
/// listener's close gave reaches it on the listener's executor once every io_uring instance has
/// let go of the port (which then refuses), unless the listener was closed on its own false.
/// Returns once every io_uring instance has stopped accepting; neither callback runs after that.
/// Run it on the listener's executor, only on `RelayPath::ioUring`.
asio::awaitable<void> acceptIoUring(asio::ip::tcp::acceptor& listener, PortGroup& group,
                                    IoUringClient serve, AcceptFailed failed);

}  // namespace zgw
