// A second launch while the running instance is still in a slow setup: the hand-over is
// accepted at once and its link followed once the instance is up.
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"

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

}  // namespace
}  // namespace tessmerel::e2e
