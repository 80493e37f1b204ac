#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <chrono>
#include <memory>

#include "control/commands.h"
#include "control/control_conn.h"
#include "control/login_limits.h"

namespace zgw {

/// A control connection: TLS over the accepted socket, on the connection's own strand.
using ControlStream = asio::ssl::stream<asio::ip::tcp::socket>;

/// The deadlines of a control session; tests shorten them.
struct SessionTimings {
  /// From the accept to the first deadline.
  std::chrono::steady_clock::duration firstDeadline = std::chrono::seconds(60);
  /// How far each read timeout moves the deadline.
  std::chrono::steady_clock::duration timeoutExtension = std::chrono::seconds(30);
  /// From the start of the session to its end when it has not logged in by then.
  std::chrono::steady_clock::duration loginLifetime = std::chrono::seconds(150);
};

/// The session task of one control connection. Takes ownership of `socket` and closes it on
/// every path; TLS over it is set up with `tls` once the peer first sends, and the handshake
/// happens at the first read. Reads one message per read (at most 1024 bytes, at most one TLS
/// record), answers it through `parseBuffer` and tolerates three read timeouts in a row against
/// `conn->deadline`; until login it also ends at `timings.loginLifetime`, and holds `waiting`,
/// which it gives up at login. At the end withdraws the connection's rules through `DelProxy`.
/// Keeps `controlConnCount` and logs the connect and disconnect lines. Spawn it with `r` on the
/// socket's strand.
asio::awaitable<void> handleControlConn(asio::ip::tcp::socket socket,
                                        std::shared_ptr<asio::ssl::context> tls,
                                        std::shared_ptr<controlConn> conn, SessionContext ctx,
                                        SessionTimings timings, LoginLimits::Waiting waiting);

}  // namespace zgw
