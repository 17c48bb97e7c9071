// The main of every test program. Tasks a test left behind (a timer woken as its fixture went,
// a watcher ending) may still be running on the runtime's workers when the tests are done: they
// end, and the workers are joined, before main returns. Otherwise a worker would still be logging
// while the exit handlers destroy the loggers under it.
#include <chrono>

#include <gtest/gtest.h>

#include "runtime/block_on.h"
#include "runtime/runtime.h"

namespace {

tessmerel::runtime::Task<void> nothing() { co_return; }

// Lets the work already queued on the global runtime run (up to `limit`), then stops it.
void stop_the_runtime(std::chrono::seconds limit) {
  tessmerel::runtime::Runtime* rt = tessmerel::runtime::started();
  if (!rt || rt->stopped()) return;
  (void)tessmerel::runtime::block_on(*rt, nothing(), limit);
  tessmerel::runtime::shutdown_global();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  stop_the_runtime(std::chrono::seconds(5));
  return result;
}
