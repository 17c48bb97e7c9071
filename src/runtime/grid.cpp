/*
 * Works out when periodic timers expire, so that those with on-grid periods share wake-ups;
 * PeriodicTimer::wait() sleeps until the computed instant and then keeps it as the base for its
 * next call.
 */
#include "runtime/grid.h"

namespace tessmerel::runtime {

bool on_grid(Clock::Duration period) noexcept {
  return period >= kGridStep && period % kGridStep == Clock::Duration::zero();
}

Clock::SteadyTime grid_ceil(Clock::SteadyTime t) noexcept {
  auto rest = t.time_since_epoch() % kGridStep;  // negative before the epoch
  if (rest < Clock::Duration::zero()) rest += kGridStep;
  return rest == Clock::Duration::zero() ? t : t + (kGridStep - rest);
}

Clock::SteadyTime next_expiry(std::optional<Clock::SteadyTime> last, Clock::Duration period,
                              Clock::SteadyTime now) noexcept {
  if (!on_grid(period)) return now + period;
  const bool same_wake_up = last && *last <= now && now - *last < kGridStep;
  // With a 30 s period and a last expiry at 100 s, asking at 100.5 s gives 130 s; asking at 103 s
  // gives 133 s, rounded up to 134 s.
  return grid_ceil((same_wake_up ? *last : now) + period);
}

Task<void> PeriodicTimer::wait() {
  const Clock::SteadyTime when = next_expiry(last_, period_, clock_.now());
  co_await clock_.sleep_until(when);
  last_ = when;
}

}  // namespace tessmerel::runtime
