#include "net/io_uring.h"

#include <liburing.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/post.hpp>
#include <atomic>
#include <bit>
#include <utility>

#include "net/errors.h"
#include "net/injected_faults.h"
#include "net/io_pool.h"

namespace zgw {

struct IoUring::Handle {
  io_uring ring{};
  bool open = false;
  ~Handle() {
    if (open) io_uring_queue_exit(&ring);
  }
};

asio::execution_context::id IoUring::id;

namespace {

constexpr unsigned kEntries = 1024;
// Idle relays hold pending operations, not completion slots; the slots take bursts of ends.
constexpr unsigned kCompletionEntries = 16384;
constexpr unsigned kReapBatch = 256;
// A busy io_uring instance gives the rest of its thread a turn after this many rounds.
constexpr int kRoundsPerTurn = 16;
constexpr std::uintptr_t kTagMask = 15;
constexpr unsigned kNoCloseTag = ~0u;

std::uint64_t userData(IoUringTask* task, unsigned tag) {
  return task == nullptr ? 0 : reinterpret_cast<std::uintptr_t>(task) | tag;
}

struct NeededOp {
  int op;
  const char* name;
};

// The socket operation stands for cancelling by descriptor, which came with it (5.19) and which
// no probe shows.
constexpr NeededOp kNeeded[] = {
    {IORING_OP_ACCEPT, "accept"},
    {IORING_OP_CONNECT, "connect"},
    {IORING_OP_SEND, "send"},
    {IORING_OP_RECV, "recv"},
    {IORING_OP_CLOSE, "close"},
    {IORING_OP_ASYNC_CANCEL, "cancel"},
    {IORING_OP_POLL_ADD, "poll"},
    {IORING_OP_TIMEOUT, "timeout"},
    {IORING_OP_LINK_TIMEOUT, "link timeout"},
    {IORING_OP_SOCKET, "socket (Linux 5.19)"},
};

}  // namespace

IoUring::IoUring(asio::execution_context& context)
    : asio::execution_context::service(context),
      io_(static_cast<asio::io_context&>(context)),
      ring_(std::make_unique<Handle>()),
      wake_(io_) {}

std::error_code IoUring::open() {
  io_uring_params params{};
  // Cooperative: a completion does not interrupt the thread while it runs; its kernel part
  // waits for the thread's next system call, which every batch makes anyway.
  params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN;
  params.cq_entries = kCompletionEntries;
  if (const int r = io_uring_queue_init_params(kEntries, &ring_->ring, &params); r < 0) {
    return errnoCode(-r);
  }
  ring_->open = true;
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return errnoCode(errno);
  std::error_code ec;
  wake_.assign(wakeFd, ec);
  if (ec) {
    ::close(wakeFd);
    return ec;
  }
  if (const int r = io_uring_register_eventfd(&ring_->ring, wakeFd); r < 0) return errnoCode(-r);
  watch();
  return {};
}

IoUring::~IoUring() = default;

IoUring* IoUring::of(asio::execution_context& context) {
  return asio::has_service<IoUring>(context) ? &asio::use_service<IoUring>(context) : nullptr;
}

io_uring_sqe* IoUring::prepare(IoUringTask* task, unsigned tag) {
  return reserve(1) ? entry(task, tag) : nullptr;
}

bool IoUring::reserve(unsigned count) {
  const auto room = [&] {
    return !injected(injectedFaults.ringEntries) && io_uring_sq_space_left(&ring_->ring) >= count;
  };
  if (room()) return true;
  // A full queue goes to the kernel at once; the batch goes on filling a fresh one. The kernel
  // takes none while its completion queue overflows.
  (void)io_uring_submit(&ring_->ring);
  return room();
}

io_uring_sqe* IoUring::entry(IoUringTask* task, unsigned tag) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
  io_uring_sqe_set_data64(sqe, userData(task, tag));
  flushSoon();
  return sqe;
}

bool IoUring::cancel(IoUringTask* task, unsigned tag) {
  io_uring_sqe* sqe = prepare(nullptr, 0);
  if (sqe != nullptr) io_uring_prep_cancel64(sqe, userData(task, tag), 0);
  return sqe != nullptr;
}

void IoUring::cancelAndClose(int fd, IoUringTask* task, unsigned pending) {
  close({fd, task, pending, kNoCloseTag});
}

void IoUring::cancelAndCloseAfterBatch(int fd, IoUringTask* task, unsigned pending,
                                       unsigned closeTag) {
  laterCloses_.push_back({fd, task, pending, closeTag});
  flushSoon();
}

