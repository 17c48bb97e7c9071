// Rough costs of the runtime's building blocks, run by hand:
//   runtime_bench [iterations]
// Prints the mean time per operation for a wake-signal ping-pong between two tasks, a race
// of two ready branches, an async-mutex lock/unlock and a block_on round trip.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/async_mutex.h"
#include "runtime/block_on.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/wake.h"

using namespace tessmerel::runtime;
using Clock = std::chrono::steady_clock;

namespace {

// The callable must do all n operations itself, since n serves only as divisor and printed count:
// 20000 operations in 10 ms print as 500 ns/op. Its own setup, such as spawning tasks, counts in
// the mean.
template <class F>
void measure(const char* name, int n, F run) {
  const auto start = Clock::now();
  run();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  std::printf("%-28s %10.0f ns/op  (%d ops)\n", name, static_cast<double>(ns) / n, n);
}

// Notifies before it waits, while pong waits before it notifies; if both waited first, neither
// would wake the other.
Task<void> ping(WakeSignal& mine, WakeSignal& theirs, int n) {
  for (int i = 0; i < n; ++i) {
    theirs.notify();
    co_await mine.wait();
  }
}

Task<void> pong(WakeSignal& mine, WakeSignal& theirs, int n) {
  for (int i = 0; i < n; ++i) {
    co_await mine.wait();
    theirs.notify();
  }
}

Task<int> ready(int v) { co_return v; }

Task<void> races(int n) {
  for (int i = 0; i < n; ++i) (void)co_await race(ready(1), ready(2));
}

Task<void> locks(AsyncMutex& m, int n) {
  for (int i = 0; i < n; ++i) {
    // The guard ends with each pass, freeing the mutex before the task asks for it again.
    auto g = co_await m.lock();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  Runtime rt(2);
  measure("wake ping-pong (round trip)", n, [&] {
    WakeSignal a, b;
    // The signals go in crosswise, so that one task's "theirs" is the other's "mine". Both futures
    // are waited for before the lambda returns, because the coroutines hold references to its
    // locals.
    auto f1 = boost::asio::co_spawn(rt.executor(), ping(a, b, n), boost::asio::use_future);
    auto f2 = boost::asio::co_spawn(rt.executor(), pong(b, a, n), boost::asio::use_future);
    f1.get();
    f2.get();
  });
  measure("race of two ready branches", n, [&] {
    boost::asio::co_spawn(rt.executor(), races(n), boost::asio::use_future).get();
  });
  measure("async mutex lock+unlock", n, [&] {
    AsyncMutex m;
    boost::asio::co_spawn(rt.executor(), locks(m, n), boost::asio::use_future).get();
  });
  // The loop bound must equal the count given to measure: 2000 trips by default.
  measure("block_on round trip", n / 10, [&] {
    for (int i = 0; i < n / 10; ++i) (void)block_on(rt, ready(i), std::chrono::seconds(10));
  });
  return 0;
}
