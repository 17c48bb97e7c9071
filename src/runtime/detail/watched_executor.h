#pragma once
// The executor the runtime hands to its tasks: the io_context's own, with every handler it runs
// on a worker watched by that worker's watch (pool_watch.h). Posts, strands' turns,
// spawned tasks and the completions of timers and sockets all run through it (Asio dispatches
// an I/O object's completion through the object's executor when that is not the io_context's
// own type), so a handler that runs long is seen wherever it came from.
#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "runtime/detail/pool_watch.h"

namespace tessmerel::runtime::detail {

template <class Inner>
class WatchedExecutor {
 public:
  WatchedExecutor(Inner inner, std::atomic<std::size_t>& queued) noexcept
      : inner_(std::move(inner)), queued_(&queued) {}

  template <class F>
  void execute(F&& f) const {
    queued_->fetch_add(1, std::memory_order_relaxed);
    inner_.execute([f = std::forward<F>(f), queued = queued_]() mutable {
      HandlerScope scope(*queued);
      std::move(f)();
    });
  }

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> WatchedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return WatchedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>>(
        boost::asio::require(inner_, p), *queued_);
  }

  friend bool operator==(const WatchedExecutor& a, const WatchedExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const WatchedExecutor& a, const WatchedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::atomic<std::size_t>* queued_;
};

}  // namespace tessmerel::runtime::detail
