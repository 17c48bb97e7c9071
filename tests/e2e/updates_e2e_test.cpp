// The application's own update end to end: the real application started from a copy at
// APPIMAGE and up on the local workbench (the stand-in tool), a signed build on an HTTPS feed
// on 127.0.0.1, the check its schedule makes after the start, the notice window showing the
// download and the outcome, and the restart into the new file in the same process.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/signed_update.h"

namespace tessmerel::e2e {
namespace {

namespace fs = std::filesystem;

using tessmerel::testing::read_whole;
constexpr auto names_in = &SignedUpdate::names_in;
constexpr auto count_of = &SignedUpdate::count_of;

class UpdatesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(DBUS_DAEMON_PROGRAM).empty()) GTEST_SKIP() << "no dbus-daemon for a session bus";
    xvfb = std::make_unique<Xvfb>();
    sandbox = std::make_unique<Sandbox>();
    bus = std::make_unique<SessionBus>(*sandbox);
    sandbox->set_env("DBUS_SESSION_BUS_ADDRESS", bus->address());
    // Up on the local workbench: the tool ships with the application and the welcome is done.
    ship_standin_tool(*sandbox, "1.4.0");
    const fs::path settings = sandbox->root() / "config" / "io.tessmerel.workbench" / "settings.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"firstRunDone": true})";
    ASSERT_NO_FATAL_FAILURE(update.prepare(*sandbox));
  }
  void TearDown() override {
    if (!sandbox) return;  // skipped
    // The detached service must not outlive the test.
    for (pid_t pid : processes_with_env("TESSMEREL_DESKTOP_TEST_CONTROL=" + sock().string())) ::kill(pid, SIGKILL);
    app.reset();
    bus.reset();
    sandbox.reset();
    xvfb.reset();
  }

  void start_from_appimage() {
    update.run_from_appimage(*sandbox);
    start();
  }
  void start() {
    app = std::make_unique<AppProcess>(*sandbox, xvfb->display());
    wait_for_workbench();
  }
  // `main` shows the local service's workbench (a loopback page).
  void wait_for_workbench() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      Json url = control(sock(), Json{{"op", "url"}, {"window", "main"}}, 5s);
      if (url.value("ok", false) && url["value"].get<std::string>().starts_with("http://127.0.0.1:")) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << url.dump() << "\n" << app->log();
      std::this_thread::sleep_for(100ms);
    }
  }
  fs::path sock() const { return sandbox->control_socket(); }
  // Shows our own page in `main` and waits until it is that page that runs: the workbench page
  // it replaces has the bridge object too, and a command sent from it would be refused.
  void show_our_page() {
    ASSERT_TRUE(control(sock(), Json{{"op", "navigate"}, {"url", "tessmerel-app://shell/index.html"}})["ok"]);
    ASSERT_EQ(eval_until(sock(),
                         "return location.href.startsWith('tessmerel-app://shell/') && document.readyState === 'complete'"
                         " ? typeof window.__TESSMEREL__ : location.href",
                         "object", 30s),
              "object")
        << app->log();
  }

  // The notice window's title once it reads `title` (the last one read otherwise).
  Json notice_title_becomes(const std::string& title, std::chrono::milliseconds limit = 60s) {
    return eval_until(sock(), "const t = document.querySelector('.ds-notice__title'); return t ? t.textContent : null",
                      title, limit, "notice");
  }
  bool log_shows(const std::string& text, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (app->log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // A user's check (what the settings page's "Check for updates" sends, here from our page in
  // `main`) hears "Updates unavailable", with `why` in the log, and the feed is never asked.
  void expect_a_user_check_unavailable(const std::string& why) {
    ASSERT_NO_FATAL_FAILURE(show_our_page());
    Json r = eval(sock(), "await window.__TESSMEREL__.invoke('check_for_updates'); return true");
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    ASSERT_EQ(notice_title_becomes("Updates unavailable"), "Updates unavailable") << app->log();
    EXPECT_TRUE(log_shows(why)) << app->log();
    EXPECT_TRUE(update.feed.requests().empty()) << "the feed was asked although nothing could be installed";
  }
  // From a check under way (the build served by build_held_part_way): the download's progress,
  // "Restart to update", then "Restart now" runs the signed build in the same process, which
  // then quits cleanly.
  void expect_progress_then_restart_now() {
    const pid_t pid = app->pid();
    EXPECT_EQ(eval_until(sock(), "return document.querySelector('.ds-notice progress') !== null", true, 100s, "notice"),
              true)
        << app->log();
    std::ofstream(update.resume_gate()) << "go";
    ASSERT_EQ(notice_title_becomes("Restart to update"), "Restart to update") << app->log();
    EXPECT_TRUE(read_whole(update.appimage) == update.old_bytes) << "replaced before the restart was asked for";

    // "Restart now" on the notice.
    Json label = eval(sock(), "return document.querySelector('.ds-notice__action').textContent", "notice");
    ASSERT_EQ(label.value("value", Json()), "Restart now") << label.dump();
    // The window may go with the click, before the script's answer: only the restart counts.
    control(sock(), Json{{"op", "eval"}, {"window", "notice"},
                         {"script", "setTimeout(() => document.querySelector('.ds-notice__action').click(), 0); return true"}});
    ASSERT_TRUE(log_shows("restarting into " + update.appimage.string())) << app->log();

    // The same process now runs the new file, which holds the signed bytes.
    wait_for_workbench();
    EXPECT_FALSE(app->wait_exit(0ms));
    update.expect_restarted_into_new_build(*app, pid);

    ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", "main"}})["ok"]);
    auto code = app->wait_exit(30s);
    ASSERT_TRUE(code.has_value()) << app->log();
    EXPECT_EQ(*code, 0) << app->log();
  }

  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<AppProcess> app;
  SignedUpdate update;
};

// While `main` is minimised (openbox manages the windows) the downloaded build's notice also
// reaches the desktop's notification server, once; it comes up on `main` when it is restored.
TEST_F(UpdatesE2E, TheReadyNoticeReachesTheDesktopOnceWhileMainLacksTheFocus) {
  if (std::string_view(DUNST_PROGRAM).empty() || std::string_view(OPENBOX_PROGRAM).empty())
    GTEST_SKIP() << "needs openbox and dunst";
  HelperProcess window_manager(*sandbox, xvfb->display(), {OPENBOX_PROGRAM, "--sm-disable"}, "openbox.log");
  const fs::path dunstrc = sandbox->root() / "dunstrc";
  std::ofstream(dunstrc) << "[global]\n    monitor = 0\n    follow = none\n";
  HelperProcess server(*sandbox, xvfb->display(), {DUNST_PROGRAM, "-conf", dunstrc.string(), "-print"}, "dunst.log");
  update.publish();
  start_from_appimage();
  auto main_state = [&] { return control(sock(), Json{{"op", "window_state"}, {"window", "main"}}); };
  auto until = [](std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  // Minimised before the check 15 s after the start has found the build.
  ASSERT_TRUE(until(20s, [&] {
    control(sock(), Json{{"op", "minimize"}, {"window", "main"}});
    const Json st = main_state();
    return st.value("ok", false) && st["value"].value("minimized", false) && !st["value"].value("focused", true);
  })) << main_state().dump() << read_whole(window_manager.log_path());

  auto posted = [&] { return count_of(read_whole(server.log_path()), "\tsummary: 'Restart to update'"); };
  ASSERT_TRUE(until(60s, [&] { return posted() > 0; })) << read_whole(server.log_path()) << app->log();
  ASSERT_TRUE(control(sock(), Json{{"op", "restore"}, {"window", "main"}})["ok"]);
  EXPECT_EQ(notice_title_becomes("Restart to update"), "Restart to update") << app->log();
  // Showing it on `main`, and later focus checks, post nothing more.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(posted(), 1u) << read_whole(server.log_path()) << app->log();
}

// The check 15 s after the start finds the build and downloads it (automatic downloads are on
// by default).
TEST_F(UpdatesE2E, TheFirstCheckShowsProgressThenRestartNowRunsTheSignedBuildInTheSameProcess) {
  update.publish(update.new_bytes, update.build_held_part_way());
  start_from_appimage();
  expect_progress_then_restart_now();
}

// The user's "Check for updates" (the settings page's command), sent before the first
// scheduled check, takes the same road.
TEST_F(UpdatesE2E, AUserCheckShowsProgressThenRestartNowRunsTheSignedBuild) {
  update.publish(update.new_bytes, update.build_held_part_way());
  start_from_appimage();
  ASSERT_NO_FATAL_FAILURE(show_our_page());
  Json r = eval(sock(), "await window.__TESSMEREL__.invoke('check_for_updates'); return true");
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  expect_progress_then_restart_now();
}

TEST_F(UpdatesE2E, ATamperedBuildShowsUpdateFailedAndLeavesTheFileAlone) {
  std::string tampered = update.new_bytes;
  tampered[tampered.size() / 2] ^= 0x01;
  update.publish(update.new_bytes, {.body = tampered});
  start_from_appimage();

  ASSERT_EQ(notice_title_becomes("Update failed"), "Update failed") << app->log();
  EXPECT_TRUE(names_in(update.update_cache()).empty());

  // Quitting has nothing to install.
  ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", "main"}})["ok"]);
  auto code = app->wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << app->log();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(app->log().find("installing Tessmerel"), std::string::npos) << app->log();
  EXPECT_TRUE(read_whole(update.appimage) == update.old_bytes);
  EXPECT_EQ(names_in(update.apps), std::vector<std::string>{"Tessmerel.AppImage"});
}

TEST_F(UpdatesE2E, QuittingWithADownloadedBuildInstallsItAndDoesNotRestart) {
  update.publish();
  start_from_appimage();

  ASSERT_EQ(notice_title_becomes("Restart to update"), "Restart to update") << app->log();
  ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", "main"}})["ok"]);
  auto code = app->wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << app->log();
  EXPECT_EQ(*code, 0) << app->log();

  const std::string log = app->log();
  EXPECT_NE(log.find(std::string("Tessmerel ") + kNewVersion + " installed; it starts next time"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("restarting"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "] quitting\n"), 1u) << log;
  EXPECT_TRUE(read_whole(update.appimage) == update.new_bytes);
  EXPECT_EQ(names_in(update.apps), std::vector<std::string>{"Tessmerel.AppImage"});
}

// The restart asked twice at once (a page sending its command twice, or "Restart now" and the
// menu's "Restart to Update" together): two restart tasks, but one install, one quit sequence
// and one restart into the signed build.
TEST_F(UpdatesE2E, ARestartAskedTwiceAtOnceInstallsAndRestartsOnce) {
  update.publish();
  start_from_appimage();
  const pid_t pid = app->pid();
  ASSERT_EQ(notice_title_becomes("Restart to update"), "Restart to update") << app->log();
  ASSERT_NO_FATAL_FAILURE(show_our_page());
  // The page may go with the restart, before the script's answer: only the restart counts.
  control(sock(), Json{{"op", "eval"}, {"window", "main"},
                       {"script", "setTimeout(() => { window.__TESSMEREL__.invoke('restart_to_update');"
                                  " window.__TESSMEREL__.invoke('restart_to_update'); }, 0); return true"}});
  ASSERT_TRUE(log_shows("restarting into " + update.appimage.string())) << app->log();
  wait_for_workbench();
  update.expect_restarted_into_new_build(*app, pid);
  EXPECT_EQ(app->log().find("could not install"), std::string::npos) << app->log();
  // Both requests ran as far as asking the tool whether agents run.
  EXPECT_EQ(count_of(read_whole(sandbox->root() / "tool-calls.jsonl"), R"(["desktop","agents","--json"])"), 2u);

  ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", "main"}})["ok"]);
  auto code = app->wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << app->log();
  EXPECT_EQ(*code, 0) << app->log();
}

// "Check for updates" clicked again and again while the build downloads starts no second
// download; quitting then ends the transfer at once, leaves no part of it in the cache, and
// the old file stays as it was, with nothing beside it.
TEST_F(UpdatesE2E, RepeatedChecksDuringADownloadAndAQuitMidwayLeaveNothingBehind) {
  // The transfer stops part way for far longer than the quit may take.
  update.publish(update.new_bytes, {.body = update.new_bytes, .pause_after = 1 << 20, .pause_seconds = 600});
  start_from_appimage();
  EXPECT_EQ(eval_until(sock(), "return document.querySelector('.ds-notice progress') !== null", true, 60s, "notice"),
            true)
      << app->log();
  ASSERT_NO_FATAL_FAILURE(show_our_page());
  for (int i = 0; i < 5; ++i) {
    Json r = eval(sock(), "await window.__TESSMEREL__.invoke('check_for_updates'); return true");
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
  }
  std::this_thread::sleep_for(1s);
  const auto requests = update.feed.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/build"), 1) << app->log();
  EXPECT_EQ(names_in(update.update_cache()).size(), 1u);  // the part under way

  ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", "main"}})["ok"]);
  auto code = app->wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << "the quit waits for the transfer\n" << app->log();
  EXPECT_EQ(*code, 0) << app->log();
  const std::string log = app->log();
  EXPECT_EQ(log.find("installing Tessmerel"), std::string::npos) << log;
  EXPECT_EQ(log.find("restarting"), std::string::npos) << log;
  EXPECT_TRUE(names_in(update.update_cache()).empty()) << ::testing::PrintToString(names_in(update.update_cache()));
  EXPECT_TRUE(read_whole(update.appimage) == update.old_bytes);
  EXPECT_EQ(names_in(update.apps), std::vector<std::string>{"Tessmerel.AppImage"});
}

// A user's check (what the settings page's "Check for updates" sends, here from our page in
// `main`) always hears the outcome.
TEST_F(UpdatesE2E, WithoutAnAppImageAUserCheckSaysUpdatesAreUnavailable) {
  update.publish();
  start();  // the build's own binary, no APPIMAGE
  ASSERT_NO_FATAL_FAILURE(expect_a_user_check_unavailable("this build cannot update itself: "));
}

// Started from another program's AppImage (a terminal packaged as one, say), the application
// inherits its APPIMAGE and APPDIR: that file is not ours, so it is neither offered an update
// nor replaced, and the user hears that this build cannot update itself.
TEST_F(UpdatesE2E, AnotherProgramsAppImageInTheEnvironmentIsLeftAlone) {
  update.publish();
  const fs::path other = update.apps / "Terminal.AppImage";
  std::ofstream(other, std::ios::binary) << "another program";
  fs::create_directories(sandbox->root() / "mount_Terminal");
  sandbox->set_env("APPIMAGE", other.string());
  sandbox->set_env("APPDIR", (sandbox->root() / "mount_Terminal").string());
  start();  // the build's own binary
  ASSERT_NO_FATAL_FAILURE(
      expect_a_user_check_unavailable("this build cannot update itself: APPIMAGE names another program’s file"));

  ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", "main"}})["ok"]);
  auto code = app->wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << app->log();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(read_whole(other), "another program");
}

}  // namespace
}  // namespace tessmerel::e2e
