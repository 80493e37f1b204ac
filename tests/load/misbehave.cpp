/*
 * Plays the badly behaved side of a connection. One coroutine carries out a single fault on a live
 * socket and tells its caller whether to carry on. A backend on its own thread alternates between
 * listening and refusing on one port: an endless coroutine opens each phase, and a nested accept
 * loop runs until the phase's timer cancels it.
 */
#include "misbehave.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "gateway_process.h"
#include "peer.h"

namespace zgw::load {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Completions yield their error code as a value, so a failed or cancelled wait does not throw
// through the coroutines below.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

const char* faultName(Fault fault) {
  static constexpr std::array<const char*, kFaultKinds> kNames = {
      "none", "closeUnread", "reset", "pause", "stall", "halfClose", "silent"};
  // The names must follow the enum's order: `stall` has value 4 and picks the fifth. A value of 7
  // or more makes at() throw.
  return kNames.at(static_cast<std::size_t>(fault));
}

bool strikesWhileSending(Fault fault) {
  return fault == Fault::reset || fault == Fault::halfClose || fault == Fault::silent;
}

asio::awaitable<bool> strike(tcp::socket& socket, const Misbehaviour& m) {
  asio::steady_timer wait(socket.get_executor(), m.hold);
  std::error_code ignored;
  switch (m.fault) {
    case Fault::none:
      co_return true;
    case Fault::pause:
      co_await wait.async_wait(nothrow);
      co_return true;
    case Fault::halfClose:
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      // The socket stays open here, so the caller can still read what the other side sends.
      co_return false;
    case Fault::reset:
      // Zero linger makes the close below drop unsent data and send a reset instead of an orderly
      // end.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      break;
    case Fault::closeUnread:
      // Long enough for more bytes to arrive and stay unread.
      wait.expires_after(std::min(m.hold, std::chrono::milliseconds(20)));
      co_await wait.async_wait(nothrow);
      break;
    case Fault::stall:
    case Fault::silent:
      co_await wait.async_wait(nothrow);
      break;
  }
  socket.close(ignored);
  co_return false;
}

FlakyBackend::FlakyBackend(std::chrono::milliseconds up, std::chrono::milliseconds down)
    : up_(up), down_(down), acceptor_(ioc_) {
  // Bound to a port named explicitly, the socket keeps it while it does not listen.
  acceptor_.open(tcp::v4());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind({asio::ip::address_v4::loopback(), test::freePort()});
  asio::co_spawn(ioc_, flap(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

FlakyBackend::~FlakyBackend() {
  // flap() never finishes by itself, so without the stop the join would wait forever.
  ioc_.stop();
  thread_.join();
}

std::string FlakyBackend::address() const {
  return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

asio::awaitable<void> FlakyBackend::acceptAndClose() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(nothrow);
    // flap() cancels the accept when its up time is over; after other errors the loop accepts
    // again.
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) ++accepted_;
  }  // the accepted socket closes here, unread
}

asio::awaitable<void> FlakyBackend::flap() {
  asio::steady_timer timer(ioc_);
  for (;;) {
    // From the second round on, this makes the shut-down socket listen again on the same port.
    acceptor_.listen(asio::socket_base::max_listen_connections);
    timer.expires_after(up_);
    co_await (acceptAndClose() || timer.async_wait(nothrow));
    // Stops listening, resetting what waits for accept; the port stays bound.
    ::shutdown(acceptor_.native_handle(), SHUT_RD);
    timer.expires_after(down_);
    co_await timer.async_wait(nothrow);
  }
}

}  // namespace zgw::load
