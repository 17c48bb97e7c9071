#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>
#include <mutex>
#include <set>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "runtime/clock.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/scope_exit.h"
#include "runtime/wake.h"
#include "runtime_test_helpers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

using namespace std::chrono_literals;
using namespace tessmerel::runtime;
using tessmerel::runtime::testing::Cleanup;
using tessmerel::runtime::testing::run;

namespace {

// Captures what is logged under the application's root target.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    spdlog::drop("tessmerel_desktop_lib");
    logger_ = std::make_shared<spdlog::logger>("tessmerel_desktop_lib", sink_);
    logger_->set_level(spdlog::level::trace);
    logger_->set_pattern("%l|%v");
    spdlog::register_logger(logger_);
  }
  ~CapturedLog() { spdlog::drop("tessmerel_desktop_lib"); }

  // Waits (bounded) until a line containing `text` was logged; returns the line or "".
  std::string wait_for(const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      for (auto& line : sink_->last_formatted())
        if (line.find(text) != std::string::npos) return line;
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }
  std::vector<std::string> lines() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

TEST(Runtime, HasAtLeastTwoWorkersByDefault) {
  Runtime rt;
  EXPECT_GE(rt.thread_count(), 2u);
  EXPECT_FALSE(rt.running_in_this_thread());
  EXPECT_TRUE(run(rt, [&]() -> Task<bool> { co_return rt.running_in_this_thread(); }()));
}

TEST(Runtime, ExceptionEscapingASpawnedTaskIsLoggedAndTheRuntimeGoesOn) {
  CapturedLog log;
  Runtime rt(2);
  auto failing = []() -> Task<void> {
    co_await real_clock().sleep_for(0ms);
    throw std::runtime_error("disk on fire");
  };
  rt.spawn(failing());
  const auto line = log.wait_for("disk on fire");
  EXPECT_EQ(line.rfind("error|", 0), 0u) << line;

  // A cancelled task is not an error.
  auto cancelled = []() -> Task<void> { throw boost::system::system_error(boost::asio::error::operation_aborted); co_return; };
  rt.spawn(cancelled());
  const auto cancelled_line = log.wait_for("was cancelled");
  EXPECT_EQ(cancelled_line.rfind("debug|", 0), 0u) << cancelled_line;

  // Later tasks still run.
  std::atomic<bool> ran{false};
  WakeSignal done;
  auto ok = [&]() -> Task<void> {
    ran = true;
    done.notify();
    co_return;
  };
  rt.spawn(ok());
  run(rt, done.wait());
  EXPECT_TRUE(ran);
}

TEST(Runtime, ShutdownJoinsAndDestroysSuspendedTasks) {
  std::atomic<bool> unwound{false};
  auto rt = std::make_unique<Runtime>(2);
  WakeSignal parked;
  auto forever = [&]() -> Task<void> {
    Cleanup c{&unwound};
    parked.notify();
    co_await real_clock().sleep_for(1h);
  };
  rt->spawn(forever());
  run(*rt, parked.wait());
  rt->shutdown();
  rt->shutdown();  // idempotent
  rt.reset();
  EXPECT_TRUE(unwound);
}

// Work that a worker makes ready (a wake signal's waiter, a race's loser cancelled, a post, a
// task it spawns) runs on that worker; the pool's other workers are not woken for it. With
// eight idle workers, one timer expiry used to send a chain like this across six or seven of
// them, and an idle tick woke a worker for each step.
TEST(Runtime, WorkAWorkerMakesReadyStaysOnThatWorker) {
  Runtime rt(8);
  std::mutex mutex;
  std::set<std::thread::id> seen;
  auto note = [&] {
    std::lock_guard lock(mutex);
    seen.insert(std::this_thread::get_id());
  };
  auto chain = [&]() -> Task<void> {
    // From here on only the worker the timer woke is awake (the pause gives the others,
    // the one that started this task included, ample time to park again).
    co_await real_clock().sleep_for(200ms);
    note();
    auto ex = co_await boost::asio::this_coro::executor;
    WakeSignal ready;
    for (int i = 0; i < 50; ++i) {
      ready.notify();
      co_await race(real_clock().sleep_for(1h), ready.wait());
      note();
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      note();
      WakeSignal done;
      auto child = [&]() -> Task<void> {
        note();
        done.notify();
        co_return;
      };
      rt.spawn(child());
      co_await done.wait();
      note();
    }
  };
  run(rt, chain());
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), 1u);
}

