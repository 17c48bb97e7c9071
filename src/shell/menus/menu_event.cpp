/*
 * Turns the id of an activated menu item into work. on_menu_event reads the boot phase once, tries
 * the connect: and sign-out: prefixes first and then compares the id with fixed texts; an unknown
 * id has no effect. Short actions run within the call, while longer ones become coroutines passed
 * to start, which logs a failed start because a click has no caller to report to. Opening the logs
 * folder and preparing the small windows are also reached from outside the menu, through the
 * shell's services.
 */
#include "shell/menus/menu_event.h"

#include <algorithm>
#include <filesystem>

#include "platform/services/opener.h"
#include "runtime/runtime.h"
#include "shell/accounts/dialogs.h"
#include "shell/pages/commands.h"
#include "shell/core/log_targets.h"
#include "shell/menus/app_menu.h"
#include "shell/menus/connection_menu.h"
#include "shell/menus/menu_tasks.h"
#include "shell/notices/notice_window.h"
#include "shell/pages/page_push.h"
#include "shell/core/state.h"

namespace tessmerel {
namespace {

// The settings window's inner size, width and height alike.
constexpr double kSettingsSize = 480;
constexpr std::string_view kReportScript = "window.dispatchEvent(new CustomEvent('tessmerel:report-problem'))";

void start(const MenuEnv& env, runtime::Task<void> task) {
  if (auto error = runtime::spawn_through(env.spawn, std::move(task))) log_menu().error("could not start a menu task: {}", *error);
}

void record(ShellState& state, UsageEvent event) {
  if (state.usage) record_usage_event(*state.usage, std::move(event));
}

std::string site_page(std::string_view path) { return std::string(kProductSite) + std::string(path); }

// The task can outlive the menu call, so it holds the state by value; a reference parameter could
// dangle once the coroutine is suspended. The other tasks here do the same.
runtime::Task<void> sign_in_menu_task(std::shared_ptr<ShellState> state) {
  record(*state, usage::CtaClicked{CtaKind::SignIn, CtaPlacement::AppMenu});
  co_await state->services.run_sign_in(state, std::nullopt, std::nullopt, SignInVia::AppMenu);
}

runtime::Task<void> sign_out_menu_task(std::shared_ptr<ShellState> state, SignOutTarget target) {
  co_await state->services.run_sign_out(state, std::move(target), false, SignOutVia::AppMenu);
}

runtime::Task<void> workbench_menu_task(std::shared_ptr<ShellState> state) {
  co_await state->services.show_workbench(state, SpaceSwitchVia::Menu);
}

runtime::Task<void> connect_menu_task(std::shared_ptr<ShellState> state, std::string id) {
  co_await state->services.open_connection(state, std::move(id));
}

// The problem is the dialog's main line and the folder, a path to find by hand, stands below it.
runtime::Task<void> show_logs_failure_task(std::shared_ptr<ShellState> state, LogsFolderFailure failure) {
  co_await show_problem(state, "Show Logs", std::move(failure.problem), std::move(failure.folder));
}

}  // namespace

// "connect:local" gives "local"; "connect" lacks the colon and gives nothing, so on_menu_event
// goes on to its other ids.
std::optional<std::string> parse_connect_id(std::string_view id) {
  constexpr std::string_view prefix = "connect:";
  if (!id.starts_with(prefix)) return std::nullopt;
  return std::string(id.substr(prefix.size()));
}

// The clamped value is what gets stored, so extra clicks at a limit do not add up: from 2.0 a step
// of 0.1 gives 2.1, is cut to 2.0, and the next step of -0.1 lands on 1.9. Reset ignores delta.
// Without a main window the new value is only remembered.
void step_zoom(ShellState& state, ZoomMode mode, double delta) {
  double zoom = 1.0;
  {
    auto core = lock_shell_state(state);
    if (mode == ZoomMode::Step) zoom = std::clamp(core->zoom + delta, kZoomMin, kZoomMax);
    core->zoom = zoom;
  }
  if (state.app.has_window("main")) (void)state.app.set_zoom("main", zoom);
}

void reload_main(ShellState& state) {
  if (state.app.has_window("main")) (void)state.app.reload("main");
}

std::string whats_new_url(const std::optional<std::string>& notes_url) {
  return notes_url ? *notes_url : site_page("/changelog");
}

platform::Status open_settings_window(const std::shared_ptr<ShellState>& state) {
  platform::App& app = state->app;
  if (app.has_window("settings")) return app.focus("settings");
  return app.create_window(settings_window_options(state));
}

void prepare_small_windows(const std::shared_ptr<ShellState>& state) {
  platform::App& app = state->app;
  // The settings options take their owner and position from main, so nothing is prepared before it
  // exists.
  if (!app.has_window("main")) return;
  for (auto options : {notice_window_options(state, kNoticeMinHeight, {}), settings_window_options(state)}) {
    const std::string label = options.label;
    if (auto made = app.prepare_window(std::move(options)); !made)
      log_shell().warn("could not make the {} window ahead: {}", label, made.error());
  }
}

platform::WindowOptions settings_window_options(const std::shared_ptr<ShellState>& state) {
  platform::App& app = state->app;
  platform::WindowOptions o;
  o.label = "settings";
  o.url = build_shell_page_url(*state, "settings");
  o.title = "Settings";
  o.inner_size = {kSettingsSize, kSettingsSize};
  // The page is laid out for this size: smaller, its groups would be cut and run under Done.
  o.min_inner_size = o.inner_size;
  // Over `main`, centred on it, and kept above it.
  if (app.has_window("main")) {
    o.owner = "main";
    if (auto frame = logical_window_frame(app, "main")) o.position = centred_on(*frame, kSettingsSize, kSettingsSize);
  }
  // On screen with its page drawn, never as a blank box, and drawn by the process of our pages.
  o.show_when_drawn = true;
  o.own_pages_process = true;
  // A shared pointer in this callback would keep the state alive for as long as the callback is
  // kept. With the state gone or no handler installed, the callback answers false.
  std::weak_ptr<ShellState> weak = state;
  o.on_navigation = [weak](platform::App&, std::string_view, const platform::NavigationRequest& request) {
    auto s = weak.lock();
    return s && s->services.on_settings_link && s->services.on_settings_link(s, request);
  };
  o.keep_spare = true;
  return o;
}

Result<bool, LogsFolderFailure> try_open_logs_folder(const std::shared_ptr<ShellState>& state) {
  std::optional<std::string> logs;
  {
    // The path is copied under the lock, which is released before the file checks and the opener
    // run.
    auto core = lock_shell_state(*state);
    if (core->hello) logs = core->hello->paths.logs;
  }
  if (!logs) return Err{LogsFolderFailure{"Tessmerel doesn’t know where the logs are yet.", {}}};
  std::error_code ec;
  // A relative path is refused because it would be resolved against whatever directory the process
  // happens to run in. With the error code, a path that cannot be examined counts as missing
  // instead of throwing.
  if (!std::filesystem::path(*logs).is_absolute() || !std::filesystem::is_directory(*logs, ec))
    return Err{LogsFolderFailure{"Couldn’t open the logs folder: there is no such folder.", *logs}};
  // The system's own words (a file:// address, GLib's text) go to the log, not to the user.
  if (auto opened = state->app.opener().open_folder(*logs); !opened) {
    log_menu().warn("could not open the logs folder: {}", opened.error());
    return Err{LogsFolderFailure{"Couldn’t open the logs folder: no program on this computer could open it.", *logs}};
  }
  return true;
}

Result<bool, std::string> open_logs_folder(const std::shared_ptr<ShellState>& state) {
  auto opened = try_open_logs_folder(state);
  if (!opened) return Err{std::move(opened.error().problem)};
  return true;
}

bool report_problem(const std::shared_ptr<ShellState>& state) {
  // Answers before anything is shown or focused, so on_menu_event can open the browser page
  // instead without first bringing main to the front.
  if (!state->services.find_main_workbench || !state->services.find_main_workbench(state)) return false;
  platform::App& app = state->app;
  (void)app.show("main");
  (void)app.restore("main");
  (void)app.focus("main");
  // True does not say that the page reacted: a DOM event without a listener raises no error.
  return static_cast<bool>(app.evaluate_script("main", kReportScript));
}

void on_menu_event(const std::shared_ptr<ShellState>& state, const std::string& id, const MenuEnv& env) {
  if (!state) return;
  // The lock is a temporary that ends with this statement, so the branches that lock the state
  // again, such as step_zoom, find it released.
  const bool ready = lock_shell_state(*state)->phase == ShellPhase::Ready;
  ShellServices& s = state->services;

  if (auto connect = parse_connect_id(id)) {
    // The rebuild below is called directly, as the hook is already on the main thread;
    // apply_connection_menu is the way in for tasks.
    if (ready) {
      start(env, connect_menu_task(state, std::move(*connect)));
    } else if (auto handles = state->menu_handles(); handles && state->app.services().menus) {
      // The click moved the mark; put the marks back where they belong.
      rebuild_connection_submenu(state->app.menus(), *handles, build_connection_menu_entries(state));
    }
    return;
  }
  // "sign-out:acme" targets the organization acme, and "sign-out:" with nothing after its 9
  // characters targets the current sign-in. "sign-out-all" has "-" where the prefix has ":", so it
  // passes on to its own branch below.
  if (id.starts_with("sign-out:")) {
    if (!ready) return;
    std::string org = id.substr(9);
    SignOutTarget target;
    if (org.empty())
      target.target = SignOutTarget::Current{};
    else
      target.target = SignOutTarget::Organization{std::move(org)};
    start(env, sign_out_menu_task(state, std::move(target)));
    return;
  }
  // The branches from auth to space-local need the Ready phase; an earlier click is dropped, not
  // queued. The ones after them do not look at the phase.
  if (id == "auth") {
    if (ready) start(env, sign_in_menu_task(state));
  } else if (id == "sign-out-all") {
    if (ready) start(env, sign_out_menu_task(state, SignOutTarget{SignOutTarget::All{}}));
  } else if (id == "open-folder") {
    if (ready && s.open_folder) s.open_folder(state);
  } else if (id == "space-local") {
    if (ready) start(env, workbench_menu_task(state));
  } else if (id == "check-updates") {
    if (s.check_updates) s.check_updates(state, UpdateCheckMode::UserCheck);
  } else if (id == "restart-to-update") {
    if (s.spawn_restart_to_update) s.spawn_restart_to_update(state);
  } else if (id == "cli-command") {
    start(env, toggle_cli_command(state));
  } else if (id == "manage-connections") {
    if (s.open_connections_settings) start(env, s.open_connections_settings(state));
  } else if (id == "settings") {
    if (auto st = open_settings_window(state); !st) log_menu().error("could not open Settings: {}", st.error());
  } else if (id == "reload") {
    reload_main(*state);
  } else if (id == "zoom-in") {
    step_zoom(*state, ZoomMode::Step, 0.1);
  } else if (id == "zoom-out") {
    step_zoom(*state, ZoomMode::Step, -0.1);
  } else if (id == "zoom-reset") {
    step_zoom(*state, ZoomMode::Reset, 0);
  } else if (id == "docs") {
    record(*state, usage::LinkOpened{LinkKind::Docs});
    open_in_browser(*state, site_page("/docs"));
  } else if (id == "whats-new") {
    record(*state, usage::LinkOpened{LinkKind::Changelog});
    open_in_browser(*state, whats_new_url(lock_shell_state(*state)->notes_url));
  } else if (id == "show-logs") {
    // Success needs no word to the user; a failure is shown from a task, because the dialog is
    // awaited and the hook must not wait.
    if (auto opened = try_open_logs_folder(state); !opened)
      start(env, show_logs_failure_task(state, std::move(opened.error())));
  } else if (id == "report-issue") {
    if (!report_problem(state)) {
      record(*state, usage::LinkOpened{LinkKind::Github});
      open_in_browser(*state, kSourceHostingPage);
    }
  }
}

}  // namespace tessmerel
