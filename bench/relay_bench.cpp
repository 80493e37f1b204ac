// The relay path in-process on loopback against a direct connection to the same backend, in one
// run: bulk throughput of one stream, connection rate, 64-byte round-trip latency, and resident
// memory per idle relayed connection. Every loop is bounded in count and in time.
//
//   relay_bench              run everything and print the figures and ratios
//   relay_bench --hold PORT N   (internal) hold N idle client connections until stdin closes

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "forward/proxy_server.h"
#include "forward/registry.h"
#include "log/logger.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Number of bytes that arrive ahead of the client's data on a relayed connection; a backend behind
// the gateway reads them off before it serves.
constexpr std::size_t kPreamble = 16;
constexpr std::size_t kMessage = 64;
// Each measuring loop stops at this time or at its cap below, whichever comes first. The 8 GiB cap
// is reached first above about 4.3 GB/s, the connection cap above 5000 connections per second.
constexpr auto kPhaseTime = 2s;
constexpr std::size_t kBulkCap = std::size_t{8} << 30;
constexpr int kConnectCap = 10000;
constexpr int kRoundTripCap = 50000;
constexpr int kIdleConnections = 5000;

// Takes the port in host byte order; 0 lets the kernel choose one at bind.
sockaddr_in loopback(unsigned short port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// Returns a connected blocking socket that the caller must close. A refused connection throws, so
// the measuring loops need no check of their own.
int dial(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in at = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Binds to port 0, reads back which port the kernel chose and releases it, because the gateway's
// listen address has to name a concrete port.
unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = loopback(0);
  socklen_t length = sizeof at;
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  ::close(fd);
  return ntohs(at.sin_port);
}

// Loops because recv may return less than asked. False means that the peer closed or an error came
// before `size` bytes; the echo backend takes that as the end of the connection, the clients as a
// lost echo.
bool readFull(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void writeFull(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return, and so into the exception below,
    // where SIGPIPE would kill the whole process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A blocking backend on 127.0.0.1 that serves its connections one after another on its own
// thread; `skipPreamble` when the gateway stands in front of it.
class Backend {
 public:
  using Serve = std::function<void(int fd)>;
  Backend(bool skipPreamble, Serve serve) : skip_(skipPreamble), serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = loopback(0);
    socklen_t length = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), length) != 0 || ::listen(fd_, 4096) != 0) {
      throw std::runtime_error("backend listen");
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
    // Started last, when the socket is listening and the port is known; a client may connect as
    // soon as the constructor returns, even before the first accept.
    thread_ = std::thread([this] { run(); });
  }
  ~Backend() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above makes the blocked accept fail, which ends run(). A handler still at work
    // is waited for, so clients must have closed by now. The descriptor is closed only after the
    // join, when the thread no longer uses it.
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  void run() {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char preamble[kPreamble];
      // The preamble has to be gone before the handler runs, otherwise the echo would send it back
      // and the sink would count it as payload.
      if (!skip_ || readFull(fd, preamble, kPreamble)) serve_(fd);
    }
  }
  bool skip_;
  Serve serve_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

