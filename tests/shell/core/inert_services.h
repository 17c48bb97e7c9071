// Operations that do nothing, for tests (and benchmarks) that install only the services they
// look at: every operation of ShellServices is set, so a path the test does not care about runs
// quietly instead of calling an empty function. Answers are the quiet ones: tasks end at once,
// questions get no answer (no connection, no workbench, no agents, no account answer), the
// health probe says not healthy, the navigation hook lets `main` go, the settings window's link
// hook keeps its page, the telemetry switch and the logs folder answer success, and there is
// no updater (run_update_check answers NotConfigured; nothing is installed).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/pfr.hpp>

#include "shell/core/services.h"

namespace tessmerel::testing {

namespace inert_detail {
inline runtime::Task<void> done() { co_return; }
inline runtime::Task<bool> not_healthy() { co_return false; }
inline runtime::Task<AppUpdateStatus> not_configured() { co_return AppUpdateStatus{AppUpdateStatus::NotConfigured{}}; }
inline runtime::Task<std::optional<cli::DesktopAgents>> no_agents_answer() { co_return std::nullopt; }
inline runtime::Task<AccountRefreshResult> no_account_answer() { co_return AccountRefreshResult::NoAnswer; }

template <class... Args>
std::function<void(StatePtr, Args...)> nothing() {
  return [](StatePtr, Args...) {};
}
}  // namespace inert_detail

inline ShellServices inert_services() {
  using namespace inert_detail;
  ShellServices s;
  s.run_usage_tracking = nothing();
  s.run_boot_task = nothing();
  s.on_navigation = [](StatePtr, std::string_view, const platform::NavigationRequest&) { return true; };
  s.on_new_window = [](StatePtr, std::string_view, const platform::NewWindowRequest&) {};
  s.on_page_load = [](StatePtr, std::string_view, platform::PageLoadEvent, const std::string&) {};
  s.on_web_process_ended = [](StatePtr, std::string_view) {};
  s.known_places_changed = [](platform::App&, const NavState&) {};
  s.build_app_menu = [](StatePtr) { return platform::ok(); };
  s.dispatch_deep_link = [](StatePtr, DeepLink, LinkSource) { return done(); };

  s.retry_boot = nothing();
  s.welcome_continue = nothing<bool>();
  s.update_app = nothing();
  s.repair = nothing();
  s.restart_service = nothing();
  s.open_folder = nothing();
  s.init_folder = nothing();
  s.skip_open_folder = nothing();
  s.add_project = nothing<std::filesystem::path, bool>();
  s.sign_in = nothing();
  s.cancel_sign_in = nothing();
  s.set_telemetry = [](StatePtr, bool, std::function<void(std::optional<std::string>)> answer) {
    answer(std::nullopt);
  };
  s.open_logs_folder = [](StatePtr) -> Result<bool, std::string> { return true; };

  s.open_connection = [](StatePtr, std::string) { return done(); };
  s.reconnect_current = nothing();
  s.tell_page_connections = nothing();
  s.show_distant_workbench = nothing<std::optional<std::string>>();
  s.open_connections_settings = [](StatePtr) { return done(); };
  s.current_connection_id = [](StatePtr) -> std::optional<std::string> { return std::nullopt; };
  s.handle_connection_link = [](StatePtr, ConnectionLink, LinkSource) { return done(); };

  s.check_updates = nothing<UpdateCheckMode>();
  s.run_update_check = [](StatePtr, UpdateCheckMode) { return not_configured(); };
  s.install_update_and_restart = [](StatePtr) { return false; };
  s.spawn_restart_to_update = nothing();
  s.hand_ui_preference_to_cli = nothing<std::string>();
  s.auto_download_task = nothing();
  s.notice_download_task = nothing();
  s.notice_update_task = nothing();

  s.show_notice = nothing<Notice>();
  s.clear_notice = nothing();
  s.show_pending_updated_notice = nothing();
  s.dismiss_current_notice = nothing();
  s.fit_notice_height = nothing<double>();

  s.begin_hold = nothing<AgentsHold, cli::DesktopAgents>();
  s.query_running_agents = [](StatePtr) { return no_agents_answer(); };
  s.open_agents_window = nothing();
  s.close_agents_window = nothing();
  s.stop_one_agent = nothing<std::string>();
  s.stop_all_agents = nothing();
  s.show_agent_in_dock = nothing<std::string>();

  s.show_update_notice = nothing();
  s.maybe_check_updates = nothing();
  s.show_pending_notice = nothing();
  s.place_notice_window = nothing();
  s.notice_window_closed = nothing();
  s.check_sign_in_landed = [](StatePtr, bool) { return done(); };
  s.check_local_service = [](StatePtr) { return done(); };
  s.refresh_account = [](StatePtr, bool) { return no_account_answer(); };

  s.run_service_watchdog = nothing();
  s.run_update_schedule = nothing();
  s.run_inbox_alerts = nothing();
  s.spawn_command_menu_task = nothing();
  s.refresh_connection_menu = nothing();
  s.prepare_small_windows = nothing();
  s.boot_agents_check_task = nothing<std::string, std::string>();
  s.announce_app_updated = nothing();
  s.failed_launch_update_task = nothing();
  s.show_updated_notice = nothing<std::string>();
  s.update_account_menu = nothing<std::vector<KnownSignIn>>();
  s.switch_to_this_machine = nothing();
  s.health_ok = [](StatePtr, std::string, std::chrono::milliseconds) { return not_healthy(); };

  s.run_sign_in = [](StatePtr, std::optional<std::string>, std::optional<SignInIntent>, SignInVia) { return done(); };
  s.run_sign_out = [](StatePtr, SignOutTarget, bool, SignOutVia) { return done(); };

  s.show_workbench = [](StatePtr, std::optional<SpaceSwitchVia>) { return done(); };
  s.find_main_workbench = [](StatePtr) -> std::optional<OriginClass> { return std::nullopt; };
  s.on_settings_link = [](StatePtr, const platform::NavigationRequest&) { return false; };
  s.notify_signed_out = nothing<std::string, std::optional<std::string>>();

  s.install_app_update = [](StatePtr, DownloadedUpdate) -> std::optional<UpdateInstallError> { return std::nullopt; };
  return s;
}

// The positions (0 first, in declaration order) of the operations left empty. Every field of
// ShellServices is an operation: the assertion fails when a field of another kind is added, or
// when the fields are not all seen.
inline std::vector<std::size_t> empty_operations(const ShellServices& services) {
  static_assert(sizeof(ShellServices) == boost::pfr::tuple_size_v<ShellServices> * sizeof(std::function<void()>),
                "every field of ShellServices is an operation (a std::function)");
  std::vector<std::size_t> empty;
  boost::pfr::for_each_field(services, [&](const auto& operation, std::size_t i) {
    if (!operation) empty.push_back(i);
  });
  return empty;
}

}  // namespace tessmerel::testing
