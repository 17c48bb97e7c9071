#pragma once
// A mutex for tasks: lock() is awaited instead of blocking a thread, waiters get the lock
// in the order they asked for it (ownership passes straight to the next waiter, nobody can
// barge in), and the guard releases it when destroyed. Unlike std::mutex it may be held
// across co_await. A lock() cancelled while it waits leaves the queue; one cancelled just
// as the lock was handed over passes it on.
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/detail/waiters.h"
#include "runtime/task.h"

namespace tessmerel::runtime {

class AsyncMutex {
 public:
  struct Core {
    std::mutex mutex;
    bool locked = false;
    detail::Waiters waiters;
  };

  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const noexcept { return core_ != nullptr; }
    void unlock() noexcept;

   private:
    std::shared_ptr<Core> core_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tessmerel::runtime
