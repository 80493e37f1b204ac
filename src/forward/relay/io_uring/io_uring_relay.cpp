#include "forward/relay/io_uring/io_uring_relay.h"

#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "forward/relay/direction.h"
#include "forward/relay/freeze.h"
#include "forward/relay/splice_pipe.h"
#include "net/endpoint.h"
#include "net/errors.h"
#include "net/injected_faults.h"
#include "net/io_uring.h"
#include "net/listen.h"

namespace zgw {
namespace {

using asio::ip::tcp;

// No io_uring entry to be had, reported as the shortage it is.
std::error_code noEntry();

std::error_code noEntry() {
  return errnoCode(ENOBUFS);
}

__kernel_timespec timespecOf(std::chrono::milliseconds duration) {
  __kernel_timespec out{};
  out.tv_sec = duration.count() / 1000;
  out.tv_nsec = (duration.count() % 1000) * 1000000;
  return out;
}

// One relayed client on an io_uring instance: the dial, the preamble and both directions, each a
// chain of operations whose completions drive it. It is freed once it has ended and the last of its
// operations has completed. An idle relay holds its two descriptors and two pending receives
// into small inline buffers; a receive that fills its buffer starts a burst, which borrows a
// copy buffer and, once a receive fills that too, a pipe that splice(2) moves the rest of the
// burst through, each only until the burst has drained.
class alignas(16) IoUringRelay final : public IoUringTask, public Freezable {
 public:
  IoUringRelay(IoUring& uring, Registry& registry, int client, const tcp::endpoint& peer,
               const tcp::endpoint& target, std::unique_ptr<RelayTally> tally)
      : Freezable(asio::query(uring.executor(), asio::execution::context),
                  [](Freezable& relay, const std::shared_ptr<FreezeRun>& run) {
                    static_cast<IoUringRelay&>(relay).freeze(run);
                  }),
        uring_(uring),
        registry_(registry),
        peer_(peer),
        target_(target),
        tally_(std::move(tally)),
        client_(client) {}

  void start() {
    const std::string preamble = Pad(clientIpText(peer_.address()), kPreambleSize);
    if (!preamble.empty()) takeFirstBytes(preamble);
    dial();
    // A dial that failed at once left no operation to complete into the relay.
    freeWhenDone();
  }

  // A relay frozen by another process, connected from the start.
  void thaw(FrozenRelay& frozen) {
    backend_ = frozen.backend;
    link();
    // Both pipes pass to the flows before either can fail.
    const bool up = thawFlow(frozen.up, up_, up_.pipe);
    if (!thawFlow(frozen.down, down_, down_.pipe) || !up) return starved();
    for (Flow* d : {&up_, &down_}) {
      if (d->unsent().size() > 0) {
        send(*d);
      } else if (d->pipe.held() > 0) {
        pump(*d);
      } else {
        receive(*d);
      }
    }
  }

  void freeze(const std::shared_ptr<FreezeRun>& run) {
    const unsigned pending = inFlight_ & (kOnBackend | kOnClient);
    // Each pending operation is cancelled, or none is.
    if (ended_ || up_.from < 0 || preambleLeft_ > 0 ||
        !uring_.reserve(static_cast<unsigned>(std::popcount(pending)))) {
      return run->stays();
    }
    run_ = run;
    for (unsigned tag = 0; tag <= kClientClosed; ++tag) {
      if ((pending & (1u << tag)) != 0) (void)uring_.cancel(this, tag);
    }
    if (pending_ == 0) frozenNow();
  }

  void complete(unsigned tag, int result) override {
    --pending_;
    inFlight_ &= ~(1u << tag);
    switch (tag) {
      case kConnect:
        connectResult_ = result;
        if (--dialOps_ == 0) dialed();
        break;
      case kConnectTimer:
        timedOut_ = result == -ETIME;
        if (--dialOps_ == 0) dialed();
        break;
      case kRetryWait:
        dial();
        break;
      case kPreamble:
        preambleResult_ = result;
        if (--dialOps_ == 0) dialed();
        break;
      case kReceiveUp:
      case kReceiveDown:
        received(tag == kReceiveUp ? up_ : down_, result);
        break;
      case kSendUp:
      case kSendDown:
        sent(tag == kSendUp ? up_ : down_, result);
        break;
      case kWritableUp:
      case kWritableDown:
        writable(tag == kWritableUp ? up_ : down_, result);
        break;
      case kResumeUp:
      case kResumeDown:
        if (!ended_ && !run_) pump(tag == kResumeUp ? up_ : down_);
        break;
      default:  // the client's close
        break;
    }
    if (run_ && pending_ == 0) return frozenNow();
    freeWhenDone();
  }

