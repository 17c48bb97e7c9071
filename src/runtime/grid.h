#pragma once
// One grid of wake-ups for the process's periodic background timers (the connection
// supervisor's tick, the local-service watchdog, the usage hand-over, the update schedule).
//
// Each of those would otherwise wake the runtime at a phase of its own. Their expiries fall
// instead on instants that are whole multiples of kGridStep of the steady clock (its epoch is
// the one origin of every timer in the process), so a 30 s and a 60 s timer expire in the same
// wake-up as the 2 s tick, and in each other's when no tick runs: Asio runs every timer due at
// one reactor wake-up together.
//
// Only periods that are whole multiples of the step are aligned; shorter or odd ones (a test's
// 200 ms period, the update schedule's first 15 s) keep their exact deadlines. One-shot waits,
// retries, debounces and anything a user waits on do not use the grid at all.
#include <optional>

#include "runtime/clock.h"

namespace tessmerel::runtime {

inline constexpr Clock::Duration kGridStep = std::chrono::seconds(2);

// Whether a timer of this period expires on the grid.
bool on_grid(Clock::Duration period) noexcept;

// The first grid instant at or after `t`.
Clock::SteadyTime grid_ceil(Clock::SteadyTime t) noexcept;

// The next expiry of a periodic timer asked at `now`, its previous expiry being `last` (none
// before its first). The period counts from the previous expiry when the work since then ended
// within one grid step of it (the wake-up that ran it), so expiries stay exactly one period
// apart; otherwise (the first wait, a slow round of work, a wait ended early by something else)
// it counts from now. On the grid the result is rounded up: never earlier than the period asked
// for and less than one step later. Off the grid it is exact.
Clock::SteadyTime next_expiry(std::optional<Clock::SteadyTime> last, Clock::Duration period,
                              Clock::SteadyTime now) noexcept;

// A periodic timer on the grid: each wait() sleeps until next_expiry(). A wait cancelled from
// outside (a race lost to a wake signal) leaves the previous expiry as it was, so the wait after
// it counts from its own start.
class PeriodicTimer {
 public:
  PeriodicTimer(Clock& clock, Clock::Duration period) noexcept : clock_(clock), period_(period) {}
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // The timer must outlive the wait (it is the loop's own local).
  Task<void> wait();
  std::optional<Clock::SteadyTime> last_expiry() const noexcept { return last_; }

 private:
  Clock& clock_;
  Clock::Duration period_;
  std::optional<Clock::SteadyTime> last_;
};

}  // namespace tessmerel::runtime
