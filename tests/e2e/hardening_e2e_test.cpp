// A second launch while the running instance is still in a slow setup: the hand-over is
// accepted at once and its link followed once the instance is up. An application killed
// outright takes its hanging tool runs with it, but not the local service.
#include <signal.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {
namespace {

namespace fs = std::filesystem;

TEST(SecondLaunchE2E, DuringASlowSetupIsAcceptedAtOnceAndItsLinkFollowedLater) {
  Xvfb xvfb;
  Sandbox sandbox;
  // Longer than a second launch waits for an answer.
  sandbox.set_env("TESSMEREL_DESKTOP_TEST_SETUP_DELAY_MS", "8000");
  AppProcess app(sandbox, xvfb.display());
  const fs::path claim = sandbox.root() / "run" / "io.tessmerel.workbench.sock";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(claim) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(claim)) << app.log();

  AppProcess second(sandbox, xvfb.display(), {"tessmerel://local"}, "second.log");
  auto code = second.wait_exit(20s);
  ASSERT_TRUE(code.has_value()) << second.log();
  EXPECT_EQ(*code, 0) << second.log();
  EXPECT_FALSE(app.wait_exit(0ms)) << "the running instance ended";

  // Once set up, the running instance takes the link (it notes each link in its log).
  Json ready = eval_until(sandbox.control_socket(), "return typeof window.__TESSMEREL__", "object", 60s);
  ASSERT_EQ(ready, "object") << app.log();
  const auto link_deadline = std::chrono::steady_clock::now() + 20s;
  // (A fresh home shows the welcome page, so the link waits there for the start-up to finish.)
  const std::string kept = "keeping Local until the start-up is done";
  while (app.log().find(kept) == std::string::npos && std::chrono::steady_clock::now() < link_deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(app.log().find(kept), std::string::npos) << app.log();
}

class KillE2E : public WorkbenchE2E {};

TEST_F(KillE2E, SigkillEndsAHangingToolRunButNotTheService) {
  fs::create_directories(settings_file().parent_path());
  std::ofstream(settings_file()) << R"({"firstRunDone": true})";
  const fs::path scenario = sandbox->root() / "scenario.json";
  std::ofstream(scenario) << R"({"whoami": {"hang": true}})";
  sandbox->set_env("TESSMEREL_STANDIN_SCENARIO", scenario.string());
  start("app.log");
  ASSERT_FALSE(wait_for_workbench().empty()) << read_file(call_log()) << app->log();
  const pid_t service_pid = service().value("pid", 0);
  ASSERT_GT(service_pid, 0);
  const pid_t whoami = wait_for_call_pid({"whoami"});
  ASSERT_GT(whoami, 0) << read_file(call_log());
  ASSERT_TRUE(process_alive(whoami));

  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  auto code = app->wait_exit(20s, /*end_helpers=*/false);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + SIGKILL);
  // Nobody is left to end the run: it goes with its parent (a loaded machine may take a while).
  EXPECT_TRUE(poll_until([&] { return !process_alive(whoami); }, 20s)) << command_line(whoami);
  // Other runs go the same way; one caught in the middle of its exit has no command line yet
  // still counts as alive for a moment.
  const auto runs_left = [&] {
    std::string left;
    for (const Json& c : calls()) {
      const pid_t pid = c.value("pid", 0);
      if (pid > 0 && pid != service_pid && process_alive(pid))
        left += std::to_string(pid) + ": " + command_line(pid) + "\n";
    }
    return left;
  };
  poll_until([&] { return runs_left().empty(); }, 20s);
  const std::string left = runs_left();
  EXPECT_TRUE(left.empty()) << "tool runs left after the application was killed:\n" << left;
  EXPECT_TRUE(process_alive(service_pid)) << "the local service outlives the application";
}

}  // namespace
}  // namespace tessmerel::e2e
