/*
 * Opens acceptors on rule listen addresses, with the name look-up kept apart from the listening.
 * listenCandidates turns a host name into numeric texts without blocking, and listenOnFirst then
 * tries them in order through listenOnRule.
 */
#include "forward/rule_listen.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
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

asio::awaitable<std::tuple<std::error_code, std::vector<std::string>>> listenCandidates(
    std::string listenAddress) {
  const auto parts = splitEndpoint(listenAddress);
  std::error_code ec;
  // The comma expression runs make_address and then tests its error, so a numeric host counts as
  // needing no look-up. A text that cannot be split is also passed on unchanged, which leaves its
  // handling to listenOnRule.
  if (!parts || parts->host.empty() || parts->host == kAllIpv4Host ||
      (asio::ip::make_address(parts->host, ec), !ec)) {
    co_return std::tuple{std::error_code{}, std::vector<std::string>{std::move(listenAddress)}};
  }
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple gives a failed look-up back as a value instead of throwing; the list of texts is then
  // empty.
  const auto [lookupError, results] =
      co_await resolver.async_resolve(parts->host, parts->port, asio::ip::tcp::resolver::passive,
                                      asio::experimental::as_tuple(asio::use_awaitable));
  std::vector<std::string> texts;
  for (const auto& entry : results) {
    texts.push_back(joinHostPort(entry.endpoint().address().to_string(),
                                 std::to_string(entry.endpoint().port())));
  }
  co_return std::tuple{lookupError, std::move(texts)};
}

std::error_code listenOnFirst(asio::ip::tcp::acceptor& acceptor,
                              const std::vector<std::string>& candidates) {
  // Remains the result when there are no candidates.
  std::error_code ec = asio::error::host_not_found;
  for (const std::string& candidate : candidates) {
    ec = listenOnRule(acceptor, candidate);
    if (!ec) break;
  }
  return ec;
}

}  // namespace zgw
