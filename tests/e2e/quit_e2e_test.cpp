// The quit as the user sees it, in a desktop session (openbox): every window of the application
// leaves the screen at the quit request, before the quit sequence's waits (here the local
// service's stop, held by the stand-in until the test lets it end), and the next start shows
// `main` again where it was.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/desktop_session.h"

namespace tessmerel::e2e {
namespace {

// One frame at 60 Hz.
constexpr double kFrameMs = 1000.0 / 60.0;
// The hide and its X round trip run inside the quit request's own call; on a quiet machine that
// is well within one frame, but a test machine running the whole suite in parallel can leave
// the process or the X server unscheduled for a few frames, so the test allows six.
constexpr double kQuitHideLimitMs = 6 * kFrameMs;

class QuitE2E : public DesktopSessionE2E {
 protected:
  fs::path trace_file() const { return sandbox->root() / "trace.txt"; }
  fs::path stop_release() const { return sandbox->root() / "release-stop"; }

  // "daemon stop" answers only once the test creates the release file.
  void hold_the_service_stop() {
    const fs::path scenario = sandbox->root() / "scenario.json";
    std::ofstream(scenario) << Json{{"daemon stop",
                                     {{"lines", Json::array({{{"line", "stopped"}, {"waitFile", stop_release().string()}}})}}}}
                                   .dump();
    sandbox->set_env("TESSMEREL_STANDIN_SCENARIO", scenario.string());
  }

  // The X server's map state of a window ("IsViewable", "IsUnMapped", …; "" when it is gone).
  std::string map_state(std::uint64_t xid) const {
    const std::string out = run(std::string(XWININFO_PROGRAM) + " -id " + std::to_string(xid));
    const auto at = out.find("Map State: ");
    if (at == std::string::npos) return {};
    const auto end = out.find('\n', at);
    return out.substr(at + 11, end == std::string::npos ? std::string::npos : end - at - 11);
  }

  // The monotonic time of the first trace mark of that name, in ms (negative when absent).
  double mark_ms(const std::string& name) const {
    std::istringstream in(read_file(trace_file()));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      long long ns = 0;
      std::string mark;
      if (words >> ns >> mark && mark == name) return double(ns) / 1e6;
    }
    return -1;
  }
};

TEST_F(QuitE2E, EveryWindowLeavesTheScreenAtTheQuitRequestWhileTheServiceStops) {
  if (std::string_view(XWININFO_PROGRAM).empty()) GTEST_SKIP() << "needs xwininfo";
  write_settings({{"stopServiceOnQuit", true}});
  hold_the_service_stop();
  sandbox->set_env("TESSMEREL_DESKTOP_TRACE", trace_file().string());
  start_to_workbench();
  bring_back_main();

  // Three windows on screen: main, the settings window and a notice.
  ASSERT_TRUE(control(sock(), Json{{"op", "menu_activate"}, {"window", "main"}, {"id", "settings"}})["ok"]);
  ASSERT_TRUE(control(sock(), Json{{"op", "show_notice"}, {"title", "Saved"}})["ok"]) << app->log();
  std::vector<std::uint64_t> xids;
  for (const char* label : {"main", "settings", "notice"}) {
    ASSERT_TRUE(poll_until([&] { return xid(label) != 0 && map_state(xid(label)) == "IsViewable"; }, 30s))
        << label << " never came on screen\n"
        << app->log();
    xids.push_back(xid(label));
  }

  // Ctrl+Q in main, as the user quits.
  bring_back_main();
  ASSERT_TRUE(poll_until([&] { return active_window() == xids[0]; }, 20s)) << app->log();
  ASSERT_EQ(xdotool("key --clearmodifiers ctrl+q"), 0);

  // The stop runs and is held: the main thread waits for it, and no window is left on screen.
  ASSERT_TRUE(poll_until([&] { return count_calls({"daemon", "stop"}) == 1; }, 30s)) << read_file(call_log())
                                                                                      << app->log();
  for (std::size_t i = 0; i < xids.size(); ++i)
    EXPECT_EQ(map_state(xids[i]), "IsUnMapped") << "window " << i << " stayed on screen while the service stopped";
  EXPECT_FALSE(app->wait_exit(0ms, /*end_helpers=*/false).has_value()) << "the quit did not wait for the stop";

  // Off the screen in the request's own call (the X server has taken the unmapping in), before
  // the stop began: within a frame on a quiet machine, a few on a loaded one.
  const double requested = mark_ms("quit_requested"), hidden = mark_ms("windows_hidden");
  ASSERT_GT(requested, 0) << read_file(trace_file());
  ASSERT_GE(hidden, requested) << read_file(trace_file());
  EXPECT_LE(hidden - requested, kQuitHideLimitMs) << read_file(trace_file());

  std::ofstream(stop_release()) << "go";
  auto code = app->wait_exit(60s, /*end_helpers=*/false);
  ASSERT_TRUE(code.has_value()) << app->log();
  EXPECT_EQ(*code, 0) << app->log();

  // Hidden for the quit is not saved as hidden: the next start shows main.
  std::filesystem::remove(trace_file());
  start_to_workbench();
  EXPECT_TRUE(wait_state("main", "visible", true)) << window_state("main").dump() << app->log();
  EXPECT_EQ(map_state(xid("main")), "IsViewable") << app->log();
}

}  // namespace
}  // namespace tessmerel::e2e
