/*
 * Plays the backends of a load test and measures the processes under load. An accepted connection
 * may first have to show a valid 16-byte preamble; a mode byte then selects echo, bulk, checked
 * stream or chaos. Both ends compute stream contents from a seed and an offset, so data is
 * verified without being stored or sent twice. The accept loop and the connection coroutines share
 * one State with their LoadBackend, and BackendFarm runs many of these on its threads. The
 * functions at the end read /proc and set up limits and sockets.
 */
#include "load_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace zgw::load {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Makes co_await yield the error code together with the result instead of throwing, so a peer that
// disconnects ends a coroutine by a plain co_return.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Mixes the bits so that neighbouring inputs give unrelated outputs. The additions and
// multiplications rely on unsigned wrap-around.
std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// Depends on seed and offset alone, so any piece of a stream can be made or checked without the
// bytes before it. One mixed word serves eight offsets: offset 19 takes word 2 and shifts it by 24
// to get its byte 3.
std::uint8_t streamByte(std::uint64_t seed, std::uint64_t offset) {
  return static_cast<std::uint8_t>(splitmix(seed * 0x100000001b3ULL + offset / 8) >>
                                   (8 * (offset % 8)));
}

void fillStream(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = streamByte(seed, offset + i);
}

// An empty span matches.
bool matchesStream(std::uint64_t seed, std::uint64_t offset, std::span<const std::uint8_t> in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != streamByte(seed, offset + i)) return false;
  }
  return true;
}

// Writes the lowest byte first whatever the byte order of the machine: 0x0102 becomes 02 01
// followed by six zeros.
void putLe64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Goes from the last byte down, so that the byte at index 0 ends up lowest, as putLe64 wrote it.
std::uint64_t getLe64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

// Held through a shared_ptr by the LoadBackend, its accept loop and its connections, so the
// coroutines can go on after the LoadBackend is gone.
struct LoadBackend::State {
  State(asio::io_context& ioc, bool preamble, std::optional<std::string> expected)
      : acceptor(ioc), checkPreamble(preamble), expectedClient(std::move(expected)) {}
  tcp::acceptor acceptor;
  bool checkPreamble;
  // When empty, goodPreamble accepts any address in its canonical spelling.
  std::optional<std::string> expectedClient;
  BackendCounters counters;
};

namespace {

// Accepts text followed by zeros up to the end. At least one zero is required, which limits the
// text to 15 characters, just enough for 255.255.255.255.
bool goodPreamble(const std::array<char, 16>& bytes, const std::optional<std::string>& expected) {
  const auto end = std::find(bytes.begin(), bytes.end(), '\0');
  if (end == bytes.begin() || end == bytes.end()) return false;
  if (!std::all_of(end, bytes.end(), [](char c) { return c == '\0'; })) return false;
  const std::string text(bytes.begin(), end);
  if (expected) return text == *expected;
  std::error_code ec;
  const auto parsed = asio::ip::make_address(text, ec);
  // Parsing and printing must give the same text back, so an address in an unusual spelling is
  // refused.
  return !ec && parsed.to_string() == text;
}

// The socket reference stays valid because serve owns the socket and awaits this coroutine. The
// loop ends when the peer closes or a transfer fails.
asio::awaitable<void> echo(tcp::socket& socket) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer, n), nothrow);
    if (wec) co_return;
  }
}

asio::awaitable<bool> swallow(tcp::socket& socket, std::uint64_t length,
                              std::atomic<std::uint64_t>& bytesIn) {
  std::vector<char> buffer(kChunk);
  std::uint64_t got = 0;
  while (got < length) {
    // Never asks for more than is left, so bytes after the bulk stay unread. For a length of
    // 100000, a full first read of 65536 leaves at most 34464 for the next.
    const auto want = std::min<std::uint64_t>(buffer.size(), length - got);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data(), want), nothrow);
    if (ec) co_return false;
    got += n;
  }
  // Counted once the whole length has arrived; a transfer that breaks off adds nothing.
  bytesIn += got;
  co_return true;
}

