/*
 * Checks a table of listeners keyed by listen address, each with a ring of backends, and the
 * standbys that wait for that table to become empty. Removing an address's last backend closes and
 * drops its listener, and dropping the last listener wakes the waiting standbys. Outside the
 * concurrent test the io_context runs only on the test thread, inside runUntil, poll or run_for,
 * so spawned coroutines make no progress between those calls. The concurrent test runs the context
 * on two threads of its own while six workers call the registry.
 */
#include "forward/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <thread>

#include "eventually.h"
#include "log_capture.h"
#include "net/listen.h"

namespace zgw {
namespace {

using namespace std::chrono_literals;

// Completion handler for co_spawn: an exception that leaves a coroutine comes out of the
// io_context run call instead of being lost.
constexpr auto rethrow = [](std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
};

// The address is taken by value because the coroutine first runs after the caller has returned.
// The registry and the counter are references and must outlive it.
asio::awaitable<void> standbyTask(Registry& registry, std::string address,
                                  std::atomic<int>& woken) {
  co_await registry.enterStandby(address);
  ++woken;
}

// Holding the shared_ptr by value keeps the acceptor alive while the accept is pending. as_tuple
// delivers a failure as a value, so an aborted accept is recorded in the result rather than
// thrown.
asio::awaitable<void> acceptOnce(std::shared_ptr<proxyListener> record,
                                 std::optional<asio::error_code>& result) {
  auto [ec, socket] =
      co_await record->Listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
  result = ec;
}

class RegistryTest : public ::testing::Test {
 protected:
  /// A listener on 127.0.0.1 with its own strand and a ring of `backends`.
  std::shared_ptr<proxyListener> listener(std::initializer_list<std::string> backends) {
    asio::ip::tcp::acceptor acceptor(asio::make_strand(ioc));
    // Port 0 lets the system pick a free port, so listeners never collide. Keys such as ":2121" in
    // the tests are therefore only table keys, not the bound address. EXPECT is used since ASSERT
    // needs a function returning void.
    EXPECT_FALSE(listenOn(acceptor, "127.0.0.1:0"));
    auto ring = Consistent::New();
    for (const auto& backend : backends) ring->Add(backend);
    return std::make_shared<proxyListener>(std::move(acceptor), std::move(ring));
  }

  /// Runs the context on this thread until `done` holds; false when `limit` passes first.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // A context that ran out of work stays stopped, and without the restart run_one_for would
      // return at once without running anything. The 10 ms bound lets the condition and deadline
      // be checked again even when no handler becomes ready.
      ioc.restart();
      ioc.run_one_for(10ms);
    }
    return true;
  }

  /// Runs whatever is ready now.
  void poll() {
    ioc.restart();
    ioc.poll();
  }

  void standBy(const std::string& address, std::atomic<int>& woken) {
    // Only schedules the coroutine: standbyCount cannot rise until the context runs, so tests wait
    // for the count before they rely on it.
    asio::co_spawn(ioc, standbyTask(registry, address, woken), rethrow);
  }

  test::LogCapture log;
  asio::io_context ioc;
  Registry registry;  // before ioc goes: its wake channels belong to ioc
};

TEST_F(RegistryTest, AddProxyKeepsTheFirstRecord) {
  const auto first = listener({"10.0.0.1:21"});
  const auto second = listener({"10.0.0.2:21"});
  EXPECT_TRUE(registry.AddProxy(":2121", first));
  EXPECT_FALSE(registry.AddProxy(":2121", second));
  EXPECT_EQ(registry.GetProxy(":2121"), first);
  EXPECT_EQ(registry.GetProxy(":2122"), nullptr);
  EXPECT_EQ(registry.listenerCount(), 1u);
  // A refused record is left untouched: its socket stays open and still belongs to the caller.
  EXPECT_TRUE(second->Listener.is_open());
  EXPECT_EQ(first->localAddress,
            "127.0.0.1:" + std::to_string(first->Listener.local_endpoint().port()));
}

