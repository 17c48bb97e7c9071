/*
 * Fills a ShellServices with function objects that do none of the real work: most log a warning
 * naming the operation, and those with a result hand back one meaning that nothing was done or
 * found. Operations without a result mostly come from a factory that keeps the name in the
 * closure. Awaited ones go through small coroutines that await nothing themselves, so a caller
 * waiting for them can go on. Only the navigation check has logic of its own: it reads the shared
 * state to decide whether a warning is due, and lets the request through either way.
 */
#include "shell/core/services.h"

#include "shell/core/log_targets.h"
#include "shell/core/state.h"
#include "shell/core/url.h"

namespace tessmerel {
namespace {

// Takes the origin by value so that the coroutine frame owns its text, whatever happens to the
// caller's string. It answers without probing, so the caller's time limit plays no part.
runtime::Task<bool> log_unbuilt_health(std::string origin) {
  log_shell().warn("the health probe is not built yet ({})", origin);
  co_return false;
}

// Names NotConfigured explicitly because a default AppUpdateStatus holds UpToDate, which would
// claim that a check had been made.
runtime::Task<AppUpdateStatus> log_unbuilt_update_check() {
  log_shell().warn("the update check is not built yet");
  co_return AppUpdateStatus{AppUpdateStatus::NotConfigured{}};
}


// An empty optional means that the question failed, which differs from an answer listing no
// agents.
runtime::Task<std::optional<cli::DesktopAgents>> log_unbuilt_agents_query() {
  log_shell().warn("asking which agents run is not built yet");
  co_return std::nullopt;
}

runtime::Task<void> log_unbuilt_task(const char* name) {
  log_shell().warn("{} is not built yet", name);
  co_return;
}

// NoAnswer keeps this apart from NotSignedIn, which would say that the tool had answered and
// nobody is signed in.
runtime::Task<AccountRefreshResult> log_unbuilt_refresh() {
  log_shell().warn("the account refresh is not built yet");
  co_return AccountRefreshResult::NoAnswer;
}

// Args lists only the parameters after StatePtr: unbuilt("the boot") gives a function of the state
// alone, and unbuilt<AgentsHold, cli::DesktopAgents>(...) one of three parameters. The arguments
// are ignored. The closure keeps the bare pointer, so the name must outlive the stored function,
// as a literal does.
template <class... Args>
std::function<void(StatePtr, Args...)> unbuilt(const char* name) {
  return [name](StatePtr, Args...) { log_shell().warn("{} is not built yet", name); };
}

// The name is a string literal, so the coroutine may keep the pointer.
std::function<runtime::Task<void>(StatePtr)> unbuilt_task(const char* name) {
  // The lambda is not itself a coroutine: it passes the pointer on as an argument, which is copied
  // into the coroutine's frame. The task therefore does not depend on the function object that
  // started it; a coroutine lambda would read its capture from that object.
  return [name](StatePtr) { return log_unbuilt_task(name); };
}

}  // namespace

// Answers true on every path; the checks only sort out which navigations deserve a warning.
// Expected places, such as the shell's own pages and the known workbench origins, pass silently.
bool unbuilt_navigation_policy(const StatePtr& state, std::string_view label, const platform::NavigationRequest& request) {
  // The null test comes first because the state is dereferenced further down. Other windows and
  // subframes pass without being looked at.
  if (!state || label != "main" || !request.main_frame) return true;
  const auto url = parse_url(request.url);
  // The warning leaves the unreadable address out of the log.
  if (!url) {
    log_shell().warn("the navigation policy is not built yet; let main go to an address it cannot read");
    return true;
  }
  if (url->scheme == "about") return true;
  if (const auto shell = parse_url(platform::kShellOrigin); shell && is_same_origin(*url, *shell)) return true;
  {
    // The inner block ends the read access before the warning below is logged. The loop runs over
    // copies of the two optional origins, and one that is not set matches nothing.
    auto nav = state->nav_state.read();
    for (const auto& known : {nav->local_origin, nav->distant_origin})
      if (known && is_same_origin(*url, *known)) return true;
  }
  // Only the origin is logged, so the path and query of the address stay out of the log.
  log_shell().warn("the navigation policy is not built yet; let main go to {}", url->origin());
  return true;
}

// Leaves on_web_process_ended, known_places_changed and prepare_small_windows empty. Calling an
// empty std::function throws std::bad_function_call, so those members need a test before a call.
ShellServices unbuilt_services() {
  ShellServices s;
  s.on_navigation = [](StatePtr state, std::string_view label, const platform::NavigationRequest& request) {
    return unbuilt_navigation_policy(state, label, request);
  };
  // Drops the request after logging its origin, or "-" when the address cannot be parsed.
  s.on_new_window = [](StatePtr, std::string_view, const platform::NewWindowRequest& request) {
    log_shell().warn("opening links in new windows is not built yet: {}", parse_url(request.url) ? parse_url(request.url)->origin() : std::string("-"));
  };
  // Does nothing and logs nothing, but is set so that the hook can be called without a test.
  s.on_page_load = [](StatePtr, std::string_view, platform::PageLoadEvent, const std::string&) {};
  s.run_usage_tracking = unbuilt("usage tracking");
  s.run_boot_task = unbuilt("the boot");
  // Reports success although no menu is built, since an error here would fail the setup.
  s.build_app_menu = [](StatePtr) {
    log_shell().warn("the application menu is not built yet");
    return platform::ok();
  };
  // The boot waits for each replayed link, so this has to return a task that completes, not merely
  // log.
  s.dispatch_deep_link = [](StatePtr, DeepLink, LinkSource) { return log_unbuilt_task("following links"); };
  s.retry_boot = unbuilt("the boot");
  s.welcome_continue = unbuilt<bool>("continuing from the welcome page");
  s.update_app = unbuilt("updating the application");
  s.repair = unbuilt("the repair");
  s.restart_service = unbuilt("restarting the local service");
  s.open_folder = unbuilt("opening a folder");
  s.init_folder = unbuilt("initialising a folder");
  s.skip_open_folder = unbuilt("skipping the open-folder page");
  s.add_project = [](StatePtr, std::filesystem::path folder, bool) {
    log_shell().warn("adding a project folder is not built yet: {}", folder.string());
  };
  s.sign_in = unbuilt("signing in");
  s.cancel_sign_in = unbuilt("cancelling a sign-in");
  // Calls `done` before returning, on the caller's own stack, so the caller must be ready for the
  // answer during the call. The text marks a failure; null would report that the switch was
  // changed.
  s.set_telemetry = [](StatePtr, bool, std::function<void(std::optional<std::string>)> done) {
    log_shell().warn("the telemetry switch is not built yet");
    done(std::string("The telemetry switch is not available in this build."));
  };
  s.open_logs_folder = [](StatePtr) -> Result<bool, std::string> {
    return Err{std::string("Tessmerel doesn’t know where the logs are yet.")};
  };
  s.open_connection = [](StatePtr, std::string) { return log_unbuilt_task("opening a connection"); };
  s.reconnect_current = unbuilt("reconnecting");
  s.tell_page_connections = unbuilt("telling the page its connections");
  s.show_distant_workbench = unbuilt<std::optional<std::string>>("showing a distant workbench");
  s.open_connections_settings = unbuilt_task("opening the connections settings");
  s.current_connection_id = [](StatePtr) -> std::optional<std::string> {
    log_shell().warn("the current connection is not built yet");
    return std::nullopt;
  };
  s.handle_connection_link = [](StatePtr, ConnectionLink, LinkSource) {
    return log_unbuilt_task("following connection links");
  };
  s.check_updates = unbuilt<UpdateCheckMode>("the update check");
  s.run_update_check = [](StatePtr, UpdateCheckMode) { return log_unbuilt_update_check(); };
  // False tells the caller that no restart was asked for, so the loop does not end.
  s.install_update_and_restart = [](StatePtr) {
    log_shell().warn("installing an application update is not built yet");
    return false;
  };
  s.spawn_restart_to_update = unbuilt("restarting to update");
  s.hand_ui_preference_to_cli = unbuilt<std::string>("handing the open-with preference to the tool");
  s.auto_download_task = unbuilt("the automatic update download");
  s.notice_download_task = unbuilt("the download from the notice");
  s.notice_update_task = unbuilt("the update check from the notice");
  s.show_notice = unbuilt<Notice>("showing a notice");
  s.begin_hold = unbuilt<AgentsHold, cli::DesktopAgents>("the agents hold");
  // Wrapped in a lambda because unbuilt_task only makes tasks without a result.
  s.query_running_agents = [](StatePtr) { return log_unbuilt_agents_query(); };
  s.clear_notice = unbuilt("clearing the notice");
  s.show_pending_updated_notice = unbuilt("the held-back updated notice");
  s.dismiss_current_notice = unbuilt("dismissing the notice");
  s.fit_notice_height = unbuilt<double>("fitting the notice window");
  s.open_agents_window = unbuilt("the agents window");
  s.close_agents_window = unbuilt("closing the agents window");
  s.stop_one_agent = unbuilt<std::string>("stopping an agent");
  s.stop_all_agents = unbuilt("stopping all agents");
  s.show_agent_in_dock = unbuilt<std::string>("showing an agent in the workbench");
  s.show_update_notice = unbuilt("the update reminder");
  s.maybe_check_updates = unbuilt("the due update check");
  s.show_pending_notice = unbuilt("showing the waiting notice");
  s.place_notice_window = unbuilt("placing the notice window");
  s.notice_window_closed = unbuilt("the notice window's closing");
  s.check_sign_in_landed = [](StatePtr, bool) { return log_unbuilt_task("checking for a finished sign-in"); };
  s.check_local_service = unbuilt_task("the local service check");
  s.refresh_account = [](StatePtr, bool) { return log_unbuilt_refresh(); };
  s.run_service_watchdog = unbuilt("the service watchdog");
  s.run_update_schedule = unbuilt("the update schedule");
  s.run_inbox_alerts = unbuilt("the inbox alerts");
  s.spawn_command_menu_task = unbuilt("the tool-command menu item");
  s.refresh_connection_menu = unbuilt("the Connection menu");
  s.boot_agents_check_task = unbuilt<std::string, std::string>("the service version check");
  s.announce_app_updated = unbuilt("the updated notice");
  s.failed_launch_update_task = unbuilt("the update check after a failed start");
  s.show_updated_notice = unbuilt<std::string>("the tool updated notice");
  s.update_account_menu = unbuilt<std::vector<KnownSignIn>>("the account menu");
  s.switch_to_this_machine = unbuilt("leaving a distant workbench");
  // Unknown health reads as not healthy: the caller asks the tool to start (or attach to) the
  // service, which is safe either way.
  s.health_ok = [](StatePtr, std::string origin, std::chrono::milliseconds) { return log_unbuilt_health(std::move(origin)); };
  s.run_sign_in = [](StatePtr, std::optional<std::string>, std::optional<SignInIntent>, SignInVia) {
    return log_unbuilt_task("signing in");
  };
  s.run_sign_out = [](StatePtr, SignOutTarget, bool, SignOutVia) { return log_unbuilt_task("signing out"); };
  s.show_workbench = [](StatePtr, std::optional<SpaceSwitchVia>) { return log_unbuilt_task("returning to the workbench"); };
  s.find_main_workbench = [](StatePtr) -> std::optional<OriginClass> {
    log_shell().warn("finding the workbench in main is not built yet");
    return std::nullopt;
  };
  // Answers false for every request, unlike on_navigation, which answers true.
  s.on_settings_link = [](StatePtr, const platform::NavigationRequest&) {
    log_shell().warn("the settings window's link policy is not built yet");
    return false;
  };
  s.notify_signed_out = unbuilt<std::string, std::optional<std::string>>("the signed-out notice");
  // The returned value is the failure itself: an empty optional would tell the quit path that the
  // build had been installed.
  s.install_app_update = [](StatePtr, DownloadedUpdate) -> std::optional<UpdateInstallError> {
    log_shell().warn("installing an application update is not built yet");
    return UpdateInstallError{"the updater is not built yet", cli::ErrorCategory::Unknown};
  };
  return s;
}

}  // namespace tessmerel
