#include "forward/rule_listen.h"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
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

asio::any_io_executor freshStrand(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  asio::any_io_executor inner = executor;
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
    inner = strand->get_inner_executor();
  } else if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    inner = strand->get_inner_executor();
  }
  // A strand straight on the io_context spares every handler one type-erased hop.
  if (const auto* io = inner.target<IoExecutor>()) return asio::make_strand(*io);
  return asio::make_strand(inner);
}

}  // namespace zgw
