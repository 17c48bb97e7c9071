#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "runtime/clock.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/wake.h"
#include "runtime_test_helpers.h"

using namespace std::chrono_literals;
using namespace tessmerel::runtime;
using tessmerel::runtime::testing::Cleanup;
using tessmerel::runtime::testing::run;

namespace {

// Captures what is logged under the application's root target.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    spdlog::drop("tessmerel_desktop_lib");
    logger_ = std::make_shared<spdlog::logger>("tessmerel_desktop_lib", sink_);
    logger_->set_level(spdlog::level::trace);
    logger_->set_pattern("%l|%v");
    spdlog::register_logger(logger_);
  }
  ~CapturedLog() { spdlog::drop("tessmerel_desktop_lib"); }

  // Waits (bounded) until a line containing `text` was logged; returns the line or "".
  std::string wait_for(const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      for (auto& line : sink_->last_formatted())
        if (line.find(text) != std::string::npos) return line;
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }
  std::vector<std::string> lines() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

TEST(Runtime, HasAtLeastTwoWorkersByDefault) {
  Runtime rt;
  EXPECT_GE(rt.thread_count(), 2u);
  EXPECT_FALSE(rt.running_in_this_thread());
  EXPECT_TRUE(run(rt, [&]() -> Task<bool> { co_return rt.running_in_this_thread(); }()));
}

TEST(Runtime, ExceptionEscapingASpawnedTaskIsLoggedAndTheRuntimeGoesOn) {
  CapturedLog log;
  Runtime rt(2);
  auto failing = []() -> Task<void> {
    co_await real_clock().sleep_for(0ms);
    throw std::runtime_error("disk on fire");
  };
  rt.spawn(failing());
  const auto line = log.wait_for("disk on fire");
  EXPECT_EQ(line.rfind("error|", 0), 0u) << line;

  // A cancelled task is not an error.
  auto cancelled = []() -> Task<void> { throw boost::system::system_error(boost::asio::error::operation_aborted); co_return; };
  rt.spawn(cancelled());
  const auto cancelled_line = log.wait_for("was cancelled");
  EXPECT_EQ(cancelled_line.rfind("debug|", 0), 0u) << cancelled_line;

  // Later tasks still run.
  std::atomic<bool> ran{false};
  WakeSignal done;
  auto ok = [&]() -> Task<void> {
    ran = true;
    done.notify();
    co_return;
  };
  rt.spawn(ok());
  run(rt, done.wait());
  EXPECT_TRUE(ran);
}

TEST(Runtime, ShutdownJoinsAndDestroysSuspendedTasks) {
  std::atomic<bool> unwound{false};
  auto rt = std::make_unique<Runtime>(2);
  WakeSignal parked;
  auto forever = [&]() -> Task<void> {
    Cleanup c{&unwound};
    parked.notify();
    co_await real_clock().sleep_for(1h);
  };
  rt->spawn(forever());
  run(*rt, parked.wait());
  rt->shutdown();
  rt->shutdown();  // idempotent
  rt.reset();
  EXPECT_TRUE(unwound);
}

TEST(Runtime, GlobalInstanceAfterInit) {
  // init is idempotent: a second call keeps the first runtime.
  Runtime& a = init(2);
  Runtime& b = init(8);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(&global(), &a);
  EXPECT_EQ(global().thread_count(), 2u);
  EXPECT_EQ(run(global(), []() -> Task<int> { co_return 42; }()), 42);
}

}  // namespace
