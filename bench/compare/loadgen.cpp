// The load tool of the side-by-side comparison. Subcommands:
//   backends <count> <preamble 0|1>       data backends; prints their ports, stops at stdin EOF
//   gateway <http backends> <ftp backends> [binary]  a configured gateway (the one built with
//                                          this tool unless named); prints pid and ports
//   load <kind> <port> <pids> [key=value...]  one bounded load; prints key=value results
//   floor <backend port>                   the least a splice relay can do: a thread per
//                                          direction in blocking splice(2) through a 1 MiB
//                                          pipe; prints pid and port, stops at stdin EOF
// Backends are comma-separated "host:port" lists; pids a comma-separated list or "-".
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway_rig.h"
#include "load_peer.h"

namespace zgw::load {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Awaiting an asio operation with this token yields a tuple that starts with the error code, so
// the coroutines below unpack it and return failures as values instead of throwing.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kFtp = 1;
constexpr int kHttp = 3;

// Drops empty items and a lone "-", which makes "-" the way to pass an empty list: "12,,40" gives
// {12, 40} and "-" gives {}.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty() && part != "-") parts.push_back(part);
  }
  return parts;
}

std::string join(const std::vector<unsigned short>& ports) {
  std::string text;
  // The comma goes in front of a port once the text is non-empty, so {8001, 8002} becomes
  // "8001,8002" and no ports give an empty string.
  for (const auto port : ports) text += (text.empty() ? "" : ",") + std::to_string(port);
  return text;
}

/// Blocks until the driver closes our standard input.
void waitForStdinEof() {
  // The lines themselves are thrown away; only the end of input matters, so a driver that dies
  // also releases this process.
  for (std::string line; std::getline(std::cin, line);) {
  }
}

int backends(std::size_t count, bool preamble) {
  BackendFarm farm(count, preamble, {}, 1);
  std::printf("ports=%s\n", join(farm.ports()).c_str());
  // A piped stdout is fully buffered, so without the flush the ports would stay in this process
  // while it waits for stdin and the driver would wait for them.
  std::fflush(stdout);
  waitForStdinEof();
  // The totals are read only after stdin has ended, so the driver must finish its loads before
  // closing it if they are to be counted.
  const auto totals = farm.totals();
  std::printf("connections=%llu preambles=%llu bad_preambles=%llu\n",
              static_cast<unsigned long long>(totals.connections),
              static_cast<unsigned long long>(totals.preambles),
              static_cast<unsigned long long>(totals.badPreambles));
  // One bad preamble is enough to turn the exit status into 1, so the driver can notice it without
  // parsing the totals.
  return totals.badPreambles == 0 ? 0 : 1;
}

int gateway(const std::string& httpBackends, const std::string& ftpBackends,
            const std::string& binary) {
  test::GatewayOptions options;
  options.binary = binary;
  GatewayRig rig(std::move(options));
  const auto http = rig.addRule(kHttp, split(httpBackends));
  const auto ftp = rig.addRule(kFtp, split(ftpBackends));
  std::printf("pid=%d http=%u ftp=%u dir=%s\n", rig.pid(), http, ftp,
              rig.process().programDir().c_str());
  std::fflush(stdout);
  std::atomic<bool> done = false;
  // Waiting for stdin blocks, and this function must also keep calling keepAlive, so the wait gets
  // its own thread and reports through the atomic flag.
  std::thread stdinWatch([&done] {
    waitForStdinEof();
    done = true;
  });
  auto nextKeep = Clock::now() + std::chrono::seconds(20);
  while (!done) {
    // The short sleep bounds how late the end of stdin is noticed to about 100 ms, while keepAlive
    // still runs only every 20 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (Clock::now() >= nextKeep) {
      rig.keepAlive();
      // Counted from the moment keepAlive returned, so a slow call delays the next one instead of
      // causing several in a row.
      nextKeep = Clock::now() + std::chrono::seconds(20);
    }
  }
  stdinWatch.join();
  return 0;
}

