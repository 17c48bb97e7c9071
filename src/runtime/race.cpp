/*
 * Supplies the races' helpers: a task that waits until it is cancelled, and the random choice of
 * the first branch.
 */
#include "runtime/race.h"

#include <random>

#include "runtime/detail/waiters.h"

namespace tessmerel::runtime {

namespace {
struct NeverCore {
  std::mutex mutex;
  detail::Waiters waiters;
};
}  // namespace

Task<void> never() {
  auto core = std::make_shared<NeverCore>();
  auto [ec] = co_await detail::park(core, &NeverCore::waiters,
                                  [](std::uint64_t) -> std::optional<detail::error_code> { return std::nullopt; });
  co_await detail::settle(ec, [] {});
}

namespace detail {
std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  // Needs n of at least 1, since n - 1 wraps around at 0; n = 3 gives 0, 1 or 2.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}
}  // namespace detail

}  // namespace tessmerel::runtime
