#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zgw {

/// What the close record of a relay that wrote a session line tells, besides its series and
/// bytes. Only such relays carry one.
struct SessionInfo {
  std::int64_t number;   ///< as countSession gave it for the session line
  const char* protocol;  ///< "FTP", "FTPS" or "SFTP", from protocolNames
  std::string client;    ///< the client's address, "%s" form
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

struct TallyBook;
struct TallySeries;

/// The side whose end ended a relay.
enum class ClosedBy { client, backend, gateway };

/// One relay's entry in the books, from the moment a backend is chosen for its client until the
/// relay is destroyed: the series it counts under (listen and backend address), its bytes each
/// way, and its session for the close record. Each thread keeps a book of the tallies made on it,
/// with each series' addresses once; the figures are summed only when read, so that counting
/// costs the relay a plain add. An idle relay holds little more than its two counts.
class RelayTally {
 public:
  /// Enters the book of the calling thread.
  RelayTally(std::string_view listenAddress, std::string_view backendAddress,
             std::unique_ptr<const SessionInfo> session = nullptr);
  /// Leaves the book, adding the figures to its closed totals.
  ~RelayTally();
  RelayTally(const RelayTally&) = delete;
  RelayTally& operator=(const RelayTally&) = delete;

  /// Bytes written to the backend and to the client. Only the relay's own executor calls these,
  /// one at a time; any thread may read the figures.
  void addUp(std::size_t n) { up_.store(up_.load(std::memory_order_relaxed) + n, kRelaxed); }
  void addDown(std::size_t n) { down_.store(down_.load(std::memory_order_relaxed) + n, kRelaxed); }
  /// The backend could not be reached.
  void connectFailed() { flags_.fetch_or(kConnectFailed, kRelaxed); }

  /// The relay has ended: writes the close record, once, when it has a session. False when the
  /// record was written already (the gateway cut the relay first, or the other way round).
  bool close(ClosedBy by);
  /// The relay goes on in another process, which counts its figures from here on: it leaves the
  /// books without adding them to the closed totals.
  void handOver() { flags_.fetch_or(kHandedOver, kRelaxed); }

  const std::string& listenAddress() const;
  const std::string& backendAddress() const;
  std::uint64_t bytesUp() const { return up_.load(kRelaxed); }
  std::uint64_t bytesDown() const { return down_.load(kRelaxed); }
  bool failedToConnect() const { return (flags_.load(kRelaxed) & kConnectFailed) != 0; }
  bool closed() const { return (flags_.load(kRelaxed) & kClosed) != 0; }
  const SessionInfo* session() const { return session_.get(); }

 private:
  friend struct TallyBook;
  static constexpr auto kRelaxed = std::memory_order_relaxed;
  static constexpr std::uint8_t kConnectFailed = 1;
  static constexpr std::uint8_t kClosed = 2;
  static constexpr std::uint8_t kHandedOver = 4;

  TallySeries* const series_;  // in the book it entered
  const std::unique_ptr<const SessionInfo> session_;
  std::atomic<std::uint64_t> up_{0};
  std::atomic<std::uint64_t> down_{0};
  RelayTally* prev_ = nullptr;  // the book's list of open tallies, under its lock
  RelayTally* next_ = nullptr;
  std::atomic<std::uint8_t> flags_{0};
};

/// The figures of one series (listen address, backend address) over every thread.
struct RelaySeries {
  std::string listen;
  std::string backend;
  std::uint64_t open = 0;
  std::uint64_t total = 0;
  std::uint64_t bytesUp = 0;    ///< client to backend
  std::uint64_t bytesDown = 0;  ///< backend to client
  std::uint64_t connectFailures = 0;
};

/// Every series seen since the start, sorted by listen and backend address.
std::vector<RelaySeries> relaySeries();

/// Adds the figures of `series` (from the process before a reload) to this process's closed
/// totals; `open` is not taken.
void carryRelaySeries(const std::vector<RelaySeries>& series);

/// The relays not yet ended, on every thread.
std::size_t openRelays();

/// Ends the book-keeping of every relay still open as cut by the gateway: writes their close
/// records and gives how many there were. Call it once no io thread runs any more.
std::size_t cutOpenRelays();

}  // namespace zgw
