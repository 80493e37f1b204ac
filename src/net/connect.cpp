#include "net/connect.h"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <tuple>

#include "net/endpoint.h"
#include "net/errors.h"
#include "net/injected_faults.h"

namespace zgw {
namespace {

using asio::ip::tcp;

// The dial races a timer that cancels the connect; the state outlives whichever ends first.
struct DialRace {
  tcp::socket* socket;
  bool done = false;
  bool expired = false;
};

asio::awaitable<std::error_code> dialAddress(tcp::socket& socket, const tcp::endpoint& target,
                                             std::chrono::steady_clock::duration timeout) {
  auto race = std::make_shared<DialRace>(DialRace{&socket});
  std::error_code ec;
  if (injected(injectedFaults.backendSockets)) {
    co_return std::error_code(EMFILE, asio::error::get_system_category());
  }
  // Non-blocking from the start: Asio then skips its own switch before the connect.
  if (!socket.is_open()) socket.open(target.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  asio::steady_timer timer(socket.get_executor(), timeout);
  timer.async_wait([race](std::error_code waitEc) {
    if (waitEc || race->done) return;
    race->expired = true;
    std::error_code ignored;
    race->socket->cancel(ignored);
  });
  std::tie(ec) = co_await socket.async_connect(target, nothrow);
  race->done = true;
  co_return ec && race->expired ? std::make_error_code(std::errc::timed_out) : ec;
}

asio::awaitable<std::error_code> resolveAndDial(tcp::socket& socket, const EndpointText& target) {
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
  const auto target = splitEndpoint(endpointText);
  // A named port would need a service lookup for every dial; backends are given by number.
  if (!target || !isPort(target->port)) co_return std::make_error_code(std::errc::invalid_argument);

  std::error_code ec;
  const auto ip = asio::ip::make_address(target->host, ec);
  if (!ec) {
    const auto port = static_cast<asio::ip::port_type>(std::stoul(target->port));
    ec = co_await dialAddress(socket, {ip, port}, timeout);
  } else {
    // A name: the timer must also cut short the lookup, which only the race can abandon.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket.get_executor(), timeout);
    auto outcome = co_await (resolveAndDial(socket, *target) || timer.async_wait(nothrow));
    ec = outcome.index() == 0 ? std::get<0>(outcome) : std::make_error_code(std::errc::timed_out);
  }
  if (ec) {
    std::error_code ignored;
    socket.close(ignored);
  }
  co_return ec;
}

}  // namespace zgw
