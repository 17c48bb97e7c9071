#pragma once
// Undoes a mark when a scope ends, however it ends: a return, an exception, or a task's frame
// destroyed before it ran (the guard passed to a coroutine by value lives in its frame).
//
//   flag = true;
//   runtime::ScopeExit clear([&flag] { flag = false; });
//
// It can be moved (into a task, say); the moved-from guard does nothing.
#include <functional>
#include <utility>

namespace tessmerel::runtime {

class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> undo) : undo_(std::move(undo)) {}
  ScopeExit(ScopeExit&& other) noexcept : undo_(std::exchange(other.undo_, nullptr)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit() {
    if (undo_) undo_();
  }

 private:
  std::function<void()> undo_;
};

}  // namespace tessmerel::runtime