 private:
  // A long burst gives the other relays of its thread a turn after this many pipe loads.
  static constexpr int kRoundsPerTurn = 16;
  enum Tag : unsigned {
    kConnect,
    kConnectTimer,
    kRetryWait,
    kPreamble,
    kReceiveUp,
    kReceiveDown,
    kSendUp,
    kSendDown,
    kWritableUp,  // a readiness wait on the sink while a pipe holds bytes for it
    kWritableDown,
    kResumeUp,  // the next turn of a long burst
    kResumeDown,
    kClientClosed
  };
  // The operations on each side, which its close cancels when they are pending.
  static constexpr unsigned kOnBackend =
      1u << kPreamble | 1u << kReceiveDown | 1u << kSendUp | 1u << kWritableUp;
  static constexpr unsigned kOnClient = 1u << kReceiveUp | 1u << kSendDown | 1u << kWritableDown;

  struct Flow : Direction {
    int from = -1;
    int to = -1;
    Pipe pipe;  // during a burst that filled the copy buffer
  };

  // The preamble leads the bytes up, and what the client has sent by now goes with it: one
  // segment to the backend rather than two, for most clients speak first.
  void takeFirstBytes(const std::string& preamble) {
    std::array<char, Direction::kInline> first;
    std::memcpy(first.data(), preamble.data(), kPreambleSize);
    const ssize_t n =
        ::recv(client_, first.data() + kPreambleSize, first.size() - kPreambleSize, MSG_DONTWAIT);
    // An error or the end of the stream shows again in the first receive once connected.
    const std::size_t early = n > 0 ? static_cast<std::size_t>(n) : 0;
    (void)up_.hold({first.data(), kPreambleSize + early});
    preambleLeft_ = kPreambleSize;
  }

