#include "forward/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "forward/copy_buffer.h"
#include "log/line_throttle.h"
#include "log/logger.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "net/listen.h"

namespace zgw {
namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kChunk = kCopyBufferSize;
using Buffer = CopyBuffer;
// A splice from TCP fills one pipe slot per received segment piece: a default pipe (16 slots)
// takes about 30 KiB a call on loopback, hence kPipeSize several times that.
constexpr std::size_t kEarlyBytes = 1024;  // a request line and headers, typically

// Clients closed because the gateway itself ran short: a line a second at most, gateway-wide.
LineThrottle shortageLines(std::chrono::seconds(1));

// Pipe capacity of all relays together; a pipe is counted from before it is made until it is
// closed, so the budget holds at every moment.
std::atomic<std::size_t> pipeCapacityInUse{0};

// A pipe for splice(2): bulk data then moves between the sockets without a copy through user
// space. One is made per bulk burst rather than pooled, so that an idle gateway holds no
// descriptor beyond its sockets.
class Pipe {
 public:
  Pipe() = default;
  Pipe(Pipe&& other) noexcept
      : held(std::exchange(other.held, 0)),
        read_(std::exchange(other.read_, -1)),
        write_(std::exchange(other.write_, -1)) {}
  Pipe& operator=(Pipe&& other) noexcept {
    std::swap(held, other.held);
    std::swap(read_, other.read_);
    std::swap(write_, other.write_);
    return *this;
  }
  ~Pipe() {
    if (read_ < 0) return;
    ::close(read_);
    ::close(write_);
    pipeCapacityInUse.fetch_sub(kPipeSize, std::memory_order_relaxed);
  }

  // An invalid pipe when the budget is spent or the system refuses one: the burst is then
  // copied instead.
  static Pipe open() {
    Pipe pipe;
    if (pipeCapacityInUse.fetch_add(kPipeSize, std::memory_order_relaxed) + kPipeSize >
        kPipeBudget) {
      pipeCapacityInUse.fetch_sub(kPipeSize, std::memory_order_relaxed);
      return pipe;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      pipeCapacityInUse.fetch_sub(kPipeSize, std::memory_order_relaxed);
      return pipe;
    }
    pipe.read_ = fds[0];
    pipe.write_ = fds[1];
    // Refused past the user's pipe allowance.
    if (::fcntl(pipe.write_, F_SETPIPE_SZ, static_cast<int>(kPipeSize)) < 0) pipe = Pipe();
    return pipe;
  }

  bool valid() const { return read_ >= 0; }
  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }

  std::size_t held = 0;  // bytes in the pipe, not yet passed on

 private:
  int read_ = -1;
  int write_ = -1;
};

void closeQuietly(tcp::socket& socket) {
  std::error_code ignored;
  socket.close(ignored);
}

// Both directions of one relayed connection, driven by completion handlers on the sockets'
// shared executor; it is freed with the last of its handlers. An idle relay holds its two
// sockets and two pending reads into small inline buffers, with no coroutine frame. A read that
// fills its inline buffer starts a burst, which borrows a copy buffer and, once a copy read fills
// that too, a pipe, each only until the burst has drained.
class Relay {
 public:
  Relay(tcp::socket client, tcp::socket backend, std::unique_ptr<RelayTally> tally)
      : client_(std::move(client)), backend_(std::move(backend)), tally_(std::move(tally)) {}

  void start() {
    read(up_);
    read(down_);
  }

 private:
  static constexpr std::size_t kInline = 256;
  static constexpr int kRoundsPerTurn = 16;

  struct Direction {
    Direction(tcp::socket& source, tcp::socket& sink) : from(source), to(sink) {}
    tcp::socket& from;
    tcp::socket& to;
    std::array<char, kInline> first;  // what the pending read brings in
    const char* unsent = nullptr;     // read and not yet written: in `first` or in `lent`
    std::size_t unsentSize = 0;
    bool burst = false;  // the last read filled its buffer: more is likely queued
    Buffer lent;
    Pipe pipe;
  };

  enum class Step { again, wait, end };

  // Each pending handler owns a share of the relay, so that the relay also goes with handlers an
  // io_context destroys unrun at shutdown. One executor runs them all: a plain count will do.
  class Hold {
   public:
    explicit Hold(Relay* relay) : relay_(relay) { ++relay_->holds_; }
    Hold(Hold&& other) noexcept : relay_(std::exchange(other.relay_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (relay_ && --relay_->holds_ == 0) delete relay_;
    }

   private:
    Relay* relay_;
  };

  // A read rather than a readiness wait: Asio then re-arms the descriptor without a system call.
  void read(Direction& d) {
    d.from.async_read_some(asio::buffer(d.first),
                           [this, &d, hold = Hold(this)](std::error_code ec, std::size_t n) {
                             if (ec || ended_) return finish(sideOf(d.from));
                             d.unsent = d.first.data();
                             d.unsentSize = n;
                             d.burst = n == kInline;
                             proceed(d);
                           });
  }