// The gateway side: the real listener task and relays on 2 x cores io threads.
class Gateway {
 public:
  Gateway() : logger_(std::make_unique<zgw::Logger>(logDir(), 4096)) {
    zgw::installGatewayLogger(logger_.get());
    // hardware_concurrency may report 0 when it is unknown, and the max then still gives two
    // threads.
    const unsigned threads = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Gateway() {
    // Dropping the guard and stopping the context make every run() return, even with relays or
    // listeners still pending. The threads are joined before the members they use are destroyed.
    guard_.reset();
    ioc_.stop();
    for (auto& thread : threads_) thread.join();
  }

  /// Opens a listener on a free 127.0.0.1 port for one backend and gives the port.
  unsigned short open(unsigned short backendPort) {
    const std::string listen = "127.0.0.1:" + std::to_string(freePort());
    // HTTP rules are neither logged nor counted, so the figures show the relay alone.
    asio::co_spawn(ioc_,
                   zgw::proxyServer(registry_, listen, "127.0.0.1:" + std::to_string(backendPort),
                                    3, false, [](std::string) {}),
                   zgw::r);
    const auto deadline = Clock::now() + 5s;
    // The listener starts on an io thread, so this waits until the registry knows the address.
    // Returning earlier could let the first dial be refused.
    while (!registry_.GetProxy(listen)) {
      if (Clock::now() > deadline) throw std::runtime_error("listener did not open");
      std::this_thread::sleep_for(1ms);
    }
    return static_cast<unsigned short>(std::stoi(listen.substr(listen.rfind(':') + 1)));
  }

  static std::string logDir() {
    const auto dir = std::filesystem::temp_directory_path() / "zgw-relay-bench";
    std::filesystem::create_directories(dir);
    return dir.string();
  }

 private:
  // Declared first and so destroyed last, after the registry and the io_context whose tasks may
  // still log.
  std::unique_ptr<zgw::Logger> logger_;
  zgw::Registry registry_;
  asio::io_context ioc_;
  // Keeps run() from returning while there is no work yet, as is the case between the constructor
  // and the first open(). It must follow ioc_, from which it is built.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
};

// Runs `measure` against a backend directly and through the gateway in front of a twin of it.
template <class Measure>
auto sideBySide(Gateway& gateway, const Backend::Serve& serve, Measure measure) {
  // Two backends with the same handler, differing only in whether they strip the preamble. They
  // are destroyed on return and wait for their handlers, so `measure` must leave no connection
  // open.
  Backend plain(false, serve);
  Backend fronted(true, serve);
  const unsigned short relayed = gateway.open(fronted.port());
  auto direct = measure(plain.port());
  return std::pair{direct, measure(relayed)};
}

// --- bulk: one stream, client to sink, measured on the sink side.
double bulkGigabytesPerSecond(unsigned short port, std::atomic<std::size_t>& received,
                              std::atomic<bool>& ended, Clock::time_point& end) {
  // Reset before dialling, since the sink's thread starts to update these as soon as the
  // connection is accepted, and the previous run left them set.
  received = 0;
  ended = false;
  const int fd = dial(port);
  std::vector<char> chunk(256 * 1024, 'x');
  const auto start = Clock::now();
  std::size_t sent = 0;
  while (sent < kBulkCap && Clock::now() - start < kPhaseTime) {
    writeFull(fd, chunk.data(), chunk.size());
    sent += chunk.size();
  }
  ::shutdown(fd, SHUT_WR);
  while (!ended) std::this_thread::sleep_for(1ms);
  ::close(fd);
  // Runs up to the sink's last read and not to the last send, so data still in buffers when
  // sending stops counts with the time it needed. `end` may be read without a lock because the
  // sink stores it before setting `ended`.
  const double seconds = std::chrono::duration<double>(end - start).count();
  return static_cast<double>(received.load()) / seconds / 1e9;
}

// --- connection rate: connect, 64-byte echo, close; sequential.
double connectionsPerSecond(unsigned short port) {
  char message[kMessage] = {};
  const auto start = Clock::now();
  int done = 0;
  // One connection at a time, so the figure reflects how long a connection takes from setup to
  // close and not how many the gateway can carry in parallel.
  while (done < kConnectCap && Clock::now() - start < kPhaseTime) {
    const int fd = dial(port);
    writeFull(fd, message, kMessage);
    if (!readFull(fd, message, kMessage)) throw std::runtime_error("echo lost");
    ::close(fd);
    ++done;
  }
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

// --- ping-pong: 64-byte round trips on one connection.
std::pair<double, double> roundTripMicros(unsigned short port) {
  char message[kMessage] = {};
  const int fd = dial(port);
  std::vector<double> samples;
  // Room for all samples up front keeps the vector from reallocating during the measured phase.
  samples.reserve(kRoundTripCap);
  const auto start = Clock::now();
  while (static_cast<int>(samples.size()) < kRoundTripCap && Clock::now() - start < kPhaseTime) {
    const auto t0 = Clock::now();
    writeFull(fd, message, kMessage);
    if (!readFull(fd, message, kMessage)) throw std::runtime_error("echo lost");
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(samples.begin(), samples.end());
  // Integer ranks in the sorted samples: 50000 of them give indexes 25000 and 49500. The first
  // round always runs, so there is at least one sample, and both indexes stay below the size.
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  // The file gives sizes in pages, total first and resident second; only the second is used. 2560
  // pages of 4096 bytes are 10485760 bytes.
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Runs in a child process so that client descriptors do not count against the gateway's limit.
int holdClients(unsigned short port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(dial(port));
  char byte;
  // The parent holds the other end of this pipe, so the connections stay up until its pclose; any
  // bytes read are ignored.
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  for (const int fd : fds) ::close(fd);
  return 0;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges. Each idle relay
    // takes at least three descriptors here: the gateway's two sockets and the backend's accepted
    // one, so 15000 for 5000 relays.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// --- memory: RSS growth of this process while N idle relays are up.
double idleBytesPerRelay(Gateway& gateway, const char* self) {
  std::atomic<int> accepted{0};
  std::vector<int> held;
  held.reserve(kIdleConnections);
  // The handler only stores the descriptor and returns, so one thread can take thousands of
  // connections that all stay open. As the preamble is read first, a connection counts only once
  // the gateway has relayed to the backend.
  auto backend = std::make_unique<Backend>(true, [&](int fd) {
    held.push_back(fd);
    ++accepted;
  });
  const unsigned short port = gateway.open(backend->port());
  // Lets the new listener and backend settle, so that their own memory falls into the baseline.
  std::this_thread::sleep_for(100ms);
  const long before = residentBytes();
  const std::string command = std::string(self) + " --hold " + std::to_string(port) + " " +
                              std::to_string(kIdleConnections);
  // Opened for writing, so the child's stdin is a pipe from this process and holding `child` open
  // is what holds the clients.
  FILE* child = ::popen(command.c_str(), "w");
  const auto deadline = Clock::now() + 30s;
  while (accepted < kIdleConnections && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  // Must be read before pclose, which closes the pipe, makes the child drop its clients and waits
  // for it to exit.
  const long after = residentBytes();
  const int relays = accepted.load();
  ::pclose(child);
  // Joins the backend's thread, which is the one that fills `held`; only then is it sound to walk
  // the vector.
  backend.reset();
  for (const int fd : held) ::close(fd);
  if (relays < kIdleConnections) std::printf("  (only %d idle relays came up)\n", relays);
  // Divides by the relays that really came up, so a partial run still gives a usable figure.
  // Resident pages cover this process's user memory, not the kernel's socket buffers.
  return relays > 0 ? static_cast<double>(after - before) / relays : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else is set up, so the child that holds clients never starts a gateway
  // of its own.
  if (argc == 4 && std::string(argv[1]) == "--hold") {
    return holdClients(static_cast<unsigned short>(std::stoi(argv[2])), std::stoi(argv[3]));
  }
  // Comes before the idle phase starts its child, which inherits the raised limit and needs a
  // descriptor per client.
  raiseDescriptorLimit();
  Gateway gateway;

  std::atomic<std::size_t> received{0};
  std::atomic<bool> ended{false};
  Clock::time_point end;
  auto sink = [&](int fd) {
    std::vector<char> buffer(256 * 1024);
    ssize_t n;
    while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) received += n;
    // Order matters: the client thread reads `end` as soon as it sees `ended`, so the time is
    // written first and the flag last.
    end = Clock::now();
    ::close(fd);
    ended = true;
  };
  // Serves until the client closes, which makes readFull fail. The same handler fits both the
  // one-shot connections and the long ping-pong.
  auto echo = [](int fd) {
    char message[kMessage];
    while (readFull(fd, message, kMessage)) writeFull(fd, message, kMessage);
    ::close(fd);
  };

  std::printf("relay_bench: direct vs relayed, loopback, %u cores\n",
              std::thread::hardware_concurrency());
  const auto bulk = sideBySide(gateway, sink, [&](unsigned short port) {
    return bulkGigabytesPerSecond(port, received, ended, end);
  });
  std::printf("bulk one stream      direct %6.2f GB/s  relayed %6.2f GB/s  ratio %.2f\n",
              bulk.first, bulk.second, bulk.second / bulk.first);
  const auto rate = sideBySide(gateway, echo, connectionsPerSecond);
  std::printf("connect+echo+close   direct %6.0f /s    relayed %6.0f /s    ratio %.2f\n",
              rate.first, rate.second, rate.second / rate.first);
  // The ratio is again relayed over direct, but these are times, so a value above 1 is the delay
  // the relay adds, whereas for the two rates above a value below 1 is the loss.
  const auto [direct, relay] = sideBySide(gateway, echo, roundTripMicros);
  std::printf(
      "64-byte round trip   direct p50 %.1f us p99 %.1f us  relayed p50 %.1f us p99 %.1f us"
      "  ratio p50 %.2f p99 %.2f\n",
      direct.first, direct.second, relay.first, relay.second, relay.first / direct.first,
      relay.second / direct.second);
  // argv[0] is handed on because the idle phase runs this same program again with --hold.
  std::printf("idle relay memory    %.0f bytes resident per relayed connection (%d connections)\n",
              idleBytesPerRelay(gateway, argv[0]), kIdleConnections);
  return 0;
}
