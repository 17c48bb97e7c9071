// The small windows come on screen drawn, in a desktop session (openbox, dunst): the first
// frame the X server shows of the notice and settings windows holds their page, never a blank
// box, and a user's update check shows its "Checking for updates…" notice while the check is
// still waiting for the feed. The frames are read from the screen (first_frame.h); with
// TESSMEREL_E2E_FRAMES=<folder> set they are kept there as PNG files to look at.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/desktop_session.h"
#include "e2e/first_frame.h"
#include "platform/updater/feed_fixture.h"

namespace tessmerel::e2e {
namespace {

using tessmerel::testing::FeedServer;

class FirstFrameE2E : public DesktopSessionE2E {
 protected:
  // Keeps the frame as a PNG when asked to.
  static void keep(const WindowFrame& frame, const std::string& name) {
    if (const char* dir = std::getenv("TESSMEREL_E2E_FRAMES"); dir && *dir) {
      fs::create_directories(dir);
      frame.save_png(fs::path(dir) / (name + ".png"));
    }
  }
  // The first frame of the next window `width` wide that `open` brings up: drawn, not blank
  // (kept in `seen` when given); with `whole`, also the very image the window settles on.
  template <class Open>
  void expect_first_frame_drawn(int width, const std::string& name, Open open, WindowFrame* seen = nullptr,
                                bool whole = false) {
    // `main`, just brought back, may still show the frame it had before it was hidden: its page
    // drawn anew first, so that what changes on screen from here is the new window's.
    ASSERT_EQ(eval(sock(), "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
                           " return true")
                  .value("value", Json()),
              true)
        << app->log();
    FirstFrameWatch watch(xvfb->display(), width);
    open();
    auto frame = watch.first_frame(60s);
    ASSERT_TRUE(frame.has_value()) << name << ": " << watch.why() << "\n" << app->log();
    keep(*frame, name);
    EXPECT_FALSE(frame->blank()) << name << " came on screen as a blank box of colour " << std::hex
                                 << frame->pixels.front() << ", " << std::dec << frame->ms_after_map
                                 << " ms after it was mapped\n"
                                 << app->log();
    if (seen) *seen = *frame;
    if (!whole) return;
    // Nothing comes after it: not the rest of the page, nor the page at another size.
    auto settled = watch.settled_frame();
    ASSERT_TRUE(settled.has_value()) << name;
    keep(*settled, name + "-settled");
    std::size_t differ = 0;
    for (std::size_t i = 0; i < frame->pixels.size() && i < settled->pixels.size(); ++i)
      differ += frame->pixels[i] != settled->pixels[i];
    EXPECT_TRUE(frame->width == settled->width && frame->height == settled->height && differ == 0)
        << name << ": the first frame (" << frame->width << "x" << frame->height << ", "
        << frame->ms_after_map << " ms after the mapping) is not the image the window settled on ("
        << settled->width << "x" << settled->height << "; " << differ << " pixels differ)";
  }
  // The colour most of a frame's pixels have, and the share of its pixels that are black.
  static std::uint32_t most_common_colour(const WindowFrame& frame) {
    std::map<std::uint32_t, std::size_t> counts;
    for (std::uint32_t p : frame.pixels) ++counts[p];
    return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  }
  static double black_share(const WindowFrame& frame) {
    return frame.pixels.empty() ? 0.0
                                : double(std::count(frame.pixels.begin(), frame.pixels.end(), 0u)) / frame.pixels.size();
  }
  std::string notice_text() const {
    if (!has_window("notice")) return {};
    Json t = eval(sock(), "const t = document.querySelector('.ds-notice__title'); return t ? t.textContent : ''",
                  "notice");
    return t.value("ok", false) && t["value"].is_string() ? t["value"].get<std::string>() : std::string();
  }
};

// On a later start (the first run done) `main` comes on screen, in its frame of the window
// manager's, filled with its theme's background (the one a bare window of the toolkit and the
// engine paints first in the same session) or with its page: never as a black box, what the
// bare X server shows under a window until it paints.
TEST_F(FirstFrameE2E, MainComesOnScreenWithTheThemesBackgroundOrItsPage) {
  std::uint32_t theme = 0;
  {
    FirstFrameWatch watch(xvfb->display(), 1280);
    HelperProcess bare(*sandbox, xvfb->display(), {BARE_WINDOW_PROGRAM, "1280", "800"}, "bare-window.log");
    auto frame = watch.first_frame(60s);
    ASSERT_TRUE(frame.has_value()) << "the bare window: " << watch.why() << read_file(bare.log_path());
    keep(*frame, "bare-window");
    theme = most_common_colour(*frame);
  }
  write_settings();
  // The frame openbox puts round `main` is a few pixels wider than its 1280.
  FirstFrameWatch watch(xvfb->display(), 1280, 16);
  start("app.log");
  auto frame = watch.first_frame(60s);
  ASSERT_TRUE(frame.has_value()) << watch.why() << "\n" << app->log();
  keep(*frame, "main-first");
  EXPECT_LT(black_share(*frame), 0.01) << std::hex << "main's first frame (" << std::dec << frame->ms_after_map
                                       << " ms after the mapping) is " << int(black_share(*frame) * 100)
                                       << "% black; the theme's background is " << std::hex << theme << "\n"
                                       << app->log();
  ASSERT_FALSE(wait_for_workbench().empty()) << read_file(call_log()) << app->log();
  if (auto settled = watch.settled_frame()) keep(*settled, "main-settled");
}

TEST_F(FirstFrameE2E, TheNoticeAndSettingsWindowsComeOnScreenWithTheirPage) {
  write_settings();
  start_to_workbench();
  bring_back_main();

  expect_first_frame_drawn(400, "notice", [&] {
    ASSERT_TRUE(control(sock(), Json{{"op", "show_notice"}, {"title", "Saved"}, {"body", "Your folder is set up."}})["ok"])
        << app->log();
  });
  // Each page is the one asked for (the notice's, before it clears itself 8 s later).
  EXPECT_EQ(notice_text(), "Saved");
  expect_first_frame_drawn(480, "settings", [&] {
    ASSERT_TRUE(control(sock(), Json{{"op", "menu_activate"}, {"window", "main"}, {"id", "settings"}})["ok"]);
  });
  EXPECT_EQ(eval_until(sock(), "return document.querySelector('h1') ? document.querySelector('h1').textContent : ''",
                       "Settings", 20s, "settings"),
            "Settings");
}

// The notice and settings windows are made ahead, hidden, once the landing is done with, and
// again after each use: one taken comes on screen drawn with the state of the moment (not the
// one its page drew while hidden), and no window made ahead is ever on screen meanwhile. The
// notice's first frame on screen is already the image it settles on: its whole page, at the
// height its page measured.
TEST_F(FirstFrameE2E, TheWindowsMadeAheadComeOnScreenWithTheirPage) {
  const fs::path trace = sandbox->root() / "trace";
  sandbox->set_env("TESSMEREL_DESKTOP_TRACE", trace.string());
  // How many times the window layer marked `name` for `label`.
  auto is_mark = [](const std::string& line, const std::string& name, const std::string& label) {
    return line.size() > name.size() + label.size() &&
           line.compare(line.size() - name.size() - label.size() - 1, std::string::npos, name + " " + label) == 0;
  };
  auto marks = [&](const std::string& name, const std::string& label) {
    std::istringstream in(read_file(trace));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += is_mark(line, name, label);
    return n;
  };
  // How many windows made ahead of `label` the engine's frame let on screen: its marks
  // frame_in_view after the mapping of one taken (not after a new window's first screen).
  auto let_on_by_frame = [&](const std::string& label) {
    std::istringstream in(read_file(trace));
    std::size_t n = 0;
    bool taken = false;
    for (std::string line; std::getline(in, line);) {
      if (is_mark(line, "window_mapped_unseen", label)) taken = true;
      if (is_mark(line, "window_waits", label)) taken = false;
      if (taken && is_mark(line, "frame_in_view", label)) {
        ++n;
        taken = false;
      }
    }
    return n;
  };
  // The detail of the last mark `name` in the trace ("" when there is none).
  auto last_mark = [&](const std::string& name) {
    std::istringstream in(read_file(trace));
    std::string detail;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string ns, word, rest;
      if (words >> ns >> word && word == name) detail = std::getline(words >> std::ws, rest) ? rest : "";
    }
    return detail;
  };
  auto both_ready = [&](std::size_t n) {
    return poll_until([&] { return marks("spare_ready", "notice") >= n && marks("spare_ready", "settings") >= n; }, 60s);
  };
  write_settings();
  start_to_workbench();
  bring_back_main();
  ASSERT_TRUE(both_ready(1)) << read_file(trace) << app->log();
  EXPECT_FALSE(has_window("notice"));
  EXPECT_FALSE(has_window("settings"));
  // Made, but on screen nowhere.
  EXPECT_NE(xdotool("search --onlyvisible --name '^Settings$'"), 0) << "a settings window is on screen";

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string title = "Saved " + std::to_string(round);
    WindowFrame notice_frame;
    expect_first_frame_drawn(
        400, "notice-ahead-" + std::to_string(round),
        [&] {
          ASSERT_TRUE(
              control(sock(), Json{{"op", "show_notice"}, {"title", title}, {"body", "Your folder is set up."}})["ok"])
              << app->log();
        },
        &notice_frame, /*whole=*/true);
    // Checked before the notice clears itself (8 s).
    EXPECT_EQ(notice_text(), title);
    // The notice came on screen at the height its page measured for this notice (not at the
    // height estimated from its texts, nor at the height of the notice before), and kept it.
    const std::string measured = last_mark("notice_fit");
    EXPECT_EQ(std::to_string(notice_frame.height), measured) << read_file(trace);
    EXPECT_EQ(eval(sock(), "return String(innerHeight)", "notice").value("value", Json()), measured);
    EXPECT_EQ(eval(sock(), "return String(innerWidth)", "notice").value("value", Json()),
              std::to_string(notice_frame.width));
    // It was let on screen by the engine's frame reaching its view, not by the time limit.
    EXPECT_EQ(let_on_by_frame("notice"), std::size_t(round)) << read_file(trace);
    expect_first_frame_drawn(480, "settings-ahead-" + std::to_string(round), [&] {
      ASSERT_TRUE(control(sock(), Json{{"op", "menu_activate"}, {"window", "main"}, {"id", "settings"}})["ok"]);
    });
    EXPECT_EQ(marks("spare_taken", "notice"), std::size_t(round)) << read_file(trace);
    EXPECT_EQ(marks("spare_taken", "settings"), std::size_t(round)) << read_file(trace);
    EXPECT_EQ(eval_until(sock(), "return document.querySelector('h1') ? document.querySelector('h1').textContent : ''",
                         "Settings", 20s, "settings"),
              "Settings");
    // Closed, each is made again.
    for (const char* label : {"notice", "settings"}) {
      ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", label}})["ok"]);
      ASSERT_TRUE(poll_until([&] { return !has_window(label); }, 20s)) << label;
    }
    ASSERT_TRUE(both_ready(round + 1)) << read_file(trace) << app->log();
  }
}

