/*
 * Turns an endpoint text, or a socket that is already listening, into a listening acceptor. A text
 * is split and resolved first, then each candidate address goes through one helper that opens,
 * configures, binds and listens in that order. The helper closes the acceptor when a step fails,
 * so the next candidate can open it again.
 */
#include "net/listen.h"

#include <asio/ip/v6_only.hpp>

#include "net/endpoint.h"
#include "platform/system.h"

namespace zgw {
namespace {

std::error_code listenOnEndpoint(asio::ip::tcp::acceptor& acceptor,
                                 const asio::ip::tcp::endpoint& endpoint, bool dualStack) {
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) ec = prepareListener(acceptor.native_handle());
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Closing reports into a separate code, so the caller still gets the error of the step that
  // failed.
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

std::error_code adoptListener(asio::ip::tcp::acceptor& acceptor,
                              asio::ip::tcp::acceptor::native_handle_type fd) {
  std::error_code ec;
  // Asio wants a protocol before the socket can be asked for its address, so IPv4 is only a first
  // assumption. A socket on [::]:8080 reports IPv6 and is released, still open, then assigned
  // again as IPv6.
  acceptor.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    closeDescriptor(static_cast<int>(fd));
    return ec;
  }
  const auto local = acceptor.local_endpoint(ec);
  if (!ec && local.protocol() != asio::ip::tcp::v4()) {
    const auto same = acceptor.release(ec);
    acceptor.assign(local.protocol(), same, ec);
  }
  if (ec) acceptor.close();
  return ec;
}

std::error_code listenOn(asio::ip::tcp::acceptor& acceptor, std::string_view endpointText) {
  const auto parts = splitEndpoint(endpointText);
  if (!parts) return std::make_error_code(std::errc::invalid_argument);

  std::error_code ec;
  asio::ip::tcp::resolver resolver(acceptor.get_executor());
  if (parts->host.empty()) {
    // Resolved only to turn the port text into a number.
    const auto all = resolver.resolve("::", parts->port, asio::ip::tcp::resolver::passive, ec);
    if (ec) return ec;
    const asio::ip::port_type port = all.begin()->endpoint().port();
    ec = listenOnEndpoint(acceptor, {asio::ip::tcp::v6(), port}, true);
    if (ec == asio::error::address_family_not_supported) {
      ec = listenOnEndpoint(acceptor, {asio::ip::tcp::v4(), port}, false);
    }
    return ec;
  }
  const auto results =
      resolver.resolve(parts->host, parts->port, asio::ip::tcp::resolver::passive, ec);
  if (ec) return ec;
  // The first address that works wins; if none does, the last one's error is returned.
  for (const auto& entry : results) {
    ec = listenOnEndpoint(acceptor, entry.endpoint(), false);
    if (!ec) return ec;
  }
  return ec;
}

bool isResourceShortage(const std::error_code& ec) {
  // Asio's system category maps no condition for these, so they are matched by name.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         (ec.category() == asio::error::get_system_category() && ec.value() == ENFILE);
}

}  // namespace zgw
