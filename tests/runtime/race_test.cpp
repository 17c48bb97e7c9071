#include <atomic>
#include <set>
#include <thread>
#include <stdexcept>

#include <gtest/gtest.h>

#include "runtime/async_mutex.h"
#include "runtime/clock.h"
#include "runtime/race.h"
#include "runtime/timeout.h"
#include "runtime/wake.h"
#include "runtime_test_helpers.h"

using namespace std::chrono_literals;
using namespace tessmerel::runtime;
using tessmerel::runtime::testing::Cleanup;
using tessmerel::runtime::testing::run;
using tessmerel::runtime::testing::start;

namespace {

Task<int> after_wake(WakeSignal& wake, int value) {
  co_await wake.wait();
  co_return value;
}

// A branch that records whether it was cancelled and whether its frame was unwound.
Task<void> sleeper(Clock& clock, Clock::Duration d, std::atomic<bool>& aborted, std::atomic<bool>& cleaned) {
  Cleanup cleanup{&cleaned};
  try {
    co_await clock.sleep_for(d);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) aborted = true;
    throw;
  }
}

TEST(Race, LoserIsCancelledAndCleanedUpBeforeTheRaceReturns) {
  Runtime rt(2);
  ManualClock clock;
  WakeSignal wake;
  std::atomic<bool> aborted{false}, cleaned{false};
  auto f = start(rt, race(after_wake(wake, 7), sleeper(clock, 15min, aborted, cleaned)));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  wake.notify();
  auto r = tessmerel::runtime::testing::get(f);
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), 7);
  // The loser's sleep was withdrawn and its frame unwound by the time the race returned.
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(cleaned);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Branches start in order on one strand, so the hour-long one is parked on its timer before
// the short one can finish.
TEST(Race, RealTimerOfTheLoserIsCancelled) {
  Runtime rt(2);
  std::atomic<bool> long_aborted{false}, long_cleaned{false}, short_aborted{false}, short_cleaned{false};
  auto r = run(rt, race(sleeper(real_clock(), 1h, long_aborted, long_cleaned),
                        sleeper(real_clock(), 1ms, short_aborted, short_cleaned)));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_TRUE(long_aborted);
  EXPECT_TRUE(long_cleaned);
  EXPECT_FALSE(short_aborted);
}

TEST(Race, WinnerExceptionIsRethrownAndTheOtherBranchStops) {
  Runtime rt(2);
  std::atomic<bool> cleaned{false};
  WakeSignal other_started;
  auto failing = [&]() -> Task<int> {
    co_await other_started.wait();
    throw std::runtime_error("branch failed");
  };
  auto waiting = [&]() -> Task<void> {
    Cleanup c{&cleaned};
    other_started.notify();
    co_await never();
  };
  EXPECT_THROW(run(rt, race(failing(), waiting())), std::runtime_error);
  EXPECT_TRUE(cleaned);
}

TEST(Race, CancellingTheRaceCancelsEveryBranch) {
  Runtime rt(2);
  ManualClock clock;
  std::atomic<bool> a{false}, b{false};
  std::atomic<int> started{0};
  auto branch = [&](std::atomic<bool>& flag) -> Task<void> {
    Cleanup c{&flag};
    ++started;
    co_await never();
  };
  auto timed = start(rt, with_timeout(race(branch(a), branch(b)), 5min, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  for (int i = 0; i < 2000 && started < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started, 2);
  clock.advance(5min);
  EXPECT_FALSE(tessmerel::runtime::testing::get(timed));
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST(Race, DuplicateBranchTypesKeepTheirIndex) {
  Runtime rt(2);
  WakeSignal first, second;
  second.notify();
  auto r = run(rt, race(after_wake(first, 1), after_wake(second, 2)));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 2);
}

// Both branches are ready at once: the one started first wins, and the loser, whose wait
// had already been granted, hands its permit (or lock) back instead of swallowing it.
TEST(Race, ReadyLoserGivesBackWhatItWasGranted) {
  Runtime rt(2);
  for (std::size_t first : {0u, 1u}) {
    SCOPED_TRACE(first);
    WakeSignal a, b;
    a.notify();
    b.notify();
    auto r = run(rt, race_from(first, after_wake(a, 1), after_wake(b, 2)));
    EXPECT_EQ(r.index(), first);
    EXPECT_EQ(a.try_wait(), first != 0);  // the loser still holds its permit
    EXPECT_EQ(b.try_wait(), first != 1);
  }
  AsyncMutex mutex;
  WakeSignal ready;
  ready.notify();
  auto lock_then_hold = [&]() -> Task<int> {
    auto guard = co_await mutex.lock();
    co_return 0;
  };
  auto r = run(rt, race_from(0, after_wake(ready, 1), lock_then_hold()));
  EXPECT_EQ(r.index(), 0u);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Race, RandomFirstBranchFavoursNoneWhenAllAreReady) {
  Runtime rt(2);
  auto ready = [](int v) -> Task<int> { co_return v; };
  std::set<std::size_t> winners;
  for (int i = 0; i < 200 && winners.size() < 3; ++i)
    winners.insert(run(rt, race_random(ready(0), ready(1), ready(2))).index());
  EXPECT_EQ(winners.size(), 3u);
  // race() always starts with the first branch.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run(rt, race(ready(0), ready(1), ready(2))).index(), 0u);
}

TEST(Race, DisabledBranchGivenAsNeverDoesNotHoldTheRace) {
  Runtime rt(2);
  auto value = []() -> Task<int> { co_return 3; };
  auto r = run(rt, race(never(), value()));
  EXPECT_EQ(r.index(), 1u);
}

TEST(WithTimeout, ValueInTimeOrNothingWhenTheClockRunsOut) {
  Runtime rt(2);
  ManualClock clock;
  WakeSignal wake;
  wake.notify();
  EXPECT_EQ(run(rt, with_timeout(after_wake(wake, 5), 1s, clock)), std::optional<int>(5));

  std::atomic<bool> aborted{false}, cleaned{false};
  auto f = start(rt, with_timeout(after_wake(wake, 6), 2min, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1min);
  clock.advance(1min);
  EXPECT_EQ(tessmerel::runtime::testing::get(f), std::nullopt);
  // The timed-out wait left the queue: a later notify is stored, not lost to it.
  wake.notify();
  EXPECT_TRUE(wake.try_wait());

  auto v = start(rt, with_timeout(sleeper(clock, 1h, aborted, cleaned), 1min, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(1min);
  EXPECT_FALSE(tessmerel::runtime::testing::get(v));
  EXPECT_TRUE(cleaned);
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