struct Load {
  tcp::endpoint target;
  std::vector<int> pids;
  std::map<std::string, double> options;
  // Option values are held as doubles whatever they mean; callers cast counts and byte totals back
  // to integers, which is exact up to 2^53.
  double option(const std::string& key, double fallback) const {
    const auto it = options.find(key);
    return it == options.end() ? fallback : it->second;
  }
};

// Adds up the CPU time of the listed processes so that a proxy made of several workers is charged
// as one. The results are running totals, so callers take one reading before and one after and use
// the difference.
CpuTimes proxyCpuTimes(const Load& load) {
  CpuTimes sum;
  for (const int pid : load.pids) {
    const CpuTimes times = cpuTimes(pid);
    sum.user += times.user;
    sum.system += times.system;
  }
  return sum;
}

double proxyCpu(const Load& load) {
  const CpuTimes times = proxyCpuTimes(load);
  return times.user + times.system;
}

std::size_t proxyRssKiB(const Load& load) {
  std::size_t sum = 0;
  for (const int pid : load.pids) sum += footprint(pid).rssKiB;
  return sum;
}

// Sends a 9-byte header, the mode and the little-endian byte count, then that many bytes, and
// waits for a one-byte answer. The blocking asio calls throw on failure, which ends the run
// through the handler in main.
void bulk(const Load& load) {
  const auto total = static_cast<std::uint64_t>(load.option("bytes", 2.0 * (1ULL << 30)));
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(load.target);
  std::array<std::uint8_t, 9> header{static_cast<std::uint8_t>(Mode::bulk)};
  putLe64(header.data() + 1, total);
  std::vector<char> chunk(256 * 1024, 'x');
  // Read after connecting and before the clock starts, so neither the connect nor the reading
  // itself is part of the timed stretch.
  const double cpu0 = proxyCpu(load);
  const auto start = Clock::now();
  asio::write(socket, asio::buffer(header));
  for (std::uint64_t sent = 0; sent < total;) {
    // The last piece is cut to what the header announced: a total of 300000 goes out as 262144 and
    // then 37856 bytes.
    const auto n = std::min<std::uint64_t>(chunk.size(), total - sent);
    asio::write(socket, asio::buffer(chunk.data(), n));
    sent += n;
  }
  char ack = 0;
  // A finished write only means that the local kernel took the bytes. Waiting for the answer from
  // the far end keeps the clock running while data is still in socket buffers or in the relay.
  asio::read(socket, asio::buffer(&ack, 1));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = proxyCpu(load) - cpu0;
  // Decimal gigabytes, so bulk_gbps is gigabytes and not gigabits per second: the default
  // 2147483648 bytes in 2 s print as 1.0737.
  const double gb = static_cast<double>(total) / 1e9;
  std::printf("bulk_gbps=%.4f bulk_bytes=%llu cpu_s_per_gb=%.4f ack=%c\n", gb / seconds,
              static_cast<unsigned long long>(total), cpu / gb, ack);
}

/// Source address number `k` of the connection-rate loops: 127.1.0.1 and onwards.
asio::ip::address_v4 sourceAddress(std::uint32_t k) {
  return asio::ip::address_v4((127u << 24) | (1u << 16) | (1 + k % 65000));
}

