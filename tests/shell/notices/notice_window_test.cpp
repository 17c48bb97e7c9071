// The notice window: its estimate, its corner of `main`, its options, measuring, following
// `main`, and what happens when it cannot be built.
#include <cmath>
#include <limits>

#include "notice_fixture.h"
#include "shell/notices/notice_window.h"

namespace tessmerel::testing {
namespace {

TEST(NoticeEstimate, FromTheTextsAndTheLayout) {
  auto make = [](std::size_t title, std::optional<std::size_t> body, bool link, std::optional<std::uint8_t> progress,
                 NoticeKind kind, std::optional<NoticeStage> stage) {
    // The estimate depends on the lengths, so filler letters will do.
    Notice n = new_notice(std::string(title, 'x'));
    if (body) n.body = std::string(*body, 'y');
    if (link) n.link = NoticeLink{"Go", NoticeReviewAgents{}};
    n.progress = progress;
    n.kind = kind;
    n.stage = stage;
    return n;
  };
  struct Case {
    const char* name;
    Notice notice;
    double height;
  };
  // The last sum, 54 + 42 + 42 + 66, is 204, the same as both progress rows: link and progress
  // share one row and adding the link costs no height. For a Note in the AgentsRunning stage the
  // link adds nothing to 54. Long text stops at 480, and an empty title is still counted as one
  // row.
  const Case cases[] = {
      {"short plain note", make(10, std::nullopt, false, std::nullopt, NoticeKind::Note, std::nullopt), 54},
      {"two-row title, three-row body, link", make(40, 100, true, std::nullopt, NoticeKind::Note, std::nullopt), 177},
      {"update with progress", make(10, 40, false, 40, NoticeKind::Update, NoticeStage::Available), 204},
      {"update with link and progress: one row", make(10, 40, true, 40, NoticeKind::Update, NoticeStage::Ready), 204},
      {"agents strip keeps its button inside",
       make(10, std::nullopt, true, std::nullopt, NoticeKind::Note, NoticeStage::AgentsRunning), 54},
      {"update in an agents stage has its button row",
       make(10, 70, true, std::nullopt, NoticeKind::Update, NoticeStage::FinishUpdating), 54 + 42 + 42 + 66},
      {"long body is cut", make(10, 2000, false, std::nullopt, NoticeKind::Note, std::nullopt), 480},
      {"empty title takes a row", make(0, std::nullopt, false, std::nullopt, NoticeKind::Note, std::nullopt), 54},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_notice_height(c.notice), c.height) << c.name;
  // Characters, not bytes: 36 two-byte letters still make one row.
  std::string wide;
  // 36 such letters are 72 bytes. Counted as bytes they would already fill two rows of 36; counted
  // as characters, the second row begins with the 37th.
  for (int i = 0; i < 36; ++i) wide += "é";
  EXPECT_EQ(text_rows(wide, 36), 1);
  EXPECT_EQ(text_rows(wide + "é", 36), 2);
}

TEST(NoticeCorner, SixteenFromTheRightAndBottomEdgesNeverOutsideMain) {
  struct Case {
    WindowFrame main;
    double height;
    platform::LogicalPosition at;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The notice is 400 wide with a margin of 16. First row: x = 100 + 1280 - 400 - 16 = 964, y = 50
  // + 800 - 138 - 16 = 696. In the narrow row x would be -16 and is raised to main's 100; in the
  // low row y would be -4 and is raised to 50. The limit is main's own edge, not zero: a main at
  // -1920 rightly gives x = -416.
  const Case cases[] = {
      {{100, 50, 1280, 800}, 138, {964, 696}},
      {{100, 50, 300, 800}, 138, {100, 696}},   // narrower than the notice: main's left edge
      {{100, 50, 1280, 100}, 138, {964, 50}},   // lower than the notice: main's top edge
      {{-1920, 0, 1920, 1080}, 44, {-416, 1020}},
      {{nan, 50, 1280, 800}, 138, {nan, 696}},
  };
  for (const Case& c : cases) {
    auto at = notice_corner(c.main, c.height);
    // NaN equals nothing, itself included, so it needs its own check. A NaN in x must stay in x
    // and leave y at 696.
    if (std::isnan(c.at.x)) {
      EXPECT_TRUE(std::isnan(at.x));
    } else {
      EXPECT_EQ(at.x, c.at.x);
    }
    EXPECT_EQ(at.y, c.at.y);
  }
}

TEST_F(NoticeTest, TheWindowOpensFramelessAtMainsOuterCornerWithoutTakingTheFocus) {
  show_notice(state, new_notice("Signed in"));
  const auto* w = notice_window();
  ASSERT_TRUE(w);
  const auto& o = w->options;
  EXPECT_EQ(o.owner, "main");
  EXPECT_FALSE(o.decorations);
  EXPECT_TRUE(o.skip_taskbar);
  // Goes with the two focus checks further down: the notice must open unfocused and main must keep
  // the focus, or it would take the keys from whoever is typing.
  EXPECT_FALSE(o.focus_on_open);
  EXPECT_FALSE(o.resizable);
  EXPECT_FALSE(o.minimizable);
  EXPECT_FALSE(o.maximizable);
  EXPECT_EQ(o.title, "Tessmerel");
  EXPECT_EQ(o.url, "tessmerel-app://shell/index.html#/notice");
  EXPECT_EQ(w->inner, (platform::LogicalSize{400, 54}));
  // main's outer frame, its title bar and borders included, is (100, 50) 1280 x 800.
  EXPECT_EQ(w->position, (platform::LogicalPosition{964, 780}));
  EXPECT_FALSE(w->focused);
  EXPECT_TRUE(app.window("main")->focused);
  EXPECT_TRUE(core([](ShellCore& s) { return s.notice_shown; }));
  // Only our own pages.
  EXPECT_TRUE(o.on_navigation(app, "notice", {"tessmerel-app://shell/index.html#/notice", true, false}));
  EXPECT_FALSE(o.on_navigation(app, "notice", {"https://example.test/", true, true}));
}

TEST_F(NoticeTest, TheWindowFollowsMainAtItsScale) {
  show_notice(state, new_notice("Signed in"));
  auto* m = app.window("main");
  m->scale = 2;
  m->position = {300, 200};
  // set_size takes the inner size. The frame adds 4 to the width and 32 to the height, so the
  // outer frame comes to 1000 x 700.
  ASSERT_TRUE(app.set_size("main", {1000 - 4, 700 - 32}));
  place_notice_window(state);
  // Gives (884, 830). The scale of 2 must not show in the result: frame, notice size and margin
  // are all reckoned in logical units.
  EXPECT_EQ(notice_window()->position, (platform::LogicalPosition{300 + 1000 - 416, 200 + 700 - 54 - 16}));
}

TEST_F(NoticeTest, MeasuredHeightsAreRoundedUpClampedAndIgnoredWhenNotSensible) {
  show_notice(state, new_notice("Signed in"));
  struct Case {
    double measured;
    double height;
  };
  // Fractions go up, so the last line of text is not cut: 137.2 becomes 138. The limits are 44 and
  // 480. The order matters, since the last row leaves the window at 96 and the checks below rely
  // on that height.
  const Case cases[] = {{137.2, 138}, {138, 138}, {30, 44}, {1000, 480}, {96, 96}};
  for (const Case& c : cases) {
    fit_notice_height(state, c.measured);
    EXPECT_EQ(notice_window()->inner.height, c.height) << c.measured;
    EXPECT_EQ(core([](ShellCore& s) { return s.notice_height; }), c.height);
  }
  // These must be turned away before rounding and clamping. A clamp alone would turn -5 into 44
  // and infinity into 480, and NaN fails every comparison.
  for (double bad : {0.0, -5.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    fit_notice_height(state, bad);
    EXPECT_EQ(notice_window()->inner.height, 96) << bad;
  }
  EXPECT_NE(std::find(log.lines().begin(), log.lines().end(), "warning notice: ignored a measured height of -5"),
            log.lines().end());
  // Nothing held: nothing happens.
  core([](ShellCore& s) {
    // Emptied directly in the state, not through a dismissal, so the window stays open and its
    // height can still be read.
    s.current_notice.reset();
    return 0;
  });
  fit_notice_height(state, 200);
  EXPECT_EQ(notice_window()->inner.height, 96);
}

TEST_F(NoticeTest, ATallerNoticeGrowsTheOpenWindowAShorterOneWaitsForTheMeasure) {
  show_notice(state, new_notice("Signed in"));
  // Gives the window a measured height first, so the growth below starts from a measure and not
  // from the estimate.
  fit_notice_height(state, 60);
  Notice tall = new_notice(std::string(80, 'x'));
  tall.body = std::string(200, 'y');
  show_notice(state, tall);
  const double grown = estimate_notice_height(tall);
  EXPECT_EQ(notice_window()->inner.height, grown);
  // The bottom edge stays put: main ends at 50 + 800, the margin takes 16, and the window grows
  // upwards.
  EXPECT_EQ(notice_window()->position.y, 50 + 800 - grown - 16);
  // The smaller estimate must not shrink the window at once. It keeps the grown height until the
  // page reports a measure.
  show_notice(state, new_notice("Short"));
  EXPECT_EQ(notice_window()->inner.height, grown);
  // The page draws the new notice in the same window.
  ASSERT_TRUE(app.page_listen("notice", "shell://page-state", 1).ok);
  show_notice(state, new_notice("Shorter"));
  settle();
  const auto& delivered = notice_window()->delivered;
  ASSERT_FALSE(delivered.empty());
  // Several states may have been delivered, so only the latest one tells which notice the page now
  // draws.
  EXPECT_EQ(delivered.back().payload["view"]["title"], "Shorter");
}

TEST_F(NoticeTest, NothingComesUpWhileMainIsAwayAndTheTimerWaitsForTheShowing) {
  struct Case {
    const char* name;
    std::function<void()> away;
  };
  // In each of these states the notice is held but not shown. Visibility that cannot be read
  // counts as hidden, and a visible main is not enough while the shell is still booting.
  const Case cases[] = {
      {"minimised", [&] { app.window("main")->minimized = true; }},
      {"hidden", [&] { app.window("main")->visible = false; }},
      {"visibility unknown", [&] { app.failing = {"is_visible"}; }},
      {"booting", [&] { core([](ShellCore& s) { s.phase = ShellPhase::Booting; return 0; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.away();
    show_notice(state, new_notice(c.name));
    settle();
    EXPECT_FALSE(notice_window());
    EXPECT_FALSE(core([](ShellCore& s) { return s.notice_shown; }));
    // A timer started now could clear the notice before anyone had seen it, so none may be asleep.
    EXPECT_EQ(clock.sleepers(), 0u);
    // Back in view: the waiting notice comes up and only now starts its timer.
    app.window("main")->minimized = false;
    app.window("main")->visible = true;
    app.failing.clear();
    core([](ShellCore& s) { s.phase = ShellPhase::Ready; return 0; });
    // Called directly, in place of the event that would bring main back into view.
    state->services.show_pending_notice(state);
    ASSERT_TRUE(notice_window());
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    // Hiding the window does not stop the timer: eight seconds later the held notice is cleared
    // all the same. That also leaves the next row without a notice or a sleeper.
    hide_notice_window(state);
    clock.advance(std::chrono::seconds(8));
    ASSERT_TRUE(pump_until([&] { return !held(); }));
  }
}

TEST_F(NoticeTest, ANoticeThatCouldNotBeBuiltWaitsForTheNextShowing) {
  struct Case {
    const char* name;
    std::set<std::string> failing;
    const char* warning;
  };
  // Two rows fail before a window is built, as the corner needs main's size and scale, and one
  // fails at the building itself. In each the warning names the step, and the notice stays held
  // for another try.
  const Case cases[] = {
      {"main's frame unreadable", {"outer_size"}, "warning could not show the notice: the outer_size query failed"},
      {"main's scale unreadable", {"scale_factor"}, "warning could not show the notice: the scale_factor query failed"},
      {"window not built", {"create_window"}, "warning could not show the notice: the window could not be built"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.failing = c.failing;
    show_notice(state, new_notice(c.name));
    settle();
    EXPECT_FALSE(notice_window());
    EXPECT_NE(std::find(log.lines().begin(), log.lines().end(), c.warning), log.lines().end());
    EXPECT_FALSE(core([](ShellCore& s) { return s.notice_shown; }));
    EXPECT_EQ(clock.sleepers(), 0u) << "no timer for a notice nobody saw";
    // `main` gains the focus: now it comes up, and its timer starts.
    app.failing.clear();
    state->services.show_pending_notice(state);
    ASSERT_TRUE(notice_window());
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(8));
    // Each row has to end with no notice and no window, or the next row would find the old window
    // still there.
    ASSERT_TRUE(pump_until([&] { return !held() && !notice_window(); }));
  }
}

TEST_F(NoticeTest, PlacementFailuresKeepTheWindowWhereItWas) {
  show_notice(state, new_notice("Signed in"));
  const auto before = notice_window()->position;
  app.failing = {"outer_position"};
  // Limits the failure to main, so the notice's own position can still be read.
  app.failing_label = {"main"};
  // Main moves so that a placement that went ahead would show: x would be 864 in place of 964.
  app.window("main")->position = {0, 0};
  place_notice_window(state);
  EXPECT_EQ(notice_window()->position, before);
  EXPECT_NE(std::find(log.lines().begin(), log.lines().end(),
                      "warning could not place the notice: the outer_position query failed"),
            log.lines().end());
  app.failing = {"set_size"};
  app.failing_label = {"notice"};
  // Main's position can be read again, so only the resize fails. The position must still be the
  // old one: a height that could not be set must not move the window to the corner worked out for
  // it.
  fit_notice_height(state, 200);
  EXPECT_EQ(notice_window()->position, before);
  EXPECT_EQ(notice_window()->inner.height, 54);
}

TEST_F(NoticeTest, AWindowClosedByTheWindowManagerComesBackOnTheNextFocus) {
  Notice update = new_notice("Update available", NoticeLink{"Download", NoticeDownload{}});
  // An update notice has no timer, so it is sure to be held still when the window comes back.
  update.stage = NoticeStage::Available;
  update.kind = NoticeKind::Update;
  show_notice(state, update);
  fit_notice_height(state, 120);
  ASSERT_TRUE(app.close("notice"));  // Alt+F4: the window layer reports Destroyed
  // The close is reported by hand. The handler has to forget both that the notice is shown and its
  // measured height, but keep the notice itself; with notice_shown left set, the state would claim
  // a window that is gone.
  state->services.notice_window_closed(state);
  EXPECT_FALSE(core([](ShellCore& s) { return s.notice_shown; }));
  EXPECT_EQ(core([](ShellCore& s) { return s.notice_height; }), std::nullopt);
  EXPECT_TRUE(held());
  state->services.show_pending_notice(state);
  ASSERT_TRUE(notice_window());
  // The measure belonged to the closed window. The new one starts from the estimate until its page
  // has measured again.
  EXPECT_EQ(notice_window()->inner.height, estimate_notice_height(*held()));
}

}  // namespace
}  // namespace tessmerel::testing
