#include "forward/relay/epoll/epoll_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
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
// Freezable comes first: it is listed with the client's context before the client moves in.
class EpollRelay final : public Freezable, public RelayCore<EpollRelay> {
 public:
  EpollRelay(tcp::socket client, tcp::socket backend, std::unique_ptr<RelayTally> tally)
      : Freezable(asio::query(client.get_executor(), asio::execution::context),
                  [](Freezable& relay, const std::shared_ptr<FreezeRun>& run) {
                    static_cast<EpollRelay&>(relay).freeze(run);
                  }),
        RelayCore(std::move(client), std::move(backend), std::move(tally)) {}

  void start() {
    read(up_);
    read(down_);
  }

  // A relay frozen by another process: what it held goes out first.
  void thaw(FrozenRelay& frozen) {
    const Hold hold(this);  // a relay that ends here goes with it
    const bool up = thawFlow(frozen.up, up_, up_.pipe);
    if (!thawFlow(frozen.down, down_, down_.pipe) || !up) {
      std::error_code ec;
      gatewayShort(*tally_, client_.remote_endpoint(ec),
                   std::make_error_code(std::errc::not_enough_memory));
      return finish(ClosedBy::gateway);
    }
    for (Flow* d : {&up_, &down_}) {
      if (d->unsent().size() > 0 || d->pipe.held() > 0) {
        yield(*d);
      } else {
        read(*d);
      }
    }
  }

  // Releasing the sockets takes them off epoll and ends their pending operations; the last
  // handler to come back hands the relay over.
  void freeze(const std::shared_ptr<FreezeRun>& run) {
    if (ended_) return run->stays();
    run_ = run;
    freezing_ = true;
    std::error_code ignored;
    clientFd_ = client_.release(ignored);
    backendFd_ = backend_.release(ignored);
  }

  void released() {
    if (run_) {
      run_->frozen(freezeRelay(*tally_, clientFd_, backendFd_, up_, up_.pipe, down_, down_.pipe));
    }
    delete this;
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
      if (freezing_) return;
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
      if (!ended_ && !freezing_) proceed(d);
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
  std::shared_ptr<FreezeRun> run_;  // while freezing
  int clientFd_ = -1;
  int backendFd_ = -1;
};

}  // namespace

void startEpollRelay(tcp::socket client, tcp::socket backend, std::unique_ptr<RelayTally> tally) {
  (new EpollRelay(std::move(client), std::move(backend), std::move(tally)))->start();
}

void thawEpollRelay(asio::io_context& context, FrozenRelay frozen) {
  const auto socket = [&context](int& fd) {
    tcp::socket s(context);
    std::error_code ec;
    const std::optional<tcp::endpoint> at = peerOf(fd);
    const int taken = std::exchange(fd, -1);
    s.assign(at ? at->protocol() : tcp::v4(), taken, ec);
    if (ec) ::close(taken);  // the relay then ends at its first read
    tuneRelaySocket(s);
    return s;
  };
  std::unique_ptr<RelayTally> tally = thawTally(frozen);
  tcp::socket client = socket(frozen.client);
  tcp::socket backend = socket(frozen.backend);
  (new EpollRelay(std::move(client), std::move(backend), std::move(tally)))->thaw(frozen);
}

}  // namespace zgw