/// Connects from `source` and echoes one 64-byte message; the socket stays open.
asio::awaitable<std::error_code> connectAndEcho(tcp::socket& socket, const tcp::endpoint& target,
                                                asio::ip::address_v4 source) {
  std::error_code ec;
  socket.open(tcp::v4(), ec);
  if (ec) co_return ec;
  // Lets many loops share ports: the port is chosen at connect time, per destination.
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  // Port 0 together with the option above fixes only the source address here; the kernel picks the
  // port in connect, when it knows the destination.
  socket.bind(tcp::endpoint(source, 0), ec);
  if (ec) co_return ec;
  auto [cec] = co_await socket.async_connect(target, nothrow);
  if (cec) co_return cec;
  socket.set_option(tcp::no_delay(true), ec);
  // The mode byte and the 64-byte message leave in one write; the mode is not echoed, which is why
  // the reply buffer is one byte shorter.
  std::array<char, 65> message{};
  message.fill('p');
  message[0] = static_cast<char>(Mode::echo);
  auto [wec, w] = co_await asio::async_write(socket, asio::buffer(message), nothrow);
  if (wec) co_return wec;
  std::array<char, 64> reply{};
  auto [rec, r] = co_await asio::async_read(socket, asio::buffer(reply), nothrow);
  // An empty code means that all 64 bytes came back; a connection closed early shows up here as an
  // end-of-file error.
  co_return rec;
}

// Shared by all rate loops. The counters `done` and `failures` can be plain integers because a
// single thread runs the io_context and the loops switch only at co_await.
struct RateState {
  tcp::endpoint target;
  Clock::time_point end;
  std::uint64_t limit;
  std::atomic<std::uint64_t> started{0};
  std::uint64_t done = 0;
  std::uint64_t failures = 0;
};

asio::awaitable<void> rateLoop(RateState& state) {
  auto executor = co_await asio::this_coro::executor;
  // The time is tested first, so an expired run takes no further number. At the limit each loop
  // still adds one before it stops, so `started` can end above `limit` and is no count of
  // connections; `done` plus `failures` is.
  while (Clock::now() < state.end && state.started++ < state.limit) {
    tcp::socket socket(executor);
    // Nothing suspends between the increment and this load, so k is the number this loop has just
    // taken, starting at 1.
    const auto k = static_cast<std::uint32_t>(state.started.load());
    const auto ec = co_await connectAndEcho(socket, state.target, sourceAddress(k));
    // The conditional picks one of the two counters by reference and the increment applies to that
    // one. A failure does not end the loop.
    ++(ec ? state.failures : state.done);
    std::error_code ignored;
    socket.close(ignored);
  }
}

void connectionRate(const Load& load) {
  asio::io_context ioc(1);
  RateState state;
  state.target = load.target;
  // The time limit is checked between connections only, so the run can last a little longer; the
  // rate is therefore computed from the measured time and not from this value.
  const auto seconds = load.option("seconds", 3);
  state.limit = static_cast<std::uint64_t>(load.option("count", 500000));
  const CpuTimes cpu0 = proxyCpuTimes(load);
  const double machine0 = machineBusySeconds();
  const auto start = Clock::now();
  state.end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < static_cast<int>(load.option("loops", 64)); ++i) {
    asio::co_spawn(ioc, rateLoop(state), asio::detached);
  }
  // Returns once every loop has ended. That is also what keeps `state` alive for the coroutines,
  // which hold a reference to this stack frame.
  ioc.run();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuTimes cpu1 = proxyCpuTimes(load);
  const double user = cpu1.user - cpu0.user;
  const double system = cpu1.system - cpu0.system;
  const double machine = machineBusySeconds() - machine0;
  // Spreads CPU seconds over the completed connections in microseconds: 3 s over 60000 connections
  // is 50. With none completed it gives 0 instead of dividing by zero.
  const auto perConn = [&state](double spent) {
    return state.done ? spent * 1e6 / static_cast<double>(state.done) : 0.0;
  };
  // The machine's figure holds this load generator and the backends too: with every core
  // busy, it is what bounds the connection rate, whichever process spends it.
  std::printf(
      "conns=%llu failures=%llu conn_per_s=%.1f cpu_us_per_conn=%.2f "
      "kernel_share=%.3f machine_us_per_conn=%.2f\n",
      static_cast<unsigned long long>(state.done), static_cast<unsigned long long>(state.failures),
      state.done / elapsed, perConn(user + system),
      user + system > 0 ? system / (user + system) : 0.0, perConn(machine));
}

