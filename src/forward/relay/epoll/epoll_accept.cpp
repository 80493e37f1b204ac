#include "forward/relay/epoll/epoll_accept.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "net/errors.h"

namespace zgw {
namespace {

using asio::ip::tcp;

constexpr int kAcceptBatch = 64;

// One accepted connection: its descriptor (non-blocking already) and its peer, or an error.
struct Accepted {
  int fd = -1;
  tcp::endpoint peer;
  std::error_code ec;
};

Accepted acceptOne(tcp::acceptor& listener) {
  Accepted out;
  socklen_t size = static_cast<socklen_t>(out.peer.capacity());
  out.fd =
      ::accept4(listener.native_handle(), out.peer.data(), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (out.fd >= 0) {
    out.peer.resize(size);
  } else {
    out.ec = errnoCode(errno);
  }
  return out;
}

}  // namespace

asio::awaitable<std::error_code> acceptEpoll(tcp::acceptor& listener,
                                             const ClientExecutor& executorFor,
                                             const ServeClient& serve) {
  for (;;) {
    auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read, nothrow);
    // One wake-up takes the whole backlog, a batch at a time, so that a burst of clients costs
    // one wait and other work on this thread still gets its turn.
    for (int taken = 0; !ec; ++taken) {
      if (taken == kAcceptBatch) {
        taken = 0;
        co_await asio::post(listener.get_executor(), asio::use_awaitable);
      }
      Accepted accepted = acceptOne(listener);
      if (accepted.ec == asio::error::would_block) break;  // the backlog is empty
      ec = accepted.ec;
      if (ec) break;
      tcp::socket client(executorFor());
      client.assign(accepted.peer.protocol(), accepted.fd, ec);
      if (ec) {
        ::close(accepted.fd);
        ec = {};
        continue;
      }
      serve(std::move(client), accepted.peer);
    }
    if (ec) co_return ec;
  }
}

}  // namespace zgw
