/*
 * Runs the accept loop for engines whose clients are sockets and starts a relay coroutine for each
 * routed client. The loop awaits `accept`, which hands clients to `serve` until it fails; `serve`
 * asks `route` for a backend and passes the socket to `spawnRelay`. The error then decides whether
 * the loop accepts again, pauses first or ends.
 */
#include "forward/relay/engine.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <utility>

#include "forward/relay/dial.h"
#include "log/logger.h"
#include "net/errors.h"
#include "net/io_pool.h"
#include "net/listen.h"

namespace zgw {

using asio::ip::tcp;

AfterAcceptError afterAcceptError(const std::error_code& ec, const AcceptFailed& failed) {
  if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
    return AfterAcceptError::again;
  }
  // `failed` is asked before the shortage test, so its false stops the loop even when descriptors
  // ran out.
  if (!failed(ec)) return AfterAcceptError::stop;
  return isResourceShortage(ec) ? AfterAcceptError::pause : AfterAcceptError::again;
}

asio::awaitable<void> serveSockets(Registry& registry, tcp::acceptor& listener,
                                   const std::string& listenAddress, const RouteClient& route,
                                   const AcceptFailed& failed, AcceptSockets accept) {
  // Each client goes to the next io thread, or to a strand of its own when there is no pool
  // (tests with one context).
  const ClientExecutor executorFor = [&listener] {
    auto executor = pooledExecutor();
    if (!executor) executor = freshStrand(listener.get_executor());
    return executor;
  };
  const ServeClient serve = [&](tcp::socket client, const tcp::endpoint& peer) {
    // Borrows `client`, so `route` must not keep it past its own call: the socket is moved away
    // right after.
    const LocalAddress local = [&client]() -> std::optional<tcp::endpoint> {
      std::error_code ec;
      const tcp::endpoint at = client.local_endpoint(ec);
      if (ec) return std::nullopt;
      return at;
    };
    // Without a route, `client` is closed by its destructor on return.
    if (auto routed = route(peer, local)) {
      spawnRelay(registry, std::move(client), peer, listenAddress, std::move(*routed));
    }
  };
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    const std::error_code ec = co_await accept(listener, executorFor, serve);
    switch (afterAcceptError(ec, failed)) {
      case AfterAcceptError::stop:
        co_return;
      case AfterAcceptError::pause:
        pause.expires_after(kResourcePause);
        co_await pause.async_wait(nothrow);
        break;
      case AfterAcceptError::again:
        break;
    }
  }
}

void spawnRelay(Registry& registry, tcp::socket client, const tcp::endpoint& peer,
                const std::string& listenAddress, ClientRoute route) {
  // Taken before `client` is moved from: within the call below, the order in which arguments are
  // evaluated is unspecified.
  const auto executor = client.get_executor();
  asio::co_spawn(executor,
                 handle(registry, std::move(client), peer, std::move(route.backend), listenAddress,
                        kBackendSchedule, std::move(route.session)),
                 r);
}

}  // namespace zgw
