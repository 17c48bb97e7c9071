// The window-event hook: focus bookkeeping, the focus work of `main` and its spacing, the
// notice placement and the close of `main`.
#include <gtest/gtest.h>

#include "shell/lifecycle/window_events.h"
#include "shell/usage/tracking_support.h"

namespace tessmerel::testing {
namespace {

using namespace std::chrono_literals;
using platform::WindowEvent;
using platform::WindowEventKind;

// The coroutine takes its shared_ptr by value, so the frame holds the log alive for as long as the
// task waits in `tasks`. `name` is only a pointer, so callers pass string literals.
runtime::Task<void> note(std::shared_ptr<StartedLog> log, const char* name) {
  log->add(name);
  co_return;
}

runtime::Task<AccountRefreshResult> note_refresh(std::shared_ptr<StartedLog> log, const char* name) {
  log->add(name);
  co_return AccountRefreshResult::NoAnswer;
}

class WindowEventsTest : public TrackingTest {
 protected:
  WindowEventsTest() {
    // The services below capture this copy of the shared pointer and not the fixture, so each of
    // them keeps the log alive by itself.
    auto log = started;
    state->services.check_local_service = [log](StatePtr) { return note(log, "check_local_service"); };
    // The flag goes into the recorded name, so a forced refresh would fail the tests, which expect
    // the plain "refresh_account".
    state->services.refresh_account = [log](StatePtr, bool force) {
      return note_refresh(log, force ? "refresh_account:forced" : "refresh_account");
    };
    state->services.check_sign_in_landed = [log](StatePtr, bool throttled) {
      return note(log, throttled ? "check_sign_in_landed" : "check_sign_in_landed:unthrottled");
    };
    state->services.show_update_notice = [log](StatePtr) { log->add("show_update_notice"); };
    state->services.maybe_check_updates = [log](StatePtr) { log->add("maybe_check_updates"); };
    state->services.show_pending_notice = [log](StatePtr) { log->add("show_pending_notice"); };
    state->services.place_notice_window = [log](StatePtr) { log->add("place_notice_window"); };
    env.clock = &clock;
    // Tasks are kept and not run here, so a test decides when they run and can also assert that
    // none was started.
    env.spawn = [this](runtime::Task<void> t) { tasks.push_back(std::move(t)); };
  }

  void fire(const std::string& label, WindowEvent ev) { on_window_event(state, app, label, ev, env); }
  void focus(const std::string& label, bool gained) {
    WindowEvent ev;
    ev.kind = WindowEventKind::Focused;
    ev.focused = gained;
    fire(label, ev);
  }
  void set_phase(ShellPhase p) { lock_shell_state(*state)->phase = p; }
  // Runs the tasks the hook started, in order, and gives what they and the hook called.
  std::vector<std::string> run_started() {
    // Calls the hook made directly are in the log already; those made inside a task are added as
    // it runs. The expected lists therefore show the direct calls ahead of the task's own.
    for (auto& t : tasks) run(std::move(t));
    // The tasks left in the vector have been moved from; clearing it keeps the next call from
    // running them again.
    tasks.clear();
    return started->take();
  }
  // The tuple holds copies, so the values stay as they were at the time of the call while the
  // recorder goes on changing.
  auto focus_state() {
    return usage->with_state([](UsageRecorder::Inner& in) {
      return std::tuple(in.focused_windows, in.focused_since, in.focused_total);
    });
  }