void IoUring::close(const LaterClose& close) {
  const bool tracked = close.closeTag != kNoCloseTag;
  if (!reserve(static_cast<unsigned>(std::popcount(close.pending)) + 1)) {
    ::shutdown(close.fd, SHUT_RDWR);
    ::close(close.fd);
    // Outside any task's completion: a later close runs after the batch.
    if (tracked) close.task->complete(close.closeTag, 0);
    return;
  }
  for (unsigned tag = 0; tag <= kTagMask; ++tag) {
    if ((close.pending & (1u << tag)) == 0) continue;
    io_uring_sqe* cancel = entry(nullptr, 0);
    io_uring_prep_cancel64(cancel, userData(close.task, tag), 0);
    // Hard: a cancel that finds the operation done already fails, and the close must still come.
    cancel->flags |= IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS;
  }
  io_uring_sqe* sqe = entry(tracked ? close.task : nullptr, tracked ? close.closeTag : 0);
  io_uring_prep_close(sqe, close.fd);
  if (!tracked) sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
}

void IoUring::flushSoon() {
  // Inside a batch the batch submits; outside one, a turn of this thread does.
  if (inBatch_ || flushPosted_) return;
  flushPosted_ = true;
  asio::post(io_, [this] {
    flushPosted_ = false;
    submit();
  });
}

void IoUring::submit() {
  if (io_uring_sq_ready(&ring_->ring) > 0) (void)io_uring_submit(&ring_->ring);
  if (laterCloses_.empty()) return;
  // The kernel releases the sockets a batch closed, in its own order, before the call returns;
  // only a later call can put a close after them.
  std::vector<LaterClose> closes;
  closes.swap(laterCloses_);
  for (const LaterClose& later : closes) close(later);
  (void)io_uring_submit(&ring_->ring);
}

void IoUring::watch() {
  // A read rather than a readiness wait: re-arming a wait costs the reactor an epoll_ctl, and an
  // eventfd left unread stays ready. The buffer is larger than the eight bytes a read gives, so
  // the reactor learns that the descriptor is drained and waits for its next edge instead of
  // trying another read.
  wake_.async_read_some(asio::buffer(wakeCount_), [this](std::error_code ec, std::size_t) {
    if (!ec) onWake();
  });
}

void IoUring::onWake() {
  // What the batch's own submissions complete at once (most sends) is reaped in its next round;
  // signalled, it would wake the thread once more for nothing.
  (void)io_uring_cq_eventfd_toggle(&ring_->ring, false);
  inBatch_ = true;
  const bool drained = reap();
  inBatch_ = false;
  (void)io_uring_cq_eventfd_toggle(&ring_->ring, true);
  // A completion posted while the signal was off is found here.
  if (drained && io_uring_cq_ready(&ring_->ring) == 0) return watch();
  asio::post(io_, [this] { onWake(); });
}

// Not checked for its dynamic type by UBSan: the check probes memory through a pipe, and in a
// gateway out of descriptors the probe fails and the check reports a sound task as corrupt.
__attribute__((no_sanitize("vptr"))) bool IoUring::reap() {
  std::array<io_uring_cqe*, kReapBatch> cqes;
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    const unsigned seen = io_uring_peek_batch_cqe(&ring_->ring, cqes.data(), kReapBatch);
    for (unsigned i = 0; i < seen; ++i) {
      const std::uint64_t data = io_uring_cqe_get_data64(cqes[i]);
      if (data == 0) continue;
      auto* task = reinterpret_cast<IoUringTask*>(static_cast<std::uintptr_t>(data) & ~kTagMask);
      task->complete(static_cast<unsigned>(data & kTagMask), cqes[i]->res);
    }
    io_uring_cq_advance(&ring_->ring, seen);
    submit();
    if (seen == 0) return true;
  }
  return io_uring_cq_ready(&ring_->ring) == 0;
}

void IoUring::shutdown() {
  std::error_code ignored;
  wake_.close(ignored);
}

std::string ioUringUnavailable() {
  IoUring::Handle probeRing;
  if (const int r = io_uring_queue_init(8, &probeRing.ring, 0); r < 0) {
    return "io_uring_setup: " + errnoCode(-r).message();
  }
  probeRing.open = true;
  io_uring_probe* probe = io_uring_get_probe_ring(&probeRing.ring);
  if (probe == nullptr) return "the kernel gives no operation probe";
  std::string missing;
  for (const NeededOp& needed : kNeeded) {
    if (!io_uring_opcode_supported(probe, needed.op)) {
      missing = needed.name;
      break;
    }
  }
  io_uring_free_probe(probe);
  return missing.empty() ? std::string() : "the kernel lacks the " + missing + " operation";
}

std::error_code installIoUring(IoPool& pool) {
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (const std::error_code ec = asio::use_service<IoUring>(pool.at(i)).open()) return ec;
  }
  return {};
}

}  // namespace zgw