void latency(const Load& load) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(load.target);
  socket.set_option(tcp::no_delay(true));
  const char mode = static_cast<char>(Mode::echo);
  // The mode byte goes once, ahead of the loop; from then on the connection carries plain 64-byte
  // messages both ways.
  asio::write(socket, asio::buffer(&mode, 1));
  std::array<char, 64> message{};
  message.fill('l');
  const auto count = static_cast<std::size_t>(load.option("count", 100000));
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(load.option("seconds", 5)));
  std::vector<double> micros;
  // The warm-up rounds come on top of `count` but share the time limit, so a slow relay gives
  // fewer samples, and none if time runs out within the first thousand.
  for (std::size_t i = 0; i < count + 1000 && Clock::now() < end; ++i) {
    const auto start = Clock::now();
    asio::write(socket, asio::buffer(message));
    asio::read(socket, asio::buffer(message));
    // The first thousand warm up caches and the relay.
    if (i >= 1000)
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&micros](double q) {
    // Takes the sample at the rounded-down rank of the sorted list: with 100000 samples p99 is
    // index 98999 and p999 is index 99899.
    return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))];
  };
  std::printf("samples=%zu p50_us=%.2f p99_us=%.2f p999_us=%.2f\n", micros.size(), at(0.5),
              at(0.99), at(0.999));
}

struct IdleState {
  tcp::endpoint target;
  std::vector<tcp::socket>* sockets;
  std::size_t next = 0;
  std::size_t failures = 0;
};

asio::awaitable<void> idleOpener(IdleState& state) {
  while (state.next < state.sockets->size()) {
    // The index is taken and advanced without a suspension in between, so the 64 openers never
    // work on the same socket.
    const auto k = state.next++;
    auto& socket = (*state.sockets)[k];
    if (co_await connectAndEcho(socket, state.target,
                                sourceAddress(static_cast<std::uint32_t>(k)))) {
      ++state.failures;
    }
  }
}

void idle(const Load& load) {
  asio::io_context ioc(1);
  const auto count = static_cast<std::size_t>(load.option("count", 5000));
  std::vector<tcp::socket> sockets;
  // All sockets are created before any opener starts, because the openers keep references into the
  // vector and growing it would move the elements.
  for (std::size_t i = 0; i < count; ++i) sockets.emplace_back(ioc);
  const std::size_t rss0 = proxyRssKiB(load);
  IdleState state{load.target, &sockets};
  for (int i = 0; i < 64; ++i) asio::co_spawn(ioc, idleOpener(state), asio::detached);
  // Returns early when the openers have gone through all sockets; the minute is only the upper
  // bound.
  ioc.run_for(std::chrono::seconds(60));
  // Every relay has echoed once, so each is established to its backend.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t rss1 = proxyRssKiB(load);
  // Both readings are converted before subtracting, since the unsigned difference would wrap if
  // the proxy shrank. A growth of 20480 KiB over 5000 relays gives 4194 bytes each.
  const double perRelay = (static_cast<double>(rss1) - static_cast<double>(rss0)) * 1024.0 /
                          static_cast<double>(count - state.failures);
  std::printf(
      "idle_conns=%zu idle_failures=%zu rss_before_kib=%zu rss_after_kib=%zu "
      "bytes_per_idle_relay=%.0f\n",
      count - state.failures, state.failures, rss0, rss1, perRelay);
}

