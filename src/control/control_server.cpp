/*
 * Brings up the TLS control port and feeds accepted connections to their sessions. The certificate
 * pair must exist before it is loaded, and the port must be open before `listening` is kept, so
 * whoever waits on that promise learns of success only when clients can connect. The accept loop
 * then filters each peer by address and by login limits, builds its record and spawns a session
 * that runs apart from the loop. A failed accept or a rejected peer costs only that connection;
 * the loop ends when the acceptor is closed.
 */
#include "control/control_server.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>

#include "control/cert.h"
#include "control/public_ip.h"
#include "log/line_throttle.h"
#include "log/logger.h"
#include "net/blocking.h"
#include "net/endpoint.h"
#include "net/errors.h"
#include "net/listen.h"

namespace zgw {
namespace {

using asio::ip::tcp;
// Out of descriptors or memory, accepts fail again at once; a pause lets that clear instead of
// filling the log.
constexpr auto kShortagePause = std::chrono::milliseconds(100);
constexpr auto kErrorLineInterval = std::chrono::seconds(1);

// The paths are taken by value so that the coroutine frame owns them while it runs on the other
// pool.
asio::awaitable<void> generateOnBlockingPool(std::string certPath, std::string keyPath) {
  generateSSLcert(certPath, keyPath);
  co_return;
}

// A link-local IPv6 peer is only reachable through its zone, so dialling it back keeps it.
std::string dialHost(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().scope_id() != 0) return address.to_string();
  return clientIpText(address);
}

// Fills the record before any other task can see it, so these fields are set without a lock.
std::shared_ptr<controlConn> newRecord(const tcp::endpoint& peer,
                                       std::chrono::steady_clock::time_point deadline) {
  auto conn = std::make_shared<controlConn>();
  conn->remoteIp = clientIpText(peer.address());
  conn->remoteDialHost = dialHost(peer.address());
  conn->remoteAddress = addressText(peer);
  conn->deadline = deadline;
  return conn;
}

}  // namespace

asio::awaitable<void> acceptControlConns(tcp::acceptor& acceptor,
                                         std::shared_ptr<asio::ssl::context> tls,
                                         Registry& registry, LoginLimits& limits,
                                         const ControlSettings& settings, ControlCounts& counts,
                                         SessionTimings timings) {
  const auto executor = co_await asio::this_coro::executor;
  LineThrottle errorLines(kErrorLineInterval);
  while (acceptor.is_open()) {
    // Giving each accepted socket a new strand as its executor serialises the work of one session
    // while different sessions can still run in parallel.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), nothrow);
    if (ec) {
      // An aborted accept ends the loop only if the acceptor is closed; with the port still open
      // it is handled like any other error.
      if (ec == asio::error::operation_aborted && !acceptor.is_open()) break;
      if (auto line =
              errorLines.admit("[ERROR] ZorvelFTP control connection error: " + ec.message());
          !line.empty()) {
        gatewayLogger().Write(std::move(line));
      }
      if (isResourceShortage(ec)) {
        asio::steady_timer pause(executor, kShortagePause);
        co_await pause.async_wait(nothrow);
      }
      continue;
    }
    // Counted from the accept, so time spent before the session first runs is part of the
    // allowance.
    const auto deadline = std::chrono::steady_clock::now() + timings.firstDeadline;
    // A peer may already have gone, and the throwing overload would then end the whole accept
    // loop.
    std::error_code peerError;
    const tcp::endpoint peer = socket.remote_endpoint(peerError);
    if (peerError || IsPublicIP(peer.address())) continue;  // the socket closes as it goes
    // The place travels into the session below; until then, leaving this iteration gives it back.
    auto waiting = limits.admit(clientIpText(peer.address()));
    if (!waiting) continue;
    socket.set_option(tcp::no_delay(true), peerError);  // replies are small; best effort

    // Copied out first, because the order in which the call's arguments are evaluated is
    // unspecified and the socket is moved in one of them.
    auto strand = socket.get_executor();
    asio::co_spawn(strand,
                   handleControlConn(std::move(socket), tls, newRecord(peer, deadline),
                                     SessionContext{registry, limits, settings, counts, executor},
                                     timings, std::move(*waiting)),
                   r);
  }
}

asio::awaitable<void> ControlServer(Registry& registry, const ControlSettings& settings,
                                    ControlCounts& counts, std::promise<void> listening,
                                    std::optional<tcp::acceptor::native_handle_type> handed) {
  const auto [certPath, keyPath] = controlCertificatePaths(settings.certificateDir);
  // A pair with a file missing is replaced whole; an existing pair is never examined.
  std::error_code missing;
  // A check that fails with an error also returns false, so an unreadable path counts as a missing
  // file.
  if (!std::filesystem::exists(certPath, missing) || !std::filesystem::exists(keyPath, missing)) {
    // Suspends this task, not its io thread, until the pair is written; an exception from the
    // generation comes out here and leaves `listening` broken.
    co_await asio::co_spawn(blockingPool(), generateOnBlockingPool(certPath, keyPath),
                            asio::use_awaitable);
  }

  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // Returning early breaks `listening`, which ends the process.
  if (const auto ec = loadControlTls(*tls, certPath, keyPath)) {
    gatewayLogger().Write("[ERROR] Load x509 key pair error: " + ec.message());
    co_return;
  }
  const auto acceptor = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
  if (const auto ec =
          handed ? adoptListener(*acceptor, *handed) : listenOn(*acceptor, settings.address)) {
    gatewayLogger().Write("[ERROR] Failed to open the controller listener: " + ec.message());
    co_return;
  }
  // Registered before `listening` is kept, so a stop that follows the start signal finds the port
  // to close.
  registry.closeAtStop(acceptor);
  if (!handed) {
    gatewayLogger().Write("[INFO] Zorvel Gateway controller starts listening on " +
                          settings.address);
  }
  // Clients that connect from here until the first accept wait in the socket's backlog.
  listening.set_value();
  // On the heap: a frame this large trips GCC 12's mismatched-delete warning under sanitizers.
  const auto limits = std::make_unique<LoginLimits>(co_await asio::this_coro::executor);
  co_await acceptControlConns(*acceptor, tls, registry, *limits, settings, counts,
                              SessionTimings{});
}

}  // namespace zgw
