// The blocking pool: calls that block run side by side on threads of their own, hand their
// value or their exception back to the waiting task, and a task that stops waiting is not held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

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
  auto a = start(rt, run_blocking<int>(Lane::files, meet));
  auto b = start(rt, run_blocking<int>(Lane::files, meet));
  auto c = start(rt, run_blocking<int>(Lane::files, meet));
  EXPECT_EQ(get(a) + get(b) + get(c), 3);
}

TEST(BlockingPool, HandsBackTheValueOrTheException) {
  Runtime rt(2);
  EXPECT_EQ(run(rt, run_blocking<std::string>(Lane::files, [] { return std::string("saved"); })), "saved");
  EXPECT_THROW(run(rt, run_blocking<int>(Lane::files, []() -> int { throw std::runtime_error("disk full"); })),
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
    auto r = co_await with_timeout(run_blocking<Made>(Lane::starts, slow), 100ms);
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
    Task<int> dropped = start_blocking<int>(Lane::files, count);
  }
  for (int i = 0; i < 2000 && ran < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran, 1);

  Task<int> started = start_blocking<int>(Lane::files, count);
  Task<int> lazy = run_blocking<int>(Lane::files, count);
  for (int i = 0; i < 2000 && ran < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(run(rt, std::move(started)), 2);
  EXPECT_EQ(run(rt, std::move(lazy)), 3);
}

// Holds every thread of a lane (as starts of a program kept on a drive that stopped answering
// do) until released; more calls than the lane has threads are handed over, the rest queued.
class HeldLane {
 public:
  explicit HeldLane(Lane lane) : pool_(blocking_pool(lane)), shared_(std::make_shared<Shared>()) {
    for (std::size_t i = 0; i < pool_.max_threads() + 2; ++i)
      calls_.push_back(start_blocking<int>(lane, [shared = shared_]() -> int {
        std::unique_lock lock(shared->mutex);
        shared->held += 1;
        shared->changed.notify_all();
        shared->changed.wait(lock, [&] { return shared->released; });
        return 0;
      }));
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, 10s, [this] { return shared_->held == pool_.max_threads(); });
  }
  ~HeldLane() { release(); }
  std::size_t held() {
    std::lock_guard lock(shared_->mutex);
    return shared_->held;
  }
  void release() {
    std::lock_guard lock(shared_->mutex);
    shared_->released = true;
    shared_->changed.notify_all();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t held = 0;
    bool released = false;
  };
  BlockingPool& pool_;
  std::shared_ptr<Shared> shared_;
  std::vector<Task<int>> calls_;
};

// Every thread of the starts' lane held for good leaves a save in the files' lane to run at
// once, and the other way round.
TEST(BlockingPool, ALaneHeldWholeHoldsNoCallOfTheOther) {
  Runtime rt(2);
  for (const auto& [held, other] : {std::pair{Lane::starts, Lane::files}, std::pair{Lane::files, Lane::starts}}) {
    HeldLane stuck(held);
    ASSERT_EQ(stuck.held(), blocking_pool(held).max_threads());
    EXPECT_EQ(blocking_pool(held).queued(), 2u);
    auto saved = run(rt, with_timeout(run_blocking<int>(other, [] { return 7; }), 5s));
    EXPECT_EQ(saved, std::optional<int>(7)) << "a call waited behind the other lane";
    stuck.release();
  }
}

// A call whose task stopped waiting before any thread took it up (its lane's threads all held)
// is dropped unrun once they come back, rather than run for nobody; a call handed over with
// start_blocking runs all the same, whether awaited or not.
TEST(BlockingPool, ACallNobodyWaitsForAnyMoreIsDroppedBeforeItRuns) {
  Runtime rt(2);
  std::atomic<int> given_up{0}, handed_over{0};
  {
    HeldLane stuck(Lane::starts);
    auto late = run(rt, with_timeout(run_blocking<int>(Lane::starts, [&] { return given_up += 1; }), 100ms));
    EXPECT_FALSE(late.has_value());
    { Task<int> dropped = start_blocking<int>(Lane::starts, [&] { return handed_over += 1; }); }
    stuck.release();
  }
  for (int i = 0; i < 2000 && (handed_over < 1 || blocking_pool(Lane::starts).queued() > 0); ++i)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handed_over, 1);
  EXPECT_EQ(given_up, 0) << "a call ran after its task had stopped waiting for it";
  EXPECT_EQ(blocking_pool(Lane::starts).queued(), 0u);
}

}  // namespace