/// One direction of the floor relay: blocking splices until the source ends, then the end is
/// passed on.
void spliceDirection(int from, int to) {
  // splice needs a pipe on one side, so bytes go from socket to pipe to socket without entering
  // user space. This is both the wished pipe size and the most that one call asks for.
  constexpr std::size_t kPipeBytes = 1 << 20;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
  for (;;) {
    ssize_t held = ::splice(from, nullptr, fds[1], nullptr, kPipeBytes, SPLICE_F_MOVE);
    if (held <= 0) break;
    // A splice into the socket may take only part of what the pipe holds, so the pipe is drained
    // completely before the next fill.
    while (held > 0) {
      const ssize_t n =
          ::splice(fds[0], nullptr, to, nullptr, static_cast<std::size_t>(held), SPLICE_F_MOVE);
      if (n <= 0) break;
      held -= n;
    }
    // Bytes left in the pipe mean that the destination failed; reading more from the source would
    // be pointless, so this direction ends too.
    if (held > 0) break;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  ::shutdown(to, SHUT_WR);
}

int floorRelay(unsigned short backendPort) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint backend(asio::ip::make_address("127.0.0.1"), backendPort);
  // The acceptor is already listening, so a client that connects as soon as it reads this line
  // waits in the backlog until the thread below accepts it.
  std::printf("pid=%d port=%u\n", ::getpid(), acceptor.local_endpoint().port());
  std::fflush(stdout);
  std::thread accepting([&] {
    for (;;) {
      std::error_code ec;
      tcp::socket client = acceptor.accept(ec);
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
      if (ec) continue;
      tcp::socket server(ioc);
      server.connect(backend, ec);
      // Both sockets go out of scope here, so the client sees its connection closed when the
      // backend cannot be reached.
      if (ec) continue;
      const int on = 1;
      ::setsockopt(server.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(client.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // Both threads own the pair; the last to end closes it.
      auto pair = std::make_shared<std::pair<tcp::socket, tcp::socket>>(std::move(client),
                                                                        std::move(server));
      // The descriptors are read before the second thread's lambda moves `pair` away and leaves it
      // null.
      const int c = pair->first.native_handle();
      const int s = pair->second.native_handle();
      std::thread([pair, c, s] { spliceDirection(c, s); }).detach();
      std::thread([pair = std::move(pair), c, s] { spliceDirection(s, c); }).detach();
    }
  });
  waitForStdinEof();
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  accepting.join();
  return 0;
}

int load(const std::string& kind, unsigned short port, const std::string& pids,
         const std::vector<std::string>& extra) {
  Load load;
  load.target = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  for (const auto& pid : split(pids)) load.pids.push_back(std::stoi(pid));
  for (const auto& option : extra) {
    // Without a "=" the whole argument is both key and value, so a plain word makes stod throw and
    // main reports it. A repeated key keeps its last value, and a key that no load asks for has no
    // effect.
    const auto eq = option.find('=');
    load.options[option.substr(0, eq)] = std::stod(option.substr(eq + 1));
  }
  if (kind == "bulk")
    bulk(load);
  else if (kind == "conn")
    connectionRate(load);
  else if (kind == "latency")
    latency(load);
  else if (kind == "idle")
    idle(load);
  else
    return 2;
  return 0;
}

}  // namespace
}  // namespace zgw::load

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  zgw::load::raiseFileLimit(65536);
  try {
    if (args.size() == 3 && args[0] == "backends") {
      return zgw::load::backends(std::stoul(args[1]), args[2] == "1");
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "gateway") {
      return zgw::load::gateway(args[1], args[2], args.size() == 4 ? args[3] : "");
    }
    if (args.size() == 2 && args[0] == "floor") {
      return zgw::load::floorRelay(static_cast<unsigned short>(std::stoi(args[1])));
    }
    if (args.size() >= 4 && args[0] == "load") {
      // Everything from the fifth argument on is passed as options; with exactly four the range is
      // empty and the defaults apply.
      return zgw::load::load(args[1], static_cast<unsigned short>(std::stoi(args[2])), args[3],
                             {args.begin() + 4, args.end()});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loadgen: %s\n", e.what());
    return 1;
  }
  // Reached when the subcommand or its argument count does not match. Status 2 marks wrong usage,
  // as for an unknown load kind, while 1 marks a failed run.
  std::fprintf(stderr, "usage: loadgen backends|gateway|load|floor ... (see the source)\n");
  return 2;
}