// A guard handed to a task by value undoes its mark once, when the task's frame goes: the task
// ran to its end, threw, or was dropped before it ran. The guard it was moved from does nothing.
TEST(ScopeExit, UndoesOnceWhereverTheTaskEnds) {
  Runtime rt(2);
  auto guarded = [](ScopeExit mark, bool fails) -> Task<void> {
    if (fails) throw std::runtime_error("failed");
    co_return;
  };
  struct Case {
    const char* what;
    std::function<void(ScopeExit)> end;
  };
  const std::vector<Case> cases = {
      {"dropped before it ran", [&](ScopeExit mark) { auto task = guarded(std::move(mark), false); }},
      {"ran to its end", [&](ScopeExit mark) { run(rt, guarded(std::move(mark), false)); }},
      {"threw", [&](ScopeExit mark) { EXPECT_THROW(run(rt, guarded(std::move(mark), true)), std::runtime_error); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> undone{0};
    {
      ScopeExit mark([&undone] { ++undone; });
      c.end(std::move(mark));
      EXPECT_EQ(undone, 1);
    }
    EXPECT_EQ(undone, 1);
  }
}

// One handler that blocks (a call that should not be on a worker, and is) holds up only its
// own task: another task's timer still fires on time, on another worker, whether the blocked
// worker holds the reactor (the other timer is due later), the other timer's handler is queued
// behind the blocked one (both due at once), or the handler that blocks comes late in a spell
// of short ones that kept the worker busy (the watch is set as the spell starts, so it must
// still catch a handler that begins near its end). Told that one thread runs it, and with no
// watch on its handlers, Asio left both waiting behind the blocked handler and the 100 ms
// sleep took as long as the block. The sleep is measured against the same sleep in a runtime
// that nothing blocks, started at the same moment, so that what a loaded machine adds to both
// counts for nothing; a round that a burst of load still spoils is run again (three at most),
// while the fault delays every round by the whole block.
TEST(Runtime, AHandlerThatBlocksDoesNotDelayAnotherTasksTimer) {
  using std::chrono::steady_clock;
  struct Case {
    const char* what;
    std::chrono::milliseconds blocker_wakes;
    std::chrono::milliseconds busy_before_blocking;
  };
  const Case cases[] = {
      {"the other timer due later", 20ms, 0ms},
      {"both timers due at once", 100ms, 0ms},
      {"the blocked handler starts late in a busy spell", 20ms, 40ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    steady_clock::duration best = steady_clock::duration::max();
    for (int round = 0; round < 3 && best >= 100ms; ++round) {
      Runtime rt(8);
      Runtime control(8);
      WakeSignal unblocked;
      const auto start = steady_clock::now();
      auto sleeper = [start]() -> Task<steady_clock::duration> {
        co_await real_clock().sleep_until(start + 100ms);
        co_return steady_clock::now() - start;
      };
      auto blocker = [&, start]() -> Task<void> {
        co_await real_clock().sleep_until(start + c.blocker_wakes);
        auto ex = co_await boost::asio::this_coro::executor;
        while (steady_clock::now() < start + c.blocker_wakes + c.busy_before_blocking)
          co_await boost::asio::post(ex, boost::asio::use_awaitable);
        std::this_thread::sleep_for(2s);
        unblocked.notify();
      };
      rt.spawn(blocker());
      auto slept = tessmerel::runtime::testing::start(rt, sleeper());
      auto control_slept = tessmerel::runtime::testing::start(control, sleeper());
      const auto delay = tessmerel::runtime::testing::get(slept) - tessmerel::runtime::testing::get(control_slept);
      best = std::min(best, delay);
      run(rt, unblocked.wait());
    }
    EXPECT_LT(best, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(best).count()
                           << " ms later than the same sleep where nothing blocks";
  }
}

// The stop is bounded whatever a worker is doing: one stuck in a call that does not return is
// left behind, with an error line, and the stop returns.
TEST(Runtime, ShutdownLeavesAStuckWorkerBehindAfterItsLimit) {
  CapturedLog log;
  std::atomic<bool> release{false};
  std::atomic<bool> stuck{false};
  auto stuck_task = [&]() -> Task<void> {
    stuck = true;
    while (!release) std::this_thread::sleep_for(5ms);
    co_return;
  };
  {
    Runtime rt(2);
    rt.spawn(stuck_task());
    while (!stuck) std::this_thread::sleep_for(1ms);
    const auto before = std::chrono::steady_clock::now();
    rt.shutdown(300ms);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_NE(log.wait_for("1 runtime worker(s) still busy 300 ms after the stop"), "");
    // The runtime itself goes only once its last worker has ended.
    release = true;
  }
}

TEST(Runtime, GlobalInstanceAfterInit) {
  // init is idempotent: a second call keeps the first runtime.
  Runtime& a = init(2);
  Runtime& b = init(8);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(&global(), &a);
  EXPECT_EQ(global().thread_count(), 2u);
  EXPECT_EQ(run(global(), []() -> Task<int> { co_return 42; }()), 42);
}

}  // namespace
