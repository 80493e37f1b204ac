/*
 * Puts a relay under steady load and reports how it held up. Each worker coroutine runs on its own
 * strand, opening one connection after another and exchanging checked streams until the end time.
 * The workers share one block of counters, which is copied into the result after the io threads
 * have joined. Those threads stop at a fixed moment even if workers are still waiting, and such
 * workers are reported as stuck.
 */
#include "soak.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "load_peer.h"

namespace zgw::load {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

struct Shared {
  tcp::endpoint target;
  std::chrono::steady_clock::time_point end;
  std::size_t minBytes;
  std::size_t maxBytes;
  std::atomic<std::uint64_t> nextId{1};
  std::atomic<std::uint64_t> exchanges{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> peakOpen{0};
  std::atomic<std::size_t> running{0};
  std::mutex lock;  // guards firstFailure
  std::string firstFailure;

  void fail(const std::string& what) {
    ++failures;
    std::lock_guard guard(lock);
    // Later failures are only counted; the first text is kept.
    if (firstFailure.empty()) firstFailure = what;
  }
  void opened() {
    const auto now = ++open;
    auto peak = peakOpen.load();
    // A failed exchange reloads `peak`, so the loop ends once another thread has stored as much or
    // more: with now 7 and peak 5, finding 8 stops it.
    while (now > peak && !peakOpen.compare_exchange_weak(peak, now)) {
    }
  }
};

/// One exchange on a fresh connection; an empty result means every byte came through intact.
asio::awaitable<std::string> exchange(Shared& shared, std::uint64_t id, std::uint64_t length) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(shared.target, nothrow);
  // Returns before opened(), so this path must not decrement `open`; the paths after it must.
  if (cec) co_return "connect: " + cec.message();
  shared.opened();
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // One mode byte, then the id in bytes 1 to 8 and the length in bytes 9 to 16.
  std::array<std::uint8_t, 17> header{static_cast<std::uint8_t>(Mode::stream)};
  putLe64(header.data() + 1, id);
  putLe64(header.data() + 9, length);
  auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(header), nothrow);
  std::string failure;
  if (hec) {
    failure = "write: " + hec.message();
  } else {
    // Both directions run at once and && waits for the two of them. The seeds differ by direction
    // and by exchange: id 7 sends stream 14 and expects stream 15, so bytes from another
    // connection do not match.
    const auto [out, in] =
        co_await (sendStream(socket, 2 * id, length) && receiveStream(socket, 2 * id + 1, length));
    char verdict = 0;
    auto [vec, vn] = co_await asio::async_read(socket, asio::buffer(&verdict, 1), nothrow);
    if (!out || !in) {
      failure = std::string("exchange ") + std::to_string(id) + ": bytes " +
                (in ? "sent" : "received") + " were lost or damaged";
    } else if (vec || verdict != 'K') {
      failure = "exchange " + std::to_string(id) + ": the backend saw damaged bytes";
    }
  }
  socket.close(ignored);
  --shared.open;
  co_return failure;
}

asio::awaitable<void> worker(Shared& shared, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  // Both bounds are included, and minBytes must not exceed maxBytes.
  std::uniform_int_distribution<std::size_t> size(shared.minBytes, shared.maxBytes);
  // The time is checked only between exchanges, so one begun just before the end runs on into the
  // grace time. After a failure the worker goes straight on to a new connection.
  while (std::chrono::steady_clock::now() < shared.end) {
    const auto length = size(random);
    const std::string failure = co_await exchange(shared, shared.nextId++, length);
    if (failure.empty()) {
      ++shared.exchanges;
      shared.bytes += length;
    } else {
      shared.fail(failure);
    }
  }
  // Reached only by a worker that leaves its loop; one still suspended when the threads stop stays
  // counted.
  --shared.running;
}

}  // namespace

SoakResult runSoak(const SoakOptions& options) {
  // Declared first so that coroutine frames still parked in `ioc` die before it.
  Shared shared;
  asio::io_context ioc;
  // The host must be a numeric address; make_address throws on a name.
  shared.target = tcp::endpoint(asio::ip::make_address(options.host), options.port);
  shared.end = std::chrono::steady_clock::now() + options.duration;
  shared.minBytes = options.minBytes;
  shared.maxBytes = options.maxBytes;
  // Set in full before the threads start, as each worker takes itself off when it finishes.
  shared.running = options.relays;
  for (std::size_t i = 0; i < options.relays; ++i) {
    asio::co_spawn(asio::make_strand(ioc), worker(shared, i), asio::detached);
  }
  std::vector<std::thread> threads;
  // With the default 30 s duration and 20 s grace, the threads give up 50 s after the start;
  // run_until returns sooner once every worker is done.
  const auto stopAt = shared.end + options.grace;
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
    threads.emplace_back([&ioc, stopAt] { ioc.run_until(stopAt); });
  }
  for (auto& thread : threads) thread.join();
  SoakResult result;
  result.exchanges = shared.exchanges;
  result.failures = shared.failures;
  // If 3 of 1000 workers never got out of an exchange, this is 3.
  result.stuck = shared.running;
  result.bytesEachWay = shared.bytes;
  result.peakOpen = shared.peakOpen;
  result.firstFailure = shared.firstFailure;
  return result;
}

}  // namespace zgw::load
