// The grid of the periodic timers: deadlines never before the period asked for, never a whole
// step after it, expiries one period apart while the work stays short, and timers of different
// periods and phases expiring in common wake-ups.
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/grid.h"
#include "runtime/race.h"
#include "runtime/wake.h"
#include "runtime_test_helpers.h"

using namespace std::chrono_literals;
using namespace tessmerel::runtime;
using tessmerel::runtime::testing::get;
using tessmerel::runtime::testing::start;

namespace {

using Duration = Clock::Duration;
using Time = Clock::SteadyTime;

// A grid instant well past the epoch, and times around it.
const Time g = Time{} + 3600s;

bool is_on_grid(Time t) { return grid_ceil(t) == t; }

TEST(Grid, NextExpiryTable) {
  struct Case {
    const char* what;
    std::optional<Time> last;
    Duration period;
    Time now;
    Time expected;
  };
  const std::vector<Case> cases = {
      {"first wait from a grid instant", std::nullopt, 30s, g, g + 30s},
      {"first wait between two instants is rounded up", std::nullopt, 30s, g + 500ms, g + 32s},
      {"first wait just past an instant", std::nullopt, 2s, g + 1ns, g + 4s},
      {"work within the wake-up: one period after the last expiry", g, 2s, g + 3ms, g + 2s},
      {"work of almost a step still counts from the expiry", g, 30s, g + 1999ms, g + 30s},
      {"a slow round: a full period after its end, rounded up", g, 30s, g + 2500ms, g + 34s},
      {"a slow round ending on an instant", g, 30s, g + 4s, g + 34s},
      {"a late expiry (a loaded machine) counts from now", g, 60s, g + 7s, g + 68s},
      {"a last expiry ahead of now is not trusted", g + 10s, 30s, g + 1s, g + 32s},
      {"a test's short period stays exact", g, 200ms, g + 3ms, g + 203ms},
      {"a period of no whole steps stays exact", std::nullopt, 15s, g + 300ms, g + 15300ms},
      {"a period of one and a half steps stays exact", g, 3s, g + 10ms, g + 3010ms},
      {"before the epoch the grid still holds", std::nullopt, 2s, Time{} - 3s, Time{} - 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_expiry(c.last, c.period, c.now), c.expected) << c.what;
  }
}

// Whatever the phase, the expiry of a period on the grid is on the grid, never before the
// period counted from where it counts, and less than one step after it.
TEST(Grid, NeverEarlyNeverAStepLateOverManyPhases) {
  std::mt19937_64 random(20261217);
  std::uniform_int_distribution<std::int64_t> offset_us(0, 600'000'000);
  std::uniform_int_distribution<std::int64_t> work_us(0, 5'000'000);
  for (const Duration period : {Duration(2s), Duration(30s), Duration(60s)}) {
    for (int i = 0; i < 2000; ++i) {
      const Time now = g + std::chrono::microseconds(offset_us(random));
      std::optional<Time> last;
      if (i % 2) last = grid_ceil(now - std::chrono::microseconds(work_us(random)));
      if (last && *last > now) last.reset();
      const Time when = next_expiry(last, period, now);
      const bool from_last = last && now - *last < kGridStep;
      const Time base = from_last ? *last : now;
      ASSERT_TRUE(is_on_grid(when));
      ASSERT_GE(when, base + period);
      ASSERT_LT(when, base + period + kGridStep);
      ASSERT_GT(when, now) << "an expiry in the past";
    }
  }
}

// Three loops of the application's kind, started at odd phases on the manual clock: a 2 s tick,
// a 30 s and a 60 s period. Every expiry of the slower two falls on one of the tick's instants,
// and the two slower ones share theirs whenever their counts meet.
TEST(Grid, TimersOfDifferentPeriodsAndPhasesExpireTogether) {
  Runtime rt(2);
  ManualClock clock(Clock::SystemTime{} + 1000h, Time{} + 3600s);
  std::mutex mutex;
  std::map<std::string, std::vector<Time>> woke;
  auto loop = [&](std::string name, Duration period, int rounds) -> Task<void> {
    PeriodicTimer timer(clock, period);
    for (int i = 0; i < rounds; ++i) {
      co_await timer.wait();
      {
        std::lock_guard lock(mutex);
        woke[name].push_back(clock.now());
      }
      co_await clock.sleep_for(1ms);  // the round's work takes a moment (up to the next step)
    }
    // Parks for good, so that the sleepers counted below stay three.
    co_await clock.sleep_for(24h);
  };
  // Each starts at its own time, off the grid.
  auto tick = start(rt, loop("tick", 2s, 1000));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(700ms);
  auto half = start(rt, loop("half", 30s, 1000));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(900ms);
  auto minute = start(rt, loop("minute", 60s, 1000));
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  const Time started = clock.now();
  // 100 ms steps for a little over three minutes; after each step every loop is parked again.
  for (int step = 0; step < 1810; ++step) {
    clock.advance(100ms);
    ASSERT_TRUE(clock.wait_for_sleepers(3));
  }
  std::lock_guard lock(mutex);
  const auto& ticks = woke["tick"];
  const auto& halves = woke["half"];
  const auto& minutes = woke["minute"];
  ASSERT_GE(ticks.size(), 89u);
  ASSERT_EQ(halves.size(), 6u);
  ASSERT_EQ(minutes.size(), 3u);
  // Periods kept exactly once on the grid.
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - ticks[i - 1], 2s);
  for (std::size_t i = 1; i < halves.size(); ++i) EXPECT_EQ(halves[i] - halves[i - 1], 30s);
  for (std::size_t i = 1; i < minutes.size(); ++i) EXPECT_EQ(minutes[i] - minutes[i - 1], 60s);
  // The first expiries are at most one step after the period asked for.
  EXPECT_LT(halves[0] - (started - 900ms), 30s + kGridStep);
  EXPECT_GE(halves[0] - (started - 900ms), 30s);
  EXPECT_LT(minutes[0] - started, 60s + kGridStep);
  EXPECT_GE(minutes[0] - started, 60s);
  // Every slower expiry is a tick's wake-up: the three timers wake as often as the tick alone.
  const std::set<Time> tick_set(ticks.begin(), ticks.end());
  for (Time t : halves) EXPECT_TRUE(tick_set.contains(t));
  for (Time t : minutes) EXPECT_TRUE(tick_set.contains(t));
  std::set<Time> all(tick_set);
  all.insert(halves.begin(), halves.end());
  all.insert(minutes.begin(), minutes.end());
  EXPECT_EQ(all.size(), ticks.size());
  // Both slower timers sit on the same grid: their phases differ by whole steps.
  EXPECT_EQ((minutes[0] - halves[0]) % kGridStep, Duration::zero());
}