  void waitWritable(Direction& d) {
    d.to.async_wait(tcp::socket::wait_write, [this, &d, hold = Hold(this)](std::error_code ec) {
      if (ec || ended_) return finish(sideOf(d.to));
      proceed(d);
    });
  }

  // Writes what is held, then reads on while the burst lasts. A short read emptied the receive
  // queue, so the next inline read re-arms readiness. A long burst yields now and then, so that
  // the other connections of this thread keep their turn.
  void proceed(Direction& d) {
    for (int round = 0;; ++round) {
      const Step flushed = flush(d);
      if (flushed == Step::end) return finish(sideOf(d.to));
      if (flushed == Step::wait) return waitWritable(d);
      if (!d.burst) {
        if (d.lent) giveBack(std::move(d.lent));
        d.pipe = Pipe();
        return read(d);
      }
      if (round == kRoundsPerTurn) return yield(d);
      if (fill(d) == Step::end) return finish(sideOf(d.from));
    }
  }

  void yield(Direction& d) {
    asio::post(d.from.get_executor(), [this, &d, hold = Hold(this)] {
      if (!ended_) proceed(d);
    });
  }

  Step flush(Direction& d) {
    if (d.unsentSize > 0) {
      std::error_code ec;
      const std::size_t n = d.to.write_some(asio::buffer(d.unsent, d.unsentSize), ec);
      if (ec && ec != asio::error::would_block) return Step::end;
      count(d, n);
      d.unsent += n;
      d.unsentSize -= n;
      if (d.unsentSize > 0) return Step::wait;
    }
    while (d.pipe.held > 0) {
      const ssize_t n = ::splice(d.pipe.readEnd(), nullptr, d.to.native_handle(), nullptr,
                                 d.pipe.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EAGAIN) return Step::wait;
      if (n <= 0) return Step::end;
      count(d, static_cast<std::size_t>(n));
      d.pipe.held -= static_cast<std::size_t>(n);
    }
    return Step::again;
  }

