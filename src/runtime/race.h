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
struct RaceState {
  using Strand = boost::asio::strand<Executor>;
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, std::optional<V>)>;

  explicit RaceState(Strand s) : strand(std::move(s)) {}

  Strand strand;
  std::array<boost::asio::cancellation_signal, N> signals;
  std::array<bool, N> finished{};
  std::size_t remaining = N;
  bool decided = false;
  std::exception_ptr error;
  std::optional<V> value;
  Executor outer;
  Handler handler;

  // On the strand.
  void cancel_unfinished(std::size_t except) {
    for (std::size_t j = 0; j < N; ++j)
      if (j != except && !finished[j]) signals[j].emit(boost::asio::cancellation_type::terminal);
  }

  template <std::size_t I, class... Args>
  void finish(std::exception_ptr e, Args&&... v) {
    finished[I] = true;
    --remaining;
    if (!decided) {
      decided = true;
      if (e)
        error = e;
      else
        value.emplace(std::in_place_index<I>, std::forward<Args>(v)...);
      cancel_unfinished(I);
    }
    if (remaining == 0) {
      boost::asio::post(outer, [h = std::move(handler), e = error, v = std::move(value)]() mutable {
        std::move(h)(e, std::move(v));
      });
    }
  }
};

template <class V, std::size_t N, std::size_t I, class T>
void spawn_branch(const std::shared_ptr<RaceState<V, N>>& state, Task<T>& task) {
  boost::asio::co_spawn(
      state->strand, std::move(task),
      boost::asio::bind_cancellation_slot(
          state->signals[I].slot(),
          boost::asio::bind_executor(state->strand, [state](std::exception_ptr e, auto&&... v) {
            state->template finish<I>(e, std::forward<decltype(v)>(v)...);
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

template <class... Ts>
Task<RaceResult<Ts...>> race_from(std::size_t first, Task<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 1, "a race needs at least one branch");
  using V = RaceResult<Ts...>;
  constexpr std::size_t N = sizeof...(Ts);
  using State = detail::RaceState<V, N>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<State>(boost::asio::make_strand(ex));
  std::tuple<Task<Ts>...> tasks(std::move(branches)...);
  std::optional<V> result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                                 void(std::exception_ptr, std::optional<V>)>(
      [&](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        state->outer = boost::asio::prefer(Executor(boost::asio::get_associated_executor(handler)),
                                           boost::asio::execution::outstanding_work.tracked);
        state->handler = typename State::Handler(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(state)](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto s = weak.lock())
              boost::asio::post(s->strand, [s] { s->cancel_unfinished(N); });
          });
        }
        detail::spawn_in_order<V, N>(state, tasks, first % N, std::index_sequence_for<Ts...>{});
      },
      boost::asio::use_awaitable);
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
