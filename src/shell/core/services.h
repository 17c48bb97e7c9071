// The operations that the commands, hooks and tasks of the shell start but that live with the
// services owning them (the boot, sign-in, folders, updates, notices, agents, connections).
// Each is a plain function object held by ShellState so that the dispatcher and the hooks do
// not depend on every service, and tests can watch what was started. The application installs
// every one of them before the state exists (app/services.h); a default ShellServices holds
// only empty operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/error.h"
#include "cli/records/agents.h"
#include "json/result.h"
#include "platform/platform.h"
#include "runtime/task.h"
#include "shell/core/nav_state.h"
#include "shell/core/shell_types.h"
#include "shell/core/deep_link.h"
#include "shell/core/nav_state.h"
#include "shell/core/usage.h"

namespace tessmerel {

struct ShellState;
using StatePtr = std::shared_ptr<ShellState>;

// Why installing a downloaded build failed: the updater's text and its usage category.
struct UpdateInstallError {
  std::string message;
  cli::ErrorCategory code = cli::ErrorCategory::Unknown;
};

// Modes of an update round.
enum class UpdateCheckMode { Background, UserCheck, DownloadRequested };

struct ShellServices {
  // The two tasks the setup hook starts: usage tracking, then the boot.
  std::function<void(StatePtr)> run_usage_tracking;
  std::function<void(StatePtr)> run_boot_task;
  // The hooks of `main`'s web view (main thread): where it may navigate, what a request for a
  // new window does, and its page loads.
  std::function<bool(StatePtr, std::string_view label, const platform::NavigationRequest&)> on_navigation;
  std::function<void(StatePtr, std::string_view label, const platform::NewWindowRequest&)> on_new_window;
  std::function<void(StatePtr, std::string_view label, platform::PageLoadEvent, const std::string& url)> on_page_load;
  // `main`'s web process ended: its page is gone (main thread).
  std::function<void(StatePtr, std::string_view label)> on_web_process_ended;
  // The known places or the sign-in changed (`nav`: a copy of the state after the change, no
  // lock held; called by the "nav" lock's writing access, see NavCell): `main`'s link guard
  // learns which origins it may leave to the engine. Any thread; the calls come in the order of
  // the changes.
  std::function<void(platform::App&, const NavState& nav)> known_places_changed;
  // Builds the application menu and its Connection submenu (the setup hook shows it in `main`);
  // an error fails the setup.
  std::function<platform::Status(StatePtr)> build_app_menu;
  // Follows one parsed link from its source (the link dispatcher): gates, the boot queue while
  // the shell is not ready, then the link's action. The boot waits for each replayed link.
  std::function<runtime::Task<void>(StatePtr, DeepLink link, LinkSource source)> dispatch_deep_link;

  // Start-up and command tasks (each starts its own task and returns at once).
  std::function<void(StatePtr)> retry_boot;
  std::function<void(StatePtr, bool add_to_path)> welcome_continue;
  std::function<void(StatePtr)> update_app;
  std::function<void(StatePtr)> repair;
  std::function<void(StatePtr)> restart_service;
  std::function<void(StatePtr)> open_folder;
  std::function<void(StatePtr)> init_folder;
  std::function<void(StatePtr)> skip_open_folder;
  // Registers a folder with the tool and opens it in the workbench (after a successful init).
  std::function<void(StatePtr, std::filesystem::path folder, bool initialized)> add_project;
  std::function<void(StatePtr)> sign_in;
  std::function<void(StatePtr)> cancel_sign_in;
  // Answers through `done` once the tool has replied: null on success, else the error text.
  std::function<void(StatePtr, bool enabled, std::function<void(std::optional<std::string> error)> done)>
      set_telemetry;
  // Opens the tool's logs folder; an error text for the page on failure.
  std::function<Result<bool, std::string>(StatePtr)> open_logs_folder;

  // Connections. The landing waits for open_connection; the page command starts it.
  std::function<runtime::Task<void>(StatePtr, std::string id)> open_connection;
  // Starts a task that opens the connection being opened or opened last, else This machine.
  std::function<void(StatePtr)> reconnect_current;
  // Sends "tessmerel:connections" into `main` when it shows a workbench page.
  std::function<void(StatePtr)> tell_page_connections;
  // Loads the open distant workbench in `main` at the path (else at "/").
  std::function<void(StatePtr, std::optional<std::string> path)> show_distant_workbench;
  // Opens the local workbench's connections settings page (Ready phase only).
  std::function<runtime::Task<void>(StatePtr)> open_connections_settings;
  // The id of the open distant workbench, else of the one being opened, else none.
  std::function<std::optional<std::string>(StatePtr)> current_connection_id;
  // Carries out a connection link from a page of `main`; awaited by the link dispatcher.
  std::function<runtime::Task<void>(StatePtr, ConnectionLink, LinkSource)> handle_connection_link;

  // Updates.
  std::function<void(StatePtr, UpdateCheckMode)> check_updates;
  // The same round awaited by its caller (one round at a time), answering the resulting status.
  std::function<runtime::Task<AppUpdateStatus>(StatePtr, UpdateCheckMode)> run_update_check;
  // Installs the downloaded build and restarts; returns only when there was nothing to install
  // or the install failed (logged and recorded by the updater).
  // Answers true when the build was installed and a restart asked (the loop then ends).
  std::function<bool(StatePtr)> install_update_and_restart;
  std::function<void(StatePtr)> spawn_restart_to_update;
  std::function<void(StatePtr, std::string ui_open)> hand_ui_preference_to_cli;
  std::function<void(StatePtr)> auto_download_task;
  // The notice's "Download" (or "Try again" of a failed download) and "Try again" of a failed check.
  std::function<void(StatePtr)> notice_download_task;
  std::function<void(StatePtr)> notice_update_task;

