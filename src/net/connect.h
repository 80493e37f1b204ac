#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string_view>
#include <system_error>

namespace zgw {

/// Connects `socket` to an endpoint text within `timeout`. An IP host is dialled directly; a
/// name is resolved and its addresses are tried in turn, all within the one time-out. Expiry
/// gives `std::errc::timed_out`. On failure the socket is left closed; a connected socket may
/// be non-blocking already. Run it on the socket's executor.
[[nodiscard]] asio::awaitable<std::error_code> connectWithin(
    asio::ip::tcp::socket& socket, std::string_view endpointText,
    std::chrono::steady_clock::duration timeout);

}  // namespace zgw
