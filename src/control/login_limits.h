#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zgw {

/// The figures of `LoginLimits`; tests shorten the times.
struct LoginFigures {
  /// Control connections not logged in yet, gateway-wide and per source address.
  std::size_t maxWaiting = 1024;
  std::size_t maxWaitingPerAddress = 8;
  /// At most one line per address and kind of event in this time.
  std::chrono::steady_clock::duration reportPeriod = std::chrono::seconds(60);
  /// Wrong passwords an address may give before its answers are slowed.
  int freeWrongAnswers = 5;
  /// An address's wrong passwords are forgotten once this time passes without one.
  std::chrono::steady_clock::duration forgetAfter = std::chrono::seconds(60);
  /// The slowed answers: one step more per wrong password, up to the longest delay.
  std::chrono::steady_clock::duration delayStep = std::chrono::seconds(1);
  std::chrono::steady_clock::duration maxDelay = std::chrono::seconds(4);
  /// Addresses with a record of their own; beyond them, new addresses share one record.
  std::size_t maxAddresses = 16384;
};

/// What the control port allows a source address before login: how many connections may wait
/// for their login, and how fast wrong passwords are answered. Refused connections and wrong
/// passwords are logged per address, at most once per `reportPeriod` with the count since the
/// last line. An address is remembered only while there is something to remember, and at most
/// `maxAddresses` at once. Thread-safe; must outlive the tasks it spawns on `executor` for
/// deferred lines.
class LoginLimits {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginLimits(asio::any_io_executor executor, LoginFigures figures = {});
  LoginLimits(const LoginLimits&) = delete;
  LoginLimits& operator=(const LoginLimits&) = delete;

  /// A connection's place among those waiting for their login; given up when destroyed.
  class Waiting {
   public:
    Waiting(LoginLimits& limits, std::string ip);
    Waiting(Waiting&& other) noexcept;
    Waiting& operator=(Waiting&&) = delete;
    ~Waiting();

   private:
    LoginLimits* limits_;
    std::string ip_;
  };

  /// A place for a new connection from `ip` (client IP text), or nullopt when the gateway or
  /// that address already has as many waiting as allowed; a refusal is counted for the log.
  std::optional<Waiting> admit(const std::string& ip);

  /// How long to hold back the next password answer to `ip`: nothing for the free wrong answers
  /// (those still being answered count as wrong), then one step more per wrong answer, up to the
  /// longest delay. Each call is followed by one of the two below.
  Clock::duration answerDelay(const std::string& ip);
  /// Records the outcome of a password answer: a wrong one is counted and logged, a right one
  /// clears the address's record.
  void wrongPassword(const std::string& ip);
  void rightPassword(const std::string& ip);

  /// Addresses with a record; for tests that check the table shrinks.
  std::size_t addressCount() const;

 private:
  // Events of one kind from one address that are not in the log yet.
  struct Tally {
    std::size_t unreported = 0;
    std::optional<Clock::time_point> lastLine;
    bool flushPending = false;
  };
  enum class Kind { refused, wrongPassword };
  struct Address {
    Tally& tally(Kind kind) { return kind == Kind::refused ? refused : wrong; }

    std::size_t waiting = 0;
    Tally refused;
    Tally wrong;
    int wrongAnswers = 0;
    int answering = 0;  // between answerDelay and the outcome
    Clock::time_point lastWrong;
  };

  void release(const std::string& key);
  // The key of `ip`'s record, made when missing: `ip`, or the shared one when the table is full.
  std::string keyFor(const std::string& ip, Clock::time_point now);
  // Counts one event: the line due now, or empty when one is arranged for the period's end.
  std::string count(Address& a, const std::string& ip, Kind kind, Clock::time_point now);
  std::string reportLine(Tally& t, const std::string& ip, Kind kind, Clock::time_point now);
  asio::awaitable<void> flushLater(std::string ip, Kind kind, Clock::time_point at);
  bool idle(const Address& a, Clock::time_point now) const;
  void forgetIdle(Clock::time_point now);

  const asio::any_io_executor executor_;
  const LoginFigures figures_;
  mutable std::mutex lock_;  // guards everything below; log lines are written after release
  std::unordered_map<std::string, Address> addresses_;
  std::size_t waiting_ = 0;
  std::size_t sweepAt_ = 0;          // table size at which idle records are next swept
  Clock::time_point nextFullSweep_;  // when a full table may be swept again
};

}  // namespace zgw
