#include "forward/traffic.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "forward/counts.h"
#include "log/logger.h"

namespace zgw {

namespace {

struct ClosedTotals {
  std::uint64_t total = 0;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t connectFailures = 0;
};

using SeriesKey = std::pair<std::string, std::string>;

const char* sideName(ClosedBy by) {
  switch (by) {
    case ClosedBy::client:
      return "client";
    case ClosedBy::backend:
      return "backend";
    case ClosedBy::gateway:
      return "gateway";
  }
  return "gateway";
}

}  // namespace

// One series in one thread's book: its addresses, which that thread's tallies of it share, and
// the figures of those that have ended.
struct TallySeries {
  TallyBook* book;
  std::string listen;
  std::string backend;
  ClosedTotals closed;  // under the book's lock
};

// The tallies made on one thread. Its owner thread enters and leaves tallies, a reader sums them;
// both hold the lock for one short step only, never per byte.
struct TallyBook {
  std::mutex lock;  // guards open, the closed totals and changes to series
  RelayTally* open = nullptr;
  // Keyed by views of the entry's own addresses. Only the owner thread adds entries.
  std::map<std::pair<std::string_view, std::string_view>, std::unique_ptr<TallySeries>> series;

  // The owner thread's entry for the series, made on its first relay.
  TallySeries& find(std::string_view listen, std::string_view backend) {
    if (const auto it = series.find({listen, backend}); it != series.end()) return *it->second;
    auto entry = std::make_unique<TallySeries>(
        TallySeries{this, std::string(listen), std::string(backend), {}});
    TallySeries& made = *entry;
    std::lock_guard hold(lock);
    series.emplace(std::pair<std::string_view, std::string_view>(made.listen, made.backend),
                   std::move(entry));
    return made;
  }

  void enter(RelayTally& tally) {
    std::lock_guard hold(lock);
    tally.next_ = open;
    if (open != nullptr) open->prev_ = &tally;
    open = &tally;
  }

  void leave(RelayTally& tally) {
    std::lock_guard hold(lock);
    (tally.prev_ != nullptr ? tally.prev_->next_ : open) = tally.next_;
    if (tally.next_ != nullptr) tally.next_->prev_ = tally.prev_;
    if ((tally.flags_.load(RelayTally::kRelaxed) & RelayTally::kHandedOver) != 0) return;
    ClosedTotals& totals = tally.series_->closed;
    totals.total += 1;
    totals.up += tally.bytesUp();
    totals.down += tally.bytesDown();
    totals.connectFailures += tally.failedToConnect() ? 1 : 0;
  }

  // Calls `visit` for each open tally; the caller holds the lock.
  template <class Visit>
  void eachOpen(Visit visit) {
    for (RelayTally* t = open; t != nullptr; t = t->next_) visit(*t);
  }
};

namespace {

std::mutex booksLock;  // guards books; taken before a book's lock
// A thread's book outlives it: its closed totals stay in the sums, and tallies that end on
// another thread still reach their series.
std::vector<std::unique_ptr<TallyBook>>& books() {
  static std::vector<std::unique_ptr<TallyBook>> all;
  return all;
}

TallyBook& thisThreadBook() {
  thread_local TallyBook* book = [] {
    std::lock_guard hold(booksLock);
    return books().emplace_back(std::make_unique<TallyBook>()).get();
  }();
  return *book;
}

template <class Visit>
void eachBook(Visit visit) {
  std::lock_guard hold(booksLock);
  for (const auto& book : books()) {
    std::lock_guard bookHold(book->lock);
    visit(*book);
  }
}

}  // namespace

RelayTally::RelayTally(std::string_view listenAddress, std::string_view backendAddress,
                       std::unique_ptr<const SessionInfo> session)
    : series_(&thisThreadBook().find(listenAddress, backendAddress)), session_(std::move(session)) {
  series_->book->enter(*this);
}

RelayTally::~RelayTally() {
  series_->book->leave(*this);
}

const std::string& RelayTally::listenAddress() const {
  return series_->listen;
}

const std::string& RelayTally::backendAddress() const {
  return series_->backend;
}

bool RelayTally::close(ClosedBy by) {
  if ((flags_.fetch_or(kClosed) & kClosed) != 0) return false;
  if (!session_) return true;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - session_->start).count();
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f", seconds);
  gatewayLogger().Write(
      "[INFO] (" + sessionNumberText(session_->number) + ") " + session_->protocol +
      " session closed: client " + session_->client + ", backend " + backendAddress() + ", " +
      std::to_string(bytesUp()) + " bytes to the backend, " + std::to_string(bytesDown()) +
      " bytes to the client, " + duration + " s, closed first by the " + sideName(by));
  return true;
}

std::vector<RelaySeries> relaySeries() {
  std::map<SeriesKey, RelaySeries> sums;
  const auto series = [&sums](const std::string& listen, const std::string& backend) -> auto& {
    RelaySeries& s = sums[{listen, backend}];
    s.listen = listen;
    s.backend = backend;
    return s;
  };
  eachBook([&series](TallyBook& book) {
    for (const auto& [key, entry] : book.series) {
      const ClosedTotals& totals = entry->closed;
      RelaySeries& s = series(entry->listen, entry->backend);
      s.total += totals.total;
      s.bytesUp += totals.up;
      s.bytesDown += totals.down;
      s.connectFailures += totals.connectFailures;
    }
    book.eachOpen([&series](const RelayTally& t) {
      RelaySeries& s = series(t.listenAddress(), t.backendAddress());
      s.open += t.closed() ? 0 : 1;
      s.total += 1;
      s.bytesUp += t.bytesUp();
      s.bytesDown += t.bytesDown();
      s.connectFailures += t.failedToConnect() ? 1 : 0;
    });
  });
  std::vector<RelaySeries> out;
  out.reserve(sums.size());
  for (auto& [key, s] : sums) out.push_back(std::move(s));
  return out;
}

void carryRelaySeries(const std::vector<RelaySeries>& series) {
  TallyBook& book = thisThreadBook();
  for (const RelaySeries& s : series) {
    TallySeries& entry = book.find(s.listen, s.backend);
    std::lock_guard hold(book.lock);
    entry.closed.total += s.total;
    entry.closed.up += s.bytesUp;
    entry.closed.down += s.bytesDown;
    entry.closed.connectFailures += s.connectFailures;
  }
}

std::size_t openRelays() {
  std::size_t count = 0;
  eachBook([&count](TallyBook& book) {
    book.eachOpen([&count](const RelayTally& t) { count += t.closed() ? 0 : 1; });
  });
  return count;
}

std::size_t cutOpenRelays() {
  std::size_t cut = 0;
  eachBook([&cut](TallyBook& book) {
    book.eachOpen([&cut](RelayTally& t) { cut += t.close(ClosedBy::gateway) ? 1 : 0; });
  });
  return cut;
}

}  // namespace zgw
