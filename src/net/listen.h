#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string_view>
#include <system_error>

namespace zgw {

/// Opens `acceptor` (already bound to its executor) and listens on an endpoint text. An empty
/// host listens on all local addresses with one dual-stack socket, or on 0.0.0.0 where IPv6 is
/// unavailable; a host name is resolved as a listen call would. On failure the acceptor is
/// left closed.
[[nodiscard]] std::error_code listenOn(asio::ip::tcp::acceptor& acceptor,
                                       std::string_view endpointText);

/// Takes the open, listening socket `fd` that a reload handed over into `acceptor` (bound to its
/// executor, closed), under the socket's own address family. On failure `fd` is closed.
[[nodiscard]] std::error_code adoptListener(asio::ip::tcp::acceptor& acceptor,
                                            asio::ip::tcp::acceptor::native_handle_type fd);

/// True for the accept failures that repeat at once until descriptors or memory are freed
/// (EMFILE, ENFILE, ENOBUFS, ENOMEM), after which an accept loop should pause.
bool isResourceShortage(const std::error_code& ec);

/// How long an accept loop waits after such a failure: accepting again at once would only spin
/// a core and flood the log until something is freed.
inline constexpr std::chrono::milliseconds kResourcePause{50};

}  // namespace zgw
