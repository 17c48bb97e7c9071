// Window work from anywhere: the window layer answers on the main thread only. Code already on
// the main thread acts at once; a task hands the work over (App::run_on_main) and resumes on its
// own executor with the answer, without blocking its worker thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/platform.h"
#include "runtime/main_thread.h"
#include "runtime/task.h"

namespace tessmerel {

// Runs fn at once on the main thread, else queues it there.
template <class F>
void run_on_main_now_or_later(platform::App& app, F fn) {
  if (runtime::is_main_thread())
    fn();
  else
    app.run_on_main(std::move(fn));
}

namespace detail {
// Logs a failure of work asked of the main thread, with what the awaiting task was told.
void log_main_hop_failure(std::exception_ptr error) noexcept;
}  // namespace detail

// Runs fn on the main thread and gives its result to the awaiting task; an exception fn throws
// is logged and thrown again in the awaiting task. Must not be awaited by a task that the main
// thread is blocked on.
template <class F, class R = std::invoke_result_t<F&>>
runtime::Task<R> ask_main(platform::App& app, F fn) {
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  using Answer = std::optional<Value>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto initiate = [&app, ex](auto handler, F work) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    app.run_on_main([h, work = std::move(work), ex]() mutable {
      auto result = std::make_shared<Answer>();
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          result->emplace(true);
        } else {
          result->emplace(work());
        }
      } catch (...) {
        error = std::current_exception();
        detail::log_main_hop_failure(error);
      }
      boost::asio::post(ex, [h, error, result]() { std::move(*h)(error, std::move(*result)); });
    });
  };
  Answer answer = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                       void(std::exception_ptr, Answer)>(
      initiate, boost::asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*answer);
}

}  // namespace tessmerel
