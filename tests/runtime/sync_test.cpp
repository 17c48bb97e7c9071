// Wake signal, watch channel, one-shot cancel and async mutex.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/async_mutex.h"
#include "runtime/cancel.h"
#include "runtime/clock.h"
#include "runtime/timeout.h"
#include "runtime/wake.h"
#include "runtime/watch.h"
#include "runtime_test_helpers.h"

using namespace std::chrono_literals;
using namespace tessmerel::runtime;
using tessmerel::runtime::testing::get;
using tessmerel::runtime::testing::run;
using tessmerel::runtime::testing::start;

namespace {

// A wait bounded by a manual clock: it ends by itself only when the test advances the clock.
Task<bool> at_once(Task<void> task, ManualClock& clock) {
  co_return co_await with_timeout(std::move(task), 1s, clock);
}

TEST(WakeSignal, PermitIsStoredAndNotifiesDoNotAccumulate) {
  Runtime rt(2);
  WakeSignal wake;
  wake.notify();
  wake.notify();
  // The stored permit lets one wait through at once…
  run(rt, wake.wait());
  // …and only one: the second notify did not store another.
  EXPECT_FALSE(wake.try_wait());

  ManualClock clock;
  auto f = start(rt, at_once(wake.wait(), clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  EXPECT_FALSE(get(f));
}

TEST(WakeSignal, NotifyFromAnotherThreadWakesOneWaiterInOrder) {
  Runtime rt(1);  // one worker: the waiters park in the order they were spawned
  WakeSignal wake;
  std::vector<int> order;
  std::mutex m;
  auto waiter = [&](int id) -> Task<void> {
    co_await wake.wait();
    std::lock_guard l(m);
    order.push_back(id);
  };
  auto a = start(rt, waiter(1));
  auto b = start(rt, waiter(2));
  std::thread([&] { wake.notify(); }).join();
  get(a);
  {
    std::lock_guard l(m);
    EXPECT_EQ(order, std::vector<int>({1}));
  }
  EXPECT_FALSE(wake.try_wait());  // the permit went to a waiter, not into store
  wake.notify();
  get(b);
  EXPECT_EQ(order, std::vector<int>({1, 2}));
}

TEST(WakeSignal, CancelledWaiterDoesNotTakeTheNextPermit) {
  Runtime rt(2);
  ManualClock clock;
  WakeSignal wake;
  auto f = start(rt, at_once(wake.wait(), clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  EXPECT_FALSE(get(f));
  wake.notify();
  EXPECT_TRUE(wake.try_wait());
}

TEST(Watch, ChangedAfterSendAndLaggingReceiverSeesTheNewest) {
  Runtime rt(2);
  auto [tx, rx] = watch_channel<std::uint64_t>(0);
  auto late = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());

  auto waiting = start(rt, rx.changed());
  tx.send(1);
  EXPECT_TRUE(get(waiting));
  EXPECT_EQ(rx.borrow(), 1u);

  // Several sends while nobody looks: one change, the newest value.
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(late.has_changed());
  EXPECT_TRUE(run(rt, late.changed()));
  EXPECT_EQ(late.borrow(), 3u);
  EXPECT_FALSE(late.has_changed());
  // Seen already: the next changed() waits.
  ManualClock clock;
  auto again = start(rt, with_timeout(late.changed(), 1s, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  EXPECT_EQ(get(again), std::nullopt);
  // A receiver made now starts from the current value.
  auto fresh = tx.subscribe();
  EXPECT_FALSE(fresh.has_changed());
  EXPECT_EQ(fresh.borrow(), 3u);
}

TEST(Watch, EveryReceiverIsWokenAndDroppingTheSenderEndsTheWait) {
  Runtime rt(2);
  auto [tx, rx1] = Watch<>::channel(7);
  auto rx2 = tx.subscribe();
  auto a = start(rt, rx1.changed());
  auto b = start(rt, rx2.changed());
  tx.send(8);
  EXPECT_TRUE(get(a));
  EXPECT_TRUE(get(b));

  auto c = start(rt, rx1.changed());
  tx.send(9);
  // A newer value is still reported after the sender is gone, then the end.
  { auto gone = std::move(tx); }
  EXPECT_TRUE(get(c));
  EXPECT_EQ(rx1.borrow(), 9u);
  EXPECT_FALSE(run(rt, rx1.changed()));
  EXPECT_TRUE(run(rt, rx2.changed()));  // rx2 had not seen 9 yet
  EXPECT_FALSE(run(rt, rx2.changed()));
}

TEST(CancelOnce, FireWakesWaitersAndIsSeenByPolls) {
  Runtime rt(2);
  auto [tx, rx] = cancel_once();
  auto copy = rx;
  EXPECT_FALSE(rx.is_fired());
  auto waiting = start(rt, rx.wait());
  auto until = start(rt, copy.until_fired());
  tx.fire();
  tx.fire();  // once only; harmless
  EXPECT_TRUE(get(waiting));
  get(until);
  EXPECT_TRUE(copy.is_fired());
  EXPECT_FALSE(copy.sender_dropped());
  EXPECT_TRUE(run(rt, rx.wait()));  // fired before the wait: at once
}

TEST(CancelOnce, DroppedSenderIsToldApartAndNeverFires) {
  Runtime rt(2);
  ManualClock clock;
  std::optional<CancelSender> tx;
  CancelReceiver rx;
  {
    auto pair = cancel_once();
    tx.emplace(std::move(pair.first));
    rx = pair.second;
  }
  auto waiting = start(rt, rx.wait());
  auto until = start(rt, with_timeout(rx.until_fired(), 1min, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  tx.reset();
  EXPECT_FALSE(get(waiting));
  EXPECT_TRUE(rx.sender_dropped());
  EXPECT_FALSE(rx.is_fired());
  clock.advance(1min);
  EXPECT_FALSE(get(until));  // until_fired() kept waiting after the drop

  // A receiver without a sender behaves like a dropped one.
  CancelReceiver none;
  EXPECT_FALSE(run(rt, none.wait()));
  EXPECT_TRUE(none.sender_dropped());
}

TEST(AsyncMutex, WaitersGetTheLockInOrderAndNeverOverlap) {
  Runtime rt(1);  // spawn order is park order
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());

  std::vector<int> order;
  int inside = 0, most_inside = 0;
  auto worker = [&](int id) -> Task<void> {
    auto guard = co_await mutex.lock();
    ++inside;
    most_inside = std::max(most_inside, inside);
    order.push_back(id);
    co_await real_clock().sleep_for(1ms);
    --inside;
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 5; ++i) done.push_back(start(rt, worker(i)));
  // One worker runs tasks in spawn order: once this one ran, all five are parked.
  run(rt, real_clock().sleep_for(0ms));
  first.reset();
  for (auto& f : done) get(f);
  EXPECT_EQ(order, std::vector<int>({0, 1, 2, 3, 4}));
  EXPECT_EQ(most_inside, 1);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  Runtime rt(2);
  ManualClock clock;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto lock_only = [&]() -> Task<void> { auto g = co_await mutex.lock(); };
  auto timed = start(rt, with_timeout(lock_only(), 1s, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  EXPECT_FALSE(get(timed));
  held.reset();
  // Nobody is left waiting: the lock is free, not handed to the cancelled waiter.
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ManyTasksOnManyThreadsKeepACounterExact) {
  Runtime rt(4);
  AsyncMutex mutex;
  long counter = 0;
  auto bump = [&]() -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto g = co_await mutex.lock();
      long v = counter;
      if (i % 50 == 0) co_await real_clock().sleep_for(0ms);  // suspend while holding it
      counter = v + 1;
    }
  };
  std::vector<std::future<void>> all;
  for (int t = 0; t < 8; ++t) all.push_back(start(rt, bump()));
  for (auto& f : all) get(f);
  EXPECT_EQ(counter, 8 * 200);
}

}  // namespace
