#include "forward/relay/epoll/epoll_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

#include "forward/relay/copy_buffer.h"
#include "forward/relay/dial.h"
#include "forward/relay/socket_relay.h"
#include "forward/relay/splice_pipe.h"

namespace zgw {
namespace {

using asio::ip::tcp;

// Both directions of one relayed connection, driven by completion handlers on the sockets'
// shared executor; it is freed with the last of its handlers. An idle relay holds its two
// sockets and two pending reads into small inline buffers, with no coroutine frame. A read that
// fills its inline buffer starts a burst, which borrows a copy buffer and, once a copy read fills
// that too, a pipe, each only until the burst has drained.
class EpollRelay final : public RelayCore<EpollRelay> {
 public:
  using RelayCore::RelayCore;

  void start() {
    read(up_);
    read(down_);
  }

 private:
  static constexpr int kRoundsPerTurn = 16;

  struct Flow : SocketFlow {
    using SocketFlow::SocketFlow;
    Pipe pipe;  // during a burst that filled the copy buffer
  };

  enum class Step { again, wait, end };

  // A read rather than a readiness wait: Asio then re-arms the descriptor without a system call.
  // Outside a burst nothing is lent: the read goes into the inline buffer.
  void read(Flow& d) { RelayCore::read(d, &EpollRelay::proceed); }

  void waitWritable(Flow& d) {
    d.to.async_wait(tcp::socket::wait_write, [this, &d, hold = Hold(this)](std::error_code ec) {
      if (ec || ended_) return finish(sideOf(d.to));
      proceed(d);
    });
  }

  // Writes what is held, then reads on while the burst lasts. A short read emptied the receive
  // queue, so the next inline read re-arms readiness. A long burst yields now and then, so that
  // the other connections of this thread keep their turn.
  void proceed(Flow& d) {
    for (int round = 0;; ++round) {
      const Step flushed = flush(d);
      if (flushed == Step::end) return finish(sideOf(d.to));
      if (flushed == Step::wait) return waitWritable(d);
      if (!d.burst()) {
        d.giveBackLent();
        d.pipe = Pipe();
        return read(d);
      }
      if (round == kRoundsPerTurn) return yield(d);
      if (fill(d) == Step::end) return finish(sideOf(d.from));
    }
  }

  void yield(Flow& d) {
    asio::post(d.from.get_executor(), [this, &d, hold = Hold(this)] {
      if (!ended_) proceed(d);
    });
  }

  Step flush(Flow& d) {
    if (d.unsent().size() > 0) {
      std::error_code ec;
      const std::size_t n = d.to.write_some(d.unsent(), ec);
      if (ec && ec != asio::error::would_block) return Step::end;
      count(d.to, n);
      d.wrote(n);
      if (d.unsent().size() > 0) return Step::wait;
    }
    while (d.pipe.held() > 0) {
      const ssize_t n = d.pipe.drainTo(d.to.native_handle());
      if (n == -EAGAIN) return Step::wait;
      if (n <= 0) return Step::end;
      count(d.to, static_cast<std::size_t>(n));
    }
    return Step::again;
  }

  // Reads the next piece of a burst into the pipe or the copy buffer; ends the burst once the
  // receive queue is empty.
  Step fill(Flow& d) {
    if (d.pipe.valid()) {
      // Everything copied has been written: the pipe carries the burst from here on, and a
      // receiver that stalls it holds no copy buffer as well.
      d.giveBackLent();
      const ssize_t n = d.pipe.fillFrom(d.from.native_handle());
      if (n == 0 || (n < 0 && n != -EAGAIN)) return Step::end;
      // A splice stops short at the pipe's slots as often as at an empty queue: only EAGAIN
      // ends the burst.
      d.setBurst(n > 0);
      return Step::again;
    }
    d.lend();
    const asio::mutable_buffer into = d.space();
    std::error_code ec;
    const std::size_t n = d.from.read_some(into, ec);
    if (ec && ec != asio::error::would_block) return Step::end;
    d.read(into, n);
    // Bulk data from here on moves through a pipe, without a copy through user space.
    if (d.burst()) d.pipe = Pipe::open();
    return Step::again;
  }

  Flow up_{client_, backend_};
  Flow down_{backend_, client_};
};

}  // namespace

void startEpollRelay(tcp::socket client, tcp::socket backend, std::unique_ptr<RelayTally> tally) {
  (new EpollRelay(std::move(client), std::move(backend), std::move(tally)))->start();
}

}  // namespace zgw
