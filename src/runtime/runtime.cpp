#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>

#include "runtime/detail/watched_executor.h"

namespace tessmerel::runtime {

namespace detail {

std::shared_ptr<spdlog::logger> task_logger() {
  if (auto logger = spdlog::get("tessmerel_desktop_lib")) return logger;
  return spdlog::default_logger();
}

void log_task_failure(std::exception_ptr error, const char* what) noexcept {
  if (!error) return;
  try {
    auto logger = task_logger();
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted)
        logger->debug("{} was cancelled", what);
      else
        logger->error("{} failed: {}", what, e.what());
    } catch (const std::exception& e) {
      logger->error("{} failed: {}", what, e.what());
    } catch (...) {
      logger->error("{} failed with an unknown exception", what);
    }
  } catch (...) {
    // Logging itself failed; nothing sensible is left to do.
  }
}

}  // namespace detail

namespace {
std::size_t default_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

thread_local const Runtime* current_runtime = nullptr;
}  // namespace

// The io_context is told that one thread runs it: work a worker makes ready (a post, a strand's
// turn, a spawned task, a resumed waiter) stays on that worker, and only work from outside the
// pool (the main thread answering a hop, a transfer thread) wakes an idle worker, one per piece
// of work; an idle timer tick wakes one thread. Asio then hands the reactor (timers, sockets,
// process watchers) to no other worker while one runs a handler: each worker's handlers are
// watched (detail/pool_watch.h), and one that runs longer than kLateHandler has an idle
// worker woken to take up the reactor and the queued work, so a handler that blocks delays only
// its own task and the work it made ready itself. Blocking calls still belong on the blocking
// pool (blocking.h): a worker they hold runs nothing else meanwhile.
Runtime::Runtime(std::size_t threads)
    : context_(1),
      work_(boost::asio::make_work_guard(context_)),
      // Posted from the watchdog's thread, outside the pool: Asio wakes an idle worker for it.
      watch_(std::make_unique<detail::PoolWatch>(threads == 0 ? default_threads() : threads, kLateHandler,
                                                 [this] { boost::asio::post(context_, [] {}); })),
      executor_(detail::WatchedExecutor(context_.get_executor(),
                                        boost::asio::use_service<detail::QueuedHandlers>(context_).count)) {
  const std::size_t n = threads == 0 ? default_threads() : threads;
  threads_.reserve(n);
  running_ = n;
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this, i] {
      current_runtime = this;
      watch_->enter_worker(i);
      for (;;) {
        try {
          context_.run();
          break;
        } catch (...) {
          // A plain handler (not a task) threw; keep the worker alive.
          detail::log_task_failure(std::current_exception(), "a runtime handler");
        }
      }
      detail::PoolWatch::leave_worker();
      current_runtime = nullptr;
      // Notified under the lock: a destructor waiting for a worker it left behind may free
      // the condition as soon as it can take the lock.
      std::lock_guard lock(ended_mutex_);
      running_ -= 1;
      ended_.notify_all();
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  // A worker left behind by shutdown still runs handlers of this io_context: it must end
  // before the io_context goes.
  std::unique_lock lock(ended_mutex_);
  ended_.wait(lock, [this] { return running_ == 0; });
}

bool Runtime::running_in_this_thread() const noexcept { return current_runtime == this; }

void Runtime::spawn(Task<void> task) {
  boost::asio::co_spawn(executor_, std::move(task), [](std::exception_ptr error) {
    detail::log_task_failure(error, "a background task");
  });
}

void Runtime::shutdown(std::chrono::milliseconds limit) {
  if (running_in_this_thread())
    throw std::logic_error("Runtime::shutdown called from one of its own worker threads");
  if (stopped_.exchange(true)) return;
  work_.reset();
  context_.stop();
  watch_->stop();
  std::size_t left = 0;
  {
    std::unique_lock lock(ended_mutex_);
    ended_.wait_for(lock, limit, [this] { return running_ == 0; });
    left = running_;
  }
  if (left == 0) {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    return;
  }
  // A handler that does not return (a call that blocks for good) must not hold the exit: its
  // worker is let go and ends with the process.
  for (auto& t : threads_)
    if (t.joinable()) t.detach();
  try {
    detail::task_logger()->error("{} runtime worker(s) still busy {} ms after the stop; left behind", left,
                                 limit.count());
  } catch (...) {
  }
}

namespace {
std::mutex global_mutex;
// Never destroyed: at exit its workers may only be stopped (shutdown_global), and the handlers
// of tasks still suspended are left alone, since what they would touch as they go (loggers,
// the state they hold) may already be gone by then.
Runtime* global_runtime = nullptr;
std::atomic<Runtime*> global_pointer{nullptr};
}  // namespace

Runtime& init(std::size_t threads) {
  std::lock_guard lock(global_mutex);
  if (!global_runtime) {
    global_runtime = new Runtime(threads);
    global_pointer.store(global_runtime, std::memory_order_release);
  }
  return *global_runtime;
}

Runtime& global() {
  Runtime* rt = started();
  if (!rt) throw std::logic_error("the runtime is not started (runtime::init was not called)");
  return *rt;
}

Runtime* started() noexcept { return global_pointer.load(std::memory_order_acquire); }

void shutdown_global() {
  std::lock_guard lock(global_mutex);
  if (global_runtime) global_runtime->shutdown();
}

}  // namespace tessmerel::runtime
