#pragma once
// Work for the main thread (the thread that iterates GLib's default main context, where
// GTK and WebKit live) from tasks, without blocking a worker:
//
//   int width = co_await on_main_thread([&] { return gtk_widget_get_allocated_width(w); });
//
// (A lambda that captures by value must be named before the co_await: see task.h.)
//
// fn is queued as an idle source of the default main context (always queued, even when
// called from the main thread, so it never runs inline in the caller) and the awaiting
// task resumes on its own executor with fn's result, or with fn's exception rethrown.
// Cancelling the await before fn started drops fn (it will not run) and throws
// operation_aborted; once fn runs, the await completes when it returns.
//
// A task that the main thread waits for (block_on, the quit sequence) must not hop to the
// main thread without a limit, or the two wait for each other until the deadline: use
// on_main_thread_for() there.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/clock.h"
#include "runtime/detail/post_tracked.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tessmerel::runtime {

// The main thread is gone (its context dropped the queued work without running it).
class MainThreadGone : public std::runtime_error {
 public:
  MainThreadGone() : std::runtime_error("the main thread no longer runs queued work") {}
};

// True on the thread that currently owns (iterates) GLib's default main context.
bool is_main_thread();

namespace detail {

// Queues run(data) as an idle source on the default main context; drop(data) is called
// once afterwards, or alone when the source is destroyed without running.
void attach_to_main(void (*run)(void*), void (*drop)(void*), void* data);

template <class F>
void post_to_main_impl(F fn) {
  auto* boxed = new F(std::move(fn));
  attach_to_main(
      [](void* data) {
        try {
          (*static_cast<F*>(data))();
        } catch (...) {
          log_task_failure(std::current_exception(), "work posted to the main thread");
        }
      },
      [](void* data) { delete static_cast<F*>(data); }, boxed);
}

template <class R>
using HopSignature = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                                        void(std::exception_ptr, std::optional<R>)>;

enum HopStage : int { kQueued, kRunning, kDone, kAbandoned };

template <class F, class R>
struct Hop {
  explicit Hop(F f) : fn(std::move(f)) {}
  F fn;
  std::atomic<int> stage{kQueued};
  Executor executor;
  std::optional<boost::asio::any_completion_handler<HopSignature<R>>> handler;  // emplaced once

  // Called once, on the main thread (run) or wherever the hop is abandoned; the executor
  // leaves with the answer, so the hop keeps no tracked copy for the main thread to drop.
  void deliver(std::exception_ptr error, std::optional<std::conditional_t<std::is_void_v<R>, int, R>> value) {
    post_tracked(std::move(executor), [h = std::move(*handler), error, v = std::move(value)]() mutable {
      if constexpr (std::is_void_v<R>)
        std::move(h)(error);
      else
        std::move(h)(error, std::move(v));
    });
  }

  // On the main thread.
  void run() {
    int expected = kQueued;
    if (!stage.compare_exchange_strong(expected, kRunning)) return;  // abandoned
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> value;
    try {
      if constexpr (std::is_void_v<R>)
        fn();
      else
        value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    stage.store(kDone);
    deliver(error, std::move(value));
  }

  bool abandon(std::exception_ptr why) {
    int expected = kQueued;
    if (!stage.compare_exchange_strong(expected, kAbandoned)) return false;
    deliver(why, std::nullopt);
    return true;
  }
};

}  // namespace detail

// Fire and forget on the main thread; an exception fn throws is logged.
template <class F>
void post_to_main(F fn) {
  detail::post_to_main_impl(std::move(fn));
}

template <class F, class R = std::invoke_result_t<F&>>
Task<R> on_main_thread(F fn) {
  using Hop = detail::Hop<F, R>;
  auto hop = std::make_shared<Hop>(std::move(fn));
  auto initiation = [hop](auto handler) {
    hop->executor = boost::asio::prefer(Executor(boost::asio::get_associated_executor(handler)),
                                        boost::asio::execution::outstanding_work.tracked);
    hop->handler.emplace(std::move(handler));
    // The erased handler has taken over the caller's slot and forwards to its own.
    auto slot = hop->handler->get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Hop>(hop)](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto h = weak.lock())
          h->abandon(std::make_exception_ptr(
              boost::system::system_error(boost::asio::error::operation_aborted)));
      });
    }
    detail::attach_to_main([](void* data) { (*static_cast<std::shared_ptr<Hop>*>(data))->run(); },
                           [](void* data) {
                             auto* owner = static_cast<std::shared_ptr<Hop>*>(data);
                             (*owner)->abandon(std::make_exception_ptr(MainThreadGone()));
                             delete owner;
                           },
                           new std::shared_ptr<Hop>(hop));
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, detail::HopSignature<R>>(
        std::move(initiation), boost::asio::use_awaitable);
  } else {
    auto value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, detail::HopSignature<R>>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return std::move(*value);
  }
}

// The same; `ex` (the executor the awaiting task runs on) is additionally kept busy until
// the answer is back, for callers that run an io_context of their own.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> on_main_thread(Executor ex, F fn) {
  auto work = boost::asio::make_work_guard(ex);
  co_return co_await on_main_thread<F, R>(std::move(fn));
}

// on_main_thread with a time limit: nullopt (false for a void fn) when fn has not started
// within `limit`; it is then dropped and will not run. A fn already running is waited for.
template <class F, class R = std::invoke_result_t<F&>>
Task<std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>> on_main_thread_for(
    F fn, Clock::Duration limit, Clock& clock = real_clock()) {
  auto r = co_await race(on_main_thread<F, R>(std::move(fn)), clock.sleep_for(limit));
  if constexpr (std::is_void_v<R>) {
    co_return r.index() == 0;
  } else {
    if (r.index() == 0) co_return std::optional<R>(std::move(std::get<0>(r)));
    co_return std::optional<R>();
  }
}

template <class F, class R = std::invoke_result_t<F&>>
Task<std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>> on_main_thread_for(
    Executor ex, F fn, Clock::Duration limit, Clock& clock = real_clock()) {
  auto work = boost::asio::make_work_guard(ex);
  co_return co_await on_main_thread_for<F, R>(std::move(fn), limit, clock);
}

}  // namespace tessmerel::runtime
