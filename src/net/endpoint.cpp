/*
 * Splits endpoint texts into host and port, parses numeric ones into Asio endpoints, and formats
 * addresses back into text. splitEndpoint requires only a colon; literalEndpoint adds the numeric
 * checks, and joinHostPort restores the brackets splitEndpoint strips.
 */
#include "net/endpoint.h"

#include <charconv>

namespace zgw {

std::optional<EndpointText> splitEndpoint(std::string_view text) {
  // The last colon counts: "[::1]:80" gives "::1" and "80", but a bare "::1" gives ":" and "1".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return EndpointText{std::string(host), std::string(text.substr(colon + 1))};
}

std::optional<asio::ip::tcp::endpoint> literalEndpoint(std::string_view text) {
  const auto parts = splitEndpoint(text);
  if (!parts) return std::nullopt;
  std::error_code ec;
  const auto address = asio::ip::make_address(parts->host, ec);
  asio::ip::port_type port = 0;
  const char* end = parts->port.data() + parts->port.size();
  const auto [stop, parseError] = std::from_chars(parts->port.data(), end, port);
  // Parsing stops at the first non-digit, so "80x" fails on `stop`, while "65536" overflows into
  // `parseError`.
  if (ec || parseError != std::errc() || stop != end || parts->port.empty()) return std::nullopt;
  return asio::ip::tcp::endpoint(address, port);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // An already bracketed host would be bracketed twice; pass it bare.
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

std::string clientIpText(const asio::ip::address& address) {
  if (address.is_v6()) {
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    // Without its scope id, to_string gives the RFC 5952 form and no "%zone" suffix.
    return asio::ip::address_v6(v6.to_bytes()).to_string();
  }
  return address.to_string();
}

std::string addressText(const asio::ip::tcp::endpoint& endpoint) {
  return joinHostPort(clientIpText(endpoint.address()), std::to_string(endpoint.port()));
}

}  // namespace zgw
