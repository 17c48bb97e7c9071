/*
 * Takes parked waiters out of their table by id and completes each through its own executor.
 * Callers take entries under their lock and resume them after releasing it.
 */
#include "runtime/detail/waiters.h"

#include "runtime/detail/post_tracked.h"

namespace tessmerel::runtime::detail {

void resume(Parked parked, error_code ec) {
  post_tracked(std::move(parked.executor), [handler = std::move(parked.handler), ec]() mutable {
    std::move(handler)(ec);
  });
}

void resume_all(std::vector<Parked> parked, error_code ec) {
  for (auto& p : parked) resume(std::move(p), ec);
}

// Erasing on take means a second take of the same id gives nullopt.
std::optional<Parked> Waiters::take(std::uint64_t id) {
  auto it = parked_.find(id);
  if (it == parked_.end()) return std::nullopt;
  Parked p = std::move(it->second);
  parked_.erase(it);
  return p;
}

std::optional<Parked> Waiters::take_front() {
  if (parked_.empty()) return std::nullopt;
  return take(parked_.begin()->first);
}

std::vector<Parked> Waiters::take_all() {
  std::vector<Parked> out;
  out.reserve(parked_.size());
  for (auto& [id, p] : parked_) out.push_back(std::move(p));
  // Drops the moved-from entries left by the loop.
  parked_.clear();
  return out;
}

}  // namespace tessmerel::runtime::detail
