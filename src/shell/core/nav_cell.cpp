/*
 * Turns writes to the navigation state into ordered calls of one listener. Under the state lock,
 * take_change compares the known places with those last told, then copies and numbers the state.
 * After that lock is released, tell stores the copy and one thread hands it on. The listener runs
 * with neither mutex held, so it may use the cell itself.
 */
#include "shell/core/nav_cell.h"

#include <utility>

namespace tessmerel {

namespace {
std::string origin_or_none(const std::optional<ParsedUrl>& url) { return url ? url->origin() : std::string(); }
}  // namespace

KnownPlaces known_places_of(const NavState& nav) {
  KnownPlaces out;
  for (const auto& shell : nav.shell_origins) out.shell_origins.push_back(shell.origin());
  out.local_origin = origin_or_none(nav.local_origin);
  out.distant_origin = origin_or_none(nav.distant_origin);
  out.hosted_origin = origin_or_none(nav.hosted_origin);
  out.signed_in = nav.signed_in;
  return out;
}

NavCell::NavCell(std::string_view name, NavState value)
    : name_(name), value_(std::move(value)), told_(known_places_of(value_)) {}

NavCell::Write::~Write() {
  auto change = cell_->take_change(false);
  // Left to the member's own destructor, the lock would still be held while the listener runs.
  lock_.unlock();
  if (change) cell_->tell(std::move(change->first), change->second);
}

void NavCell::tell_known_places() {
  std::unique_lock lock(mutex_);
  auto change = take_change(true);
  lock.unlock();
  tell(std::move(change->first), change->second);
}

std::optional<std::pair<NavState, std::uint64_t>> NavCell::take_change(bool always) {
  KnownPlaces now = known_places_of(value_);
  if (!always && now == told_) return std::nullopt;
  told_ = std::move(now);
  return std::pair{value_, ++serial_};
}

void NavCell::tell(NavState nav, std::uint64_t serial) {
  {
    std::lock_guard lock(tell_mutex_);
    // A newer state was handed already (its writer released the lock after this one but told
    // first): this one is out of date.
    if (serial <= handed_serial_) return;
    handed_serial_ = serial;
    // Replaces a state still waiting: if 6 and then 7 arrive while 5 is being told, 7 is told
    // next.
    waiting_ = std::move(nav);
    if (telling_) return;  // the thread telling now tells it
    telling_ = true;
  }
  for (;;) {
    std::optional<NavState> next;
    {
      std::lock_guard lock(tell_mutex_);
      if (!waiting_) {
        telling_ = false;
        return;
      }
      next = std::exchange(waiting_, std::nullopt);
    }
    try {
      if (listener_) listener_(*next);
    } catch (...) {
      // If the flag stayed set, later calls would leave their state to a thread that has gone.
      std::lock_guard lock(tell_mutex_);
      telling_ = false;
      throw;
    }
  }
}

}  // namespace tessmerel
