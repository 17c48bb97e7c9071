#include "shell/lifecycle/window_events.h"

#include <utility>
#include <variant>

#include "runtime/runtime.h"
#include "shell/core/log_targets.h"
#include "shell/core/state.h"

namespace tessmerel {

bool is_check_due(std::optional<std::chrono::system_clock::time_point> last,
                  std::chrono::system_clock::time_point now) {
  if (!last) return true;
  if (now < *last) return true;  // the clock went back
  return now - *last >= kUpdateReminderSpacing;
}

namespace {

void start_task(const WindowEventEnv& env, runtime::Task<void> task) {
  if (auto error = runtime::spawn_through(env.spawn, std::move(task))) log_shell().error("could not start a focus task: {}", *error);
}

runtime::Task<void> health_and_account(std::shared_ptr<ShellState> state) {
  // One after the other, never in parallel.
  if (state->services.check_local_service) co_await state->services.check_local_service(state);
  if (state->services.refresh_account) co_await state->services.refresh_account(state, false);
}

runtime::Task<void> sign_in_check(std::shared_ptr<ShellState> state) {
  if (state->services.check_sign_in_landed) co_await state->services.check_sign_in_landed(state, true);
}

void call(const std::function<void(StatePtr)>& fn, const std::shared_ptr<ShellState>& state) {
  if (fn) fn(state);
}

void focus_work(const std::shared_ptr<ShellState>& state, runtime::Clock& clock, const WindowEventEnv& env) {
  // 1. The reminder of a downloaded update.
  bool remind = false;
  {
    auto core = lock_shell_state(*state);
    if (core->phase == ShellPhase::Ready && core->startup_done && !core->update_check_running &&
        std::holds_alternative<AppUpdateStatus::Ready>(core->update_status.value) &&
        is_check_due(core->last_update_check, clock.system_now())) {
      core->update_reminder_shown = true;
      remind = true;
    }
  }
  if (remind) call(state->services.show_update_notice, state);
  // 2. A due update check; 3. a waiting notice. Both take "shell state" themselves.
  call(state->services.maybe_check_updates, state);
  call(state->services.show_pending_notice, state);
  // 4. A sign-in that may have finished in the browser, whatever the phase.
  bool signing_in = false;
  {
    auto core = lock_shell_state(*state);
    signing_in = core->main_space == MainSpace::ShellPage && std::holds_alternative<SigningInView>(core->main_page);
  }
  if (signing_in) start_task(env, sign_in_check(state));
  // 5. The local service's health, then the account list, at most once per 5 seconds.
  bool check = false;
  {
    auto core = lock_shell_state(*state);
    const auto now = clock.now();
    if (core->phase == ShellPhase::Ready &&
        (!core->last_focus_check ||
         std::chrono::duration_cast<std::chrono::seconds>(now - *core->last_focus_check) >= kFocusCheckSpacing)) {
      core->last_focus_check = now;
      check = true;
    }
  }
  if (check) start_task(env, health_and_account(state));
}

}  // namespace

void on_window_event(const std::shared_ptr<ShellState>& state, platform::App& app, std::string_view label,
                     const platform::WindowEvent& event, const WindowEventEnv& env) {
  if (!state) return;
  runtime::Clock& clock = env.clock ? *env.clock : runtime::real_clock();
  using Kind = platform::WindowEventKind;
  switch (event.kind) {
    case Kind::Focused:
      if (state->usage) state->usage->focus_changed(label, event.focused, clock.now());
      if (label == "main" && event.focused) focus_work(state, clock, env);
      return;
    case Kind::Destroyed:
      // A window that goes away while it has the focus reports no loss of focus: close its
      // span here, or the run's focused time would keep growing.
      if (state->usage) state->usage->focus_changed(label, false, clock.now());
      if (label == "notice") call(state->services.notice_window_closed, state);
      return;
    case Kind::Resized:
    case Kind::Moved:
    case Kind::ScaleFactorChanged:
      if (label == "main") call(state->services.place_notice_window, state);
      return;
    case Kind::CloseRequested:
      if (label == "main") app.exit(0);
      return;
    case Kind::ThemeChanged:
      return;
  }
}

}  // namespace tessmerel
