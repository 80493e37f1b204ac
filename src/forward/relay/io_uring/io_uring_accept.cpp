#include "forward/relay/io_uring/io_uring_accept.h"

#include <fcntl.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "forward/relay/engine.h"
#include "net/errors.h"
#include "net/injected_faults.h"
#include "net/io_pool.h"
#include "net/io_uring.h"
#include "net/listen.h"

namespace zgw {
namespace {

using asio::ip::tcp;

// Accepts kept armed per io_uring instance. A multishot accept would give no peer address, and
// asking for it would cost a system call per client.
constexpr unsigned kSlots = 8;

// What the io_uring instances of one listener share with the task that waits for them to stop.
struct Shared {
  IoUringClient serve;
  AcceptFailed failed;
  asio::any_io_executor home;  // the listener's
  tcp::acceptor* listener;
  PortGroup* group;
  asio::steady_timer* stopped;  // cancelled once every io_uring instance has stopped
  std::atomic<int> running{0};
  bool allStopped = false;  // on the listener's executor only
  bool closedOnFailure =
      false;  // by an io_uring instance whose `failed` said so; on the listener's executor
};

bool setOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Accepted sockets inherit no-delay from their listener, which spares a call per client.
bool prepareToShare(int fd) {
  return setOption(fd, SOL_SOCKET, SO_REUSEPORT, 1) && setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

// A socket of the listener's port group for another io_uring instance, with the listener's options;
// -1 when it cannot open, and that instance then accepts nothing for this listener.
int openSharing(const tcp::endpoint& local, int v6only) {
  const int fd = ::socket(local.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  bool ok = setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) && prepareToShare(fd);
  if (ok && local.protocol() == tcp::v6()) ok = setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6only);
#if defined(IP_FREEBIND)
  if (ok) ok = setOption(fd, IPPROTO_IP, IP_FREEBIND, 1);
#endif
  ok = ok && ::bind(fd, local.data(), static_cast<socklen_t>(local.size())) == 0 &&
       ::listen(fd, SOMAXCONN) == 0;
  if (ok) return fd;
  ::close(fd);
  return -1;
}

// The accepts of one listener socket on one io_uring instance.
class alignas(16) IoUringAcceptor final : public IoUringTask {
 public:
  IoUringAcceptor(IoUring& uring, int fd, std::shared_ptr<Shared> shared)
      : uring_(uring), fd_(fd), shared_(std::move(shared)) {}

  void start() {
    for (unsigned slot = 0; slot < kSlots; ++slot) accept(slot);
  }

  void stop() {
    stopping_ = true;
    for (unsigned slot = 0; slot < kSlots; ++slot) {
      // With no entry for a cancel, the shutdown ends every accept pending on the socket.
      if (slots_[slot].armed && !uring_.cancel(this, slot)) {
        ::shutdown(fd_, SHUT_RD);
        break;
      }
    }
    if (pausing_) pause_.cancel();
    if (pending_ == 0) end();
  }

  void complete(unsigned tag, int result) override {
    --pending_;
    if (tag == kPauseTag) {
      pausing_ = false;
      for (unsigned slot = 0; slot < kSlots && !stopping_; ++slot) {
        if (!slots_[slot].armed) accept(slot);
      }
    } else {
      slots_[tag].armed = false;
      accepted(tag, result);
    }
    if (stopping_ && pending_ == 0) end();
  }

 private:
  static constexpr unsigned kPauseTag = kSlots;

  struct Slot {
    sockaddr_storage peer{};
    socklen_t size = 0;
    bool armed = false;
  };

