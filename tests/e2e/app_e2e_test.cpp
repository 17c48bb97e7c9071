// The application end to end: a real window under Xvfb with our own page, the command
// bridge, a second launch and the close of `main`.
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace tessmerel::e2e {
namespace {

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<Xvfb>();
    sandbox = std::make_unique<Sandbox>();
    app = std::make_unique<AppProcess>(*sandbox, xvfb->display());
    // The bridge exists once our page has started in `main`.
    Json ready = eval_until(sock(), "return typeof window.__TESSMEREL__", "object", 30s);
    ASSERT_EQ(ready, "object") << ready.dump() << "\n" << app->log();
  }
  void TearDown() override {
    app.reset();
    sandbox.reset();
    xvfb.reset();
  }
  std::filesystem::path sock() const { return sandbox->control_socket(); }
  Json value_of(const std::string& script) {
    Json r = eval(sock(), script);
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    return r.value("value", Json());
  }

  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<AppProcess> app;
};

TEST_F(AppE2E, MainShowsOurPageAndItsPageStateIsAnswered) {
  EXPECT_EQ(control(sock(), Json{{"op", "windows"}})["value"], Json::array({"main"}));
  // Our page, with the fragment of whichever page the boot has shown by now.
  EXPECT_TRUE(control(sock(), Json{{"op", "url"}})["value"].get<std::string>().starts_with(
      "tessmerel-app://shell/index.html"));
  // Keys in their fixed order, as the page receives them: a fresh home is a welcome run.
  std::string state;
  for (int i = 0; i < 100; ++i) {  // the boot task shows its first page shortly after start
    state = value_of("return JSON.stringify(await window.__TESSMEREL__.invoke('page_state'))").get<std::string>();
    if (state.find(R"("view":{"page":"blank"})") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(state.starts_with(R"({"theme":null,"platform":"linux","appVersion":"1.2.4","view":{"page":"welcome")"))
      << state;
  // A command the dispatcher does not serve is refused, and the page sees the text.
  EXPECT_EQ(value_of("try { await window.__TESSMEREL__.invoke('plugin:event|emit', {event: 'x'}); return 'ran'; }"
                     " catch (e) { return e.message; }"),
            "Command plugin:event|emit not allowed by ACL");
  // Our origin is a secure context with working local storage.
  EXPECT_EQ(value_of("localStorage.setItem('k', 'v'); return [localStorage.getItem('k'), location.origin,"
                     " window.isSecureContext].join(' ')"),
            "v tessmerel-app://shell true");
  EXPECT_EQ(value_of("return navigator.userAgent.endsWith("
                     "'TessmerelUpdates/1 TessmerelConnections/1 TessmerelDesktop/1.2.4 (protocol 1)')"),
            true);

  // The page really draws: a screenshot of the whole screen in the build folder.
  const std::string shot = std::string(TESSMEREL_BINARY_DIR) + "/e2e-main-window.png";
  const std::string cmd = "DISPLAY=" + xvfb->display() + " import -window root '" + shot + "' 2>/dev/null";
  if (std::system("command -v import >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(shot));
  }
}

TEST_F(AppE2E, PushedEventsReachListenersOfOurPageOnly) {
  ASSERT_EQ(value_of("window.__got = [];"
                     "window.__unlisten = await window.__TESSMEREL__.listen('shell://page-state',"
                     " p => window.__got.push(p)); return typeof window.__unlisten"),
            "function");
  const Json payload = {{"theme", "dark"}, {"view", {{"page", "starting"}, {"text", "“quoted” </script>"}}}};
  ASSERT_TRUE(control(sock(), Json{{"op", "emit"}, {"event", "shell://page-state"}, {"payload", payload}})["ok"]);
  EXPECT_EQ(eval_until(sock(), "return window.__got.length", 1, 10s), 1);
  EXPECT_EQ(value_of("return window.__got[0]"), payload);
  // An event nobody listens to is not delivered; after unlisten nothing more arrives.
  ASSERT_TRUE(control(sock(), Json{{"op", "emit"}, {"event", "shell://other"}, {"payload", 1}})["ok"]);
  ASSERT_EQ(value_of("await window.__unlisten(); return true"), true);
  ASSERT_TRUE(control(sock(), Json{{"op", "emit"}, {"event", "shell://page-state"}, {"payload", 2}})["ok"]);
  // A later call through the bridge is answered after the emits above were handled.
  value_of("return await window.__TESSMEREL__.invoke('page_state')");
  EXPECT_EQ(value_of("return window.__got.length"), 1);
}

TEST_F(AppE2E, MainOpensAtItsSizeAndCannotBeMadeSmallerThanItsMinimum) {
  auto geometry = [&] { return control(sock(), Json{{"op", "geometry"}})["value"]; };
  Json g = geometry();
  EXPECT_EQ(g["visible"], true);
  const double scale = g.value("scale", 1.0);
  EXPECT_EQ(g["width"], 1280 * scale) << g.dump();
  EXPECT_EQ(g["height"], 800 * scale) << g.dump();
  ASSERT_TRUE(control(sock(), Json{{"op", "set_size"}, {"width", 500}, {"height", 300}})["ok"]);
  // The size request goes through the display server: wait for it to settle.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    g = geometry();
    if (g["width"] != 1280 * scale) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(g["width"], 960 * scale) << g.dump();
  EXPECT_EQ(g["height"], 640 * scale) << g.dump();
}

TEST_F(AppE2E, InlineScriptWithoutListedHashDoesNotRun) {
  EXPECT_EQ(value_of("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                     " document.body.appendChild(s); await new Promise(r => setTimeout(r, 50));"
                     " return window.__inline === undefined"),
            true);
}

TEST_F(AppE2E, SecondLaunchHandsItsLinkOverAndEnds) {
  AppProcess second(*sandbox, xvfb->display(), {"tessmerel://local"}, "second.log");
  auto code = second.wait_exit(20s);
  ASSERT_TRUE(code.has_value()) << second.log();
  EXPECT_EQ(*code, 0) << second.log();
  // It says so where it was started from (scripts/run-app.sh reads the same from the trace).
  EXPECT_NE(second.log().find("Tessmerel is already running for this user: this launch was handed over to it"),
            std::string::npos)
      << second.log();
  EXPECT_FALSE(app->wait_exit(0ms)) << "the running instance ended";
  // The link reached the running instance.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const std::string kept = "keeping Local until the start-up is done";
  while (app->log().find(kept) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  // (A fresh home shows the welcome page: the link waits for the start-up to finish.)
  EXPECT_NE(app->log().find(kept), std::string::npos) << app->log();
}

TEST_F(AppE2E, ClosingMainEndsTheProcessWithCodeZero) {
  ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", "main"}})["ok"]);
  auto code = app->wait_exit(20s);
  ASSERT_TRUE(code.has_value()) << app->log();
  EXPECT_EQ(*code, 0) << app->log();
  // The window geometry of `main` was kept for the next start.
  EXPECT_TRUE(std::filesystem::exists(sandbox->root() / "config" / "io.tessmerel.workbench" / ".window-state.json"));
}

}  // namespace
}  // namespace tessmerel::e2e
