/*
 * Passes a lock between tasks through a Core that the mutex, its guards and its waiting tasks
 * share, so a guard may outlive the mutex. lock() takes a free lock or parks; release() hands it
 * to the front waiter or frees it.
 */
#include "runtime/async_mutex.h"

namespace tessmerel::runtime {

namespace {
void release(const std::shared_ptr<AsyncMutex::Core>& core) noexcept {
  std::optional<detail::Parked> next = [&] {
    std::lock_guard lock(core->mutex);
    auto front = core->waiters.take_front();
    if (!front) core->locked = false;  // else the lock passes to the waiter as it stands
    return front;
  }();
  // Resumed after core->mutex is let go, so the waiter's code never runs under it.
  if (next) detail::resume(std::move(*next), {});
}
}  // namespace

void AsyncMutex::Guard::unlock() noexcept {
  // Moving core_ out empties the guard, so a second unlock or the destructor releases nothing.
  if (auto core = std::move(core_)) release(core);
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<Core>()) {}

AsyncMutex::~AsyncMutex() {
  std::vector<detail::Parked> left;
  {
    std::lock_guard lock(core_->mutex);
    left = core_->waiters.take_all();
  }
  detail::resume_all(std::move(left), boost::asio::error::operation_aborted);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto core = core_;
  auto [ec] = co_await detail::park(core, &Core::waiters, [&](std::uint64_t) -> std::optional<detail::error_code> {
    if (!core->locked) {
      core->locked = true;
      return detail::error_code{};
    }
    // Queues the task; release() later resumes it with `locked` still true.
    return std::nullopt;
  });
  auto give_back = [core] { release(core); };  // named: see task.h
  co_await detail::settle(ec, give_back);
  co_return Guard(core);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(core_->mutex);
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return Guard(core_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(core_->mutex);
  return core_->locked;
}

}  // namespace tessmerel::runtime
