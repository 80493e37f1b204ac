/*
 * Checks a log writer that works on its own thread, the guard that turns an escaped exception into
 * a [PANIC] line, and a throttle for repeating lines. A test hands texts to Write, a receiver
 * thread stamps them with the clock, and Flush brings them into the dated file that the test then
 * reads. Injected clock functions fix the stamp, stall the receiver or make it fail. The panic
 * tests read the gateway's own log through a LogCapture, which they create before the guarded work
 * starts.
 */
#include "log/logger.h"
#include "log/line_throttle.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "eventually.h"
#include "log_capture.h"

namespace zgw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Builds the moment through mktime, which reads its fields as local time. std::tm counts years
// from 1900 and months from 0, so 2026 and 3 become 126 and 2.
TimePoint localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value leaves it to mktime to find out whether summer time applies on that date; a
  // fixed 0 could move the hour by one.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class LoggerTest : public ::testing::Test {
 protected:
  // The file name is the local date alone, so 2026-03-04 gives 2026-03-04.log directly in the
  // temporary directory.
  const std::string fileAt(std::string_view date) const {
    return dir.path() + "/" + std::string(date) + ".log";
  }
  // Outlives the loggers, which are locals of the test bodies and so are gone before the fixture
  // is destroyed.
  test::TempDir dir;
};

TEST_F(LoggerTest, WritesTextsUnchangedUnderTheTimeOfTaking) {
  Logger logger(dir.path(), 16, [] { return localTime(2026, 3, 4, 5, 6, 7); });
  logger.Write("[INFO] one\r\ntwo\nthree");
  logger.Write("");
  logger.Flush();
  // The stamp and one space go in front of a text once, and CRLF behind it. Line breaks inside the
  // text pass as they are, and an empty text still makes a line.
  EXPECT_EQ(test::readFile(fileAt("2026-03-04")),
            "2026-03-04 05:06:07 [INFO] one\r\ntwo\nthree\r\n2026-03-04 05:06:07 \r\n");
}

// Only "[ERROR]" lines are kept, stamped, the newest ten of them.
TEST_F(LoggerTest, KeepsTheLastTenErrorLines) {
  // Room for 64 texts, more than the 29 written here, so no Write has to wait for a free place.
  Logger logger(dir.path(), 64, [] { return localTime(2026, 3, 4, 5, 6, 7); });
  for (int i = 0; i < 14; ++i) {
    logger.Write("[ERROR] number " + std::to_string(i));
    // Carries the tag in the middle only, which must not make it an error line.
    logger.Write("[INFO] [ERROR] not an error " + std::to_string(i));
  }
  logger.Write("[PANIC] Recovered nothing");
  logger.Flush();
  std::vector<std::string> want;
  // Of the errors 0 to 13 the newest ten are 4 to 13, expected with the oldest first.
  for (int i = 4; i < 14; ++i)
    want.push_back("2026-03-04 05:06:07 [ERROR] number " + std::to_string(i));
  EXPECT_EQ(logger.recentErrors(), want);
}

TEST_F(LoggerTest, TheDateOfTheFlushNamesTheFile) {
  // The receiver reads the clock first, when it takes the line; every later read is after
  // midnight.
  std::atomic<int> reads{0};
  // reads++ gives the old count, so just the first read gets the last second of 2026.
  Logger logger(dir.path(), 16, [&reads] {
    return reads++ == 0 ? localTime(2026, 12, 31, 23, 59, 59) : localTime(2027, 1, 1, 0, 0, 1);
  });
  logger.Write("[INFO] late");
  // Flush must wait until the line has its stamp, or the first read might serve another purpose.
  // The limit turns a receiver that never reads the clock into a failed assertion instead of a
  // hang.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (reads == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GT(reads, 0);
  logger.Flush();
  // The stamp is of the old day, yet the line lands in the file of the new one, and the old day
  // gets no file at all.
  EXPECT_FALSE(fs::exists(fileAt("2026-12-31")));
  EXPECT_EQ(test::readFile(fileAt("2027-01-01")), "2026-12-31 23:59:59 [INFO] late\r\n");
}

