// The main of every test program. Tasks a test left behind (a timer woken as its fixture went,
// a watcher ending) may still be running on the runtime's workers when the tests are done: they
// end, and the workers are joined, before main returns. Otherwise a worker would still be logging
// while the exit handlers destroy the loggers under it.
#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace {

// Lets the work already queued on the global runtime run (up to `limit`), then stops it.
void stop_the_runtime(std::chrono::seconds limit) {
  tessmerel::runtime::Runtime* rt = tessmerel::runtime::started();
  if (!rt || rt->stopped()) return;
  auto queued_ran = std::make_shared<std::promise<void>>();
  auto done = queued_ran->get_future();
  boost::asio::post(rt->executor(), [queued_ran] { queued_ran->set_value(); });
  done.wait_for(limit);
  tessmerel::runtime::shutdown_global();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  stop_the_runtime(std::chrono::seconds(5));
  return result;
}
