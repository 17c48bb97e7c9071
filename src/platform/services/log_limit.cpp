/*
 * Decides for each key, under one mutex, whether a line may be written; the period runs from the
 * last line let through, so refused lines do not extend it.
 */
#include "platform/services/log_limit.h"

#include <fmt/format.h>

namespace tessmerel::log {

RateLimit::RateLimit(std::chrono::milliseconds period, const runtime::Clock& clock)
    : period_(period), clock_(clock) {}

std::optional<std::size_t> RateLimit::admit(std::string_view key) { return admit(key, clock_.now()); }

std::optional<std::size_t> RateLimit::admit(std::string_view key, runtime::Clock::SteadyTime now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), Entry{now, 0});
    return 0;
  }
  Entry& e = it->second;
  if (now - e.last < period_) {
    ++e.left_out;
    return std::nullopt;
  }
  // Read before the entry is reset: with a 1 s period, lines at 0, 0.4 and 1 s give 0, nothing and
  // 1.
  const std::size_t left_out = e.left_out;
  e = Entry{now, 0};
  return left_out;
}

std::string RateLimit::left_out_note(std::size_t count) {
  if (count == 0) return {};
  return fmt::format(" ({} more like it left out)", count);
}

}  // namespace tessmerel::log
