#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime_test_helpers.h"

using namespace std::chrono_literals;
using namespace tessmerel::runtime;
using tessmerel::runtime::testing::get;
using tessmerel::runtime::testing::run;
using tessmerel::runtime::testing::start;

namespace {

// A schedule of the kind the application runs: do something every 15 minutes.
Task<void> every_quarter_hour(Clock& clock, int rounds, std::vector<Clock::SystemTime>& ticks) {
  for (int i = 0; i < rounds; ++i) {
    co_await clock.sleep_for(15min);
    ticks.push_back(clock.system_now());
  }
}

TEST(ManualClock, DrivesAnHourOfQuarterHourTicksWithoutWaiting) {
  Runtime rt(2);
  const auto start_wall = Clock::SystemTime{} + 1000h;
  ManualClock clock(start_wall);
  const auto start_steady = clock.now();
  std::vector<Clock::SystemTime> ticks;
  auto f = start(rt, every_quarter_hour(clock, 4, ticks));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(14min);
    EXPECT_EQ(clock.sleepers(), 1u) << "woke before its time";
    clock.advance(1min);
    // Wait for the loop to come back to its sleep (or to end) before the next step.
    if (i < 3) {
      ASSERT_TRUE(clock.wait_for_sleepers(1));
    }
  }
  get(f);
  ASSERT_EQ(ticks.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ticks[i], start_wall + (i + 1) * 15min);
  EXPECT_EQ(clock.now() - start_steady, 60min);
}

TEST(ManualClock, WakesDueSleepersEarliestFirstAndPastDeadlinesAtOnce) {
  Runtime rt(1);  // one worker: resumption follows the order of the wake-ups
  ManualClock clock;
  std::vector<int> order;
  auto sleeper = [&](int seconds) -> Task<void> {
    co_await clock.sleep_for(std::chrono::seconds(seconds));
    order.push_back(seconds);
  };
  auto a = start(rt, sleeper(30));
  auto b = start(rt, sleeper(10));
  auto c = start(rt, sleeper(20));
  auto d = start(rt, sleeper(90));
  ASSERT_TRUE(clock.wait_for_sleepers(4));
  clock.advance(1min);
  get(a);
  get(b);
  get(c);
  EXPECT_EQ(order, std::vector<int>({10, 20, 30}));
  EXPECT_EQ(clock.sleepers(), 1u);
  // A deadline already passed does not park.
  run(rt, clock.sleep_until(clock.now() - 1s));
  run(rt, clock.sleep_for(0s));
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(30s);
  get(d);
}

TEST(ManualClock, WallClockCanMoveAlone) {
  ManualClock clock;
  const auto steady = clock.now();
  clock.set_system_now(Clock::SystemTime{} + 5h);
  EXPECT_EQ(clock.system_now(), Clock::SystemTime{} + 5h);
  EXPECT_EQ(clock.now(), steady);
}

TEST(ManualClock, DestroyingTheClockReleasesItsSleepers) {
  Runtime rt(2);
  auto clock = std::make_unique<ManualClock>();
  auto f = start(rt, clock->sleep_for(1h));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock.reset();
  EXPECT_THROW(get(f), boost::system::system_error);
}

TEST(RealClock, SleepsAtLeastTheGivenTime) {
  Runtime rt(2);
  const auto before = real_clock().now();
  run(rt, real_clock().sleep_for(5ms));
  EXPECT_GE(real_clock().now() - before, 5ms);
}

}  // namespace
