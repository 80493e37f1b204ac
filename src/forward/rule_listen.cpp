#include "forward/rule_listen.h"

#include <string>

#include "net/endpoint.h"
#include "net/listen.h"

namespace zgw {

std::error_code listenOnRule(asio::ip::tcp::acceptor& acceptor, std::string_view listenAddress) {
  const auto parts = splitEndpoint(listenAddress);
  // Checked before listening: the text is no host name and must not go to the resolver.
  if (parts && parts->host == kAllIpv4Host) {
    return listenOn(acceptor, joinHostPort("0.0.0.0", parts->port));
  }
  return listenOn(acceptor, listenAddress);
}

}  // namespace zgw