TEST_F(FirstFrameE2E, TheCheckingNoticeIsDrawnWhileTheCheckWaitsForTheFeed) {
  // A build that can update itself: a copy at APPIMAGE, a feed that holds its answer until
  // the test lets it go.
  FeedServer feed;
  const fs::path release = sandbox->root() / "release-the-feed";
  feed.set("/desktop/stable/latest.json",
           {.body = R"({"version": "0.0.1", "platforms": {}})", .pause_after = 1, .pause_seconds = 100,
            .resume_when = release});
  const fs::path appimage = sandbox->root() / "apps" / "Tessmerel.AppImage";
  fs::create_directories(appimage.parent_path());
  ASSERT_EQ(std::system(("strip -o '" + appimage.string() + "' '" TESSMEREL_DESKTOP_BIN "'").c_str()), 0);
  ::chmod(appimage.c_str(), 0755);
  sandbox->set_program(appimage);
  sandbox->set_env("APPIMAGE", appimage.string());
  sandbox->set_env("TESSMEREL_RELEASES_URL", feed.base());
  sandbox->set_env("TESSMEREL_UPDATER_CA_FILE", FeedServer::ca_file().string());
  write_settings();
  start_to_workbench();
  bring_back_main();

  expect_first_frame_drawn(400, "checking", [&] {
    ASSERT_TRUE(control(sock(), Json{{"op", "menu_activate"}, {"window", "main"}, {"id", "check-updates"}})["ok"]);
  });
  EXPECT_EQ(notice_text(), "Checking for updates…") << app->log();
  EXPECT_FALSE(feed.requests().empty()) << "the check did not reach the feed";

  std::ofstream(release) << "go";
  EXPECT_TRUE(poll_until([&] { return notice_text() != "Checking for updates…"; }, 60s)) << app->log();
}

}  // namespace
}  // namespace tessmerel::e2e
