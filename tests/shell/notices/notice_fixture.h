// A ShellState over an in-memory window layer whose queries and window building can be made to
// fail and whose decorated windows carry a frame (outer size larger than inner), a manual clock,
// a recording notification service, and the notice services installed. The test's thread plays
// the main thread; tasks run on the process's runtime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/pages/page_state_fixture.h"
#include "shell/standin_files.h"
#include "platform/services/notifications.h"
#include "runtime/clock.h"
#include "shell/notices/notice.h"
#include "shell/pages/commands.h"
#include "shell/core/inert_services.h"
#include "shell/core/state.h"

namespace tessmerel::testing {

// Decorated windows get a title bar of 30 and borders of 2 (logical); named queries and the
// building of named windows can be made to fail.
class FramedApp : public platform::headless::HeadlessApp {
 public:
  using HeadlessApp::HeadlessApp;
  static constexpr double kTitleBar = 30;
  static constexpr double kBorder = 2;

  std::set<std::string> failing;       // "is_visible", "outer_size", "create_window", "set_size"…
  std::set<std::string> failing_label; // restricts `failing` to these labels when not empty

  bool fails(const char* what, std::string_view label) const {
    if (!failing.contains(what)) return false;
    return failing_label.empty() || failing_label.contains(std::string(label));
  }
  platform::Status create_window(platform::WindowOptions o) override {
    if (fails("create_window", o.label)) return platform::fail("the window could not be built");
    return HeadlessApp::create_window(std::move(o));
  }
  platform::Status set_size(std::string_view l, platform::LogicalSize s) override {
    if (fails("set_size", l)) return platform::fail("no size");
    return HeadlessApp::set_size(l, s);
  }
  platform::Status set_position(std::string_view l, platform::LogicalPosition p) override {
    if (fails("set_position", l)) return platform::fail("no move");
    return HeadlessApp::set_position(l, p);
  }
#define TM_FAILABLE(name, type)                                                   \
  platform::Result<type> name(std::string_view l) const override {               \
    if (fails(#name, l)) return platform::fail("the " #name " query failed");     \
    return HeadlessApp::name(l);                                                  \
  }
  TM_FAILABLE(is_visible, bool)
  TM_FAILABLE(is_minimized, bool)
  TM_FAILABLE(is_focused, bool)
  TM_FAILABLE(is_fullscreen, bool)
  TM_FAILABLE(scale_factor, double)
  TM_FAILABLE(outer_position, platform::PhysicalPosition)
  TM_FAILABLE(inner_size, platform::PhysicalSize)
#undef TM_FAILABLE
  platform::Result<platform::PhysicalSize> outer_size(std::string_view l) const override {
    if (fails("outer_size", l)) return platform::fail("the outer_size query failed");
    auto inner = HeadlessApp::outer_size(l);
    const auto* w = window(l);
    if (!inner || !w || !w->options.decorations) return inner;
    return platform::PhysicalSize{static_cast<std::uint32_t>(inner->width + 2 * kBorder * w->scale),
                                  static_cast<std::uint32_t>(inner->height + (kTitleBar + kBorder) * w->scale)};
  }
};

class NoticeTest : public ::testing::Test {
 protected:
  NoticeTest() {
    app.services().opener = std::make_shared<platform::RecordingOpener>();
    app.services().notifications = posted;
    ShellStateInit init;
    init.settings_path = dir / "settings.json";
    init.usage = std::make_shared<UsageRecorder>(false, [] {});
    init.services = inert_services();
    install_notice_services(init.services);
    init.services.open_agents_window = [this](StatePtr) { started->add("open_agents_window"); };
    init.services.show_updated_notice = [this](StatePtr, std::string v) { started->add("show_updated_notice:" + v); };
    init.services.show_update_notice = [this](StatePtr) { started->add("show_update_notice"); };
    state = std::make_shared<ShellState>(app, std::move(init));
    state->clock = &clock;
    app.set_command_handler(make_invoke_handler([this] { return state; }));
    lock_shell_state(*state)->phase = ShellPhase::Ready;
    open_main();
  }
  ~NoticeTest() override {
    settle();
    // The clock and the window layer go with the fixture, and the tasks the test started hold
    // the state (which points at both): a task a worker had not started yet would reach them
    // once gone. Every such task is parked on the clock first (its end wakes them, aborted).
    EXPECT_TRUE(pump_until([this] { return state.use_count() <= 1 + long(clock.sleepers()); }))
        << "a task still holds the state without sleeping on its clock";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // `main` at (100, 50), 1280 x 800 outer (the frame included), focused.
  void open_main() {
    platform::WindowOptions o;
    o.label = "main";
    o.url = "tessmerel-app://shell/index.html#/blank";
    o.inner_size = {1280 - 2 * FramedApp::kBorder, 800 - FramedApp::kTitleBar - FramedApp::kBorder};
    o.position = platform::LogicalPosition{100, 50};
    ASSERT_TRUE(app.create_window(o));
    app.window("main")->focused = true;
  }
  void away() { app.window("main")->focused = false; }

  // Runs the main thread's queued work until `done` holds (generous real-time guard).
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + guard;
    for (;;) {
      app.run_pending();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void settle() {
    for (int i = 0; i < 5; ++i) app.run_pending();
  }

  Notice note(std::string title) { return new_notice(std::move(title)); }
  std::optional<Notice> held() { return lock_shell_state(*state)->current_notice; }
  const platform::headless::HeadlessWindow* notice_window() { return app.window("notice"); }
  template <class F>
  auto core(F f) {
    auto c = lock_shell_state(*state);
    return f(*c);
  }

  runtime::ManualClock clock;  // outlives everything: tasks still asleep end when it goes
  std::filesystem::path dir = fresh_temp_dir();
  FramedApp app{page_test_context()};
  std::shared_ptr<platform::RecordingNotifications> posted = std::make_shared<platform::RecordingNotifications>();
  std::shared_ptr<StartedLog> started = std::make_shared<StartedLog>();
  StatePtr state;
  AsMainThread main_thread;
  LogCapture log{log::target("tessmerel_desktop_lib::shell::notice")};
};

}  // namespace tessmerel::testing

namespace tessmerel::testing {

// The same with the stand-in tool as the application's tool: its own home, call log and
// scenario file, set for the whole test program while the test runs.
class StandinNoticeTest : public NoticeTest {
 protected:
  StandinNoticeTest() {
    std::filesystem::create_directories(home);
    ::setenv("TESSMEREL_HOME", home.c_str(), 1);
    ::setenv("TESSMEREL_STANDIN_LOG", (dir / "calls.jsonl").c_str(), 1);
    ::setenv("TESSMEREL_STANDIN_SCENARIO", (dir / "scenario.json").c_str(), 1);
    ::unsetenv("TESSMEREL_STANDIN_VERSION");
    scenario(nlohmann::json::object());
    *state->cli_handle.write() = standin_handle();
  }
  ~StandinNoticeTest() override {
    std::system(("'" + standin_path() + "' daemon stop >/dev/null 2>&1").c_str());
    for (const char* v : {"TESSMEREL_STANDIN_SCENARIO", "TESSMEREL_STANDIN_LOG", "TESSMEREL_STANDIN_VERSION"})
      ::unsetenv(v);
  }

  void scenario(const nlohmann::json& verbs) { write_scenario(dir / "scenario.json", verbs); }
  // The stand-in run as a shell command with this test's environment (and another version).
  int tool(const std::string& words, const std::string& version = "") {
    std::string env = version.empty() ? "" : "TESSMEREL_STANDIN_VERSION='" + version + "' ";
    return std::system((env + "'" + standin_path() + "' " + words + " >/dev/null 2>&1").c_str());
  }
  void write_home_json(const std::string& name, const nlohmann::json& value) {
    std::ofstream(home / name, std::ios::trunc) << value.dump();
  }
  // The calls whose words begin with `prefix`.
  std::size_t calls_of(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& c : read_call_log(dir / "calls.jsonl")) {
      std::string line;
      for (const auto& w : c["argv"]) line += (line.empty() ? "" : " ") + w.get<std::string>();
      if (line.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  std::filesystem::path home = dir / "home";
};

}  // namespace tessmerel::testing
