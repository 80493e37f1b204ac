#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zgw {

/// An endpoint text taken apart: "host:port", split at the last colon; "[v6]:port" loses its
/// brackets. An empty host means all local addresses.
struct EndpointText {
  std::string host;
  std::string port;
};

/// Splits an endpoint text; nullopt when it has no colon.
std::optional<EndpointText> splitEndpoint(std::string_view text);

/// The endpoint of a text whose host is an IP address and whose port is a number; none for a
/// host name.
std::optional<asio::ip::tcp::endpoint> literalEndpoint(std::string_view text);

/// Joins a host and a port into an endpoint text, an IPv6 host in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

/// The client IP text: IPv4 (also IPv4-mapped IPv6) in dotted decimal, IPv6 in RFC 5952 form
/// without a zone. The ring key, the preamble and log lines all use it.
std::string clientIpText(const asio::ip::address& address);

/// "%s" of a network address: client IP text and port joined by ":", IPv6 in square brackets.
std::string addressText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace zgw
