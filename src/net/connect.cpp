#include "net/connect.h"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "net/endpoint.h"

namespace zgw {
namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<std::error_code> dial(tcp::socket& socket, const EndpointText& target) {
  std::error_code ec;
  const auto ip = asio::ip::make_address(target.host, ec);
  if (!ec) {
    const auto port = static_cast<asio::ip::port_type>(std::stoul(target.port));
    auto [connectEc] = co_await socket.async_connect({ip, port}, nothrow);
    co_return connectEc;
  }
  tcp::resolver resolver(socket.get_executor());
  auto [resolveEc, results] = co_await resolver.async_resolve(target.host, target.port, nothrow);
  if (resolveEc) co_return resolveEc;
  auto [connectEc, endpoint] = co_await asio::async_connect(socket, results, nothrow);
  co_return connectEc;
}

bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoul(std::string(text)) <= 65535;
}

}  // namespace

asio::awaitable<std::error_code> connectWithin(tcp::socket& socket, std::string_view endpointText,
                                               std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  const auto target = splitEndpoint(endpointText);
  // A named port would need a service lookup for every dial; backends are given by number.
  if (!target || !isPort(target->port)) co_return std::make_error_code(std::errc::invalid_argument);

  asio::steady_timer timer(socket.get_executor(), timeout);
  auto outcome = co_await (dial(socket, *target) || timer.async_wait(nothrow));
  std::error_code ec =
      outcome.index() == 0 ? std::get<0>(outcome) : std::make_error_code(std::errc::timed_out);
  if (ec) {
    std::error_code ignored;
    socket.close(ignored);
  }
  co_return ec;
}

}  // namespace zgw