TEST_F(RegistryTest, DelProxyOfOneOfSeveralBackendsKeepsTheListener) {
  const auto record = listener({"10.0.0.1:21", "10.0.0.2:21"});
  ASSERT_TRUE(registry.AddProxy(":2121", record));

  // An unknown address yields false and logs nothing, unlike an unknown backend of a known
  // address.
  EXPECT_FALSE(registry.DelProxy(":2122", "10.0.0.1:21"));
  EXPECT_EQ(log.count("[INFO] Removed"), 0u);

  EXPECT_TRUE(registry.DelProxy(":2121", "10.0.0.1:21"));
  // A backend that is not a member is still reported as removed.
  EXPECT_TRUE(registry.DelProxy(":2121", "10.0.0.9:21"));
  poll();
  EXPECT_EQ(log.count("[INFO] Removed ZorvelFTP host: 10.0.0.1:21"), 1u);
  EXPECT_EQ(log.count("[INFO] Removed ZorvelFTP host: 10.0.0.9:21"), 1u);
  EXPECT_EQ(log.count("[INFO] Closed listener: "), 0u);
  EXPECT_EQ(registry.GetProxy(":2121"), record);
  EXPECT_TRUE(record->Listener.is_open());
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(record->Consistent->Get("10.1.0." + std::to_string(i)), "10.0.0.2:21");
  }
}

TEST_F(RegistryTest, DelProxyOfTheLastBackendClosesAndDropsTheListener) {
  auto record = listener({"10.0.0.1:21"});
  const auto port = record->Listener.local_endpoint().port();
  std::optional<asio::error_code> accepted;
  // A pending accept makes the close observable. The poll below starts it before the backend is
  // deleted.
  asio::co_spawn(record->Listener.get_executor(), acceptOnce(record, accepted), rethrow);
  poll();
  // The key differs from the socket's address; the log line shows the socket's.
  ASSERT_TRUE(registry.AddProxy("192.0.2.1:2121", record));
  // This reference keeps the record alive after the registry drops it, so that its socket can
  // still be inspected.
  const auto held = registry.GetProxy("192.0.2.1:2121");
  record.reset();

  EXPECT_TRUE(registry.DelProxy("192.0.2.1:2121", "10.0.0.1:21"));
  EXPECT_EQ(registry.GetProxy("192.0.2.1:2121"), nullptr);
  EXPECT_EQ(registry.listenerCount(), 0u);
  // The aborted accept is reported through the context, so it has to run before the result can
  // appear.
  ASSERT_TRUE(runUntil([&] { return accepted.has_value(); }));
  EXPECT_EQ(*accepted, asio::error::operation_aborted);
  EXPECT_FALSE(held->Listener.is_open());

  const auto lines = log.lines();
  const auto removed =
      std::find(lines.begin(), lines.end(), "[INFO] Removed ZorvelFTP host: 10.0.0.1:21");
  ASSERT_NE(removed, lines.end());
  // Checked before indexing one past the match. The two lines must be neighbours, with the removal
  // logged before the close.
  ASSERT_NE(removed + 1, lines.end());
  EXPECT_EQ(removed[1], "[INFO] Closed listener: 127.0.0.1:" + std::to_string(port));
}

// What the metrics read of each address: "listen backends [withdrawn...]".
std::vector<std::string> figures(const Registry& registry) {
  std::vector<std::string> out;
  for (const auto& f : registry.listenFigures()) {
    std::string text = f.listen + " " + std::to_string(f.backends);
    for (const auto& backend : f.withdrawn) text += " " + backend;
    out.push_back(std::move(text));
  }
  return out;
}