// Sends until the moment of a misbehaviour that strikes while sending, then lets it strike.
asio::awaitable<bool> sendStream(tcp::socket& socket, std::uint64_t seed, std::uint64_t length,
                                 const Misbehaviour& m) {
  const bool strikes = strikesWhileSending(m.fault);
  // The number of bytes to send before stopping. A silent peer sends none, and a strike set at
  // 5000 in a stream of 3000 comes after 3000.
  const std::uint64_t until = m.fault == Fault::silent ? 0
                              : strikes                ? std::min(m.at, length)
                                                       : length;
  std::vector<std::uint8_t> buffer(kChunk);
  for (std::uint64_t sent = 0; sent < until;) {
    const auto n = std::min<std::uint64_t>(buffer.size(), until - sent);
    fillStream(seed, sent, {buffer.data(), n});
    auto [ec, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), nothrow);
    if (ec) co_return false;
    sent += n;
  }
  // Without a fault on the sending side the stream is complete here; otherwise the result of
  // strike decides whether it counts as sent.
  co_return !strikes || co_await strike(socket, m);
}

// Reads and checks the stream, stopping short at the moment of a misbehaviour that strikes
// while receiving.
asio::awaitable<Received> receiveStream(tcp::socket& socket, std::uint64_t seed,
                                        std::uint64_t length, const Misbehaviour& m) {
  bool pending = m.fault != Fault::none && !strikesWhileSending(m.fault);
  std::vector<std::uint8_t> buffer(kChunk);
  for (std::uint64_t got = 0; got < length;) {
    // The equality is reliable because reads are capped below to end at m.at while the fault is
    // pending. A fault set at or beyond the length does not strike, since the loop ends first.
    if (pending && got == m.at) {
      pending = false;
      if (!co_await strike(socket, m)) co_return Received::cut;
    }
    auto want = std::min<std::uint64_t>(buffer.size(), length - got);
    // With m.at at 70000 and 65536 bytes received, this asks for at most 4464. The subtraction
    // cannot wrap, as got does not pass m.at while pending is set.
    if (pending) want = std::min(want, m.at - got);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data(), want), nothrow);
    if (ec) co_return Received::cut;
    // Wrong bytes are reported apart from a broken connection: a chaos run expects cuts but counts
    // damage.
    if (!matchesStream(seed, got, {buffer.data(), n})) co_return Received::damaged;
    got += n;
  }
  co_return Received::intact;
}

}  // namespace

asio::awaitable<Exchanged> exchangeStreams(tcp::socket& socket, std::uint64_t sendSeed,
                                           std::uint64_t receiveSeed, std::uint64_t length,
                                           Misbehaviour m) {
  // Both directions run at the same time. If both ends sent everything before reading, a long
  // stream could fill the buffers between them and stall. Returning false in one direction does
  // not cancel the other; m lives in this frame, so both may refer to it.
  const auto [sent, received] = co_await (sendStream(socket, sendSeed, length, m) &&
                                          receiveStream(socket, receiveSeed, length, m));
  co_return Exchanged{sent, received};
}

std::vector<std::uint8_t> streamRequest(std::uint64_t id, std::uint64_t length,
                                        std::optional<Misbehaviour> backend) {
  // One mode byte, eight of id and eight of length make 17. A chaos request adds one byte of
  // fault, eight of position and eight of hold time in milliseconds, 34 in all.
  std::vector<std::uint8_t> request(backend ? 34 : 17);
  request[0] = static_cast<std::uint8_t>(backend ? Mode::chaos : Mode::stream);
  putLe64(&request[1], id);
  putLe64(&request[9], length);
  if (backend) {
    request[17] = static_cast<std::uint8_t>(backend->fault);
    putLe64(&request[18], backend->at);
    putLe64(&request[26], static_cast<std::uint64_t>(backend->hold.count()));
  }
  return request;
}

namespace {

// The mode byte has already been read by serve, so 16 bytes of the request remain.
asio::awaitable<void> checkedStream(tcp::socket& socket, BackendCounters& counters) {
  std::array<std::uint8_t, 16> header{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), nothrow);
  if (ec) co_return;
  const auto id = getLe64(header.data());
  const auto length = getLe64(header.data() + 8);
  // The two directions use neighbouring seeds: for id 5 the backend expects stream 10 and sends
  // stream 11. Ids do not share seeds, so data that strays between connections or directions shows
  // up as damage.
  const bool ok = (co_await exchangeStreams(socket, 2 * id + 1, 2 * id, length)).complete();
  ++(ok ? counters.streamsOk : counters.streamsBad);
  if (ok) counters.bytesIn += length;
  const char verdict = ok ? 'K' : 'X';
  // Sent for a bad stream too, so a client that is still connected learns the result. A failed
  // write is ignored, as the connection ends here anyway.
  co_await asio::async_write(socket, asio::buffer(&verdict, 1), nothrow);
}

