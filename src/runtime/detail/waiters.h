#pragma once
// Building block of the wait primitives (wake signal, watch, one-shot cancel, async mutex,
// manual clock): a list of parked coroutines, each completed on its own executor, never
// inline in the thread that wakes it, and removable by a per-operation cancellation.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/task.h"

namespace tessmerel::runtime::detail {

using error_code = boost::system::error_code;
using WaitHandler = boost::asio::any_completion_handler<void(error_code)>;

// A parked waiter: its handler and the executor it resumes on (work counted while parked).
struct Parked {
  Executor executor;
  WaitHandler handler;
};

// Resumes a parked waiter with `ec` by posting to its executor. Call without locks held.
void resume(Parked parked, error_code ec);
void resume_all(std::vector<Parked> parked, error_code ec);

// Not thread-safe on its own: used under the owner's mutex.
class Waiters {
 public:
  std::uint64_t reserve_id() { return next_id_++; }
  void add(std::uint64_t id, Parked parked) { parked_.emplace(id, std::move(parked)); }
  bool empty() const { return parked_.empty(); }
  std::size_t size() const { return parked_.size(); }
  std::optional<Parked> take(std::uint64_t id);
  std::optional<Parked> take_front();  // the oldest
  std::vector<Parked> take_all();

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Parked> parked_;
};

// The error a waiter receives when the other side of a channel is gone.
inline error_code closed_error() { return boost::asio::error::eof; }

// Parks the awaiting coroutine on `(core->*list)`. Under core->mutex, `decide(id)` either
// returns the completion to deliver at once or nullopt to wait under `id` until someone
// takes the waiter out of the list. A per-operation cancellation (terminal, partial or
// total: removing a waiter has no side effect) takes it out and completes it with
// operation_aborted. Awaiting it gives std::tuple<error_code>, never throws: see settle().
template <class Core, class Decide>
auto park(std::shared_ptr<Core> core, Waiters Core::*list, Decide decide) {
  return boost::asio::async_initiate<const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>,
                                     void(error_code)>(
      [core = std::move(core), list, decide = std::move(decide)](auto handler) mutable {
        Executor ex = boost::asio::prefer(
            Executor(boost::asio::get_associated_executor(handler)),
            boost::asio::execution::outstanding_work.tracked);
        std::unique_lock lock(core->mutex);
        Waiters& waiters = (*core).*list;
        const std::uint64_t id = waiters.reserve_id();
        WaitHandler erased(std::move(handler));
        if (std::optional<error_code> now = decide(id)) {
          lock.unlock();
          resume(Parked{std::move(ex), std::move(erased)}, *now);
          return;
        }
        // The type-erased handler forwards the caller's cancellation to a slot of its own
        // (building it takes over the caller's slot). Installed before the waiter can be
        // woken, so a wake never races this assign.
        auto slot = erased.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Core>(core), list, id](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            auto c = weak.lock();
            if (!c) return;
            std::optional<Parked> parked = [&] {
              std::lock_guard guard(c->mutex);
              return ((*c).*list).take(id);
            }();
            if (parked) resume(std::move(*parked), boost::asio::error::operation_aborted);
          });
        }
        waiters.add(id, Parked{std::move(ex), std::move(erased)});
      },
      boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Turns the outcome of park() into the caller's view: operation_aborted is thrown; a success
// that arrived while the coroutine was being cancelled (the wake and the cancel crossed) is
// handed back with `undo()` and thrown as operation_aborted too, so that a loser of a race
// never swallows a permit, a lock or a value. Other codes are returned.
template <class Undo>
Task<error_code> settle(error_code ec, Undo undo) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (!ec && state.cancelled() != boost::asio::cancellation_type::none) {
    undo();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return ec;
}

}  // namespace tessmerel::runtime::detail
