#pragma once
// Watching the runtime's workers for a handler that runs long.
//
// The runtime's io_context is told that one thread runs it, so that work a worker makes ready
// stays on that worker and an idle tick wakes one thread. Asio then hands nothing to an idle
// worker on its own: while a worker runs a handler, the reactor (timers, sockets, process
// watchers) and the work queued behind that handler wait for it. Each worker therefore has a
// watch, a kernel timer set as the worker starts a handler and cleared as it ends it (setting
// and clearing wake nobody); the watchdog thread sleeps on every worker's timer and is woken
// only when a handler outlives the limit, and then posts an empty handler from outside the
// pool, which wakes an idle worker: that one takes up the reactor and the queued work.
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace tessmerel::runtime::detail {

// One worker's timer (a timerfd).
class HandlerWatch {
 public:
  HandlerWatch();  // throws std::system_error when the kernel gives no timer
  ~HandlerWatch();
  HandlerWatch(const HandlerWatch&) = delete;
  HandlerWatch& operator=(const HandlerWatch&) = delete;

  int fd() const noexcept { return fd_; }
  void arm(std::chrono::milliseconds limit) noexcept;
  void disarm() noexcept;

 private:
  int fd_ = -1;
};

// Makes `watch` the calling thread's (a worker, as it starts; null as it ends): the outermost
// HandlerScope on the thread arms it for `limit`.
void watch_this_thread(HandlerWatch* watch, std::chrono::milliseconds limit) noexcept;

// Marks a handler run on the current thread: the outermost one arms the thread's watch for its
// length. On a thread without a watch it does nothing.
class HandlerScope {
 public:
  HandlerScope() noexcept;
  ~HandlerScope();
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
};

// The thread that waits on the workers' watches and calls `on_late` (on its own thread) each
// time one of them expires. Stopped and joined by its destructor.
class Watchdog {
 public:
  Watchdog(const std::vector<const HandlerWatch*>& watches, std::function<void()> on_late);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void loop();
  int epoll_ = -1;
  int stop_ = -1;  // an eventfd
  std::function<void()> on_late_;
  std::thread thread_;
};

}  // namespace tessmerel::runtime::detail
