// A value reachable only through its lock. The lock's name is kept for log lines and
// assertions; holders never keep a guard across a co_await.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace tessmerel {

template <class T, class Lock>
class Guard {
 public:
  Guard(T& value, Lock lock) : value_(&value), lock_(std::move(lock)) {}
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  T* value_;
  Lock lock_;
};

// Exclusive access (a plain mutex).
template <class T>
class Guarded {
 public:
  explicit Guarded(std::string_view name, T value = T{}) : name_(name), value_(std::move(value)) {}
  Guard<T, std::unique_lock<std::mutex>> lock() { return {value_, std::unique_lock(mutex_)}; }
  template <class F>
  auto with(F&& fn) {
    std::lock_guard l(mutex_);
    return fn(value_);
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
  std::mutex mutex_;
  T value_;
};

// Shared reading, exclusive writing (a read-write lock).
template <class T>
class SharedGuarded {
 public:
  explicit SharedGuarded(std::string_view name, T value = T{}) : name_(name), value_(std::move(value)) {}
  Guard<const T, std::shared_lock<std::shared_mutex>> read() const {
    return {value_, std::shared_lock(mutex_)};
  }
  Guard<T, std::unique_lock<std::shared_mutex>> write() { return {value_, std::unique_lock(mutex_)}; }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace tessmerel
