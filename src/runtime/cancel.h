#pragma once
// A one-shot cancel: the sender fires once; receivers (copyable) poll it or await it.
// A sender dropped without firing is told apart: wait() then answers false, while
// until_fired() keeps waiting forever (so it can stand as the cancel branch of a race
// whether or not anybody may ever fire). A default-built receiver has no sender: it never
// fires and counts as dropped.
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/detail/waiters.h"
#include "runtime/task.h"

namespace tessmerel::runtime {

namespace detail {
struct CancelCore {
  std::mutex mutex;
  bool fired = false;
  bool dropped = false;
  Waiters any_waiters;    // wait(): fired or dropped
  Waiters fire_waiters;   // until_fired(): fired only
};
}  // namespace detail

class CancelReceiver;

class CancelSender {
 public:
  CancelSender();
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender();

  // Fires (once; later calls do nothing) and wakes every receiver.
  void fire();
  bool fired() const;

 private:
  friend std::pair<CancelSender, CancelReceiver> cancel_once();
  void drop() noexcept;
  std::shared_ptr<detail::CancelCore> core_;
};

class CancelReceiver {
 public:
  CancelReceiver() = default;
  explicit CancelReceiver(std::shared_ptr<detail::CancelCore> core) : core_(std::move(core)) {}

  bool is_fired() const;
  bool sender_dropped() const;  // dropped without firing (or no sender at all)
  // True once fired; false once the sender is dropped without firing.
  Task<bool> wait() const;
  // Returns only when fired; cancellable.
  Task<void> until_fired() const;

 private:
  std::shared_ptr<detail::CancelCore> core_;
};

std::pair<CancelSender, CancelReceiver> cancel_once();

}  // namespace tessmerel::runtime
