#pragma once
// Time limits on tasks: the task races the given clock's limit_until(); when the limit wins the
// task is cancelled (and has ended, cleanup included, by the time this returns).
#include <optional>
#include <utility>

#include "runtime/clock.h"
#include "runtime/race.h"
#include "runtime/task.h"

namespace tessmerel::runtime {

// The task's value, or nullopt when `limit` passed first. Exceptions of the task pass on.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Clock::Duration limit, Clock& clock = real_clock()) {
  auto r = co_await race(std::move(task), clock.limit_until(clock.now() + limit));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// For a void task: true when it finished within `limit`.
inline Task<bool> with_timeout(Task<void> task, Clock::Duration limit, Clock& clock = real_clock()) {
  auto r = co_await race(std::move(task), clock.limit_until(clock.now() + limit));
  co_return r.index() == 0;
}

// The same against an instant of `clock`.
template <class T>
Task<std::optional<T>> with_deadline(Task<T> task, Clock::SteadyTime deadline, Clock& clock = real_clock()) {
  auto r = co_await race(std::move(task), clock.limit_until(deadline));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

inline Task<bool> with_deadline(Task<void> task, Clock::SteadyTime deadline, Clock& clock = real_clock()) {
  auto r = co_await race(std::move(task), clock.limit_until(deadline));
  co_return r.index() == 0;
}

}  // namespace tessmerel::runtime
