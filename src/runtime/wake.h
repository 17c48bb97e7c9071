#pragma once
// A wake signal with one stored permit: notify() wakes one waiter, or stores the permit
// when nobody waits, so the next wait() returns at once. Several notifies before a wait
// store one permit only. notify() may be called from any thread (never resumes a waiter
// inline). A wait() that is cancelled after its permit was handed over gives it back.
#include <memory>
#include <mutex>

#include "runtime/detail/waiters.h"
#include "runtime/task.h"

namespace tessmerel::runtime {

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();  // waiters still parked end with operation_aborted
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify();
  Task<void> wait();
  // Takes a stored permit without waiting; false when there was none.
  bool try_wait();

  struct Core {
    std::mutex mutex;
    bool permit = false;
    detail::Waiters waiters;
  };

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tessmerel::runtime
