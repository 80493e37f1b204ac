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
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "load_peer.h"

namespace zgw::load {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

using Counts = std::array<std::atomic<std::uint64_t>, kFaultKinds>;

// What an exchange is: 0 to kPerSide - 1 a client's fault, kPerSide to 2 kPerSide - 1 a
// backend's, then the flaky backend's rule, or well-behaved.
constexpr int kPerSide = kFaultKinds - 1;
constexpr int kFlaky = 2 * kPerSide;
constexpr int kWellBehaved = kFlaky + 1;
constexpr int kDone = -1;

std::string kindName(int kind) {
  if (kind == kWellBehaved) return "well-behaved";
  if (kind == kFlaky) return "flaky rule";
  return std::string(kind < kPerSide ? "client " : "backend ") +
         faultName(static_cast<Fault>(kind % kPerSide + 1));
}

struct Shared {
  tcp::endpoint target;
  std::optional<tcp::endpoint> flakyTarget;
  double chaos;
  std::chrono::milliseconds maxHold;
  std::chrono::steady_clock::time_point end;
  std::size_t minBytes;
  std::size_t maxBytes;
  std::size_t chaosMaxBytes;
  std::atomic<std::uint64_t> nextId{1};
  std::atomic<std::uint64_t> exchanges{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> bytes{0};
  Counts clientFaults{};
  Counts backendFaults{};
  std::atomic<std::uint64_t> chaosFailures{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> closedAtOnce{0};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> peakOpen{0};
  std::atomic<std::size_t> running{0};
  // Per worker: the kind of its exchange under way; read once the threads are joined.
  std::vector<int> doing;
  std::mutex lock;  // guards firstFailure
  std::string firstFailure;

  void fail(std::atomic<std::uint64_t>& count, const std::string& what) {
    ++count;
    std::lock_guard guard(lock);
    if (firstFailure.empty()) firstFailure = what;
  }
  void opened() {
    const auto now = ++open;
    auto peak = peakOpen.load();
    while (now > peak && !peakOpen.compare_exchange_weak(peak, now)) {
    }
  }
};

/// One exchange on a fresh connection; an empty result means every byte came through intact.
asio::awaitable<std::string> exchange(Shared& shared, std::uint64_t id, std::uint64_t length) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(shared.target, nothrow);
  if (cec) co_return "connect: " + cec.message();
  shared.opened();
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const auto request = streamRequest(id, length);
  auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(request), nothrow);
  std::string failure;
  if (hec) {
    failure = "write: " + hec.message();
  } else {
    const auto played = co_await exchangeStreams(socket, 2 * id, 2 * id + 1, length);
    char verdict = 0;
    auto [vec, vn] = co_await asio::async_read(socket, asio::buffer(&verdict, 1), nothrow);
    if (!played.complete()) {
      failure = std::string("exchange ") + std::to_string(id) + ": bytes " +
                (played.received == Received::intact ? "sent" : "received") +
                " were lost or damaged";
    } else if (vec || verdict != 'K') {
      failure = "exchange " + std::to_string(id) + ": the backend saw damaged bytes";
    }
  }
  socket.close(ignored);
  --shared.open;
  co_return failure;
}

// Through the flaky backend's rule: the gateway must close the client once the backend has
// closed, after its connect retries when the backend refused at first.
asio::awaitable<void> flakyExchange(Shared& shared, std::uint64_t id, std::uint64_t length) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(*shared.flakyTarget, nothrow);
  if (cec) co_return shared.fail(shared.chaosFailures, "flaky rule: connect: " + cec.message());
  shared.opened();
  const auto start = std::chrono::steady_clock::now();
  co_await asio::async_write(socket, asio::buffer(streamRequest(id, length)), nothrow);
  std::array<char, 64> buffer;
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
  if (!ec) shared.fail(shared.chaosFailures, "flaky rule: bytes from a backend that sent none");
  // The gateway retries a refused backend 10 s later.
  ++(std::chrono::steady_clock::now() - start > std::chrono::seconds(5) ? shared.refused
                                                                        : shared.closedAtOnce);
  --shared.open;
}

/// One exchange in which the client or the backend misbehaves as `m` says. A cut exchange is
/// expected; damaged bytes are not, nor a pause that does not end in a complete exchange.
asio::awaitable<void> chaosExchange(Shared& shared, std::uint64_t id, std::uint64_t length,
                                    bool byClient, Misbehaviour m) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(shared.target, nothrow);
  if (cec) co_return shared.fail(shared.chaosFailures, "connect: " + cec.message());
  shared.opened();
  ++(byClient ? shared.clientFaults : shared.backendFaults)[static_cast<std::size_t>(m.fault)];
  const Misbehaviour client = byClient ? m : Misbehaviour{};
  const Misbehaviour backend = byClient ? Misbehaviour{} : m;
  if (client.fault != Fault::silent) {
    co_await asio::async_write(socket, asio::buffer(streamRequest(id, length, backend)), nothrow);
  }
  const auto played = co_await exchangeStreams(socket, 2 * id, 2 * id + 1, length, client);
  char verdict = 0;
  if (played.complete()) co_await asio::async_read(socket, asio::buffer(&verdict, 1), nothrow);
  const std::string what = std::string(byClient ? "client " : "backend ") + faultName(m.fault) +
                           " at " + std::to_string(m.at) + " of " + std::to_string(length) +
                           " in exchange " + std::to_string(id);
  if (played.received == Received::damaged) {
    shared.fail(shared.chaosFailures, what + ": damaged bytes");
  } else if (m.fault == Fault::pause && verdict != 'K') {
    shared.fail(shared.chaosFailures, what + ": not complete after the pause");
  }
  std::error_code ignored;
  socket.close(ignored);
  --shared.open;
}