TEST_F(LoggerTest, LinesAreLostWhileTheDirectoryIsMissingThenLoggingResumes) {
  const std::string root = dir.path() + "/Log";
  // Neither the constructor nor a flush creates the directory; the line flushed meanwhile is gone.
  Logger logger(root, 16);
  logger.Write("[INFO] lost");
  logger.Flush();
  ASSERT_FALSE(fs::exists(root));
  fs::create_directory(root);
  logger.Write("[INFO] kept");
  EXPECT_EQ(test::logLinesIn(root), std::vector<std::string>{});  // nothing flushed yet
  logger.Flush();
  // Exactly one line: the lost one was not held back for a later flush.
  EXPECT_EQ(test::logLinesIn(root), std::vector<std::string>{"[INFO] kept"});
}

TEST_F(LoggerTest, FlushesOnItsOwnAboutOnceASecond) {
  Logger logger(dir.path(), 16);
  logger.Write("[INFO] tick");
  // No Flush call here: the line can reach the file only by the logger's own timer, and 5 s leaves
  // ample room for a tick of about one second.
  test::eventually([&] { return !test::logLinesIn(dir.path()).empty(); }, 5s, 20ms);
  EXPECT_EQ(test::logLinesIn(dir.path()), std::vector<std::string>{"[INFO] tick"});
}

TEST_F(LoggerTest, FullQueueMakesWriteGiveUpAfterTwoSecondsAndDropTheText) {
  std::promise<void> release;
  // Once the promise is set, later clock reads pass through the wait at once, so the remaining
  // lines are stamped without a stall.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stalled{false};
  Logger logger(dir.path(), 2, [&] {
    stalled = true;
    released.wait();
    return localTime(2026, 5, 6, 7, 8, 9);
  });
  logger.Write("[INFO] taken");  // the receiver takes it and stalls on the clock
  while (!stalled) std::this_thread::yield();
  // The receiver already holds the first text, so these two fill the queue of 2 and the next Write
  // finds no place.
  logger.Write("[INFO] queued 1");
  logger.Write("[INFO] queued 2");
  const auto began = std::chrono::steady_clock::now();
  logger.Write("[INFO] dropped");
  const auto waited = std::chrono::steady_clock::now() - began;
  // A little under the two seconds, to allow for timer tolerance; the wide upper bound only tells
  // giving up from hanging.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 30s);
  // Has to come before Flush, since the receiver is still stuck in the clock with two texts queued
  // behind it.
  release.set_value();
  logger.Flush();
  EXPECT_EQ(test::logLinesIn(dir.path()),
            (std::vector<std::string>{"[INFO] taken", "[INFO] queued 1", "[INFO] queued 2"}));
}

TEST_F(LoggerTest, ConcurrentWritersKeepTheirOwnOrder) {
  constexpr int kWriters = 4, kLines = 300;
  // 4 writers with 300 lines make 1200, which fit the queue even if nothing is taken meanwhile, so
  // no text can be dropped for want of a place.
  Logger logger(dir.path(), 2048);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&logger, w] {
      for (int i = 0; i < kLines; ++i) {
        logger.Write(std::to_string(w) + " " + std::to_string(i));
        // Flushes from several threads at once, while others write, must not reorder or lose
        // lines.
        if (i % 50 == 0) logger.Flush();
      }
    });
  }
  for (auto& t : writers) t.join();
  logger.Flush();
  std::vector<int> next(kWriters, 0);
  const auto lines = test::logLinesIn(dir.path());
  for (const std::string& line : lines) {
    const int w = std::stoi(line.substr(0, line.find(' ')));
    // next[w] is the number due from writer w: after "2 16" the next line of writer 2 must be "2
    // 17". Lines of different writers may mix freely.
    EXPECT_EQ(std::stoi(line.substr(line.find(' ') + 1)), next[w]++) << line;
  }
  EXPECT_EQ(lines.size(), std::size_t{kWriters * kLines});
}

