#pragma once
// Races between tasks: the first branch to finish wins, every other branch is cancelled
// (terminal cancellation) and the race returns only after the losers have ended, so their
// cleanup has run. The result is a std::variant whose index is the winning branch (a void
// branch gives std::monostate). A winner that ends with an exception makes the race throw
// it. A cancellation of the race itself is passed on to every branch.
//
// The branches run on a strand of the awaiting task's executor, started one after the
// other in the order chosen below, so that when several branches are ready at once the
// first started wins: race() starts them in order, race_from(first, ...) starts `first`
// and the others in cyclic order after it, race_random() picks `first` at random on every
// call (no branch is favoured among ready ones).
//
// A branch that has not started by the time the race is decided (or cancelled) is not
// run at all. Exceptions of losing branches are dropped.
//
// A branch must honour cancellation (every Asio operation and every primitive of this
// module does); a branch that ignores it holds the race until it ends. A branch that is
// not enabled can be given as never().
#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <type_traits>

#include "runtime/task.h"

namespace tessmerel::runtime {

template <class T>
struct race_value {
  using type = T;
};
template <>
struct race_value<void> {
  using type = std::monostate;
};
template <class T>
using race_value_t = typename race_value<T>::type;

template <class... Ts>
using RaceResult = std::variant<race_value_t<Ts>...>;

// A task that never ends by itself; cancelling it makes it throw operation_aborted.
Task<void> never();

namespace detail {

template <class V, std::size_t N>
struct RaceState : std::enable_shared_from_this<RaceState<V, N>> {
  using Strand = boost::asio::strand<Executor>;
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, std::optional<V>)>;

  explicit RaceState(Strand s) : strand(std::move(s)) {}

  Strand strand;
  std::array<boost::asio::cancellation_signal, N> signals;
  std::array<bool, N> started{};
  std::array<bool, N> finished{};
  bool cancelled = false;  // the race itself was cancelled
  std::size_t remaining = N;
  bool decided = false;
  std::exception_ptr error;
  std::optional<V> value;
  Executor outer;
  std::optional<Handler> handler;  // emplaced: move-assigning any_completion_handler is broken in 1.81

  // On the strand.
  void cancel_all() {
    cancelled = true;
    cancel_unfinished(N);
  }
  // A branch that has not started yet is not signalled (Asio's co_spawn lets a cancellation
  // that arrives before the start escape without completing); it sees `decided` or
  // `cancelled` when it starts and ends at once.
  void cancel_unfinished(std::size_t except) {
    for (std::size_t j = 0; j < N; ++j)
      if (j != except && started[j] && !finished[j]) signals[j].emit(boost::asio::cancellation_type::terminal);
  }

  template <std::size_t I, class Value>
  void finish(std::exception_ptr e, std::optional<Value> v) {
    finished[I] = true;
    --remaining;
    if (!decided) {
      decided = true;
      if (e)
        error = e;
      else
        value.emplace(std::in_place_index<I>, std::move(*v));
      cancel_unfinished(I);
    }
    if (remaining == 0) {
      // The branch that just ended is still tearing down its coroutine, which touches its
      // cancellation signal: keep this state (the signals) alive for one more turn of the
      // strand before answering.
      boost::asio::post(strand, [self = this->shared_from_this()]() mutable {
        Executor out = self->outer;
        boost::asio::post(out, [h = std::move(*self->handler), e = self->error, v = std::move(self->value)]() mutable {
          std::move(h)(e, std::move(v));
        });
      });
    }
  }
};

// Runs on the strand. The value travels in an optional: co_spawn needs a default-constructible
// result.
template <class V, std::size_t N, std::size_t I, class T>
Task<std::optional<race_value_t<T>>> run_branch(std::shared_ptr<RaceState<V, N>> state, Task<T> task) {
  state->started[I] = true;
  if (state->decided || state->cancelled)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

template <class V, std::size_t N, std::size_t I, class T>
void spawn_branch(const std::shared_ptr<RaceState<V, N>>& state, Task<T>& task) {
  boost::asio::co_spawn(
      state->strand, run_branch<V, N, I, T>(state, std::move(task)),
      boost::asio::bind_cancellation_slot(
          state->signals[I].slot(),
          boost::asio::bind_executor(state->strand,
                                     [state](std::exception_ptr e, std::optional<race_value_t<T>> v) {
                                       state->template finish<I>(e, std::move(v));
                                     })));
}

template <class V, std::size_t N, class Tuple, std::size_t... Is>
void spawn_in_order(const std::shared_ptr<RaceState<V, N>>& state, Tuple& branches, std::size_t first,
                    std::index_sequence<Is...>) {
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t idx = (first + k) % N;
    ((idx == Is ? (spawn_branch<V, N, Is>(state, std::get<Is>(branches)), 0) : 0), ...);
  }
}

std::size_t random_index(std::size_t n);

}  // namespace detail

namespace detail {

// Starts the branches and completes, on the awaiting task's executor, once all have ended.
template <class... Ts>
auto start_race(Executor ex, std::size_t first, std::tuple<Task<Ts>...>& tasks) {
  using V = RaceResult<Ts...>;
  constexpr std::size_t N = sizeof...(Ts);
  using State = RaceState<V, N>;
  auto state = std::make_shared<State>(boost::asio::make_strand(ex));
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<V>)>(
      [state, first, &tasks](auto handler) {
        state->outer = boost::asio::prefer(Executor(boost::asio::get_associated_executor(handler)),
                                           boost::asio::execution::outstanding_work.tracked);
        state->handler.emplace(std::move(handler));
        // The erased handler has taken over the caller's slot and forwards to its own.
        auto slot = state->handler->get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(state)](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto s = weak.lock()) boost::asio::post(s->strand, [s] { s->cancel_all(); });
          });
        }
        spawn_in_order<V, N>(state, tasks, first % N, std::index_sequence_for<Ts...>{});
      },
      boost::asio::use_awaitable);
}

}  // namespace detail

template <class... Ts>
Task<RaceResult<Ts...>> race_from(std::size_t first, Task<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 1, "a race needs at least one branch");
  auto ex = co_await boost::asio::this_coro::executor;
  std::tuple<Task<Ts>...> tasks(std::move(branches)...);
  auto result = co_await detail::start_race<Ts...>(ex, first, tasks);
  co_return std::move(*result);
}

template <class... Ts>
Task<RaceResult<Ts...>> race(Task<Ts>... branches) {
  return race_from<Ts...>(0, std::move(branches)...);
}

template <class... Ts>
Task<RaceResult<Ts...>> race_random(Task<Ts>... branches) {
  return race_from<Ts...>(detail::random_index(sizeof...(Ts)), std::move(branches)...);
}

}  // namespace tessmerel::runtime
