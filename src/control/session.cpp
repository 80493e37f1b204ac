#include "control/session.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <exception>
#include <optional>
#include <tuple>
#include <vector>

#include "log/logger.h"
#include "net/errors.h"

namespace zgw {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadSize = 1024;
constexpr int kTimeoutsInARow = 3;

std::error_code timedOut() {
  return std::make_error_code(std::errc::timed_out);
}

asio::awaitable<void> expiry(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(nothrow);
}

// The result of `op`, or nullopt when `deadline` comes first (the operation is then cancelled;
// a cancelled TLS read keeps what it already took in for the next read).
template <class T>
asio::awaitable<std::optional<T>> beforeDeadline(asio::awaitable<T> op,
                                                 Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return std::nullopt;
  auto result = co_await (std::move(op) || expiry(deadline));
  if (result.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(result));
}

// Reads of one session. The TLS state (some 85 KiB of buffers) is built only once the peer has
// sent something: a peer that opens the port and never speaks then costs its socket and a few
// frames. The first read performs the handshake; a failed handshake is final and every later
// read reports its error at once.
class MessageReader {
 public:
  MessageReader(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
      : socket_(std::move(socket)), tls_(std::move(tls)) {}

  // Where replies go; there once a read has succeeded.
  ControlStream& stream() { return *stream_; }

  // Ends the session: its pending read fails, and that is no error of the connection's.
  void hangUp() {
    hungUp_ = true;
    std::error_code ignored;
    if (stream_) {
      stream_->lowest_layer().close(ignored);
    } else {
      socket_.close(ignored);
    }
  }

  asio::awaitable<std::tuple<std::error_code, std::size_t>> read(asio::mutable_buffer into,
                                                                 Clock::time_point deadline) {
    if (!handshake_) handshake_ = co_await handshake(deadline);
    if (*handshake_) co_return std::tuple{*handshake_, std::size_t{0}};
    const auto got = co_await beforeDeadline(stream_->async_read_some(into, nothrow), deadline);
    co_return got ? *got : std::tuple{timedOut(), std::size_t{0}};
  }

 private:
  asio::awaitable<std::error_code> handshake(Clock::time_point deadline) {
    const auto spoke =
        co_await beforeDeadline(socket_.async_wait(tcp::socket::wait_read, nothrow), deadline);
    if (!spoke) co_return timedOut();
    if (const auto [ec] = *spoke; ec) co_return ec;
    // A peer that closed without a byte needs no TLS state to be told so; the error is the one
    // the handshake would give.
    char first;
    std::error_code peeked;
    socket_.receive(asio::buffer(&first, 1), tcp::socket::message_peek, peeked);
    if (peeked == asio::error::eof) co_return asio::ssl::error::stream_truncated;
    stream_.emplace(std::move(socket_), *tls_);
    const auto done =
        co_await beforeDeadline(stream_->async_handshake(ControlStream::server, nothrow), deadline);
    co_return done ? std::get<0>(*done) : timedOut();
  }

  tcp::socket socket_;  // until the peer first speaks
  std::shared_ptr<asio::ssl::context> tls_;
  std::optional<ControlStream> stream_;
  std::optional<std::error_code> handshake_;
  bool hungUp_ = false;

 public:
  bool hungUp() const { return hungUp_; }
};

[[nodiscard]] asio::awaitable<std::error_code> writeReply(ControlStream& stream,
                                                          const std::string& reply,
                                                          Clock::time_point deadline) {
  if (reply.empty()) co_return std::error_code{};
  const auto done =
      co_await beforeDeadline(asio::async_write(stream, asio::buffer(reply), nothrow), deadline);
  co_return done ? std::get<0>(*done) : timedOut();
}

// The read loop; returns when the session is over.
asio::awaitable<void> serve(MessageReader& reader, const std::shared_ptr<controlConn>& conn,
                            SessionContext& ctx, const SessionTimings& timings,
                            std::optional<LoginLimits::Waiting>& waiting) {
  // On the heap: a frame this large trips GCC 12's mismatched-delete warning under sanitizers.
  std::vector<char> buffer(kReadSize);
  int timeouts = 0;
  // Until login nothing the peer sends keeps the connection beyond its lifetime.
  const auto loginDeadline = Clock::now() + timings.loginLifetime;
  const auto deadline = [&] {
    return conn->loggedIn ? conn->deadline : std::min(conn->deadline, loginDeadline);
  };
  const auto loginOverdue = [&] { return !conn->loggedIn && Clock::now() >= loginDeadline; };
  while (!loginOverdue()) {
    const auto [readError, n] = co_await reader.read(asio::buffer(buffer), deadline());
    if (readError) {
      if (reader.hungUp()) co_return;
      if (timeouts == kTimeoutsInARow || readError != std::errc::timed_out) {
        gatewayLogger().Write("[ERROR] ZorvelFTP control read error: " + readError.message());
        co_return;
      }
      if (loginOverdue()) break;
      gatewayLogger().Write("[ERROR] ZorvelFTP control timeout error: " + readError.message());
      conn->deadline = Clock::now() + timings.timeoutExtension;
      ++timeouts;
      continue;
    }
    const std::string reply = co_await parseBuffer(std::string(buffer.data(), n), conn, ctx);
    if (conn->loggedIn) waiting.reset();
    if (loginOverdue()) break;
    if (const auto writeError = co_await writeReply(reader.stream(), reply, deadline())) {
      gatewayLogger().Write("[ERROR] ZorvelFTP control write error: " + writeError.message());
      co_return;
    }
    timeouts = 0;
  }
  gatewayLogger().Write(
      "[ERROR] ZorvelFTP control " + conn->remoteAddress + " did not log in within " +
      std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(timings.loginLifetime).count()) +
      " seconds");
}

// Entries are "listen,backend"; one that does not split in two was never ours to withdraw.
void withdrawRules(controlConn& conn, Registry& registry) {
  for (const std::string& entry : conn.copy()) {
    const auto comma = entry.find(',');
    if (comma == std::string::npos || entry.find(',', comma + 1) != std::string::npos) continue;
    if (registry.DelProxy(entry.substr(0, comma), entry.substr(comma + 1))) conn.remove(entry);
  }
}

void lowerControlConnCount(std::atomic<std::int64_t>& count) {
  auto value = count.load();
  while (value > 0 && !count.compare_exchange_weak(value, value - 1)) {
  }
}

}  // namespace

