#pragma once

// The asynchronous runtime: a pool of worker threads running coroutine tasks.
//
// Rules for every task: no std::mutex (or other blocking lock) is held across a co_await;
// GTK and WebKit are only touched through on_main_thread()/post_to_main() (main_thread.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <spdlog/logger.h>

#include "runtime/task.h"

namespace tessmerel::runtime {

namespace detail {
class PoolWatch;
}

class Runtime {
 public:
  // threads == 0 picks the default: hardware concurrency, at least 2 and at most 4 (the pool
  // waits on I/O; blocking calls have a pool of their own, blocking.h).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const noexcept { return executor_; }
  std::size_t thread_count() const noexcept { return threads_.size(); }
  // True on one of this runtime's worker threads.
  bool running_in_this_thread() const noexcept;
  // True once shutdown() was called.
  bool stopped() const noexcept { return stopped_.load(); }

  // Fire and forget. An exception escaping the task is logged at error level (logger
  // "tessmerel_desktop_lib", else spdlog's default logger) and goes no further; a task
  // ended by cancellation (operation_aborted) is logged at debug only.
  void spawn(Task<void> task);

  // Stops the workers and joins them; tasks still suspended are not resumed. A worker still
  // busy after `limit` (a handler that blocks for good) is left behind, with an error line,
  // so that the stop is bounded. Idempotent. Must not be called from a worker thread.
  void shutdown(std::chrono::milliseconds limit = kShutdownLimit);

  // How long shutdown() waits for a busy worker by default.
  static constexpr std::chrono::milliseconds kShutdownLimit{1000};
  // How long a handler may run before an idle worker is woken to take up the reactor and the
  // work queued behind it (detail/pool_watch.h).
  static constexpr std::chrono::milliseconds kLateHandler{50};

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<detail::PoolWatch> watch_;
  Executor executor_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
  // Workers whose run has not ended yet.
  std::mutex ended_mutex_;
  std::condition_variable ended_;
  std::size_t running_ = 0;
};

// The process-wide runtime. init() builds it once (a second call returns the existing one);
// global() throws std::logic_error before init(), started() is null then; shutdown_global()
// stops it (the object stays, stopped, so that late callers of global() do not crash). It is
// never destroyed: a program stops it before it returns from main, so that no worker runs
// while the exit handlers take the loggers and other statics down.
Runtime& init(std::size_t threads = 0);
Runtime& global();
Runtime* started() noexcept;
void shutdown_global();

// Spawns on the global runtime.
inline void spawn(Task<void> task) { global().spawn(std::move(task)); }

// Starts the task through `spawner` when one is given (tests inject their own), else on the
// global runtime; the error text when it could not start.
inline std::optional<std::string> spawn_through(const std::function<void(Task<void>)>& spawner, Task<void> task) {
  try {
    if (spawner)
      spawner(std::move(task));
    else
      spawn(std::move(task));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

namespace detail {
// Logs an exception that escaped a task; `what` names the task kind in the message.
void log_task_failure(std::exception_ptr error, const char* what) noexcept;
// The logger of the runtime's own lines ("tessmerel_desktop_lib", else spdlog's default).
std::shared_ptr<spdlog::logger> task_logger();
}  // namespace detail

}  // namespace tessmerel::runtime
