#include "control/login_limits.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "log/logger.h"
#include "net/errors.h"

namespace zgw {
namespace {

// Below this many records the table is never swept.
constexpr std::size_t kSweepFloor = 64;
// A full table is swept at most this often, so that a stream of new addresses cannot make every
// accept walk it.
constexpr auto kFullSweepPause = std::chrono::seconds(1);
// The record of the addresses that found the table full; named so in log lines.
const std::string kOtherAddresses = "other addresses";

}  // namespace

LoginLimits::LoginLimits(asio::any_io_executor executor, LoginFigures figures)
    : executor_(std::move(executor)), figures_(figures), sweepAt_(kSweepFloor) {}

LoginLimits::Waiting::Waiting(LoginLimits& limits, std::string ip)
    : limits_(&limits), ip_(std::move(ip)) {}

LoginLimits::Waiting::Waiting(Waiting&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)), ip_(std::move(other.ip_)) {}

LoginLimits::Waiting::~Waiting() {
  if (limits_ != nullptr) limits_->release(ip_);
}

std::optional<LoginLimits::Waiting> LoginLimits::admit(const std::string& ip) {
  const auto now = Clock::now();
  std::string line;
  {
    const std::lock_guard lock(lock_);
    const std::string key = keyFor(ip, now);
    Address& a = addresses_[key];
    if (waiting_ < figures_.maxWaiting && a.waiting < figures_.maxWaitingPerAddress) {
      ++a.waiting;
      ++waiting_;
      return Waiting(*this, key);
    }
    line = count(a, key, Kind::refused, now);
  }
  // Written outside the lock: the log writer may hold a caller for up to 2 seconds.
  if (!line.empty()) gatewayLogger().Write(std::move(line));
  return std::nullopt;
}

LoginLimits::Clock::duration LoginLimits::answerDelay(const std::string& ip) {
  const auto now = Clock::now();
  const std::lock_guard lock(lock_);
  Address& a = addresses_[keyFor(ip, now)];
  if (now - a.lastWrong >= figures_.forgetAfter) a.wrongAnswers = 0;
  // Answers under way count as wrong, or a burst on many connections would all go through.
  const int wrong = a.wrongAnswers + a.answering++;
  if (wrong < figures_.freeWrongAnswers) return {};
  return std::min(figures_.delayStep * (wrong - figures_.freeWrongAnswers + 1), figures_.maxDelay);
}

void LoginLimits::wrongPassword(const std::string& ip) {
  const auto now = Clock::now();
  std::string line;
  {
    const std::lock_guard lock(lock_);
    const std::string key = keyFor(ip, now);
    Address& a = addresses_[key];
    a.answering = std::max(a.answering - 1, 0);
    if (now - a.lastWrong >= figures_.forgetAfter) a.wrongAnswers = 0;
    ++a.wrongAnswers;
    a.lastWrong = now;
    line = count(a, key, Kind::wrongPassword, now);
  }
  if (!line.empty()) gatewayLogger().Write(std::move(line));
}

void LoginLimits::rightPassword(const std::string& ip) {
  const std::lock_guard lock(lock_);
  if (const auto own = addresses_.find(ip); own != addresses_.end()) {
    Address& a = own->second;
    a.answering = std::max(a.answering - 1, 0);
    a.wrongAnswers = 0;
  } else if (const auto shared = addresses_.find(kOtherAddresses); shared != addresses_.end()) {
    // One right answer does not clear the addresses it shares a record with.
    shared->second.answering = std::max(shared->second.answering - 1, 0);
  }
}

std::size_t LoginLimits::addressCount() const {
  const std::lock_guard lock(lock_);
  return addresses_.size();
}

void LoginLimits::release(const std::string& key) {
  const auto now = Clock::now();
  const std::lock_guard lock(lock_);
  const auto it = addresses_.find(key);
  --it->second.waiting;
  --waiting_;
  if (idle(it->second, now)) addresses_.erase(it);
}

std::string LoginLimits::keyFor(const std::string& ip, Clock::time_point now) {
  if (addresses_.contains(ip)) return ip;
  const bool full = addresses_.size() >= figures_.maxAddresses;
  if (addresses_.size() >= sweepAt_ || (full && now >= nextFullSweep_)) {
    forgetIdle(now);
    if (full) nextFullSweep_ = now + kFullSweepPause;
  }
  // Peers that can use many addresses must not grow the table without bound.
  return addresses_.size() < figures_.maxAddresses ? ip : kOtherAddresses;
}

std::string LoginLimits::count(Address& a, const std::string& ip, Kind kind,
                               Clock::time_point now) {
  Tally& t = a.tally(kind);
  ++t.unreported;
  if (!t.lastLine || now - *t.lastLine >= figures_.reportPeriod)
    return reportLine(t, ip, kind, now);
  if (!t.flushPending) {
    t.flushPending = true;
    asio::co_spawn(executor_, flushLater(ip, kind, *t.lastLine + figures_.reportPeriod), r);
  }
  return {};
}

std::string LoginLimits::reportLine(Tally& t, const std::string& ip, Kind kind,
                                    Clock::time_point now) {
  const std::string n = std::to_string(std::exchange(t.unreported, 0));
  t.lastLine = now;
  if (kind == Kind::refused) {
    return "[ERROR] ZorvelFTP control connections refused from " + ip + ": " + n +
           ", too many waiting for their login";
  }
  return "[ERROR] ZorvelFTP control wrong passwords from " + ip + ": " + n;
}

// What was counted while the address's last line was recent gets its line once it is not.
asio::awaitable<void> LoginLimits::flushLater(std::string ip, Kind kind, Clock::time_point at) {
  asio::steady_timer timer(executor_, at);
  co_await timer.async_wait(nothrow);
  std::string line;
  {
    const std::lock_guard lock(lock_);
    // The record stays while a flush is pending.
    Tally& t = addresses_.at(ip).tally(kind);
    t.flushPending = false;
    if (t.unreported > 0) line = reportLine(t, ip, kind, Clock::now());
  }
  if (!line.empty()) gatewayLogger().Write(std::move(line));
}

bool LoginLimits::idle(const Address& a, Clock::time_point now) const {
  const auto quiet = [&](const Tally& t) {
    return t.unreported == 0 && !t.flushPending &&
           (!t.lastLine || now - *t.lastLine >= figures_.reportPeriod);
  };
  return a.waiting == 0 && a.answering == 0 && quiet(a.refused) && quiet(a.wrong) &&
         (a.wrongAnswers == 0 || now - a.lastWrong >= figures_.forgetAfter);
}

// Sweeping only once the table has doubled keeps the cost per new address constant.
void LoginLimits::forgetIdle(Clock::time_point now) {
  std::erase_if(addresses_, [&](const auto& entry) { return idle(entry.second, now); });
  sweepAt_ = std::max(kSweepFloor, std::min(2 * addresses_.size(), figures_.maxAddresses));
}

}  // namespace zgw
