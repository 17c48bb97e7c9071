// `main`'s geometry across runs in a real desktop session (openbox): a window maximised where
// the user had put it comes back maximised, and un-maximised it returns to that place.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/desktop_session.h"

namespace tessmerel::e2e {
namespace {

// Where the user puts `main`: the whole frame (1282 by 825) on the 1600 by 1000 screen, so the
// window manager need not push it back onto the screen when it appears.
constexpr int kX = 120;
constexpr int kY = 90;

class WindowGeometryE2E : public DesktopSessionE2E {
 protected:
  fs::path geometry_file() const {
    return sandbox->root() / "config" / "io.tessmerel.workbench" / ".window-state.json";
  }
  Json saved_main() const {
    Json all = Json::parse(read_file(geometry_file()), nullptr, false);
    return all.is_object() && all.contains("main") ? all["main"] : Json();
  }
  bool frame_at(int x, int y) const {
    Json f = frame("main");
    return f.is_object() && f["x"] == x && f["y"] == y;
  }
  // A first run: the workbench in `main`, which the user moves to (kX, kY).
  void start_and_move_main() {
    write_settings();
    start_to_workbench();
    ASSERT_TRUE(wait_state("main", "visible", true)) << app->log();
    ASSERT_TRUE(control(sock(), Json{{"op", "move"}, {"x", kX}, {"y", kY}})["ok"]);
    ASSERT_TRUE(poll_until([&] { return frame_at(kX, kY); }, 20s)) << frame("main").dump() << app->log();
  }
  void quit() {
    ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", "main"}})["ok"]);
    auto code = app->wait_exit(60s);
    ASSERT_TRUE(code.has_value()) << app->log();
    ASSERT_EQ(*code, 0) << app->log();
  }
};

TEST_F(WindowGeometryE2E, AMaximisedWindowUnmaximisesWhereItWasBeforeTheRestart) {
  ASSERT_NO_FATAL_FAILURE(start_and_move_main());
  // The user's move is written before the window is maximised.
  ASSERT_TRUE(poll_until(
      [&] {
        Json m = saved_main();
        return m.is_object() && m["x"] == kX && m["y"] == kY;
      },
      20s))
      << read_file(geometry_file());

  ASSERT_TRUE(control(sock(), Json{{"op", "maximize"}})["ok"]);
  ASSERT_TRUE(wait_state("main", "maximized", true)) << window_state("main").dump() << app->log();
  ASSERT_NO_FATAL_FAILURE(quit());
  Json saved = saved_main();
  ASSERT_TRUE(saved.is_object()) << read_file(geometry_file());
  EXPECT_EQ(saved["maximized"], true) << saved.dump();
  EXPECT_EQ(saved["x"], kX) << saved.dump();
  EXPECT_EQ(saved["y"], kY) << saved.dump();

  start("app-again.log");
  ASSERT_TRUE(wait_state("main", "maximized", true)) << window_state("main").dump() << app->log();
  ASSERT_TRUE(control(sock(), Json{{"op", "unmaximize"}})["ok"]);
  ASSERT_TRUE(wait_state("main", "maximized", false)) << window_state("main").dump() << app->log();
  EXPECT_TRUE(poll_until([&] { return frame_at(kX, kY); }, 20s)) << frame("main").dump() << app->log();
}

TEST_F(WindowGeometryE2E, AMovedWindowComesBackWhereItWas) {
  ASSERT_NO_FATAL_FAILURE(start_and_move_main());
  ASSERT_NO_FATAL_FAILURE(quit());
  start("app-again.log");
  ASSERT_TRUE(wait_state("main", "visible", true)) << app->log();
  EXPECT_TRUE(poll_until([&] { return frame_at(kX, kY); }, 20s)) << frame("main").dump() << read_file(geometry_file());
}
}  // namespace
}  // namespace tessmerel::e2e
