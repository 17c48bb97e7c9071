#pragma once
// The one blocking wait of the main thread (the quit sequence): runs a task on the runtime
// and blocks the calling thread, iterating nothing (no GLib events are handled meanwhile),
// until the task ends or the deadline passes.
//
// On time-out the task is cancelled (terminal cancellation, delivered on its strand) and
// block_on returns at once without waiting for it: the task finishes in the background and
// its result is dropped harmlessly. The task's own exceptions are rethrown to the caller.
//
// A task waited on this way must never hop to the main thread without a limit of its own
// (use on_main_thread_for): the main thread is blocked here and would only run the hop
// after the deadline. Calling block_on from a worker of the same runtime throws
// std::logic_error (it would take a worker away from the task it waits for).
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tessmerel::runtime {

namespace detail {

template <class T>
struct BlockState {
  explicit BlockState(Executor ex) : strand(boost::asio::make_strand(std::move(ex))) {}
  boost::asio::strand<Executor> strand;
  boost::asio::cancellation_signal signal;  // used on the strand only
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool abandoned = false;  // timed out before the task started: it will not run
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
};

// The task in an optional (co_spawn needs a default-constructible result); it does not run
// when block_on gave up before it started (a cancellation before the start would escape
// Asio's co_spawn without completing).
template <class T>
Task<std::optional<std::conditional_t<std::is_void_v<T>, int, T>>> run_blocked(std::shared_ptr<BlockState<T>> state,
                                                                               Task<T> task) {
  {
    std::lock_guard lock(state->mutex);
    if (state->abandoned) throw boost::system::system_error(boost::asio::error::operation_aborted);
    state->started = true;
  }
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return 0;
  } else {
    co_return co_await std::move(task);
  }
}

template <class T>
bool block_on_impl(Runtime& rt, Task<T> task, std::chrono::steady_clock::time_point deadline,
                   std::shared_ptr<BlockState<T>>& out) {
  if (rt.running_in_this_thread())
    throw std::logic_error("block_on called from a worker of the runtime it waits for");
  auto state = std::make_shared<BlockState<T>>(rt.executor());
  out = state;
  boost::asio::co_spawn(
      state->strand, run_blocked<T>(state, std::move(task)),
      boost::asio::bind_cancellation_slot(
          state->signal.slot(),
          boost::asio::bind_executor(
              state->strand,
              [state](std::exception_ptr e, std::optional<std::conditional_t<std::is_void_v<T>, int, T>> v) {
                // The spawned coroutine is still tearing down and touches the signal:
                // keep the state alive for one more turn of the strand.
                boost::asio::post(state->strand, [keep = state] {});
                std::lock_guard lock(state->mutex);
                state->error = e;
                if (!e && v) state->value.emplace(std::move(*v));
                state->done = true;
                state->cv.notify_all();
              })));
  std::unique_lock lock(state->mutex);
  if (state->cv.wait_until(lock, deadline, [&] { return state->done; })) return true;
  lock.unlock();
  boost::asio::post(state->strand, [state] {
    bool running;
    {
      std::lock_guard l(state->mutex);
      if (!state->started) state->abandoned = true;
      running = state->started && !state->done;
    }
    if (running) state->signal.emit(boost::asio::cancellation_type::terminal);
  });
  return false;
}

}  // namespace detail

// The task's value, or nullopt when the deadline passed first.
template <class T>
std::optional<T> block_on(Runtime& rt, Task<T> task, std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<detail::BlockState<T>> state;
  if (!detail::block_on_impl(rt, std::move(task), deadline, state)) return std::nullopt;
  if (state->error) std::rethrow_exception(state->error);
  return std::move(*state->value);
}

// For a void task: true when it finished before the deadline.
inline bool block_on(Runtime& rt, Task<void> task, std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<detail::BlockState<void>> state;
  if (!detail::block_on_impl(rt, std::move(task), deadline, state)) return false;
  if (state->error) std::rethrow_exception(state->error);
  return true;
}

template <class T>
auto block_on(Runtime& rt, Task<T> task, std::chrono::steady_clock::duration limit) {
  return block_on(rt, std::move(task), std::chrono::steady_clock::now() + limit);
}

// On the global runtime.
template <class T>
auto block_on(Task<T> task, std::chrono::steady_clock::time_point deadline) {
  return block_on(global(), std::move(task), deadline);
}
template <class T>
auto block_on(Task<T> task, std::chrono::steady_clock::duration limit) {
  return block_on(global(), std::move(task), std::chrono::steady_clock::now() + limit);
}

}  // namespace tessmerel::runtime
