// `main`'s geometry across runs in a real desktop session (openbox): a window maximised where
// the user had put it comes back maximised, and un-maximised it returns to that place.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    // Once the window manager has the window (it gives it the focus then): GTK takes a request
    // made before the server said the window is mapped for the hints of a window yet to be
    // shown, and the window manager, which read those at the map, never hears of it.
    ASSERT_NO_FATAL_FAILURE(bring_back_main());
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
// A window-state file holding a number no double holds (a hand edit, a disk that flipped a
// bit) aborted every start; it is now a file that is not JSON: `main` comes up with its default
// geometry and the log says why. A hand-over with such a number, sent to the running instance
// as a second launch would, is refused as malformed and the instance goes on.
TEST_F(WindowGeometryE2E, ANumberNoDoubleHoldsInTheFileOrInAHandOverEndsNothing) {
  write_settings();
  fs::create_directories(geometry_file().parent_path());
  std::ofstream(geometry_file()) << R"({"main":{"x":1e400,"y":10,"width":800,"height":600}})";
  ASSERT_NO_FATAL_FAILURE(start_to_workbench());
  ASSERT_TRUE(wait_state("main", "visible", true)) << app->log();
  EXPECT_TRUE(log_shows("ignored the window-state file")) << app->log();
  screenshot("window-state-beyond-a-double");

  const fs::path claim = sandbox->root() / "run" / "io.tessmerel.workbench.sock";
  const std::string body = R"({"args":[1e400]})";
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::string frame =
      std::string{char(n >> 24), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)} + body;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, claim.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char chunk[256];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, std::size_t(got));
  ::close(fd);
  EXPECT_NE(reply.find("malformed hand-over"), std::string::npos) << reply;

  EXPECT_FALSE(app->wait_exit(500ms)) << app->log();
  EXPECT_TRUE(wait_state("main", "visible", true)) << app->log();
  ASSERT_NO_FATAL_FAILURE(quit());
}

}  // namespace
}  // namespace tessmerel::e2e