// A backend withdrawn after failed connects stays so until its rule joins again or goes; an
// address whose every backend was withdrawn shows with none while their rules stay.
TEST_F(RegistryTest, WithdrawnBackendsCountUntilTheirRuleJoinsAgainOrGoes) {
  const std::string a = "10.0.0.1:21", b = "10.0.0.2:21", c = "10.0.0.3:21";
  ASSERT_TRUE(registry.AddProxy(":2121", listener({a, b})));
  ASSERT_TRUE(registry.AddProxy(":2122", listener({c})));
  EXPECT_EQ(figures(registry), (std::vector<std::string>{":2121 2", ":2122 1"}));

  EXPECT_TRUE(registry.withdraw(":2121", a));
  // Relays that were still dialling it fail afterwards: no second withdrawal.
  EXPECT_FALSE(registry.withdraw(":2121", a));
  EXPECT_FALSE(registry.withdraw(":2123", a));
  EXPECT_TRUE(registry.withdraw(":2121", b));
  EXPECT_EQ(registry.GetProxy(":2121"), nullptr);
  EXPECT_TRUE(registry.withdraw(":2122", c));
  EXPECT_EQ(figures(registry),
            (std::vector<std::string>{":2121 0 " + a + " " + b, ":2122 0 " + c}));

  // `a`'s rule is added again and opens the address anew; `b`'s rule is deleted.
  ASSERT_TRUE(registry.AddProxy(":2121", listener({a})));
  // Takes `a` off the withdrawn list, while `b` stays on it until its own rule is deleted.
  registry.joined(":2121", a);
  EXPECT_EQ(figures(registry), (std::vector<std::string>{":2121 1 " + b, ":2122 0 " + c}));
  // True because the address has a listener again, even though `b` is not in the new ring; the
  // call also clears `b` from the withdrawn list.
  EXPECT_TRUE(registry.DelProxy(":2121", b));
  // The connection of `c` ends: its rule goes although the address has no listener left.
  EXPECT_FALSE(registry.DelProxy(":2122", c));
  EXPECT_EQ(figures(registry), std::vector<std::string>{":2121 1"});
  poll();
}

TEST_F(RegistryTest, ClosingTheLastListenerWakesEveryStandbyOnce) {
  ASSERT_TRUE(registry.AddProxy(":2121", listener({"10.0.0.1:21"})));
  ASSERT_TRUE(registry.AddProxy(":2180", listener({"10.0.0.1:80"})));
  std::array<std::atomic<int>, 3> woken{};
  standBy(":2200", woken[0]);
  standBy(":2200", woken[1]);  // a second failover rule for one address
  standBy(":2201", woken[2]);
  // All three must be in the table before the deletions, since a wake reaches only the standbys
  // already waiting.
  ASSERT_TRUE(runUntil([&] { return registry.standbyCount() == 3; }));

  // One listener is still open after this, so nobody may be woken.
  EXPECT_TRUE(registry.DelProxy(":2121", "10.0.0.1:21"));
  poll();
  EXPECT_EQ(registry.standbyCount(), 3u);
  for (const auto& n : woken) EXPECT_EQ(n, 0);

  EXPECT_TRUE(registry.DelProxy(":2180", "10.0.0.1:80"));
  // The table is emptied within DelProxy itself, whereas the counters rise only once the context
  // resumes the coroutines.
  EXPECT_EQ(registry.standbyCount(), 0u);
  ASSERT_TRUE(runUntil([&] {
    return std::all_of(woken.begin(), woken.end(), [](const auto& n) { return n > 0; });
  }));
  // Gives a second, unwanted wake the chance to run before the counts are compared with exactly 1.
  poll();
  for (const auto& n : woken) EXPECT_EQ(n, 1);

  // A standby that comes after the wake waits for the next one.
  std::atomic<int> late{0};
  standBy(":2200", late);
  ASSERT_TRUE(runUntil([&] { return registry.standbyCount() == 1; }));
  poll();
  EXPECT_EQ(late, 0);
}

