#include "runtime/clock.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/waiters.h"

namespace tessmerel::runtime {

Task<void> RealClock::sleep_until(SteadyTime when) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace {

// A timerfd set to fire at `when` (steady_clock is CLOCK_MONOTONIC), or -1.
int timer_at(Clock::SteadyTime when) {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return -1;
  // Zero would disarm it: an instant already past is the earliest one.
  const auto ns = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count(), 1);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (::timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Task<void> RealClock::limit_until(SteadyTime when) {
  const int fd = timer_at(when);
  if (fd < 0) {
    co_await sleep_until(when);
    co_return;
  }
  // Owned by the descriptor once assigned: cancelled or expired, it is closed as the wait ends.
  boost::asio::posix::stream_descriptor timer(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  timer.assign(fd, ec);
  if (ec) {
    ::close(fd);
    co_await sleep_until(when);
    co_return;
  }
  co_await timer.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
  // The reactor may wake this wait early: it hands the record of a descriptor closed a moment
  // before to the next one registered, and with it a readiness already taken for the closed
  // one. The timer is on the steady clock, so the instant is the judge; an early wake sleeps
  // out the rest (rare, so a plain timer costs nothing worth noting there).
  if (now() < when) co_await sleep_until(when);
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

struct ManualClock::Core {
  mutable std::mutex mutex;
  mutable std::condition_variable parked_changed;
  SteadyTime steady;
  SystemTime system;
  detail::Waiters waiters;
  std::multimap<SteadyTime, std::uint64_t> deadlines;  // may hold ids already cancelled
};

ManualClock::ManualClock(SystemTime system_start, SteadyTime steady_start)
    : core_(std::make_shared<Core>()) {
  core_->steady = steady_start;
  core_->system = system_start;
}

ManualClock::~ManualClock() {
  std::vector<detail::Parked> left;
  {
    std::lock_guard lock(core_->mutex);
    left = core_->waiters.take_all();
    core_->deadlines.clear();
  }
  detail::resume_all(std::move(left), boost::asio::error::operation_aborted);
}

Clock::SteadyTime ManualClock::now() const {
  std::lock_guard lock(core_->mutex);
  return core_->steady;
}

Clock::SystemTime ManualClock::system_now() const {
  std::lock_guard lock(core_->mutex);
  return core_->system;
}

Task<void> ManualClock::sleep_until(SteadyTime when) {
  auto core = core_;
  auto [ec] = co_await detail::park(core, &Core::waiters, [&](std::uint64_t id) -> std::optional<detail::error_code> {
    if (when <= core->steady) return detail::error_code{};
    core->deadlines.emplace(when, id);
    core->parked_changed.notify_all();
    return std::nullopt;
  });
  co_await detail::settle(ec, [] {});
}

void ManualClock::advance(Duration d) {
  std::vector<detail::Parked> due;
  {
    std::lock_guard lock(core_->mutex);
    core_->steady += d;
    core_->system += std::chrono::duration_cast<SystemTime::duration>(d);
    while (!core_->deadlines.empty() && core_->deadlines.begin()->first <= core_->steady) {
      const auto id = core_->deadlines.begin()->second;
      core_->deadlines.erase(core_->deadlines.begin());
      if (auto p = core_->waiters.take(id)) due.push_back(std::move(*p));
    }
  }
  detail::resume_all(std::move(due), {});
}

void ManualClock::set_system_now(SystemTime t) {
  std::lock_guard lock(core_->mutex);
  core_->system = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiters.size();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(core_->mutex);
  return core_->parked_changed.wait_for(lock, real_limit, [&] { return core_->waiters.size() >= count; });
}

}  // namespace tessmerel::runtime
