#pragma once

#include <asio/ip/tcp.hpp>
#include <string_view>
#include <system_error>

namespace zgw {

/// The listen host a backend registers for "every IPv4 address of this gateway".
inline constexpr std::string_view kAllIpv4Host = "All IPv4 addresses";

/// Opens `acceptor` on a rule's listen address: `listenOn`, except that the host
/// "All IPv4 addresses" listens on 0.0.0.0 at the rule's port. The rule's own text stays its
/// key and log value. On failure the acceptor is left closed.
[[nodiscard]] std::error_code listenOnRule(asio::ip::tcp::acceptor& acceptor,
                                           std::string_view listenAddress);

}  // namespace zgw