  void accept(unsigned slot) {
    io_uring_sqe* sqe = uring_.prepare(this, slot);
    if (sqe == nullptr) return pause();
    Slot& s = slots_[slot];
    s.size = sizeof s.peer;
    s.armed = true;
    // Non-blocking, as a burst is spliced with calls of this thread that must not wait.
    io_uring_prep_accept(sqe, fd_, reinterpret_cast<sockaddr*>(&s.peer), &s.size,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
    ++pending_;
  }

  // The slots left unarmed are armed again after the pause. A timer of the thread's own, as
  // the io_uring instance may have no entry to spare for one.
  void pause() {
    if (pausing_) return;
    pausing_ = true;
    ++pending_;
    pause_.expires_after(kResourcePause);
    pause_.async_wait([this](std::error_code) { complete(kPauseTag, 0); });
  }

  void accepted(unsigned slot, int result) {
    if (result >= 0) {
      // Taken before the cancel: the client is served here all the same, even during a reload.
      tcp::endpoint peer;
      std::memcpy(peer.data(), &slots_[slot].peer,
                  std::min<std::size_t>(slots_[slot].size, peer.capacity()));
      peer.resize(std::min<std::size_t>(slots_[slot].size, peer.capacity()));
      shared_->serve(uring_, result, peer);
      if (!stopping_) accept(slot);
      return;
    }
    if (stopping_ || result == -ECANCELED) return;
    switch (afterAcceptError(errnoCode(-result), shared_->failed)) {
      case AfterAcceptError::again:
        return accept(slot);
      case AfterAcceptError::pause:
        return pause();
      case AfterAcceptError::stop:
        return closeListener();
    }
  }

  // Its close is what the task waits for; the task then stops every io_uring instance.
  void closeListener() {
    asio::post(shared_->home, [shared = shared_] {
      shared->closedOnFailure = true;
      std::error_code ignored;
      shared->listener->close(ignored);
    });
  }

  void end() {
    {
      std::lock_guard hold(shared_->group->lock);
      std::erase(shared_->group->fds, fd_);
    }
    ::close(fd_);
    if (shared_->running.fetch_sub(1) == 1) {
      // The waiting task ends only once this has run, so its timer is still there.
      asio::post(shared_->home, [shared = shared_] {
        shared->allStopped = true;
        shared->stopped->cancel();
      });
    }
    delete this;
  }

  IoUring& uring_;
  const int fd_;
  const std::shared_ptr<Shared> shared_;
  std::array<Slot, kSlots> slots_{};
  asio::steady_timer pause_{uring_.executor()};
  int pending_ = 0;
  bool pausing_ = false;
  bool stopping_ = false;
};

struct Started {
  IoUringAcceptor* acceptor;
  asio::io_context* context;
};

}  // namespace

asio::awaitable<void> acceptIoUring(tcp::acceptor& listener, PortGroup& group, IoUringClient serve,
                                    AcceptFailed failed) {
  IoPool& pool = *installedIoPool();
  asio::steady_timer stopped(co_await asio::this_coro::executor);
  auto shared = std::make_shared<Shared>();
  shared->serve = std::move(serve);
  shared->failed = std::move(failed);
  shared->home = co_await asio::this_coro::executor;
  shared->listener = &listener;
  shared->group = &group;
  shared->stopped = &stopped;

  std::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  int v6only = 0;
  socklen_t size = sizeof v6only;
  if (local.protocol() == tcp::v6()) {
    (void)::getsockopt(listener.native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &size);
  }
  const bool sharing = !ec && prepareToShare(listener.native_handle());
  // The listener's own socket goes to the io_uring instance of its own thread, whose reactor
  // watches it too, as a descriptor of the io_uring instance's own: the listener's number may serve
  // another socket as soon as the listener is closed, while the io_uring instance is still
  // accepting.
  asio::execution_context& home = asio::query(listener.get_executor(), asio::execution::context);
  std::size_t own = 0;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (&pool.at(i) == &home) own = i;
  }
  std::vector<Started> started;
  const auto startOn = [&](std::size_t i, int fd) {
    auto* acceptor = new IoUringAcceptor(*IoUring::of(pool.at(i)), fd, shared);
    started.push_back({acceptor, &pool.at(i)});
    shared->running.fetch_add(1);
    asio::post(pool.at(i), [acceptor] { acceptor->start(); });
  };
  std::vector<int> handed;
  {
    std::lock_guard hold(group.lock);
    handed = group.fds;
  }
  std::size_t next = 0;  // of `handed`
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (i == own) {
      if (const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0); fd >= 0) {
        startOn(i, fd);
      }
    } else if (next < handed.size()) {
      startOn(i, handed[next++]);
    } else if (const int fd = sharing ? openSharing(local, v6only) : -1; fd >= 0) {
      {
        std::lock_guard hold(group.lock);
        group.fds.push_back(fd);
      }
      startOn(i, fd);
    }
  }
  // More sockets than rings (a process with fewer threads): they share the rings, since closing
  // one would reset the clients queued on it.
  for (std::size_t i = 0; next < handed.size(); ++i) startOn(i % pool.size(), handed[next++]);

  // A listening socket never reports an exception: this waits for its close alone, which then
  // counts as the failed accept that ends the accepting.
  std::error_code closed;
  while (!closed)
    std::tie(closed) = co_await listener.async_wait(tcp::acceptor::wait_error, nothrow);
  if (const int delay = injectedFaults.ringStopDelayMs.load()) {
    stopped.expires_after(std::chrono::milliseconds(delay));
    (void)co_await stopped.async_wait(nothrow);
  }
  shared->allStopped = started.empty();
  for (const Started& s : started) {
    asio::post(*s.context, [acceptor = s.acceptor] { acceptor->stop(); });
  }
  while (!shared->allStopped) {
    stopped.expires_at(asio::steady_timer::time_point::max());
    (void)co_await stopped.async_wait(nothrow);
  }
  // Only now does the port refuse: the io_uring instances held the listening socket until they
  // stopped.
  if (!shared->closedOnFailure) (void)shared->failed(closed);
}

}  // namespace zgw
