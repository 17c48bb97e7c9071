// The held notice: which notice wins, its text, its posting, dismissal, clearing and its timer.
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "notice_fixture.h"
#include "shell/notices/hold_notice.h"
#include "shell/notices/notice_window.h"

namespace tessmerel::testing {
namespace {

// Takes the notice by value and hands back the changed copy, so a table row can build a staged
// notice in one expression.
Notice with_stage(Notice n, NoticeStage stage) {
  n.stage = stage;
  return n;
}

TEST(NoticeText, JoinsTitleAndBodyAsASentence) {
  struct Case {
    const char* title;
    std::optional<std::string> body;
    const char* text;
  };
  // The join looks only at the title's last character: after ".", "!" or "?" a space is enough,
  // otherwise ". " goes in between. The ellipsis does not count as an end mark, hence "…. Soon",
  // and an empty title still gets the separator, hence ". Body only". Without a body the title
  // stands alone, with nothing added.
  const Case cases[] = {
      {"Signed out", std::nullopt, "Signed out"},
      {"Updated!", "Enjoy.", "Updated! Enjoy."},
      {"Updated", "Enjoy.", "Updated. Enjoy."},
      {"Done?", "Yes", "Done? Yes"},
      {"Waiting.", "Soon", "Waiting. Soon"},
      {"Finishing the update…", "Soon", "Finishing the update…. Soon"},
      {"", "Body only", ". Body only"},
  };
  for (const Case& c : cases) {
    Notice n = new_notice(c.title);
    n.body = c.body;
    EXPECT_EQ(notice_text(n), c.text) << c.title;
  }
}

TEST(StatusVersion, OnlyStatusesThatCarryAVersion) {
  using S = AppUpdateStatus;
  EXPECT_EQ(status_version(S{S::Available{"1.0.0"}}), "1.0.0");
  EXPECT_EQ(status_version(S{S::Downloading{"1.0.1", 40}}), "1.0.1");
  EXPECT_EQ(status_version(S{S::Ready{"1.0.2"}}), "1.0.2");
  // DownloadFailed carries a version and an error text, and the version is the one returned.
  // Failed has only an error text, which must not come back as if it were a version.
  EXPECT_EQ(status_version(S{S::DownloadFailed{"1.0.3", "no disk"}}), "1.0.3");
  EXPECT_EQ(status_version(S{S::Failed{"offline"}}), std::nullopt);
  EXPECT_EQ(status_version(S{S::UpToDate{}}), std::nullopt);
  EXPECT_EQ(status_version(S{S::NotConfigured{}}), std::nullopt);
}

TEST_F(NoticeTest, APlainNoteNeverPushesOutAnUpdateNoticeOrADownload) {
  Notice download = note("Downloading update");
  // Progress is all that sets this notice apart from a plain note. It has no stage, yet the first
  // row expects it to hold its place against "Signed in".
  download.progress = 40;
  struct Case {
    const char* name;
    Notice held;
    Notice incoming;
    bool replaced;
  };
  // The first four rows keep the held notice, the last three replace it. A stage alone does not
  // protect a notice: AgentsRunning gives way to a plain note, while Ready, Available and Failed
  // do not.
  const Case cases[] = {
      {"download in progress", download, note("Signed in"), false},
      {"ready to restart", with_stage(note("Restart to update"), NoticeStage::Ready), note("Signed in"), false},
      {"available", with_stage(note("Update available"), NoticeStage::Available), note("Signed in"), false},
      {"failed", with_stage(note("Update failed"), NoticeStage::Failed), note("Signed in"), false},
      {"update over update", with_stage(note("Restart to update"), NoticeStage::Ready),
       with_stage(note("Update failed"), NoticeStage::Failed), true},
      {"note over agents hold", with_stage(note("Update waiting for 1 agent"), NoticeStage::AgentsRunning),
       note("Signed in"), true},
      {"note over note", note("Signed out"), note("Signed in"), true},
  };
  // Nothing is reset between rows, so each row's held notice must itself win over what the row
  // before left: Ready over the download, for example, or AgentsRunning over Failed. A new row has
  // to keep that chain intact.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    show_notice(state, c.held);
    settle();
    // Read after the held notice has settled, so the difference below counts the incoming notice
    // alone.
    const auto generation = core([](ShellCore& s) { return s.notice_generation; });
    const auto lines = log.lines().size();
    show_notice(state, c.incoming);
    settle();
    EXPECT_EQ(held(), c.replaced ? c.incoming : c.held);
    // A replacement raises the generation by exactly one; a dropped notice leaves it alone, so a
    // timer that belongs to the held notice still matches.
    EXPECT_EQ(core([](ShellCore& s) { return s.notice_generation; }), generation + (c.replaced ? 1 : 0));
    if (!c.replaced) {
      EXPECT_EQ(log.lines().size(), lines) << "a dropped notice logs nothing";
    }
  }
}

TEST_F(NoticeTest, TheSameTitleIsLoggedOnceButEveryShowingRaisesTheGeneration) {
  show_notice(state, note("Signed in as Ada"));
  show_notice(state, note("Signed in as Ada"));
  settle();
  int logged = 0;
  // The comparison adds 1 for each matching line. The whole line is compared, level and prefix
  // included.
  for (const auto& l : log.lines()) logged += l == "info notice: Signed in as Ada";
  EXPECT_EQ(logged, 1);
  // Two showings from a fresh state give generation 2 although the log has one line: the log goes
  // by the title, the generation by the showing.
  EXPECT_EQ(core([](ShellCore& s) { return s.notice_generation; }), 2u);
}

TEST_F(NoticeTest, ASystemNoticeIsPostedOncePerTextAndOnlyWithoutFocus) {
  Notice n = note("Finish updating");
  n.body = "Tessmerel 1.4.0 is installed.";
  n.system = true;

  show_notice(state, n);  // in front: not posted
  settle();
  EXPECT_TRUE(posted->posted().empty());

  // The showing in front must not mark the text as posted. After away() the same notice n is
  // expected to give the first post.
  away();
  show_notice(state, n);
  show_notice(state, n);  // the same text again
  // Only the body differs from n, and that is enough for a second post. Of the four showings from
  // here, n posts once, its repeat is skipped, other posts, and quiet does not because it never
  // asks for the system: two in all.
  Notice other = n;
  other.body = "Tessmerel 1.5.0 is installed.";
  show_notice(state, other);
  Notice quiet = note("Not for the system");
  show_notice(state, quiet);
  settle();
  ASSERT_EQ(posted->posted().size(), 2u);
  EXPECT_EQ(posted->posted()[0].title, "Finish updating");
  EXPECT_EQ(posted->posted()[0].body, "Tessmerel 1.4.0 is installed.");
  EXPECT_EQ(posted->posted()[1].body, "Tessmerel 1.5.0 is installed.");
  // The log line joins title and body as notice_text does: "Finish updating" has no end mark, so
  // ". " is put in.
  EXPECT_NE(std::find(log.lines().begin(), log.lines().end(),
                      "info system notification: Finish updating. Tessmerel 1.4.0 is installed."),
            log.lines().end());

  // A failing service: warned once, never retried, the notice still on screen.
  posted->fail_with("No notification server is running on the session bus.");
  // A new body gets past the once-per-text rule, so the service is really called. With an old text
  // no warning could appear.
  Notice third = n;
  third.body = "Tessmerel 1.6.0 is installed.";
  show_notice(state, third);
  show_notice(state, third);
  settle();
  int warned = 0;
  for (const auto& l : log.lines())
    warned += l == "warning could not post a system notification: No notification server is running on the session bus.";
  // One warning for two showings: a text whose post failed counts as used up, just like one that
  // was posted.
  EXPECT_EQ(warned, 1);
  EXPECT_TRUE(notice_window());
}

// Main must exist, be visible and not be minimised, and then either window may hold the focus. The
// settings window is created first so that there is a second window to hold it.
TEST_F(NoticeTest, FocusNeedsMainInViewAndOneWindowFocused) {
  platform::WindowOptions settings;
  settings.label = "settings";
  settings.url = "tessmerel-app://shell/index.html#/settings";
  ASSERT_TRUE(app.create_window(settings));
  struct Case {
    const char* name;
    bool main_visible, main_minimized, main_focused, settings_focused;
    std::set<std::string> failing;
    bool focus;
  };
  // A failed query falls to a fixed side: unknown visibility and unknown focus count against
  // focus, an unknown minimised state does not. In the last row both windows are marked focused,
  // so false can come only from the failing query.
  const Case cases[] = {
      {"main in front", true, false, true, false, {}, true},
      {"another program in front", true, false, false, false, {}, false},
      {"settings focused over main", true, false, false, true, {}, true},
      {"main minimised, settings focused", true, true, false, true, {}, false},
      {"main hidden", false, false, true, false, {}, false},
      {"visibility unknown counts as hidden", true, false, true, false, {"is_visible"}, false},
      {"minimised unknown counts as not minimised", true, true, true, false, {"is_minimized"}, true},
      {"focus unknown counts as not focused", true, false, true, true, {"is_focused"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* m = app.window("main");
    m->visible = c.main_visible;
    m->minimized = c.main_minimized;
    m->focused = c.main_focused;
    app.window("settings")->focused = c.settings_focused;
    // Assigned whole in each row, so a failure from the row before does not linger.
    app.failing = c.failing;
    EXPECT_EQ(app_has_focus_on_main(app), c.focus);
  }
  app.failing.clear();
  ASSERT_TRUE(app.close("main"));
  // Settings is still marked focused from the last row and no query fails any more, so the missing
  // main alone makes this false.
  EXPECT_FALSE(app_has_focus_on_main(app));
}

TEST_F(NoticeTest, AFocusQueryFromATaskIsAnsweredByTheMainThread) {
  // Shared with the detached coroutine, which may outlive this scope. The optional stays empty
  // until the answer comes, which keeps "no answer yet" apart from "no focus".
  auto answer = std::make_shared<std::optional<bool>>();
  // State and result go in as parameters, not captures: parameters are copied into the coroutine's
  // frame, while captures would die with the temporary lambda at the end of this statement.
  boost::asio::co_spawn(
      runtime::global().executor(),
      [](StatePtr s, std::shared_ptr<std::optional<bool>> out) -> runtime::Task<void> {
        *out = co_await app_has_focus(s);
      }(state, answer),
      boost::asio::detached);
  // The main thread has to keep running its queue here, since it is the one that answers. A plain
  // blocking wait would hold up the very answer it waits for.
  ASSERT_TRUE(pump_until([&] { return answer->has_value(); }));
  EXPECT_TRUE(**answer);
}

TEST_F(NoticeTest, APlainNoteClearsItselfEightSecondsAfterItCameOnScreen) {
  show_notice(state, note("Signed in"));
  ASSERT_TRUE(notice_window());
  // The timer must be asleep on the fake clock before the clock moves. If it fell asleep after the
  // advance, its eight seconds would be counted from the later time.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(7));
  settle();
  EXPECT_TRUE(held());
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(pump_until([&] { return !held() && !notice_window(); }));
  EXPECT_FALSE(core([](ShellCore& s) { return s.notice_shown; }));
}

TEST_F(NoticeTest, ATimerOnlyClearsTheShowingItWasStartedFor) {
  show_notice(state, note("Signed in"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(5));
  show_notice(state, note("Signed in"));  // the same note again: a new showing, a new timer
  // Both timers have to be asleep before the next advance: the first is due at second 8, the
  // second at second 13.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(std::chrono::seconds(3));  // the first timer is due and finds a newer showing
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  settle();
  EXPECT_TRUE(held());
  // The second timer has slept 3 seconds by now, so 5 more make its eight and the note goes.
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(pump_until([&] { return !held(); }));
}

TEST_F(NoticeTest, UpdateAndHoldNoticesHaveNoTimer) {
  show_notice(state, with_stage(note("Restart to update"), NoticeStage::Ready));
  Notice download = note("Downloading update");
  download.progress = 10;
  show_notice(state, download);
  settle();
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(NoticeTest, DismissingRemembersTheUpdateNoticeAndRefusesTheHoldNotice) {
  struct Case {
    const char* name;
    Notice notice;
    AppUpdateStatus status;
    // Two levels of optional: the outer one empty means nothing was remembered, the inner one
    // empty means a dismissal was remembered without a version.
    std::optional<std::pair<std::optional<std::string>, NoticeStage>> remembered;
    bool cleared;
  };
  using S = AppUpdateStatus;
  // The remembered version is the one in the update status, not in the notice, so Ready under
  // UpToDate is stored with no version. The two hold stages refuse dismissal: notice and window
  // stay.
  const Case cases[] = {
      {"ready while ready", with_stage(note("Restart to update"), NoticeStage::Ready), S{S::Ready{"1.3.0"}},
       std::pair(std::optional<std::string>("1.3.0"), NoticeStage::Ready), true},
      {"ready while up to date", with_stage(note("Restart to update"), NoticeStage::Ready), S{S::UpToDate{}},
       std::pair(std::optional<std::string>(), NoticeStage::Ready), true},
      {"plain note", note("Signed in"), S{S::Ready{"1.3.0"}}, std::nullopt, true},
      {"agents running", with_stage(note("Update waiting for 2 agents"), NoticeStage::AgentsRunning),
       S{S::Ready{"1.3.0"}}, std::nullopt, false},
      {"finish updating", with_stage(note("Finish updating"), NoticeStage::FinishUpdating), S{S::UpToDate{}},
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes what the row before remembered and sets the status before the notice is shown, because
    // the dismissal reads the version from it.
    core([&](ShellCore& s) {
      s.dismissed_update_notice.reset();
      s.update_status = c.status;
      return 0;
    });
    show_notice(state, c.notice);
    settle();
    dismiss_current_notice(state);
    settle();
    EXPECT_EQ(core([](ShellCore& s) { return s.dismissed_update_notice; }), c.remembered);
    EXPECT_EQ(held().has_value(), !c.cleared);
    EXPECT_EQ(notice_window() != nullptr, !c.cleared);
  }
}

TEST_F(NoticeTest, ClearingBringsTheHoldNoticeBackAndThenTheWaitingUpdatedNotice) {
  core([](ShellCore& s) {
    // The hold is recorded here without a notice of its own. The clearing has to build the notice
    // from this entry and the count of running agents, which gives the "2 agents" in the title.
    s.agents_hold = AgentsHold{AgentsHoldRestart{"1.3.0"}};
    s.running_agents.resize(2);
    s.pending_updated_version = "1.2.9";
    return 0;
  });
  show_notice(state, note("Signed in"));
  settle();
  dismiss_current_notice(state);
  settle();
  ASSERT_TRUE(held());
  EXPECT_EQ(held()->title, "Update waiting for 2 agents");
  EXPECT_EQ(held()->stage, NoticeStage::AgentsRunning);
  EXPECT_TRUE(notice_window());
  // The waiting version is handed over once and then emptied, so a later clearing would not
  // announce 1.2.9 again.
  EXPECT_EQ(started->take(), std::vector<std::string>{"show_updated_notice:1.2.9"});
  EXPECT_EQ(core([](ShellCore& s) { return s.pending_updated_version; }), std::nullopt);
}

TEST_F(NoticeTest, NoticeActionWithoutAButtonDoesNothing) {
  show_notice(state, note("Signed in"));
  settle();
  auto out = app.page_call("notice", "notice_action");
  settle();
  // A notice without a link is no error: the call is answered ok, and notice and window stay.
  EXPECT_TRUE(out.ok) << out.error;
  EXPECT_TRUE(held());
  EXPECT_TRUE(notice_window());
}

}  // namespace
}  // namespace tessmerel::testing