  WindowEventEnv env;
  std::vector<runtime::Task<void>> tasks;
};

TEST_F(WindowEventsTest, FocusMovingBetweenWindowsClosesAndOpensSpans) {
  const auto t0 = clock.now();  // the recorder starts with `main` focused since t0
  clock.advance(60s);
  focus("main", false);  // the loss arrives first: the span closes...
  auto [windows, since, total] = focus_state();
  EXPECT_TRUE(windows.empty());
  EXPECT_FALSE(since);
  EXPECT_EQ(total, 60s);
  clock.advance(1s);
  focus("settings", true);  // ...and a new one opens
  std::tie(windows, since, total) = focus_state();
  EXPECT_EQ(since, t0 + 61s);

  clock.advance(10s);
  // At 71 s both windows hold the focus for a moment. Since the set never becomes empty, losing
  // "settings" closes nothing: the span still starts at 61 s and its 10 s are not yet in the
  // total.
  focus("main", true);  // the gain arrives first: the span stays open
  focus("settings", false);
  std::tie(windows, since, total) = focus_state();
  EXPECT_EQ(windows, std::set<std::string>{"main"});
  EXPECT_EQ(since, t0 + 61s);
  EXPECT_EQ(total, 60s);
  // The closed 60 s plus the open span from 61 s to 71 s give 70 s.
  EXPECT_EQ(usage->with_state([&](auto& in) { return add_focused_time(in, clock.now()); }), 70s);
}

TEST_F(WindowEventsTest, WindowDestroyedWhileFocusedCountsAsFocusLost) {
  // The clock has not moved yet, so the span of `main` closes with a length of zero. The 5 s that
  // follow have no focused window and are not counted, which leaves only the 20 s of "settings".
  focus("main", false);
  clock.advance(5s);
  focus("settings", true);
  clock.advance(20s);
  WindowEvent destroyed;
  destroyed.kind = WindowEventKind::Destroyed;
  // No loss of focus is sent first: the destroyed event alone has to take the label out of the set
  // and close the span.
  fire("settings", destroyed);
  auto [windows, since, total] = focus_state();
  EXPECT_TRUE(windows.empty());
  EXPECT_FALSE(since);
  clock.advance(1h);  // no window has the focus: the run's focused time stands still
  EXPECT_EQ(usage->with_state([&](auto& in) { return add_focused_time(in, clock.now()); }), 20s);
}

// The spacing is 5 s and counts from the last run that was let through: the focus at 4 s is
// skipped and does not restart it, so the one at exactly 5 s runs again. The update check and the
// pending notice are not spaced.
TEST_F(WindowEventsTest, FocusOfMainSpacesTheHealthAndAccountTask) {
  set_phase(ShellPhase::Ready);
  focus("main", true);
  EXPECT_EQ(run_started(), (std::vector<std::string>{"maybe_check_updates", "show_pending_notice",
                                                     "check_local_service", "refresh_account"}));
  clock.advance(4s);
  focus("main", true);
  EXPECT_EQ(run_started(), (std::vector<std::string>{"maybe_check_updates", "show_pending_notice"}));
  clock.advance(1s);  // 5 s after the first
  focus("main", true);
  EXPECT_EQ(run_started(), (std::vector<std::string>{"maybe_check_updates", "show_pending_notice",
                                                     "check_local_service", "refresh_account"}));
  // Focus of another window runs none of the focus work.
  clock.advance(10s);
  // Ten seconds have passed, so the spacing would allow the task; it is the label that keeps it
  // from running.
  focus("settings", true);
  EXPECT_TRUE(run_started().empty());
}

TEST_F(WindowEventsTest, BootingRunsOnlyTheUpdateCheckAndNoticeButTheSignInCheckWhateverThePhase) {
  set_phase(ShellPhase::Booting);
  {
    // The block ends the lock before the hook is called, as the hook works on the same state.
    auto core = lock_shell_state(*state);
    // Startup is done and an update is ready, so it is the booting phase that holds the reminder
    // back here.
    core->startup_done = true;
    core->update_status.value = AppUpdateStatus::Ready{"0.5.0"};
  }
  focus("main", true);
  EXPECT_EQ(run_started(), (std::vector<std::string>{"maybe_check_updates", "show_pending_notice"}));
  // A focus while booting must not use up the spacing, or the first focus after the phase becomes
  // ready could skip its health and account task.
  EXPECT_FALSE(lock_shell_state(*state)->last_focus_check);

  lock_shell_state(*state)->main_page = SigningInView{};
  focus("main", true);
  EXPECT_EQ(run_started(),
            (std::vector<std::string>{"maybe_check_updates", "show_pending_notice", "check_sign_in_landed"}));
}

// The limit is 900 s and is itself due: 899 s is too recent. A last check that is missing or lies
// in the future also counts as due, so a clock set back cannot silence the reminder.
TEST_F(WindowEventsTest, UpdateReminderOnlyWhenReadyAndDue) {
  struct Case {
    const char* name;
    bool startup_done;
    bool check_running;
    bool update_ready;
    std::optional<std::chrono::seconds> last_check_ago;  // negative: the clock went back
    bool reminds;
  };
  const Case cases[] = {
      {"due", true, false, true, 900s, true},
      {"never_checked", true, false, true, std::nullopt, true},
      {"clock_went_back", true, false, true, -60s, true},
      {"checked_recently", true, false, true, 899s, false},
      {"startup_not_done", false, false, true, 900s, false},
      {"check_running", true, true, true, 900s, false},
      {"no_downloaded_update", true, false, false, 900s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto core = lock_shell_state(*state);
      core->phase = ShellPhase::Ready;
      core->startup_done = c.startup_done;
      core->update_check_running = c.check_running;
      if (c.update_ready)
        core->update_status.value = AppUpdateStatus::Ready{"0.5.0"};
      else
        core->update_status.value = AppUpdateStatus::UpToDate{};
      core->last_update_check.reset();
      // Subtracting the negative -60 s puts the last check one minute ahead of the present.
      if (c.last_check_ago) core->last_update_check = clock.system_now() - *c.last_check_ago;
      // The cases share one state, and a case that reminds leaves this flag true; without the
      // reset the next case would start with it set.
      core->update_reminder_shown = false;
    }
    focus("main", true);
    const auto calls = run_started();
    // The reminder is the first call of the focus work when it is due, so looking at the front is
    // enough. The later entries differ between cases because the clock stands still and the
    // spacing applies.
    const bool reminded = !calls.empty() && calls.front() == "show_update_notice";
    EXPECT_EQ(reminded, c.reminds);
    EXPECT_EQ(lock_shell_state(*state)->update_reminder_shown, c.reminds);
  }
}

TEST_F(WindowEventsTest, MainPlacesTheNoticeAndItsCloseEndsTheApplication) {
  // Each kind is sent to "settings" first, where it must leave the log empty, and then to `main`,
  // where it places the notice exactly once.
  for (auto kind : {WindowEventKind::Moved, WindowEventKind::Resized, WindowEventKind::ScaleFactorChanged}) {
    WindowEvent ev;
    ev.kind = kind;
    fire("settings", ev);
    EXPECT_TRUE(started->take().empty());
    fire("main", ev);
    EXPECT_EQ(started->take(), std::vector<std::string>{"place_notice_window"});
  }
  platform::WindowOptions o;
  o.label = "settings";
  ASSERT_TRUE(app.create_window(o));
  WindowEvent close;
  close.kind = WindowEventKind::CloseRequested;
  fire("settings", close);
  EXPECT_FALSE(app.exit_code());
  // Only the close request of `main` sets the exit code, to 0; the one for "settings" has just
  // left it empty.
  fire("main", close);
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(WindowEventsTest, NothingHappensBeforeTheStateExists) {
  WindowEvent close;
  close.kind = WindowEventKind::CloseRequested;
  // With a null state the hook has to return before it touches anything: the close sets no exit
  // code and the focus starts no task.
  on_window_event(nullptr, app, "main", close, env);
  WindowEvent focused;
  focused.kind = WindowEventKind::Focused;
  focused.focused = true;
  on_window_event(nullptr, app, "main", focused, env);
  EXPECT_FALSE(app.exit_code());
  EXPECT_TRUE(tasks.empty());
}

}  // namespace
}  // namespace tessmerel::testing
