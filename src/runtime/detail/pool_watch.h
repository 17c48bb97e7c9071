#pragma once
// Watching the runtime's workers for a handler that runs long.
//
// The runtime's io_context is told that one thread runs it, so that work a worker makes ready
// stays on that worker and an idle tick wakes one thread. Asio then hands nothing to an idle
// worker on its own: while a worker runs a handler, the reactor (timers, sockets, process
// watchers) and the work queued behind that handler wait for it. Each worker therefore has a
// watch: a kernel timer (a timerfd) and the time at which the worker started the handler it is
// running. The timer is set when the worker starts a busy spell and cleared when the spell
// ends with nothing left queued; between the two, starting and ending handlers only write the
// time (setting the timer costs a system call, a few microseconds on a virtual machine, and is
// paid once a spell, not once a handler; setting it wakes nobody). The watchdog thread sleeps
// on every worker's timer and is woken only when one expires: if the worker has been in one
// handler for the limit, it posts an empty handler from outside the pool, which wakes an idle
// worker that takes up the reactor and the queued work; if the handler began later, it sets
// the timer again for the rest of that handler's limit.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/execution_context.hpp>

namespace tessmerel::runtime::detail {

class PoolWatch {
 public:
  // Watches `workers` workers; `on_late` is called on the watchdog's thread each time one of
  // them has been in a single handler for `limit`. Throws std::system_error when the kernel
  // gives no timer.
  PoolWatch(std::size_t workers, std::chrono::milliseconds limit, std::function<void()> on_late);
  ~PoolWatch();  // stop()
  PoolWatch(const PoolWatch&) = delete;
  PoolWatch& operator=(const PoolWatch&) = delete;

  // Makes worker `index`'s watch the calling thread's (a worker, as it starts), or none
  // (`leave`, as it ends).
  void enter_worker(std::size_t index) noexcept;
  static void leave_worker() noexcept;

  // Stops and joins the watchdog thread. Idempotent.
  void stop() noexcept;

  struct Worker;
  struct Watchdog;

 private:
  std::chrono::milliseconds limit_;
  std::unique_ptr<Worker[]> workers_;
  std::size_t count_ = 0;
  std::unique_ptr<Watchdog> watchdog_;
};

// The count of handlers handed to an io_context through the watched executor and not started
// yet: a worker that ends a spell with none left clears its timer. Kept as a service of the
// io_context, so that it lives as long as the io_context, whose pending handlers may still hand
// work to the executor while they are destroyed with it.
class QueuedHandlers : public boost::asio::execution_context::service {
 public:
  using key_type = QueuedHandlers;
  static inline boost::asio::execution_context::id id;
  explicit QueuedHandlers(boost::asio::execution_context& context) : service(context) {}
  std::atomic<std::size_t> count{0};

 private:
  void shutdown() override {}
};

// Marks one handler run on the current thread (the watched executor wraps each handler in
// one): it counts the handler off `queued`, and on a worker the outermost scope marks the
// worker busy (setting its timer if a spell starts) and, as it ends, idle.
class HandlerScope {
 public:
  explicit HandlerScope(std::atomic<std::size_t>& queued) noexcept;
  ~HandlerScope();
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  std::atomic<std::size_t>* queued_;
};

}  // namespace tessmerel::runtime::detail
