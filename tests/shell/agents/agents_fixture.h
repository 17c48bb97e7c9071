// The notice fixture with the agents services installed, the stand-in's local service and its
// agents, and the agents hold's log.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shell/agents/agents_window.h"
#include "shell/agents/hold.h"
#include "shell/notices/notice_fixture.h"

namespace tessmerel::testing {

class AgentsTest : public StandinNoticeTest {
 protected:
  AgentsTest() {
    install_agents_services(state->services);
    state->services.install_update_and_restart = [this](StatePtr) {
      started->add("install_update_and_restart");
      return false;
    };
  }

  // A hold loop still running (asking the tool, or waiting for the main thread) would wake
  // after the test's clock and window layer are gone: the hold ends, and so does the loop.
  ~AgentsTest() override {
    lock_shell_state(*state)->agents_hold.reset();
    pump_until(
        [&] {
          state->agents_wake.notify();
          return !lock_shell_state(*state)->hold_loop_running;
        },
        std::chrono::seconds(60));
  }

  static nlohmann::json agent(const std::string& id, const std::string& label, nlohmann::json extra = {}) {
    nlohmann::json a = {{"id", id}, {"label", label}, {"startedAt", "2026-12-14T05:00:00Z"}};
    if (extra.is_object()) a.update(extra);
    return a;
  }
  void agents(std::vector<nlohmann::json> list) { write_home_json("agents.json", nlohmann::json(list)); }
  // The local service at an older version than the tool's 1.4.0.
  void old_service(const std::string& version = "1.3.0") { ASSERT_EQ(tool("daemon start --json", version), 0); }

  cli::DesktopAgents answer_now() {
    std::optional<cli::DesktopAgents> out;
    drive([&]() -> runtime::Task<void> { out = co_await query_running_agents(state); });
    EXPECT_TRUE(out);
    return out.value_or(cli::DesktopAgents{});
  }

  // Runs a task on the runtime while this thread serves the main thread's work.
  template <class F>
  void drive(F body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto error = std::make_shared<std::exception_ptr>();
    boost::asio::co_spawn(runtime::global().executor(), body(), [done, error](std::exception_ptr e) {
      *error = e;
      done->store(true);
    });
    ASSERT_TRUE(pump_until([&] { return done->load(); }, std::chrono::seconds(60)));
    settle();
    if (*error) std::rethrow_exception(*error);
  }
  void spawn(runtime::Task<void> task) {
    boost::asio::co_spawn(runtime::global().executor(), std::move(task), boost::asio::detached);
  }

  bool logged(const std::string& line) {
    auto lines = hold_log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Waits until the hold loop sleeps (it is the only sleeper) or has ended. A turn runs the tool
  // up to three times: generous on a loaded machine.
  bool loop_resting() {
    return pump_until(
        [&] {
          auto c = lock_shell_state(*state);
          return clock.sleepers() == 1 || !c->hold_loop_running;
        },
        std::chrono::seconds(90));
  }
  bool loop_ended() {
    return pump_until([&] { return !lock_shell_state(*state)->hold_loop_running; }, std::chrono::seconds(60));
  }

  LogCapture hold_log{log::target("tessmerel_desktop_lib::shell::agents_hold")};
};

}  // namespace tessmerel::testing