// The co_return makes this a coroutine, so the exception is raised when the task runs and reaches
// its completion handler, not the caller.
asio::awaitable<void> failingTask() {
  throw std::runtime_error("boom in a task");
  co_return;
}

asio::awaitable<int> answer() {
  co_return 42;
}

TEST(GatewayLogger, CalledWithNoneInstalledAbortsWithItsReason) {
  // Runs the death check in a freshly started process, because a plain fork of a program with
  // several threads copies only the calling one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Logger* const before = installGatewayLogger(nullptr);
  EXPECT_DEATH(gatewayLogger().Write("[INFO] early"),
               "a line was logged before the log writer was installed");
  // Only the child process dies, so this one has to put the former logger back for the tests that
  // follow.
  installGatewayLogger(before);
}

TEST(PanicGuard, LogsTheFailureAndEverythingGoesOn) {
  test::LogCapture log;
  asio::io_context ioc;
  asio::co_spawn(ioc, failingTask(), r);
  std::promise<int> after;
  asio::co_spawn(ioc, answer(),
                 [&after](std::exception_ptr, int value) { after.set_value(value); });
  ioc.run();
  // The second task finishes on the same context, so the failure of the first did not break out of
  // run().
  EXPECT_EQ(after.get_future().get(), 42);
  EXPECT_TRUE(log.waitFor("[PANIC] Recovered boom in a task"));

  runGuarded([] { throw std::logic_error("boom in a thread"); });
  EXPECT_TRUE(log.waitFor("[PANIC] Recovered boom in a thread"));
  asio::co_spawn(ioc, answer(), r);  // a result and no failure: nothing is logged
  // run() ended for lack of work and left the context stopped; without a restart the next run()
  // would return at once.
  ioc.restart();
  ioc.run();
  EXPECT_EQ(log.count("[PANIC]"), 2u);
}

TEST(PanicGuard, AWriterThreadThatFailsEndsAloneWithAPanicLine) {
  test::LogCapture log;
  test::TempDir dir;
  std::atomic<int> reads{0};
  {
    Logger broken(dir.path(), 16, [&reads] {
      if (reads++ == 0) throw std::runtime_error("clock failed");
      return std::chrono::system_clock::now();
    });
    broken.Write("[INFO] lost with the receiver");
    // Shows that the receiver has failed on the first line before the second is written, so that
    // one is left for Flush to take.
    EXPECT_TRUE(log.waitFor("[PANIC] Recovered clock failed"));
    broken.Write("[INFO] taken by the flush");
    broken.Flush();
  }
  EXPECT_EQ(test::logLinesIn(dir.path()), std::vector<std::string>{"[INFO] taken by the flush"});
}

// An error that repeats on every accept is written once a second, with how often it was held
// back; across threads exactly one caller gets each line.
TEST(LineThrottle, OneLineAnIntervalWithTheCountHeldBack) {
  LineThrottle throttle(1s);
  // Times are passed in, so the intervals are exact and the test never sleeps.
  const LineThrottle::Clock::time_point start{std::chrono::hours(1)};
  EXPECT_EQ(throttle.admit("[ERROR] x", start), "[ERROR] x");
  EXPECT_EQ(throttle.admit("[ERROR] x", start + 10ms), "");
  EXPECT_EQ(throttle.admit("[ERROR] x", start + 999ms), "");
  // An interval of exactly 1 s is enough. The 2 are the calls at 10 ms and 999 ms; the next line,
  // with none held back before it, carries no count.
  EXPECT_EQ(throttle.admit("[ERROR] x", start + 1s), "[ERROR] x (2 more since the last line)");
  EXPECT_EQ(throttle.admit("[ERROR] x", start + 3s), "[ERROR] x");

  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // All 4000 calls give the same time, so one gets the line and 3999 are held back, which
        // the line a second later reports.
        if (!throttle.admit("[ERROR] y", start + 5s).empty()) ++written;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(written, 1);
  EXPECT_EQ(throttle.admit("[ERROR] y", start + 6s), "[ERROR] y (3999 more since the last line)");
}

}  // namespace
}  // namespace zgw
