/*
 * Accepts clients one after another, handing each to `serve`, until an accept fails and its error
 * goes to the caller.
 */
#include "forward/relay/portable/portable_accept.h"

#include <asio/use_awaitable.hpp>
#include <utility>

#include "net/errors.h"

namespace zgw {

using asio::ip::tcp;

asio::awaitable<std::error_code> acceptPortable(tcp::acceptor& listener,
                                                const ClientExecutor& executorFor,
                                                const ServeClient& serve) {
  for (;;) {
    tcp::endpoint peer;
    // `executorFor` is called afresh per accept, so each socket gets its own choice.
    auto [ec, client] = co_await listener.async_accept(executorFor(), peer, nothrow);
    if (ec) co_return ec;
    serve(std::move(client), peer);
  }
}

}  // namespace zgw