  // Reads the next piece of a burst into the pipe or the copy buffer; ends the burst once the
  // receive queue is empty.
  Step fill(Direction& d) {
    if (d.pipe.valid()) {
      // Everything copied has been written: the pipe carries the burst from here on, and a
      // receiver that stalls it holds no copy buffer as well.
      if (d.lent) giveBack(std::move(d.lent));
      const ssize_t n = ::splice(d.from.native_handle(), nullptr, d.pipe.writeEnd(), nullptr,
                                 kPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return Step::end;
      d.pipe.held = n > 0 ? static_cast<std::size_t>(n) : 0;
      // A splice stops short at the pipe's slots as often as at an empty queue: only EAGAIN
      // ends the burst.
      d.burst = n > 0;
      return Step::again;
    }
    if (!d.lent) d.lent = lendBuffer();
    // Short of memory, the burst goes on through the small buffer every relay has.
    const asio::mutable_buffer into =
        d.lent ? asio::buffer(d.lent.get(), kChunk) : asio::buffer(d.first);
    std::error_code ec;
    const std::size_t n = d.from.read_some(into, ec);
    if (ec && ec != asio::error::would_block) return Step::end;
    d.unsent = static_cast<const char*>(into.data());
    d.unsentSize = n;
    d.burst = n == into.size();
    // Bulk data from here on moves through a pipe, without a copy through user space.
    if (d.burst) d.pipe = Pipe::open();
    return Step::again;
  }

  // Bytes written to `d.to`.
  void count(const Direction& d, std::size_t n) {
    if (&d == &up_) {
      tally_->addUp(n);
    } else {
      tally_->addDown(n);
    }
  }

  ClosedBy sideOf(const tcp::socket& socket) const {
    return &socket == &client_ ? ClosedBy::client : ClosedBy::backend;
  }

  // The first direction to end closes both sockets, the backend first; the other one's pending
  // operation then fails, and its handler lets go of the relay. `by` is whose end that was.
  void finish(ClosedBy by) {
    if (ended_) return;
    ended_ = true;
    closeQuietly(backend_);
    closeQuietly(client_);
    tally_->close(by);
  }

  tcp::socket client_;
  tcp::socket backend_;
  const std::unique_ptr<RelayTally> tally_;
  Direction up_{client_, backend_};
  Direction down_{backend_, client_};
  bool ended_ = false;
  int holds_ = 0;
};

// The preamble, and after it whatever the client has sent already: a client that speaks first
// (HTTP, TLS) then costs the backend one segment and one wake-up instead of two. A read error is
// left for the relay, whose first read meets the end of the stream.
std::string preambleWithEarlyBytes(std::string preamble, tcp::socket& client) {
  const std::size_t size = preamble.size();
  preamble.resize(size + kEarlyBytes);
  std::error_code ec;
  const std::size_t got = client.read_some(asio::buffer(preamble.data() + size, kEarlyBytes), ec);
  preamble.resize(size + (ec ? 0 : got));
  return preamble;
}

// Tries the write at once (a fresh connection has room for it) and waits only for the rest. A
// failure shows again on the relay's first operation, which then ends it. True when all went.
asio::awaitable<bool> sendPreamble(tcp::socket& to, const std::string& bytes) {
  std::error_code ec;
  const std::size_t sent = to.write_some(asio::buffer(bytes), ec);
  if (ec && ec != asio::error::would_block) co_return false;
  if (sent == bytes.size()) co_return true;
  const auto [rest, n] = co_await asio::async_write(
      to, asio::buffer(bytes.data() + sent, bytes.size() - sent), nothrow);
  co_return !rest;
}

// The error of the last attempt, or at once the gateway's own shortage of descriptors or memory,
// which says nothing about the backend.
asio::awaitable<std::error_code> dialBackend(tcp::socket& backend, const std::string& address,
                                             const ConnectSchedule& schedule) {
  asio::steady_timer pause(backend.get_executor());
  std::error_code ec;
  for (std::size_t attempt = 0; attempt < schedule.waitBefore.size(); ++attempt) {
    if (schedule.waitBefore[attempt].count() > 0) {
      pause.expires_after(schedule.waitBefore[attempt]);
      co_await pause.async_wait(nothrow);
    }
    ec = co_await connectWithin(backend, address, schedule.connectTimeout);
    if (!ec || isResourceShortage(ec)) co_return ec;
    connectAttemptFailed(attempt, address, ec);
  }
  co_return ec;
}

}  // namespace

std::string Pad(std::string_view bytes, std::size_t size) {
  if (bytes.size() + 1 > size) return {};
  std::string out(bytes);
  out.resize(size, '\0');
  return out;
}

void connectAttemptFailed(std::size_t attempt, const std::string& address,
                          const std::error_code& ec) {
  if (attempt == 1) {
    gatewayLogger().Write("[ERROR] Connect to ZorvelFTP " + address + " failed: " + ec.message());
  }
}

void backendUnreachable(Registry& registry, RelayTally& tally) {
  tally.connectFailed();
  tally.close(ClosedBy::backend);
  if (registry.DelProxy(tally.listenAddress(), tally.backendAddress())) {
    ++registry.counts.backendsWithdrawn;
  }
}

void gatewayShort(RelayTally& tally, const tcp::endpoint& peer, const std::error_code& ec) {
  tally.close(ClosedBy::gateway);
  if (auto line =
          shortageLines.admit("[ERROR] Client " + addressText(peer) +
                              " closed, the gateway is short of resources: " + ec.message());
      !line.empty()) {
    gatewayLogger().Write(std::move(line));
  }
}

void tuneRelaySocket(tcp::socket& socket) {
  // A socket the peer has already reset refuses options; the relay then ends on its own errors.
  // Keep-alive is left off as every new socket has it: setting it again costs a system call.
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!socket.non_blocking()) socket.non_blocking(true, ignored);
}

void startRelay(tcp::socket client, tcp::socket backend, std::unique_ptr<RelayTally> tally) {
  (new Relay(std::move(client), std::move(backend), std::move(tally)))->start();
}

asio::awaitable<void> handle(Registry& registry, tcp::socket client, tcp::endpoint peer,
                             std::string backendAddress, std::string listenAddress,
                             const ConnectSchedule& schedule,
                             std::unique_ptr<const SessionInfo> session) {
  auto tally = std::make_unique<RelayTally>(listenAddress, backendAddress, std::move(session));
  tuneRelaySocket(client);
  tcp::socket backend(client.get_executor());
  // On every failure the client is closed with its socket, without a byte sent to it.
  if (const std::error_code ec = co_await dialBackend(backend, backendAddress, schedule)) {
    if (isResourceShortage(ec)) {
      gatewayShort(*tally, peer, ec);
    } else {
      backendUnreachable(registry, *tally);
    }
    co_return;
  }
  tuneRelaySocket(backend);

  // The preamble is on the wire before any client byte: the copies start only after it.
  std::string preamble = Pad(clientIpText(peer.address()), kPreambleSize);
  if (!preamble.empty()) {
    const std::string bytes = preambleWithEarlyBytes(std::move(preamble), client);
    if (co_await sendPreamble(backend, bytes)) tally->addUp(bytes.size() - kPreambleSize);
  }
  startRelay(std::move(client), std::move(backend), std::move(tally));
}

}  // namespace zgw
