// Work that tasks ask of the main thread: its answer, and its failure, reach the waiting task.
#include "shell/core/main_hop.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <variant>

#include "config/assets.h"
#include "config/context.h"
#include "platform/headless/headless_app.h"
#include "runtime/runtime.h"
#include "shell/core/log_targets.h"

namespace tessmerel {
namespace {

using namespace std::chrono_literals;

class MainHop : public ::testing::Test {
 protected:
  MainHop() {
    sink->set_pattern("%v");
    log_shell().sinks().push_back(sink);
  }
  ~MainHop() override {
    log_shell().sinks().pop_back();
    rt.shutdown();
  }

  // Runs the task on the runtime while this thread serves as the main thread; its outcome, or
  // the text of what it threw.
  template <class T>
  std::variant<T, std::string> run(runtime::Task<T> task) {
    std::promise<std::variant<T, std::string>> promise;
    auto outcome = promise.get_future();
    auto wrapper = [](runtime::Task<T> t, std::promise<std::variant<T, std::string>>& p) -> runtime::Task<void> {
      try {
        p.set_value(co_await std::move(t));
      } catch (const std::exception& e) {
        p.set_value(std::string(e.what()));
      }
    };
    rt.spawn(wrapper(std::move(task), promise));
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (outcome.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < limit)
      app.run_pending();
    if (outcome.wait_for(0s) != std::future_status::ready) throw std::runtime_error("the task did not end");
    return outcome.get();
  }

  std::shared_ptr<const config::AppContext> context =
      std::make_shared<const config::AppContext>(config::generated_context(config::embedded_asset_table()));
  platform::headless::HeadlessApp app{context};
  runtime::Runtime rt{2};
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20);
};

TEST_F(MainHop, TheWaitingTaskGetsTheAnswerOrTheFailure) {
  const auto main_id = std::this_thread::get_id();
  auto answer = [main_id] { return std::this_thread::get_id() == main_id ? 7 : -1; };
  EXPECT_EQ(run(ask_main(app, answer)), (std::variant<int, std::string>(7)));

  // A throw on the main thread is logged, one line, and thrown again in the task that waits.
  auto fails = []() -> int { throw std::runtime_error("the window is gone\nforged line"); };
  EXPECT_EQ(run(ask_main(app, fails)), (std::variant<int, std::string>("the window is gone\nforged line")));
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "work a task asked of the main thread failed; the task is told: the window is gone\\nforged line\n");

  // Work without an answer.
  auto void_fails = [] { throw std::logic_error("no menu"); };
  auto as_bool = [&]() -> runtime::Task<bool> {
    co_await ask_main(app, void_fails);
    co_return true;
  };
  EXPECT_EQ(run(as_bool()), (std::variant<bool, std::string>("no menu")));
}

}  // namespace
}  // namespace tessmerel
