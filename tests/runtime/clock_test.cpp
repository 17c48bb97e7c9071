#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime/timeout.h"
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

// Context switches of one thread of this process, voluntary and not: a thread asleep in the
// kernel adds none.
long switches_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  long total = 0;
  while (std::getline(in, line))
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
      total += std::stol(line.substr(line.find(':') + 1));
  return total;
}

// A time limit that a task beat leaves the worker asleep when the limit's instant comes, by a
// duration and by an instant alike. A limit on a cancelled steady_timer left the reactor's kernel
// timer set for it, and the worker woke then for nothing (a worker's wake-up 3 s after each
// `/health` probe of an idle application).
TEST(RealClock, ALimitATaskBeatLeavesNoWakeUpBehind) {
  Runtime rt(1);
  std::atomic<pid_t> worker{0};
  // Answered after a short wait, as a probe is (a task done at once leaves the limit unstarted).
  auto quick = [&]() -> Task<int> {
    co_await real_clock().sleep_for(10ms);
    worker = ::gettid();
    co_return 7;
  };
  struct Case {
    const char* what;
    std::function<Task<std::optional<int>>()> limited;
  };
  const std::vector<Case> cases = {
      {"with_timeout", [&] { return with_timeout(quick(), 150ms); }},
      {"with_deadline", [&] { return with_deadline(quick(), real_clock().now() + 150ms); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(rt, c.limited()), std::optional<int>(7));
    std::this_thread::sleep_for(50ms);  // the worker finishes the race's last turns and waits
    const long before = switches_of(worker);
    std::this_thread::sleep_for(300ms);  // past the limit's instant
    EXPECT_EQ(switches_of(worker), before) << "the worker woke while nothing was due";
  }
}

// A limit that passes first cancels the task, at or after its instant, on both forms.
TEST(RealClock, ALimitThatPassesEndsTheTask) {
  Runtime rt(1);
  auto slow = []() -> Task<int> {
    co_await real_clock().sleep_for(1h);
    co_return 7;
  };
  const auto before = real_clock().now();
  EXPECT_EQ(run(rt, with_timeout(slow(), 30ms)), std::nullopt);
  EXPECT_GE(real_clock().now() - before, 30ms);
  const auto deadline = real_clock().now() + 30ms;
  EXPECT_EQ(run(rt, with_deadline(slow(), deadline)), std::nullopt);
  EXPECT_GE(real_clock().now(), deadline);
  EXPECT_EQ(run(rt, with_deadline(slow(), real_clock().now() - 1h)), std::nullopt) << "a deadline already past";
}

// Asio's reactor keeps a record per registered descriptor and hands the record of one that was
// closed to the next one registered; a readiness it had already taken from the kernel for the
// closed descriptor then reaches the new one. A time limit on a kernel timer that was handed
// such a readiness ends at its instant all the same (a limit of 10 s on a child's start once
// ended after a few milliseconds, while the runtime closed the pipes of a child it had killed).
// One thread, so that the reactor's order is the one set up here: both pipes turn readable, the
// reactor takes both readinesses at once, and the first one's waiter closes the second pipe and
// starts the limit.
TEST(RealClock, ALimitIsNotEndedByAReadinessMeantForAClosedDescriptor) {
  boost::asio::io_context io;
  int first_pipe[2], second_pipe[2];
  ASSERT_EQ(::pipe2(first_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(second_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  boost::asio::posix::stream_descriptor first(io, first_pipe[0]), second(io, second_pipe[0]);
  bool limit_started = false, limit_ended = false;
  auto body = [&]() -> Task<void> {
    co_await first.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
    second.close();
    limit_started = true;
    co_await real_clock().limit_until(real_clock().now() + 1h);
    limit_ended = true;
  };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.poll();  // the body waits on the first pipe
  ASSERT_EQ(::write(first_pipe[1], "x", 1), 1);
  ASSERT_EQ(::write(second_pipe[1], "x", 1), 1);
  io.poll();  // runs what is ready, waits for nothing
  EXPECT_TRUE(limit_started);
  EXPECT_FALSE(limit_ended) << "a limit an hour away ended at once";
  ::close(first_pipe[1]);
  ::close(second_pipe[1]);
}

}  // namespace
