#pragma once
// Time as tasks see it. Code that waits takes a Clock& so that tests can drive minutes of
// schedule in milliseconds with ManualClock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/task.h"

namespace tessmerel::runtime {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;          // monotonic
  virtual SystemTime system_now() const = 0;   // wall clock
  // Suspends until the given instant (at once when it has passed). Cancellable: a
  // cancelled sleep throws operation_aborted. The clock must outlive the sleep.
  virtual Task<void> sleep_until(SteadyTime when) = 0;
  Task<void> sleep_for(Duration d) { return sleep_until(now() + d); }
  // The same wait, as a time limit on something else: it is nearly always cancelled before
  // `when`. By default the sleep above.
  virtual Task<void> limit_until(SteadyTime when) { return sleep_until(when); }
};

// The real clocks; sleeps run on a steady_timer of the awaiting task's executor.
//
// A time limit runs on a kernel timer of its own (a timerfd watched by the executor's reactor)
// instead: a steady_timer that is cancelled leaves the reactor's one kernel timer set for its
// expiry, and a worker then wakes at that instant for nothing (each `/health` probe that
// answered within its 3 s limit woke a worker 3 s later). The limit's own timer goes with it.
class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  Task<void> sleep_until(SteadyTime when) override;
  Task<void> limit_until(SteadyTime when) override;
};

// The process-wide real clock.
Clock& real_clock();

// Virtual time for tests: it stands still until advance() moves it; both the steady and
// the system time move by the same amount. advance() jumps to the new time and wakes every
// sleeper that is then due, earliest deadline first (their resumption runs on their
// executors, so a periodic loop re-sleeps after the call returns: step a schedule one
// period at a time with wait_for_sleepers() in between).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime system_start = SystemTime{std::chrono::hours(24 * 365 * 56)},
                       SteadyTime steady_start = SteadyTime{std::chrono::hours(1)});
  ~ManualClock() override;  // wakes remaining sleepers with operation_aborted
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SteadyTime now() const override;
  SystemTime system_now() const override;
  Task<void> sleep_until(SteadyTime when) override;

  void advance(Duration d);
  // Moves the wall clock alone (a user or NTP changing the time); steady time stays.
  void set_system_now(SystemTime t);
  std::size_t sleepers() const;
  // Blocks the calling (test) thread until at least `count` sleepers are parked, or until
  // `real_limit` of real time passed; returns whether the count was reached.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tessmerel::runtime