  int openBackend() {
    if (injected(injectedFaults.backendSockets)) {
      errno = EMFILE;
      return -1;
    }
    // Non-blocking, as the client: see `pump`.
    return ::socket(target_.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }

  // The connect, its time-out and the first send are one link: the kernel cancels whichever of
  // the first two is left, and sends as soon as the connect succeeds (or cancels the send).
  void dial() {
    // Its operations must reach the kernel together.
    if (!uring_.reserve(preambleLeft_ > 0 ? 3 : 2)) return dialFailed(noEntry());
    backend_ = openBackend();
    if (backend_ < 0 && isResourceShortage(errnoCode(errno))) {
      // Closes waiting for the end of this batch may be what frees a descriptor.
      uring_.submitNow();
      backend_ = openBackend();
    }
    if (backend_ < 0) return dialFailed(errnoCode(errno));
    const int on = 1;
    (void)::setsockopt(backend_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    wait_ = timespecOf(kBackendSchedule.connectTimeout);
    io_uring_sqe* connect = uring_.entry(this, kConnect);
    io_uring_prep_connect(connect, backend_, target_.data(), target_.size());
    connect->flags |= IOSQE_IO_LINK;
    io_uring_sqe* timer = uring_.entry(this, kConnectTimer);
    io_uring_prep_link_timeout(timer, &wait_, 0);
    pending_ += 2;
    dialOps_ = 2;
    if (preambleLeft_ > 0) {
      timer->flags |= IOSQE_IO_LINK;
      io_uring_prep_send(tracked(uring_.entry(this, kPreamble), kPreamble), backend_,
                         up_.unsent().data(), up_.unsent().size(), MSG_NOSIGNAL);
      ++dialOps_;
    }
  }

  void dialed() {
    if (connectResult_ == 0) return connected();
    dialFailed(timedOut_ ? std::make_error_code(std::errc::timed_out) : errnoCode(-connectResult_));
  }

  // As the epoll path does: the gateway's own shortage ends at once, other errors run the
  // schedule to its end.
  void dialFailed(const std::error_code& ec) {
    if (backend_ >= 0) uring_.cancelAndClose(std::exchange(backend_, -1));
    if (isResourceShortage(ec)) {
      gatewayShort(*tally_, peer_, ec);
      return end();
    }
    connectAttemptFailed(attempt_, tally_->backendAddress(), ec);
    if (++attempt_ == kBackendSchedule.waitBefore.size()) {
      backendUnreachable(registry_, *tally_);
      return end();
    }
    const std::chrono::milliseconds pause = kBackendSchedule.waitBefore[attempt_];
    if (pause.count() == 0) return dial();
    io_uring_sqe* sqe = uring_.prepare(this, kRetryWait);
    if (sqe == nullptr) {
      gatewayShort(*tally_, peer_, noEntry());
      return end();
    }
    wait_ = timespecOf(pause);
    io_uring_prep_timeout(sqe, &wait_, 0, 0);
    ++pending_;
  }

  // Dial failures: the client is closed without a byte read from it or sent to it.
  void end() {
    ended_ = true;
    uring_.cancelAndClose(client_);
  }

  void link() {
    up_.from = client_;
    up_.to = backend_;
    down_.from = backend_;
    down_.to = client_;
  }

  // The client is read again only once the preamble and the bytes sent with it have gone.
  void connected() {
    link();
    if (preambleLeft_ > 0) {
      sent(up_, preambleResult_);
    } else {
      receive(up_);
    }
    if (ended_) return;
    receive(down_);
  }

  // An entry for a socket operation, which a close may have to cancel; null when the io_uring
  // instance has none free.
  io_uring_sqe* track(Tag tag) { return tracked(uring_.prepare(this, tag), tag); }
  io_uring_sqe* tracked(io_uring_sqe* sqe, Tag tag) {
    if (sqe == nullptr) return nullptr;
    ++pending_;
    inFlight_ |= 1u << tag;
    return sqe;
  }

  // The io_uring instance had no entry for the next operation: the relay is cut as by any shortage
  // of the gateway's own.
  void starved() {
    gatewayShort(*tally_, peer_, noEntry());
    finish(ClosedBy::gateway);
  }

  void receive(Flow& d) {
    io_uring_sqe* sqe = track(&d == &up_ ? kReceiveUp : kReceiveDown);
    if (sqe == nullptr) return starved();
    const asio::mutable_buffer into = d.space();
    io_uring_prep_recv(sqe, d.from, into.data(), into.size(), 0);
  }

  void received(Flow& d, int result) {
    if (ended_ || (run_ && result == -ECANCELED)) return;
    if (result <= 0) return finish(sideOf(d.from));
    d.read(d.space(), static_cast<std::size_t>(result));
    if (run_) return;
    send(d);
  }

  void send(Flow& d) {
    io_uring_sqe* sqe = track(&d == &up_ ? kSendUp : kSendDown);
    if (sqe == nullptr) return starved();
    io_uring_prep_send(sqe, d.to, d.unsent().data(), d.unsent().size(), MSG_NOSIGNAL);
  }

  // A burst keeps its copy buffer (short of memory it goes on through the inline one) until a
  // receive fills that too, when the rest goes through a pipe; a short receive ended it, so the
  // buffer goes back.
  void sent(Flow& d, int result) {
    if (ended_ || (run_ && result == -ECANCELED)) return;
    if (result < 0) return finish(sideOf(d.to));
    const auto n = static_cast<std::size_t>(result);
    count(d, n);
    d.wrote(n);
    if (run_) return;
    if (d.unsent().size() > 0) return send(d);
    // A relay carried over with bytes in a pipe as well.
    if (d.pipe.held() > 0) return pump(d);
    if (d.burst() && d.lent()) {
      d.pipe = Pipe::open();
      // Past the pipe budget, or refused one, the burst goes on through the copy buffer.
      if (d.pipe.valid()) {
        d.giveBackLent();
        return pump(d);
      }
    }
    d.settle();
    receive(d);
  }

  // The preamble is the gateway's, not the client's: it is not counted.
  void count(Flow& d, std::size_t n) {
    if (&d == &up_) {
      const std::size_t preamble = std::min(n, preambleLeft_);
      preambleLeft_ -= preamble;
      tally_->addUp(n - preamble);
    } else {
      tally_->addDown(n);
    }
  }

  // Splices on this thread, as the epoll path does: io_uring runs its splice operation on a
  // kernel worker thread, a hand-over per pipe load. Writes what the pipe holds, then loads it
  // again, until the receive queue is empty (the burst is over: back to the inline receive) or
  // the sink is full (a readiness wait on it); a long burst yields now and then. Both sockets
  // are non-blocking: a splice to a socket waits for room unless the socket itself says not to.
  void pump(Flow& d) {
    for (int round = 0; round < kRoundsPerTurn; ++round) {
      while (d.pipe.held() > 0) {
        const ssize_t n = d.pipe.drainTo(d.to);
        if (n == -EAGAIN) {
          io_uring_sqe* sqe = track(&d == &up_ ? kWritableUp : kWritableDown);
          if (sqe == nullptr) return starved();
          return io_uring_prep_poll_add(sqe, d.to, POLLOUT);
        }
        if (n <= 0) return finish(sideOf(d.to));
        count(d, static_cast<std::size_t>(n));
      }
      const ssize_t n = d.pipe.fillFrom(d.from);
      if (n == -EAGAIN) {
        d.pipe = Pipe();
        d.setBurst(false);
        return receive(d);
      }
      if (n <= 0) return finish(sideOf(d.from));
    }
    io_uring_sqe* sqe = uring_.prepare(this, &d == &up_ ? kResumeUp : kResumeDown);
    if (sqe == nullptr) return starved();
    io_uring_prep_nop(sqe);
    ++pending_;
  }

  // An error or hang-up on the sink shows in the next splice to it.
  void writable(Flow& d, int result) {
    if (ended_ || run_) return;
    if (result < 0) return finish(sideOf(d.to));
    pump(d);
  }

  ClosedBy sideOf(int fd) const { return fd == client_ ? ClosedBy::client : ClosedBy::backend; }

  // The first direction to end closes both sides, the backend first; the operations still
  // pending on them are cancelled and complete into a relay that has ended.
  void finish(ClosedBy by) {
    if (ended_) return;
    ended_ = true;
    up_.pipe = Pipe();
    down_.pipe = Pipe();
    uring_.cancelAndClose(backend_, this, inFlight_ & kOnBackend);
    uring_.cancelAndCloseAfterBatch(client_, this, inFlight_ & kOnClient, kClientClosed);
    ++pending_;
    tally_->close(by);
  }

  void freeWhenDone() {
    if (ended_ && pending_ == 0) delete this;
  }

  // Every operation has come back: the descriptors and what is in flight go to the freeze, or
  // the relay ended meanwhile.
  void frozenNow() {
    const std::shared_ptr<FreezeRun> run = std::move(run_);
    if (ended_) {
      run->stays();
      return freeWhenDone();
    }
    run->frozen(freezeRelay(*tally_, client_, backend_, up_, up_.pipe, down_, down_.pipe));
    delete this;
  }

  IoUring& uring_;
  Registry& registry_;
  const tcp::endpoint peer_;
  const tcp::endpoint target_;
  const std::unique_ptr<RelayTally> tally_;
  const int client_;
  int backend_ = -1;
  std::size_t attempt_ = 0;
  int dialOps_ = 0;
  int connectResult_ = 0;
  bool timedOut_ = false;
  __kernel_timespec wait_{};      // of the connect time-out or the pause before an attempt
  int preambleResult_ = 0;        // of the send linked to the connect
  std::size_t preambleLeft_ = 0;  // leading the bytes up, not yet sent
  Flow up_;
  Flow down_;
  int pending_ = 0;
  unsigned inFlight_ = 0;  // a bit per tag of the socket operations pending
  bool ended_ = false;
  std::shared_ptr<FreezeRun> run_;  // while freezing
};

}  // namespace

void startIoUringRelay(IoUring& uring, Registry& registry, int fd, const tcp::endpoint& peer,
                       const tcp::endpoint& target, const std::string& backendAddress,
                       const std::string& listenAddress,
                       std::unique_ptr<const SessionInfo> session) {
  auto tally = std::make_unique<RelayTally>(listenAddress, backendAddress, std::move(session));
  (new IoUringRelay(uring, registry, fd, peer, target, std::move(tally)))->start();
}

void thawIoUringRelay(IoUring& uring, Registry& registry, FrozenRelay frozen) {
  const std::optional<tcp::endpoint> peer = peerOf(frozen.client);
  const std::optional<tcp::endpoint> target = peerOf(frozen.backend);
  std::unique_ptr<RelayTally> tally = thawTally(frozen);
  if (!peer || !target) {
    // A side that went away meanwhile ends the relay as it would have here.
    frozen.close();
    tally->close(peer ? ClosedBy::backend : ClosedBy::client);
    return;
  }
  (new IoUringRelay(uring, registry, frozen.client, *peer, *target, std::move(tally)))
      ->thaw(frozen);
}

}  // namespace zgw