TEST_F(RegistryTest, StartFailoverWakesStandbysOnePeriodAfterItStarts) {
  std::atomic<int> woken{0};
  // Taken before the spawn, so the measured time can only be longer than the period, never
  // shorter.
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(ioc, StartFailover(registry, 1s), rethrow);
  standBy(":2121", woken);
  ASSERT_TRUE(runUntil([&] { return woken > 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(registry.standbyCount(), 0u);
}

TEST_F(RegistryTest, StartFailoverLeavesStandbysWhileAListenerIsOpen) {
  ASSERT_TRUE(registry.AddProxy(":2121", listener({"10.0.0.1:21"})));
  std::atomic<int> woken{0};
  asio::co_spawn(ioc, StartFailover(registry, 1s), rethrow);
  standBy(":2200", woken);
  ioc.run_for(2500ms);  // two ticks
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(registry.standbyCount(), 1u);

  // The failover task is still running, so the wake may come from this close or from a later tick;
  // the test accepts either.
  EXPECT_TRUE(registry.DelProxy(":2121", "10.0.0.1:21"));
  EXPECT_TRUE(runUntil([&] { return woken > 0; }));
}

TEST_F(RegistryTest, ConcurrentUseKeepsTheInvariants) {
  constexpr int kWorkers = 6;
  constexpr int kRounds = 300;
  const std::array<std::string, 3> addresses = {":3001", ":3002", ":3003"};
  const std::array<std::string, 4> backends = {"10.0.0.1:21", "10.0.0.2:21", "10.0.0.3:21",
                                               "10.0.0.4:21"};
  // Keeps run() from returning on the two threads while no handler is pending.
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> io;
  for (int i = 0; i < 2; ++i) io.emplace_back([this] { ioc.run(); });

  std::atomic<int> entered{0}, woken{0};
  // One slot per worker, sized before the threads start, so each thread appends to its own vector
  // without a lock.
  std::vector<std::vector<std::shared_ptr<proxyListener>>> published(kWorkers);
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string& address = addresses[(t + round) % addresses.size()];
        const std::string& backend = backends[(t * 7 + round) % backends.size()];
        switch ((t + round) % 5) {
          case 0:
            if (auto record = listener({backend}); registry.AddProxy(address, record)) {
              // Only accepted records are kept: the registry never closes a refused one, which
              // would break the final check that all are closed.
              published[t].push_back(std::move(record));
            }
            break;
          case 1:
            // Another worker may drop the listener between the lookup and the add; the shared_ptr
            // keeps the record valid meanwhile.
            if (auto record = registry.GetProxy(address)) record->Consistent->Add(backend);
            break;
          case 2:
            if (auto record = registry.GetProxy(address)) {
              const auto owner = record->Consistent->Get("10.9.0." + std::to_string(round));
              // The ring may have been emptied by another worker, so having no owner is a legal
              // answer.
              if (owner) {
                EXPECT_NE(std::find(backends.begin(), backends.end(), *owner), backends.end());
              }
            }
            break;
          case 3:
            // The result is ignored because it depends on what the other workers did first.
            registry.DelProxy(address, backend);
            break;
          default:
            // Counted before the spawn, so the number woken can never run ahead of it. Each worker
            // gets here 60 times, 360 in all.
            ++entered;
            standBy(address, woken);
        }
      }
    });
  }
  // From here on no new listener or standby is requested, so the totals below are stable.
  for (auto& worker : workers) worker.join();
  const auto settles = [](const std::function<bool()>& done) {
    // runUntil would not do here: it restarts the context, which asio forbids while other threads
    // are inside run().
    return test::eventually(done, 10s, 10ms);
  };

  for (const auto& address : addresses) {
    // Deleting all four backends from each address empties whatever rings the workers left behind.
    for (const auto& backend : backends) registry.DelProxy(address, backend);
  }
  EXPECT_EQ(registry.listenerCount(), 0u);
  // Every standby is either woken or waiting in the table: none is lost.
  EXPECT_TRUE(settles([&] { return woken + registry.standbyCount() == std::size_t(entered); }));
  // One more listener, closed, wakes those that came after the last wake.
  ASSERT_TRUE(registry.AddProxy(":3009", listener({"10.0.0.9:21"})));
  EXPECT_TRUE(registry.DelProxy(":3009", "10.0.0.9:21"));
  EXPECT_TRUE(settles([&] { return woken == entered; }));
  // Without releasing the guard, run() would not return and the joins would hang.
  work.reset();
  for (auto& thread : io) thread.join();

  // Compared again after the joins, when no handler can still run: a standby woken twice would
  // push the count above the number entered.
  EXPECT_EQ(woken, entered);
  EXPECT_GT(entered, 0);
  EXPECT_EQ(registry.standbyCount(), 0u);
  for (const auto& records : published) {
    for (const auto& record : records) EXPECT_FALSE(record->Listener.is_open());
  }
}

}  // namespace
}  // namespace zgw