asio::awaitable<void> chaosExchange(Shared& shared, std::uint64_t id, std::uint64_t length,
                                    int kind, std::mt19937_64& random) {
  if (kind == kFlaky) co_return co_await flakyExchange(shared, id, length);
  const Misbehaviour m{static_cast<Fault>(kind % kPerSide + 1),
                       std::uniform_int_distribution<std::uint64_t>(0, length - 1)(random),
                       std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(
                           0, shared.maxHold.count())(random))};
  co_await chaosExchange(shared, id, length, kind < kPerSide, m);
}

asio::awaitable<void> worker(Shared& shared, std::size_t index) {
  std::mt19937_64 random(index);
  std::uniform_int_distribution<std::size_t> size(shared.minBytes, shared.maxBytes);
  std::uniform_int_distribution<std::size_t> chaosSize(shared.minBytes, shared.chaosMaxBytes);
  std::bernoulli_distribution chaos(shared.chaos);
  // Misbehaviours are drawn evenly from every kind of either side and the flaky rule.
  std::uniform_int_distribution<int> misbehaviour(0, shared.flakyTarget ? kFlaky : kFlaky - 1);
  while (std::chrono::steady_clock::now() < shared.end) {
    const int kind = chaos(random) ? misbehaviour(random) : kWellBehaved;
    shared.doing[index] = kind;
    if (kind != kWellBehaved) {
      co_await chaosExchange(shared, shared.nextId++, chaosSize(random), kind, random);
      continue;
    }
    const auto length = size(random);
    const std::string failure = co_await exchange(shared, shared.nextId++, length);
    if (failure.empty()) {
      ++shared.exchanges;
      shared.bytes += length;
    } else {
      shared.fail(shared.failures, failure);
    }
  }
  shared.doing[index] = kDone;
  --shared.running;
}

}  // namespace

SoakResult runSoak(const SoakOptions& options) {
  // Declared first so that coroutine frames still parked in `ioc` die before it.
  Shared shared;
  asio::io_context ioc;
  const auto host = asio::ip::make_address(options.host);
  shared.target = tcp::endpoint(host, options.port);
  if (options.flakyPort != 0) shared.flakyTarget = tcp::endpoint(host, options.flakyPort);
  shared.chaos = options.chaos;
  shared.maxHold = options.maxHold;
  shared.end = std::chrono::steady_clock::now() + options.duration;
  shared.minBytes = options.minBytes;
  shared.maxBytes = options.maxBytes;
  shared.chaosMaxBytes = options.chaosMaxBytes;
  shared.running = options.relays;
  shared.doing.assign(options.relays, kDone);
  for (std::size_t i = 0; i < options.relays; ++i) {
    asio::co_spawn(asio::make_strand(ioc), worker(shared, i), asio::detached);
  }
  std::vector<std::thread> threads;
  const auto stopAt = shared.end + options.grace;
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
    threads.emplace_back([&ioc, stopAt] { ioc.run_until(stopAt); });
  }
  for (auto& thread : threads) thread.join();
  SoakResult result;
  result.exchanges = shared.exchanges;
  result.failures = shared.failures;
  for (std::size_t i = 0; i < kFaultKinds; ++i) {
    result.clientFaults[i] = shared.clientFaults[i];
    result.backendFaults[i] = shared.backendFaults[i];
  }
  result.chaosFailures = shared.chaosFailures;
  result.refused = shared.refused;
  result.closedAtOnce = shared.closedAtOnce;
  result.stuck = shared.running;
  std::map<int, std::size_t> stuck;
  for (const int kind : shared.doing) {
    if (kind != kDone) ++stuck[kind];
  }
  for (const auto& [kind, count] : stuck) {
    result.stuckIn +=
        (result.stuckIn.empty() ? "" : ", ") + kindName(kind) + " " + std::to_string(count);
  }
  result.bytesEachWay = shared.bytes;
  result.peakOpen = shared.peakOpen;
  result.firstFailure = shared.firstFailure;
  return result;
}

std::string chaosFigures(const SoakResult& result) {
  std::uint64_t total = result.refused + result.closedAtOnce;
  std::string kinds;
  for (int kind = 0; kind < kFlaky; ++kind) {
    const auto& counts = kind < kPerSide ? result.clientFaults : result.backendFaults;
    const auto count = counts[kind % kPerSide + 1];
    total += count;
    kinds += kindName(kind) + " " + std::to_string(count) + ", ";
  }
  return std::to_string(total) + " with a misbehaving peer (" + kinds + "backend refused " +
         std::to_string(result.refused) + ", backend closed at once " +
         std::to_string(result.closedAtOnce) + "), " + std::to_string(result.chaosFailures) +
         " of them damaged or not complete after a pause";
}

}  // namespace zgw::load
