/*
 * Sender and receivers share one core, whose mutex guards two flags and two lists of parked
 * coroutines. Firing or dropping sets a flag and empties lists under the lock, then resumes the
 * waiters after releasing it. A wait checks the flags under that same lock before parking, so a
 * wake cannot slip in between.
 */
#include "runtime/cancel.h"

#include "runtime/race.h"

namespace tessmerel::runtime {

CancelSender::CancelSender() : core_(std::make_shared<detail::CancelCore>()) {}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    // Receivers of the old core see a drop here, so their wait() ends with false instead of
    // hanging.
    drop();
    core_ = std::move(other.core_);
  }
  return *this;
}

CancelSender::~CancelSender() { drop(); }

void CancelSender::fire() {
  if (!core_) return;
  std::vector<detail::Parked> woken;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->fired) return;
    core_->fired = true;
    woken = core_->any_waiters.take_all();
    auto more = core_->fire_waiters.take_all();
    for (auto& p : more) woken.push_back(std::move(p));
  }
  detail::resume_all(std::move(woken), {});
}

bool CancelSender::fired() const {
  if (!core_) return false;
  std::lock_guard lock(core_->mutex);
  return core_->fired;
}

void CancelSender::drop() noexcept {
  if (!core_) return;
  std::vector<detail::Parked> woken;
  {
    std::lock_guard lock(core_->mutex);
    // After a fire, dropped stays false, so the two flags are never both set.
    if (!core_->fired) {
      core_->dropped = true;
      // The fire_waiters stay parked: only their own cancellation can end them now.
      woken = core_->any_waiters.take_all();
    }
  }
  detail::resume_all(std::move(woken), detail::closed_error());
  core_.reset();
}

bool CancelReceiver::is_fired() const {
  if (!core_) return false;
  std::lock_guard lock(core_->mutex);
  return core_->fired;
}

bool CancelReceiver::sender_dropped() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mutex);
  return core_->dropped;
}

Task<bool> CancelReceiver::wait() const {
  // The coroutine's own reference keeps the core alive while parked, even if the receiver is
  // destroyed.
  auto core = core_;
  if (!core) co_return false;
  auto [ec] = co_await detail::park(core, &detail::CancelCore::any_waiters,
                                  [&](std::uint64_t) -> std::optional<detail::error_code> {
                                    if (core->fired) return detail::error_code{};
                                    if (core->dropped) return detail::closed_error();
                                    return std::nullopt;
                                  });
  // Cancellation throws from here; the drop's eof comes back as ec and gives false. Nothing needs
  // undoing, since a wake consumes nothing.
  ec = co_await detail::settle(ec, [] {});
  co_return !ec;
}

Task<void> CancelReceiver::until_fired() const {
  auto core = core_;
  if (!core) {
    co_await never();
    co_return;
  }
  auto [ec] = co_await detail::park(core, &detail::CancelCore::fire_waiters,
                                  [&](std::uint64_t) -> std::optional<detail::error_code> {
                                    if (core->fired) return detail::error_code{};
                                    return std::nullopt;
                                  });
  co_await detail::settle(ec, [] {});
}

std::pair<CancelSender, CancelReceiver> cancel_once() {
  CancelSender tx;
  CancelReceiver rx(tx.core_);
  // The moved-from tx holds no core, so its destructor does not mark the pair dropped.
  return {std::move(tx), std::move(rx)};
}

}  // namespace tessmerel::runtime
