#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

namespace zgw {

/// The listen host a backend registers for "every IPv4 address of this gateway".
inline constexpr std::string_view kAllIpv4Host = "All IPv4 addresses";

/// Opens `acceptor` on a rule's listen address: `listenOn`, except that the host
/// "All IPv4 addresses" listens on 0.0.0.0 at the rule's port. The rule's own text stays its
/// key and log value. On failure the acceptor is left closed.
[[nodiscard]] std::error_code listenOnRule(asio::ip::tcp::acceptor& acceptor,
                                           std::string_view listenAddress);

/// What `listenOnRule` can take for a rule's listen address without a name look-up: the
/// address itself when its host is empty, an IP address or "All IPv4 addresses", else one text
/// per address the host name resolves to, in the resolver's order. The name is looked up on the
/// resolver's own thread, so no io thread waits for it.
asio::awaitable<std::tuple<std::error_code, std::vector<std::string>>> listenCandidates(
    std::string listenAddress);

/// `listenOnRule` on each of `candidates` in turn until one listens; the last error otherwise.
[[nodiscard]] std::error_code listenOnFirst(asio::ip::tcp::acceptor& acceptor,
                                            const std::vector<std::string>& candidates);

}  // namespace zgw