// The exchange of a chaos run: cut short by whichever side misbehaves, but never damaged.
asio::awaitable<void> chaosStream(tcp::socket& socket, BackendCounters& counters) {
  std::array<std::uint8_t, 33> header{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), nothrow);
  // The fault byte is checked against the number of kinds before it is cast to the enum below.
  if (ec || header[16] >= kFaultKinds) co_return;
  ++counters.chaosStreams;
  const Misbehaviour m{static_cast<Fault>(header[16]), getLe64(header.data() + 17),
                       std::chrono::milliseconds(getLe64(header.data() + 25))};
  const auto id = getLe64(header.data());
  const auto played =
      co_await exchangeStreams(socket, 2 * id + 1, 2 * id, getLe64(header.data() + 8), m);
  if (played.received == Received::damaged) ++counters.chaosDamaged;
  // An incomplete exchange gets no verdict; the connection just closes when serve returns.
  if (!played.complete()) co_return;
  const char verdict = 'K';
  co_await asio::async_write(socket, asio::buffer(&verdict, 1), nothrow);
}

// Owns the socket, so every return from here closes the connection. The preamble, where one is
// checked, has to be consumed before the mode byte can be read.
asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<LoadBackend::State> state) {
  ++state->counters.connections;
  if (state->checkPreamble) {
    std::array<char, 16> preamble{};
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(preamble), nothrow);
    if (ec) co_return;
    if (!goodPreamble(preamble, state->expectedClient)) {
      ++state->counters.badPreambles;
      co_return;
    }
    ++state->counters.preambles;
  }
  char mode = 0;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&mode, 1), nothrow);
  if (ec) co_return;
  // A byte that matches no mode falls through the switch and the connection closes.
  switch (static_cast<Mode>(mode)) {
    case Mode::echo:
      co_await echo(socket);
      break;
    case Mode::bulk: {
      std::array<std::uint8_t, 8> length{};
      auto [lec, ln] = co_await asio::async_read(socket, asio::buffer(length), nothrow);
      // The confirmation goes out after the last byte has been read, so it tells the client that
      // all the data got through the relay.
      if (!lec && co_await swallow(socket, getLe64(length.data()), state->counters.bytesIn)) {
        const char done = 'K';
        co_await asio::async_write(socket, asio::buffer(&done, 1), nothrow);
      }
      break;
    }
    case Mode::stream:
      co_await checkedStream(socket, state->counters);
      break;
    case Mode::chaos:
      co_await chaosStream(socket, state->counters);
      break;
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<LoadBackend::State> state) {
  for (;;) {
    // A strand for each connection keeps its sending and receiving coroutines from running in
    // parallel when several threads run the context.
    auto [ec, socket] = co_await state->acceptor.async_accept(
        asio::make_strand(state->acceptor.get_executor()), nothrow);
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    // Other errors concern a single accept, so the loop tries again.
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    // Copied out first, because the socket may be moved from before the other arguments of the
    // call are evaluated.
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), state), asio::detached);
  }
}

}  // namespace

LoadBackend::LoadBackend(asio::io_context& ioc, const std::string& host, bool preamble,
                         std::optional<std::string> expectedClient)
    : state_(std::make_shared<State>(ioc, preamble, std::move(expectedClient))) {
  // Port 0 lets the system choose a free one, which port() then reads back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address(host), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  // The backend listens before the constructor returns, so its address can be handed out at once;
  // early connections wait in the backlog until the context runs.
  state_->acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(ioc, acceptLoop(state_), asio::detached);
}

// Does not stop the accept loop, which holds the state itself; close() or stopping the context
// does.
LoadBackend::~LoadBackend() = default;

unsigned short LoadBackend::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::string LoadBackend::address() const {
  return state_->acceptor.local_endpoint().address().to_string() + ":" + std::to_string(port());
}

const BackendCounters& LoadBackend::counters() const {
  return state_->counters;
}

void LoadBackend::close() {
  // Closes on the acceptor's executor, not in the calling thread. The captured pointer keeps the
  // state alive until then, and connections already accepted go on.
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    std::error_code ignored;
    state->acceptor.close(ignored);
  });
}

BackendFarm::BackendFarm(std::size_t count, bool preamble,
                         std::optional<std::string> expectedClient, unsigned threads) {
  for (std::size_t i = 0; i < count; ++i) {
    backends_.push_back(std::make_unique<LoadBackend>(ioc_, "127.0.0.1", preamble, expectedClient));
  }
  // The threads start after the backends exist: their accept loops give run() work to wait for,
  // and without work it would return at once. A count of 0 still gets one thread.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    threads_.emplace_back([this] { ioc_.run(); });
  }
}

