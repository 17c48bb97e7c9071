/*
 * Holds one current notice in the shell state and decides what may replace, post, dismiss or clear
 * it. show_notice stores the notice under the state lock, then a job on the main thread posts it
 * when the user is away and draws the window. Each accepted notice raises notice_generation, which
 * lets an auto-clear timer tell whether its notice is still the latest. Functions here give up the
 * lock before calling one another, because the callee takes it again.
 */
#include "shell/notices/notice.h"

#include <utility>
#include <variant>

#include "platform/services/notifications.h"
#include "runtime/clock.h"
#include "shell/core/log_targets.h"
#include "shell/notices/hold_notice.h"
#include "shell/core/main_hop.h"
#include "shell/notices/notice_window.h"
#include "shell/core/state.h"
#include "json/text.h"

namespace tessmerel {

spdlog::logger& log_notice() { return log::target("tessmerel_desktop_lib::shell::notice"); }

Notice new_notice(std::string title, std::optional<NoticeLink> link) {
  Notice n;
  n.title = std::move(title);
  n.link = std::move(link);
  return n;
}

bool is_plain_notice(const Notice& notice) { return !notice.stage && !notice.progress; }

// An empty stage equals none of the values, so a notice without a stage gives false.
bool is_update_stage(std::optional<NoticeStage> stage) {
  return stage == NoticeStage::Available || stage == NoticeStage::Ready || stage == NoticeStage::Failed;
}

bool is_agents_stage(std::optional<NoticeStage> stage) {
  return stage == NoticeStage::AgentsRunning || stage == NoticeStage::FinishUpdating;
}

std::string notice_text(const Notice& notice) {
  if (!notice.body) return notice.title;
  const char last = notice.title.empty() ? '\0' : notice.title.back();
  const bool ends_sentence = last == '.' || last == '!' || last == '?';
  return notice.title + (ends_sentence ? " " : ". ") + *notice.body;
}

std::optional<std::string> status_version(const AppUpdateStatus& status) {
  using S = AppUpdateStatus;
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        // The choice is made at compile time because a plain if would require a version member in
        // every alternative of the status.
        if constexpr (std::is_same_v<T, S::Available> || std::is_same_v<T, S::Downloading> ||
                      std::is_same_v<T, S::Ready> || std::is_same_v<T, S::DownloadFailed>)
          return v.version;
        else
          return std::nullopt;
      },
      status.value);
}

namespace {

// A plain note never pushes out an update notice or a download in progress.
bool dropped_by_held(const Notice& incoming, const std::optional<Notice>& held) {
  // A notice with a stage or a progress replaces whatever is held. A plain one replaces another
  // plain one or an agents-stage notice.
  if (!held || !is_plain_notice(incoming)) return false;
  return is_update_stage(held->stage) || (!held->stage && held->progress);
}

// On the main thread: posts the notice once per distinct text while the user looks elsewhere.
void post_when_away(ShellState& state, const Notice& notice) {
  // The focus is tested before the text is recorded, so a text first shown while the user was
  // looking can still be posted later.
  if (!notice.system || app_has_focus_on_main(state.app)) return;
  const std::string text = notice_text(notice);
  {
    auto core = lock_shell_state(state);
    // insert reports false when the text is already in the set. Test and insertion share one lock,
    // so the same text arriving twice is posted once.
    if (!core->posted_notice_texts.insert(text).second) return;
  }
  auto* service = state.app.services().notifications.get();
  if (!service) {
    log_notice().warn("could not post a system notification: {}", "no notification service is registered");
    return;
  }
  platform::Notification posted{notice.title, notice.body};
  // The answer may come after the notice is gone, so the callback carries its own copy of the
  // text.
  service->notify(std::move(posted), [text](platform::Status st) {
    if (st)
      log_notice().info("system notification: {}", json::one_line(text));
    else
      log_notice().warn("could not post a system notification: {}", st.error());
  });
}

}  // namespace

