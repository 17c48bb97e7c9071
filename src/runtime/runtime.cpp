#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

namespace tessmerel::runtime {

namespace detail {

namespace {
std::shared_ptr<spdlog::logger> task_logger() {
  if (auto logger = spdlog::get("tessmerel_desktop_lib")) return logger;
  return spdlog::default_logger();
}
}  // namespace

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
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

thread_local const Runtime* current_runtime = nullptr;
}  // namespace

// The io_context is told that one thread runs it although several do. With a larger hint,
// Asio wakes an idle worker for every handler a worker queues and again whenever a worker
// takes a handler while others wait, so one timer expiry or one ready task that goes through
// a race, a strand and a wake signal (a few handlers in a row, each ready once the previous
// one ran) travelled across most of the pool and woke every worker. With the hint of one,
// work a worker queues stays on that worker and runs when its current handler returns; work
// queued from outside the pool (the main thread answering a hop, a process watcher) still
// wakes one idle worker each, which is how independent tasks spread over the pool. Locking
// stays on: the hint only changes who is woken. The price: a handler that computes for long
// holds up what its worker queued behind it (timers and I/O included) instead of another
// worker taking it, so long computations belong on a thread of their own (off_thread), as
// blocking calls always did.
Runtime::Runtime(std::size_t threads)
    : context_(1),
      work_(boost::asio::make_work_guard(context_)) {
  const std::size_t n = threads == 0 ? default_threads() : threads;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      current_runtime = this;
      for (;;) {
        try {
          context_.run();
          break;
        } catch (...) {
          // A plain handler (not a task) threw; keep the worker alive.
          detail::log_task_failure(std::current_exception(), "a runtime handler");
        }
      }
      current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::running_in_this_thread() const noexcept { return current_runtime == this; }

void Runtime::spawn(Task<void> task) {
  boost::asio::co_spawn(context_, std::move(task), [](std::exception_ptr error) {
    detail::log_task_failure(error, "a background task");
  });
}

void Runtime::shutdown() {
  if (running_in_this_thread())
    throw std::logic_error("Runtime::shutdown called from one of its own worker threads");
  if (stopped_.exchange(true)) return;
  work_.reset();
  context_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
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
