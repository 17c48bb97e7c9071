/*
 * Passes each notification to one parked waiter or into the permit, both guarded by the core's
 * mutex. Waiters are resumed only after that mutex is released.
 */
#include "runtime/wake.h"

namespace tessmerel::runtime {

namespace {
void notify_core(const std::shared_ptr<WakeSignal::Core>& core) {
  std::optional<detail::Parked> waiter = [&] {
    std::lock_guard lock(core->mutex);
    auto front = core->waiters.take_front();
    if (!front) core->permit = true;
    return front;
  }();
  if (waiter) detail::resume(std::move(*waiter), {});
}
}  // namespace

WakeSignal::WakeSignal() : core_(std::make_shared<Core>()) {}

WakeSignal::~WakeSignal() {
  std::vector<detail::Parked> left;
  {
    std::lock_guard lock(core_->mutex);
    left = core_->waiters.take_all();
  }
  detail::resume_all(std::move(left), boost::asio::error::operation_aborted);
}

void WakeSignal::notify() { notify_core(core_); }

bool WakeSignal::try_wait() {
  std::lock_guard lock(core_->mutex);
  return std::exchange(core_->permit, false);
}

Task<void> WakeSignal::wait() {
  // Keeps the core alive in this frame: the WakeSignal may be destroyed while the task is parked.
  auto core = core_;
  auto [ec] = co_await detail::park(core, &Core::waiters, [&](std::uint64_t) -> std::optional<detail::error_code> {
    if (std::exchange(core->permit, false)) return detail::error_code{};
    return std::nullopt;
  });
  // The returned wake goes to another parked waiter if there is one, else back into the permit.
  auto give_back = [core] { notify_core(core); };  // named: see task.h
  co_await detail::settle(ec, give_back);
}

}  // namespace tessmerel::runtime
