#include "control/login_limits.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace zgw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Limits : public ::testing::Test {
 protected:
  test::LogCapture log;
  asio::io_context ioc;  // deferred lines are spawned here and never run
};

TEST_F(Limits, AnswersUnderWayCountAsWrongSoABurstGetsNoMoreThanTheFreeOnes) {
  LoginLimits limits(ioc.get_executor(), {.delayStep = 1s, .maxDelay = 4s});
  // Eight connections of one address ask at once, before any answer is known.
  std::vector<Clock::duration> delays;
  for (int i = 0; i < 8; ++i) delays.push_back(limits.answerDelay("10.0.0.1"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(delays[i], Clock::duration::zero()) << i;
  // Then each a step longer, up to the longest delay.
  EXPECT_EQ(delays[5], 1s);
  EXPECT_EQ(delays[6], 2s);
  EXPECT_EQ(delays[7], 3s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limits.answerDelay("10.0.0.1"), 4s);
  EXPECT_EQ(limits.answerDelay("10.0.0.2"), Clock::duration::zero()) << "another address";
}

TEST_F(Limits, WrongAnswersAreForgottenAfterAQuietPeriodAndClearedByARightOne) {
  LoginLimits limits(ioc.get_executor(), {.forgetAfter = 200ms, .delayStep = 1s});
  const auto wrongAnswers = [&](int n) {
    for (int i = 0; i < n; ++i) {
      limits.answerDelay("10.0.0.1");
      limits.wrongPassword("10.0.0.1");
    }
  };
  wrongAnswers(5);
  EXPECT_GT(limits.answerDelay("10.0.0.1"), Clock::duration::zero());
  limits.rightPassword("10.0.0.1");
  EXPECT_EQ(limits.answerDelay("10.0.0.1"), Clock::duration::zero());
  limits.wrongPassword("10.0.0.1");
  wrongAnswers(4);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(limits.answerDelay("10.0.0.1"), Clock::duration::zero());
  limits.wrongPassword("10.0.0.1");
}

TEST_F(Limits, RecordsGoOnceNothingIsLeftToRememberAndAreBounded) {
  LoginLimits limits(ioc.get_executor(),
                     {.maxWaitingPerAddress = 1, .reportPeriod = 10s, .maxAddresses = 500});
  const auto ip = [](int block, int i) {
    return "10." + std::to_string(block) + "." + std::to_string(i / 250) + "." +
           std::to_string(i % 250);
  };
  {
    std::vector<LoginLimits::Waiting> held;
    for (int i = 0; i < 400; ++i) held.push_back(*limits.admit(ip(0, i)));
    EXPECT_EQ(limits.addressCount(), 400u);
  }
  EXPECT_EQ(limits.addressCount(), 0u) << "released places leave no record behind";

  // Refused addresses are remembered for their report period; past the bound, new addresses
  // share one record, and with it one place.
  for (int i = 0; i < 2000; ++i) {
    auto place = limits.admit(ip(1, i));
    EXPECT_TRUE(place || i >= 500) << i;
    EXPECT_FALSE(limits.admit(ip(1, i)));
  }
  EXPECT_LE(limits.addressCount(), 501u);
  EXPECT_EQ(log.count("connections refused from 10.1.0.7: 1,"), 1u);
  EXPECT_EQ(log.count("connections refused from other addresses: 1,"), 1u);
}

TEST_F(Limits, AFullTableMakesRoomOnceItsRecordsHaveNothingLeftToRemember) {
  LoginLimits limits(ioc.get_executor(),
                     {.maxWaitingPerAddress = 1, .reportPeriod = 100ms, .maxAddresses = 100});
  for (int i = 0; i < 100; ++i) {
    const std::string ip = "10.3.0." + std::to_string(i);
    auto place = limits.admit(ip);
    EXPECT_FALSE(limits.admit(ip));
  }
  EXPECT_EQ(limits.addressCount(), 100u);
  // The table is full until the refusals' report period is over and a sweep may run again.
  std::this_thread::sleep_for(1100ms);
  auto place = limits.admit("10.4.0.1");
  EXPECT_FALSE(limits.admit("10.4.0.1"));
  EXPECT_EQ(limits.addressCount(), 1u);
  EXPECT_EQ(log.count("connections refused from 10.4.0.1: 1,"), 1u);
}

}  // namespace
}  // namespace zgw
