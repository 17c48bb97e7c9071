// The main-thread hop and block_on, against a GLib main loop that iterates the default
// context on a thread of its own (no display needed).
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "runtime/block_on.h"
#include "runtime/main_thread.h"
#include "runtime/race.h"
#include "runtime/wake.h"
#include "runtime_test_helpers.h"

using namespace std::chrono_literals;
using namespace tessmerel::runtime;
using tessmerel::runtime::testing::Cleanup;
using tessmerel::runtime::testing::get;
using tessmerel::runtime::testing::run;
using tessmerel::runtime::testing::start;

namespace {

class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = g_main_loop_new(nullptr, FALSE);
    std::promise<std::thread::id> id;
    auto ready = id.get_future();
    thread_ = std::thread([&] {
      g_main_context_acquire(g_main_context_default());
      id.set_value(std::this_thread::get_id());
      g_main_loop_run(loop_);
      g_main_context_release(g_main_context_default());
    });
    main_id_ = ready.get();
  }
  void TearDown() override {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(g_main_context_default());
    thread_.join();
    g_main_loop_unref(loop_);
  }

  // Runs fn on the loop thread and waits for it (test side only).
  template <class F>
  auto on_loop(F fn) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(fn));
    auto result = task->get_future();
    post_to_main([task] { (*task)(); });
    if (result.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the loop did not run it");
    return result.get();
  }

  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread::id main_id_;
};

TEST_F(MainLoop, HopRunsOnTheLoopThreadAndBringsBackTheValueOrTheException) {
  Runtime rt(2);
  auto where = []() -> Task<std::pair<std::thread::id, bool>> {
    auto fn = [] { return std::make_pair(std::this_thread::get_id(), is_main_thread()); };
    auto on_main = co_await on_main_thread(fn);
    EXPECT_FALSE(is_main_thread());  // back on a worker
    co_return on_main;
  };
  auto [id, owner] = run(rt, where());
  EXPECT_EQ(id, main_id_);
  EXPECT_TRUE(owner);

  auto throwing = []() -> Task<int> {
    auto fn = []() -> int { throw std::invalid_argument("no such window"); };
    co_return co_await on_main_thread(fn);
  };
  EXPECT_THROW(run(rt, throwing()), std::invalid_argument);

  auto with_executor = [&]() -> Task<void> {
    auto fn = [] {};
    co_await on_main_thread(rt.executor(), fn);
  };
  run(rt, with_executor());
}

TEST_F(MainLoop, WaitingForTheMainThreadDoesNotBlockTheWorker) {
  Runtime rt(1);
  std::mutex m;
  std::condition_variable cv;
  bool other_task_ran = false;
  // The main thread waits, inside the hop, for another task to run on the only worker.
  auto hop = [&]() -> Task<bool> {
    auto fn = [&] {
      std::unique_lock l(m);
      return cv.wait_for(l, 10s, [&] { return other_task_ran; });
    };
    co_return co_await on_main_thread(fn);
  };
  auto other = [&]() -> Task<void> {
    std::lock_guard l(m);
    other_task_ran = true;
    cv.notify_all();
    co_return;
  };
  auto a = start(rt, hop());
  auto b = start(rt, other());
  EXPECT_TRUE(get(a));
  get(b);

  // Many hops in flight at once on one worker.
  auto doubled = [](int i) -> Task<int> {
    auto fn = [i] { return i * 2; };
    co_return co_await on_main_thread(fn);
  };
  std::vector<std::future<int>> hops;
  for (int i = 0; i < 16; ++i) hops.push_back(start(rt, doubled(i)));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(get(hops[i]), i * 2);
}

TEST_F(MainLoop, LimitedHopGivesUpAndDropsWorkThatDidNotStart) {
  Runtime rt(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> busy;
  post_to_main([released, &busy] {
    busy.set_value();
    released.wait_for(20s);
  });
  busy.get_future().wait();

  std::atomic<bool> ran{false};
  auto limited = [&]() -> Task<std::optional<int>> {
    auto fn = [&] {
      ran = true;
      return 1;
    };
    co_return co_await on_main_thread_for(fn, 20ms);
  };
  EXPECT_EQ(run(rt, limited()), std::nullopt);
  release.set_value();
  on_loop([] { return 0; });  // the loop has gone past the dropped work
  EXPECT_FALSE(ran);

  // With the loop free, the limited hop answers.
  auto free_hop = []() -> Task<bool> {
    auto fn = [] {};
    co_return co_await on_main_thread_for(fn, 10s);
  };
  EXPECT_TRUE(run(rt, free_hop()));
}

TEST_F(MainLoop, PostedWorkRunsOnTheLoopAndAThrowDoesNotStopIt) {
  post_to_main([] { throw std::runtime_error("posted work failed"); });
  EXPECT_EQ(on_loop([] { return std::this_thread::get_id(); }), main_id_);
}

TEST(BlockOn, ReturnsTheValueOrRethrows) {
  Runtime rt(2);
  auto value = []() -> Task<int> {
    co_await real_clock().sleep_for(1ms);
    co_return 5;
  };
  EXPECT_EQ(block_on(rt, value(), 10s), std::optional<int>(5));
  auto nothing = []() -> Task<void> { co_return; };
  EXPECT_TRUE(block_on(rt, nothing(), std::chrono::steady_clock::now() + 10s));
  auto failing = []() -> Task<int> {
    co_await real_clock().sleep_for(1ms);
    throw std::domain_error("flush failed");
  };
  EXPECT_THROW(block_on(rt, failing(), 10s), std::domain_error);
}

TEST(BlockOn, DeadlineReturnsNothingAndCancelsTheTask) {
  Runtime rt(2);
  std::atomic<bool> unwound{false};
  WakeSignal started;
  auto stuck = [&]() -> Task<int> {
    Cleanup c{&unwound};
    started.notify();
    co_await never();
    co_return 1;
  };
  EXPECT_EQ(block_on(rt, stuck(), 100ms), std::nullopt);
  for (int i = 0; i < 400 && !unwound; ++i) std::this_thread::sleep_for(5ms);
  // A task that had started is cancelled and unwinds; one that had not is never run.
  EXPECT_EQ(unwound.load(), started.try_wait());
}

TEST(BlockOn, RefusedOnAWorkerOfTheSameRuntime) {
  Runtime rt(2);
  auto inner = []() -> Task<int> { co_return 1; };
  auto outer = [&]() -> Task<bool> {
    try {
      block_on(rt, inner(), 1s);
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(run(rt, outer()));
}

TEST_F(MainLoop, BlockOnFromTheMainThreadSurvivesATaskThatHopsThere) {
  Runtime rt(2);
  std::atomic<bool> hop_ran{false};
  auto wants_main = [&]() -> Task<int> {
    auto fn = [&] {
      hop_ran = true;
      return 1;
    };
    auto answer = co_await on_main_thread_for(fn, 50ms);
    co_return answer ? 1 : 2;
  };
  // As the quit sequence does: block the main thread on a task.
  auto outcome = on_loop([&] { return block_on(rt, wants_main(), 10s); });
  EXPECT_EQ(outcome, std::optional<int>(2));  // the hop gave up, the task went on
  on_loop([] { return 0; });
  EXPECT_FALSE(hop_ran);  // and its work was dropped, not run late
}

}  // namespace