void show_notice(const StatePtr& state, Notice notice) {
  if (!state) return;
  {
    auto core = lock_shell_state(*state);
    if (dropped_by_held(notice, core->current_notice)) return;
    // Updates that keep the title, such as a moving progress, are not logged again.
    if (!core->current_notice || core->current_notice->title != notice.title)
      log_notice().info("notice: {}", json::one_line(notice_text(notice)));
    core->current_notice = notice;
    // Makes the timers of earlier notices stale. With notice_shown cleared, the next drawing also
    // counts as this notice's first.
    core->notice_generation += 1;
    core->notice_shown = false;
  }
  // Outside the lock: on the main thread this job runs at once and locks the state itself.
  run_on_main_now_or_later(state->app, [state, notice = std::move(notice)] {
    post_when_away(*state, notice);
    show_notice_window(state);
  });
}

void dismiss_current_notice(const StatePtr& state) {
  if (!state) return;
  {
    auto core = lock_shell_state(*state);
    if (core->current_notice && is_agents_stage(core->current_notice->stage)) return;
    // Remembers which version was dismissed at which stage, such as the pair of "1.4" and Ready.
    // It has to be read before clear_notice drops the notice.
    if (core->current_notice && is_update_stage(core->current_notice->stage))
      core->dismissed_update_notice = std::pair(status_version(core->update_status), *core->current_notice->stage);
  }
  // Clearing comes first; in the other order it would drop the "updated" notice just shown.
  clear_notice(state);
  show_pending_updated_notice(state);
}

void clear_notice(const StatePtr& state) {
  if (!state) return;
  // The lock lasts only for this statement, so the hold notice can take it.
  lock_shell_state(*state)->current_notice.reset();
  if (!show_hold_notice(state)) hide_notice_window(state);
}

void show_pending_updated_notice(const StatePtr& state) {
  if (!state) return;
  // Taking the version and emptying the field is one step under the lock, so two callers cannot
  // both show it.
  std::optional<std::string> version = std::exchange(lock_shell_state(*state)->pending_updated_version, std::nullopt);
  if (version && state->services.show_updated_notice) state->services.show_updated_notice(state, *version);
}

runtime::Task<void> auto_clear_notice_task(StatePtr state, std::uint64_t generation) {
  co_await state_clock(*state).sleep_for(kNoticeAutoClear);
  // Started for generation 7, the timer does nothing once a newer notice has made it 8. The lock
  // taken in the condition is released before dismiss_current_notice locks again.
  if (lock_shell_state(*state)->notice_generation == generation) dismiss_current_notice(state);
}

bool app_has_focus_on_main(platform::App& app) {
  if (!app.has_window("main")) return false;
  auto visible = app.is_visible("main");
  auto minimized = app.is_minimized("main");
  // `main` must be in view even when another window has the focus: with settings focused and
  // `main` minimised the answer is false.
  const bool in_view = (visible && *visible) && !(minimized && *minimized);
  bool focused = false;
  for (const char* label : {"main", "settings", "notice", "agents"}) {
    if (!app.has_window(label)) continue;
    auto f = app.is_focused(label);
    if (f && *f) focused = true;
  }
  return in_view && focused;
}

runtime::Task<bool> app_has_focus(StatePtr state) {
  platform::App& app = state->app;
  // Capturing the app by reference is sound because the coroutine's frame holds the state until
  // the answer is in.
  auto ask = [&app] { return app_has_focus_on_main(app); };
  co_return co_await ask_main(app, ask);
}

void install_notice_services(ShellServices& s) {
  s.show_notice = [](StatePtr state, Notice notice) { show_notice(state, std::move(notice)); };
  s.clear_notice = [](StatePtr state) { clear_notice(state); };
  s.dismiss_current_notice = [](StatePtr state) { dismiss_current_notice(state); };
  s.show_pending_updated_notice = [](StatePtr state) { show_pending_updated_notice(state); };
  s.fit_notice_height = [](StatePtr state, double height) { fit_notice_height(state, height); };
  s.show_pending_notice = [](StatePtr state) { show_pending_notice(state); };
  s.place_notice_window = [](StatePtr state) { place_notice_window(state); };
  // Other code reports a closed window through this entry, so that the shown flag and the height
  // do not outlast it.
  s.notice_window_closed = [](StatePtr state) { notice_window_destroyed(state); };
}

}  // namespace tessmerel