BackendFarm::~BackendFarm() {
  // Makes run() return without waiting for open connections, so the joins below do not depend on
  // the peers.
  ioc_.stop();
  for (auto& thread : threads_) thread.join();
}

std::vector<std::string> BackendFarm::addresses() const {
  std::vector<std::string> result;
  for (const auto& backend : backends_) result.push_back(backend->address());
  return result;
}

std::vector<unsigned short> BackendFarm::ports() const {
  std::vector<unsigned short> result;
  for (const auto& backend : backends_) result.push_back(backend->port());
  return result;
}

BackendFarm::Totals BackendFarm::totals() const {
  Totals sum;
  for (const auto& backend : backends_) {
    // The counters are read one after another while connections may still be running, so the
    // totals are exact only once the traffic has stopped.
    const auto& c = backend->counters();
    sum.connections += c.connections;
    sum.preambles += c.preambles;
    sum.badPreambles += c.badPreambles;
    sum.streamsOk += c.streamsOk;
    sum.streamsBad += c.streamsBad;
    sum.bytesIn += c.bytesIn;
    sum.chaosStreams += c.chaosStreams;
    sum.chaosDamaged += c.chaosDamaged;
  }
  return sum;
}

// Counts the entries of the process's descriptor and task directories. If the process is gone or
// unreadable, the error code ends the loops and the fields keep their initial values.
ProcessFootprint footprint(int pid) {
  ProcessFootprint result;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++result.fds;
  }
  for (auto it = std::filesystem::directory_iterator(base + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++result.threads;
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    // stoul skips the blanks before the number and stops at the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) result.rssKiB = std::stoul(line.substr(6));
  }
  return result;
}

PeakFootprint::PeakFootprint(int pid)
    : thread_([this, pid] {
        while (running_) {
          // Sampled before the lock is taken, so peak() does not wait for the reading of /proc.
          const auto now = footprint(pid);
          {
            std::lock_guard guard(lock_);
            // Each field keeps its own maximum, so the peak may combine different moments. Spikes
            // between two samples, half a second apart, can be missed.
            peak_.fds = std::max(peak_.fds, now.fds);
            peak_.threads = std::max(peak_.threads, now.threads);
            peak_.rssKiB = std::max(peak_.rssKiB, now.rssKiB);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
      }) {}

PeakFootprint::~PeakFootprint() {
  // The join can take about half a second, as the thread looks at the flag after its sleep.
  running_ = false;
  thread_.join();
}

ProcessFootprint PeakFootprint::peak() const {
  std::lock_guard guard(lock_);
  return peak_;
}

CpuTimes cpuTimes(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after it are fixed.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  // Skips the bracket and the blank after it, so the first field read is number 3, the process
  // state. Counting from there, 14 and 15 are user and system time.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The kernel counts in clock ticks: 250 ticks at 100 a second are 2.5 s.
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

double cpuSeconds(int pid) {
  const CpuTimes times = cpuTimes(pid);
  return times.user + times.system;
}

double machineBusySeconds() {
  std::ifstream file("/proc/stat");
  std::string label;
  file >> label;  // "cpu": the sum over all processors
  // user nice system idle iowait irq softirq steal
  std::array<unsigned long long, 8> ticks{};
  for (auto& value : ticks) file >> value;
  // Leaves out idle and iowait, at index 3 and 4. The counts run from boot, so a load is the
  // difference between two calls.
  const unsigned long long busy = ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6] + ticks[7];
  return static_cast<double>(busy) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool raiseFileLimit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = wanted;
  // The hard limit is raised only when `wanted` exceeds it. That takes privileges, and without
  // them setrlimit fails and the result is false.
  limit.rlim_max = std::max<rlim_t>(limit.rlim_max, wanted);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Port 0 gives a listening socket on a port the system picks; any other port gives a connection to
// it. The caller owns the descriptor and has to close it.
int loopbackSocket(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  const bool ok = port == 0 ? ::bind(fd, raw, sizeof address) == 0 && ::listen(fd, 16) == 0
                            : ::connect(fd, raw, sizeof address) == 0;
  if (!ok) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::system_category(), "loopback socket failed");
  }
  return fd;
}

}  // namespace zgw::load
