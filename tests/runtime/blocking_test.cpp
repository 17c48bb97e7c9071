// The blocking pool: calls that block run side by side on threads of their own, hand their
// value or their exception back to the waiting task, and a task that stops waiting is not held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/blocking.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/timeout.h"
#include "runtime_test_helpers.h"

using namespace std::chrono_literals;
using namespace tessmerel::runtime;
using tessmerel::runtime::testing::get;
using tessmerel::runtime::testing::run;
using tessmerel::runtime::testing::start;

namespace {

// Three calls that each wait until all three have started: they end only if they run at once.
TEST(BlockingPool, RunsBlockingCallsSideBySide) {
  Runtime rt(2);
  std::mutex mutex;
  std::condition_variable all_in;
  int started = 0;
  auto meet = [&]() -> int {
    std::unique_lock lock(mutex);
    started += 1;
    all_in.notify_all();
    return all_in.wait_for(lock, 10s, [&] { return started == 3; }) ? 1 : 0;
  };
  auto a = start(rt, run_blocking<int>(meet));
  auto b = start(rt, run_blocking<int>(meet));
  auto c = start(rt, run_blocking<int>(meet));
  EXPECT_EQ(get(a) + get(b) + get(c), 3);
}

TEST(BlockingPool, HandsBackTheValueOrTheException) {
  Runtime rt(2);
  EXPECT_EQ(run(rt, run_blocking<std::string>([] { return std::string("saved"); })), "saved");
  EXPECT_THROW(run(rt, run_blocking<int>([]() -> int { throw std::runtime_error("disk full"); })),
               std::runtime_error);
}

// A task under a time limit stops waiting at the limit; the call ends later on its own thread,
// and what it made is destroyed there.
TEST(BlockingPool, ATaskThatStopsWaitingIsNotHeldByTheCall) {
  Runtime rt(2);
  struct Made {
    std::atomic<bool>* destroyed;
    explicit Made(std::atomic<bool>* d) : destroyed(d) {}
    Made(Made&& o) noexcept : destroyed(std::exchange(o.destroyed, nullptr)) {}
    ~Made() {
      if (destroyed) *destroyed = true;
    }
  };
  std::atomic<bool> destroyed{false};
  std::atomic<bool> go_on{false};
  auto slow = [&]() -> Made {
    while (!go_on) std::this_thread::sleep_for(1ms);
    return Made(&destroyed);
  };
  auto limited = [&]() -> Task<bool> {
    auto r = co_await with_timeout(run_blocking<Made>(slow), 100ms);
    co_return r.has_value();
  };
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(rt, limited()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  go_on = true;
  for (int i = 0; i < 2000 && !destroyed; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(destroyed);
}

// A call handed over with start_blocking runs at once and to its end, whether its task is
// awaited later or never; run_blocking's waits until its task runs.
TEST(BlockingPool, AStartedCallRunsWithoutItsTaskBeingAwaited) {
  Runtime rt(2);
  std::atomic<int> ran{0};
  auto count = [&]() -> int { return ran += 1; };
  {
    Task<int> dropped = start_blocking<int>(count);
  }
  for (int i = 0; i < 2000 && ran < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran, 1);

  Task<int> started = start_blocking<int>(count);
  Task<int> lazy = run_blocking<int>(count);
  for (int i = 0; i < 2000 && ran < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(run(rt, std::move(started)), 2);
  EXPECT_EQ(run(rt, std::move(lazy)), 3);
}

}  // namespace
