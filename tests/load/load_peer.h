#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "misbehave.h"

namespace zgw::load {

/// The first byte a load client sends (after connecting): what the backend does with the
/// connection.
enum class Mode : char {
  /// Echoes every byte until the client closes.
  echo = 'E',
  /// An 8-byte little-endian length, then that many bytes swallowed, then the reply 'K'.
  bulk = 'B',
  /// An 8-byte id and an 8-byte length (little-endian); checks `length` bytes of
  /// `streamByte(2 * id, ...)` from the client while sending as many of
  /// `streamByte(2 * id + 1, ...)`; then 'K' when every byte matched, 'X' otherwise.
  stream = 'S',
  /// As `stream`, with a misbehaviour of the backend's after the length: its kind byte, then its
  /// moment and its hold time in milliseconds, 8 bytes each. Counted apart from the streams; 'K'
  /// only when the exchange completed intact.
  chaos = 'C',
};

/// Byte `offset` of the pseudo-random stream `seed`: any byte lost, added or moved shows up.
std::uint8_t streamByte(std::uint64_t seed, std::uint64_t offset);
void fillStream(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out);
bool matchesStream(std::uint64_t seed, std::uint64_t offset, std::span<const std::uint8_t> in);

/// How the bytes one side received compare with their stream.
enum class Received { intact, cut, damaged };

/// What one side of an exchange of streams saw.
struct Exchanged {
  bool sent = false;
  /// `cut` when the connection ended early with every byte so far right; `damaged` when a byte
  /// that arrived was not the stream's.
  Received received = Received::cut;
  bool complete() const { return sent && received == Received::intact; }
};

/// Sends `length` bytes of stream `sendSeed` while receiving and checking as many of stream
/// `receiveSeed`, and does what `m` says at its moment.
asio::awaitable<Exchanged> exchangeStreams(asio::ip::tcp::socket& socket, std::uint64_t sendSeed,
                                           std::uint64_t receiveSeed, std::uint64_t length,
                                           Misbehaviour m = {});

/// The bytes that open exchange `id` of `length` bytes each way: in `Mode::stream`, or in
/// `Mode::chaos` when `backend` says how the backend is to behave.
std::vector<std::uint8_t> streamRequest(std::uint64_t id, std::uint64_t length,
                                        std::optional<Misbehaviour> backend = {});

void putLe64(std::uint8_t* out, std::uint64_t value);
std::uint64_t getLe64(const std::uint8_t* in);

/// What a `LoadBackend` has seen so far; readable from any thread.
struct BackendCounters {
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> preambles{0};
  std::atomic<std::uint64_t> badPreambles{0};
  std::atomic<std::uint64_t> streamsOk{0};
  std::atomic<std::uint64_t> streamsBad{0};
  std::atomic<std::uint64_t> bytesIn{0};
  std::atomic<std::uint64_t> chaosStreams{0};
  std::atomic<std::uint64_t> chaosDamaged{0};
};

/// A data backend for load runs, serving every connection on its own strand of `ioc`.
/// With `preamble` each connection must begin with the 16-byte client-address preamble (an IP
/// text, `expectedClient` exactly when given, then at least one zero byte); a bad one is counted
/// and the connection closed. Destroy it only after `ioc` has stopped running.
class LoadBackend {
 public:
  LoadBackend(asio::io_context& ioc, const std::string& host, bool preamble,
              std::optional<std::string> expectedClient = {});
  ~LoadBackend();
  LoadBackend(const LoadBackend&) = delete;
  LoadBackend& operator=(const LoadBackend&) = delete;

  unsigned short port() const;
  /// The address as a rule names it: "127.0.0.1:40000".
  std::string address() const;
  const BackendCounters& counters() const;
  /// Stops accepting; open connections go on until their clients close.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// `count` `LoadBackend`s on 127.0.0.1 served by their own io threads; stopped on destruction.
class BackendFarm {
 public:
  BackendFarm(std::size_t count, bool preamble, std::optional<std::string> expectedClient = {},
              unsigned threads = 1);
  ~BackendFarm();
  BackendFarm(const BackendFarm&) = delete;
  BackendFarm& operator=(const BackendFarm&) = delete;

  std::vector<std::string> addresses() const;
  std::vector<unsigned short> ports() const;
  /// The counters of backend `i`, in the order of `addresses()`.
  const BackendCounters& counters(std::size_t i) const { return backends_.at(i)->counters(); }
  /// The counters of all backends added up.
  struct Totals {
    std::uint64_t connections = 0, preambles = 0, badPreambles = 0, streamsOk = 0, streamsBad = 0,
                  bytesIn = 0, chaosStreams = 0, chaosDamaged = 0;
  };
  Totals totals() const;

 private:
  asio::io_context ioc_;
  std::vector<std::unique_ptr<LoadBackend>> backends_;
  std::vector<std::thread> threads_;
};

/// Under AddressSanitizer freed memory sits in quarantine and everything runs slower, so
/// resident sizes and wall-clock bounds say nothing about the product there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kTrueFigures = false;
#else
inline constexpr bool kTrueFigures = true;
#endif

/// Open descriptors and threads of process `pid` (from /proc), and its resident memory in KiB.
struct ProcessFootprint {
  std::size_t fds = 0;
  std::size_t threads = 0;
  std::size_t rssKiB = 0;
};
ProcessFootprint footprint(int pid);

/// Reads the footprint of process `pid` twice a second on a thread of its own, until destroyed,
/// and keeps the highest of each figure.
class PeakFootprint {
 public:
  explicit PeakFootprint(int pid);
  ~PeakFootprint();
  PeakFootprint(const PeakFootprint&) = delete;
  PeakFootprint& operator=(const PeakFootprint&) = delete;
  ProcessFootprint peak() const;

 private:
  mutable std::mutex lock_;  // guards peak_
  ProcessFootprint peak_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

struct CpuTimes {
  double user = 0;
  double system = 0;
};

/// CPU time of process `pid` in seconds, in user space and in the kernel (/proc/<pid>/stat).
CpuTimes cpuTimes(int pid);

/// User plus system CPU time of process `pid` in seconds.
double cpuSeconds(int pid);

/// CPU time every processor of the machine spent busy, in seconds, whoever it went to
/// (interrupts included).
double machineBusySeconds();

/// A loopback socket; listening when `port` is 0, else connected to 127.0.0.1:`port`. Throws a
/// std::system_error with the reason when that fails.
int loopbackSocket(unsigned short port);

/// Raises this process's descriptor limit to at least `wanted` (children inherit it);
/// false when the system refuses.
bool raiseFileLimit(std::size_t wanted);

}  // namespace zgw::load
