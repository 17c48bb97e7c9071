// When a page delivery queued from a task may start: once the pushes for its window paused, and
// never later than the hold after the first of them.
#include <gtest/gtest.h>

#include "shell/core/pending_pushes.h"

namespace tessmerel {
namespace {

using namespace std::chrono_literals;
using Clock = PendingPushes::Clock;

constexpr auto kQuiet = 1ms;
constexpr auto kHold = 50ms;

TEST(PendingPushes, ADeliveryWaitsForThePushesToPauseAndNoLongerThanTheHold) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    std::vector<Clock::duration> pushes;  // after t0; the first queues the delivery
    Clock::duration turn;                 // when the delivery's turn comes
    std::optional<Clock::duration> wait;  // how much longer it waits; none: it starts
  };
  const Case cases[] = {
      {"a single push, its quiet time over", {0ms}, 1ms, std::nullopt},
      {"a single push, its turn early", {0ms}, 400us, 600us},
      {"a push came meanwhile", {0ms, 700us}, 1ms, 700us},
      {"the burst paused", {0ms, 300us, 600us}, 1600us, std::nullopt},
      {"still streaming at the hold", {0ms, 49800us}, 50ms, std::nullopt},
      {"still streaming before the hold", {0ms, 49500us}, 49900us, 600us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingPushes pending;
    for (std::size_t i = 0; i < c.pushes.size(); ++i) EXPECT_EQ(pending.add("main", t0 + c.pushes[i]), i == 0);
    EXPECT_EQ(pending.settle("main", t0 + c.turn, kQuiet, kHold), c.wait);
    // A delivery that starts has taken its key: the next push queues a new one.
    EXPECT_EQ(pending.waiting("main"), c.wait.has_value());
  }
}

TEST(PendingPushes, WindowsWaitApartAndAKeyNotWaitingStartsAtOnce) {
  const Clock::time_point t0{};
  PendingPushes pending;
  EXPECT_EQ(pending.settle("main", t0, kQuiet, kHold), std::nullopt);
  EXPECT_TRUE(pending.add("main", t0));
  EXPECT_TRUE(pending.add("agents", t0 + 900us));
  EXPECT_EQ(pending.settle("main", t0 + 1ms, kQuiet, kHold), std::nullopt);
  EXPECT_EQ(pending.settle("agents", t0 + 1ms, kQuiet, kHold), Clock::duration(900us));
  EXPECT_FALSE(pending.waiting("main"));
  EXPECT_TRUE(pending.waiting("agents"));
}

}  // namespace
}  // namespace tessmerel