asio::awaitable<void> handleControlConn(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                        std::shared_ptr<controlConn> conn, SessionContext ctx,
                                        SessionTimings timings, LoginLimits::Waiting waiting) {
  ++ctx.counts.connections;
  const auto listed = ctx.counts.open.enter(conn);
  gatewayLogger().Write("[INFO] ZorvelFTP control connected from " + conn->remoteAddress);

  // A failure inside the loop still withdraws the rules, or clients would keep reaching a
  // backend that is gone; the guard logs it afterwards.
  std::exception_ptr failure;
  try {
    const auto strand = socket.get_executor();
    MessageReader reader(std::move(socket), std::move(tls));
    const auto hangUp = std::make_shared<ControlSessions::HangUp>(
        ControlSessions::HangUp{strand, [&reader] { reader.hangUp(); }});
    ctx.counts.sessions.add(hangUp);
    std::optional<LoginLimits::Waiting> held(std::move(waiting));
    co_await serve(reader, conn, ctx, timings, held);
  } catch (...) {
    failure = std::current_exception();
  }

  withdrawRules(*conn, ctx.registry);
  lowerControlConnCount(ctx.counts.connections);
  gatewayLogger().Write("[INFO] ZorvelFTP control " + conn->remoteAddress + " disconnected.");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zgw