// A round of work that takes longer than a step (a probe that waits for its answer) pushes
// the next expiry a full period past its end; a wait ended early by something else counts its
// next period from that moment, not from the expiry before it.
TEST(Grid, SlowWorkAndAWaitEndedEarlyCountFromTheirEnd) {
  Runtime rt(2);
  ManualClock clock(Clock::SystemTime{} + 1000h, Time{} + 3600s);
  WakeSignal wake;
  std::mutex mutex;
  std::vector<Time> woke;
  auto loop = [&]() -> Task<void> {
    PeriodicTimer timer(clock, 30s);
    for (int i = 0; i < 4; ++i) {
      co_await race(timer.wait(), wake.wait());
      {
        std::lock_guard lock(mutex);
        woke.push_back(clock.now());
      }
      if (i == 0) co_await clock.sleep_for(5s);  // the first round's work takes 5 s
    }
  };
  auto f = start(rt, loop());
  auto wait_rounds = [&](std::size_t n) {
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (woke.size() >= n) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(30s);  // round 1 at g + 30 s, then 5 s of work
  ASSERT_TRUE(wait_rounds(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The next expiry is 30 s after the work's end (g + 65 s, rounded up), not 30 s after the round.
  clock.advance(29900ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(woke.size(), 1u) << "expired less than a period after the slow round";
  }
  clock.advance(1100ms);
  ASSERT_TRUE(wait_rounds(2));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 10 s later the wake signal ends the wait; the next expiry is a period after it.
  clock.advance(10s);
  wake.notify();
  ASSERT_TRUE(wait_rounds(3));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(28s);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(woke.size(), 3u) << "the wait after a wake kept the old expiry's phase";
  }
  clock.advance(2s);
  get(f);
  std::lock_guard lock(mutex);
  ASSERT_EQ(woke.size(), 4u);
  EXPECT_EQ(woke[0], g + 30s);
  EXPECT_EQ(woke[1], g + 66s);  // g + 65 s, rounded up to the grid
  EXPECT_EQ(woke[2], g + 76s);
  EXPECT_EQ(woke[3], g + 106s);
}

}  // namespace
