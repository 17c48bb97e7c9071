#pragma once
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"

namespace tessmerel::runtime::testing {

// Starts a task and hands back a future of its result.
template <class T>
std::future<T> start(Runtime& rt, Task<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
}

// Thrown when a task under test hangs; not a std::runtime_error, so that it never passes
// for an exception a test expects.
struct TaskDidNotEnd : std::exception {
  const char* what() const noexcept override { return "the task did not end"; }
};

// Waits for a future with a generous real-time guard against hangs (not a speed check).
template <class T>
T get(std::future<T>& f, std::chrono::seconds guard = std::chrono::seconds(20)) {
  if (f.wait_for(guard) != std::future_status::ready) throw TaskDidNotEnd{};
  return f.get();
}

template <class T>
T run(Runtime& rt, Task<T> task) {
  auto f = start(rt, std::move(task));
  return get(f);
}

// Sets a flag when destroyed: shows that a coroutine's frame was unwound.
struct Cleanup {
  std::atomic<bool>* flag;
  ~Cleanup() { flag->store(true); }
};

}  // namespace tessmerel::runtime::testing