  // Notices. show_notice takes the notice (from the main thread or a task) and returns at once.
  std::function<void(StatePtr, Notice)> show_notice;
  std::function<void(StatePtr)> clear_notice;
  std::function<void(StatePtr)> show_pending_updated_notice;
  std::function<void(StatePtr)> dismiss_current_notice;
  std::function<void(StatePtr, double height)> fit_notice_height;

  // Agents. begin_hold starts or renews a hold with the answer that showed the running agents;
  // query_running_agents asks the tool which agents run (none when the question failed).
  std::function<void(StatePtr, AgentsHold, cli::DesktopAgents)> begin_hold;
  std::function<runtime::Task<std::optional<cli::DesktopAgents>>(StatePtr)> query_running_agents;
  std::function<void(StatePtr)> open_agents_window;
  std::function<void(StatePtr)> close_agents_window;
  std::function<void(StatePtr, std::string id)> stop_one_agent;
  // The page's stop-all: the first call asks for confirmation, the second starts the stop.
  std::function<void(StatePtr)> stop_all_agents;
  std::function<void(StatePtr, std::string id)> show_agent_in_dock;

  // Focus of `main` (the window-event hook): update reminder and due check, the waiting
  // notice, the sign-in that may have finished in the browser, the local service's health and
  // the account list. The awaitable ones run inside a task the hook starts.
  std::function<void(StatePtr)> show_update_notice;
  std::function<void(StatePtr)> maybe_check_updates;
  std::function<void(StatePtr)> show_pending_notice;
  std::function<void(StatePtr)> place_notice_window;
  // The notice window went away without being asked (the window manager closed it).
  std::function<void(StatePtr)> notice_window_closed;
  // `throttled`: at most one check every two seconds (the focus hook); a link that says the
  // sign-in is done asks without it.
  std::function<runtime::Task<void>(StatePtr, bool throttled)> check_sign_in_landed;
  std::function<runtime::Task<void>(StatePtr)> check_local_service;
  // `force`: ask the tool even when the account was refreshed a moment ago.
  std::function<runtime::Task<AccountRefreshResult>(StatePtr, bool force)> refresh_account;

  // Started by the boot once per process when it first ends Ready, in this order: the local
  // service's watchdog, the update schedule, the inbox alerts, the tool-command menu item and a
  // rebuild of the Connection menu.
  std::function<void(StatePtr)> run_service_watchdog;
  std::function<void(StatePtr)> run_update_schedule;
  std::function<void(StatePtr)> run_inbox_alerts;
  std::function<void(StatePtr)> spawn_command_menu_task;
  std::function<void(StatePtr)> refresh_connection_menu;
  // A few seconds after that (on the main thread), once the landing is done with: the small
  // windows of our own pages (notice, settings) made ahead, so that they open at once.
  std::function<void(StatePtr)> prepare_small_windows;
  // After a Ready boot: the running service is older than the tool (service, tool versions),
  // or else the "updated" notice of this version.
  std::function<void(StatePtr, std::string service_version, std::string cli_version)> boot_agents_check_task;
  std::function<void(StatePtr)> announce_app_updated;
  // After a failed boot: the application update check that the failed pages offer.
  std::function<void(StatePtr)> failed_launch_update_task;
  // The tool's version rose while the application ran.
  std::function<void(StatePtr, std::string version)> show_updated_notice;
  // The account menu from the sign-ins of a hello answer.
  std::function<void(StatePtr, std::vector<KnownSignIn>)> update_account_menu;
  // Leaves a distant workbench, if one is open, before This machine is shown.
  std::function<void(StatePtr)> switch_to_this_machine;
  // Whether the service at the origin answers its health probe within the limit.
  std::function<runtime::Task<bool>(StatePtr, std::string origin, std::chrono::milliseconds limit)> health_ok;

  // Sign-in and sign-out, awaited by the link dispatcher and the menu tasks.
  std::function<runtime::Task<void>(StatePtr, std::optional<std::string> organization,
                                    std::optional<SignInIntent> screen, SignInVia via)>
      run_sign_in;
  std::function<runtime::Task<void>(StatePtr, SignOutTarget target, bool use_current, SignOutVia via)>
      run_sign_out;

  // Navigation: back to the current workbench (a space switch is recorded when `via` is
  // given); whether `main` shows a workbench and which; the settings window's navigation
  // hook; the report of a sign-out that the account refresh noticed.
  std::function<runtime::Task<void>(StatePtr, std::optional<SpaceSwitchVia> via)> show_workbench;
  std::function<std::optional<OriginClass>(StatePtr)> find_main_workbench;
  std::function<bool(StatePtr, const platform::NavigationRequest&)> on_settings_link;
  std::function<void(StatePtr, std::string title, std::optional<std::string> organization)> notify_signed_out;

  // Quit: replaces the application's file with the downloaded build (no restart); the failure,
  // if any.
  std::function<std::optional<UpdateInstallError>(StatePtr, DownloadedUpdate)> install_app_update;
};

}  // namespace tessmerel
