// ShellState: the one shared record of the running application. The setup hook creates it
// once; every hook, command and task reaches the application's mutable facts through it,
// holding a counted reference.
//
// Locks: "shell state" over ShellCore, "nav" over NavState, "settings" over Settings, "cli"
// over the tool handle and "path env" over the children's search path. At most two are held at
// once, and then "shell state" is always taken first. No lock is held across a co_await: code
// that waits copies what it needs, releases, and takes the lock again afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/records/agents.h"
#include "cli/records/hello.h"
#include "cli/runner.h"
#include "json/result.h"
#include "platform/services/log_limit.h"
#include "runtime/clock.h"
#include "runtime/watch.h"
#include "runtime/wake.h"
#include "settings/settings.h"
#include "shell/core/guarded.h"
#include "shell/core/nav_cell.h"
#include "shell/core/nav_state.h"
#include "shell/core/page_view.h"
#include "shell/core/pending_pushes.h"
#include "shell/core/services.h"
#include "shell/core/shell_types.h"
#include "shell/core/usage.h"

namespace tessmerel {

namespace platform {
class App;
}

using WallTime = std::chrono::system_clock::time_point;

// Every handle of the application menu that is changed later: menu items are addressed by id.
struct MenuHandles {
  std::string first_submenu;
  std::string cli_command_item;
  std::string restart_to_update_item;
  std::atomic<bool> restart_to_update_inserted{false};  // the item goes in once per run
  std::string connection_submenu;
  Guarded<std::vector<std::string>> account_items{"account menu"};
  Guarded<std::vector<std::string>> connection_items{"connection menu"};
};

// The common mutable state, behind the "shell state" mutex.
struct ShellCore {
  // Notice.
  std::optional<Notice> current_notice;
  std::uint64_t notice_generation = 0;
  bool notice_shown = false;
  // One-line texts already posted as system notifications in this run; never shrinks.
  std::set<std::string> posted_notice_texts;
  // The update notice the user dismissed: the version its status carried (if any) and its stage.
  std::optional<std::pair<std::optional<std::string>, NoticeStage>> dismissed_update_notice;
  // An "updated" notice held back until the notice on show goes.
  std::optional<std::string> pending_updated_version;
  // Height of the notice window once known (measured, or the estimate it grew to).
  std::optional<double> notice_height;

  // Updates.
  AppUpdateStatus update_status;
  std::optional<ReleaseUpdate> found_update;
  bool found_update_canary = false;  // found_update came from the canary feed
  std::optional<DownloadedUpdate> downloaded_update;
  std::optional<std::string> notes_url;
  std::optional<WallTime> last_update_check;
  bool startup_done = false;
  bool update_reminder_shown = false;
  bool update_check_running = false;
  bool update_check_permit_taken = false;  // one update check at a time; never waited for
  bool user_update_check = false;          // a user asked during the running check
  std::optional<bool> cli_channel_canary;  // the tool's last answer named "beta" or "canary"

  // Agents hold and the agents window.
  std::optional<AgentsHold> agents_hold;
  std::optional<AgentsHold> agents_window_hold;  // the hold the agents window shows
  std::vector<cli::RunningAgent> running_agents;
  std::uint32_t agent_terminals = 0;
  std::map<std::string, AgentRowState> stopping_agents;  // only Stopping and Failed are kept
  std::vector<std::string> stop_failed_ids;
  std::optional<std::string> agents_error;
  std::optional<SteadyTime> stop_requested_at;
  bool agents_reviewed = false;
  bool stopping_all = false;
  bool confirming_stop_all = false;
  // The agents whose own stop (from their row) runs now; true once a further stop asked for one
  // of them meanwhile was logged. Kept apart from the window's state: the stop runs on whether
  // the window closes or not.
  std::map<std::string, bool> agent_stops_running;
  std::optional<SteadyTime> catch_up_requested_at;
  std::uint32_t catch_up_attempts = 0;
  bool hold_loop_running = false;
  std::optional<std::string> previous_app_version;

  // Sign-in.
  std::vector<KnownSignIn> sign_ins;
  std::optional<PendingSignIn> pending_sign_in;
  SignInRequest last_sign_in_request;
  std::uint64_t sign_in_attempts = 0;
  std::optional<SteadyTime> last_sign_in_check;  // the last landing check of a pending sign-in
  std::optional<SteadyTime> last_account_refresh;
  // Refreshes of the sign-ins are numbered as they begin; `sign_ins` remembers the number of
  // the one that wrote it, so an answer of an older refresh never replaces a newer list.
  std::uint64_t account_refresh_serial = 0;
  std::uint64_t sign_ins_serial = 0;
  std::optional<std::string> hosted_org;

  // Tool and local service.
  std::optional<cli::DesktopHello> hello;
  std::optional<std::string> local_service;
  std::optional<std::string> service_version;
  std::uint32_t health_misses = 0;
  std::optional<SteadyTime> last_focus_check;

  // Main window.
  PageView main_page = BlankView{};
  MainSpace main_space = MainSpace::ShellPage;
  std::optional<std::string> pending_local_url;
  std::optional<std::string> local_path;
  std::optional<std::string> hosted_path;
  std::optional<std::string> distant_path;
  bool agent_dock_pending = false;
  double zoom = 1.0;

  // Boot.
  ShellPhase phase = ShellPhase::NotStarted;
  bool startup_tasks_started = false;
  std::vector<QueuedLink> queued_links;
  bool install_step_recorded = false;
  std::optional<SteadyTime> welcome_shown_at;
  std::optional<SteadyTime> boot_ready_at;

  // Connections.
  std::shared_ptr<RemoteSession> remote;
  std::optional<std::string> connecting_id;
  bool connecting = false;
  std::uint64_t connection_generation = 0;
  std::uint32_t reconnect_attempts = 0;
  std::map<std::string, CheckStatus> connection_states;
  std::map<std::string, std::uint64_t> connection_checks;
  std::uint64_t connection_check_serial = 0;
  // The port a connect or a reconnect of the current generation holds until ssh takes it;
  // a newer generation closes it at once, so the next connect can bind the same port.
  std::shared_ptr<HeldPort> held_port;
  std::uint64_t held_port_generation = 0;

  // Folder.
  std::optional<std::filesystem::path> pending_folder;
};

struct ShellStateInit {
  Settings settings;                        // with lastAppVersion already set to this version
  std::optional<std::string> previous_app_version;
  std::filesystem::path settings_path;
  std::shared_ptr<UsageRecorder> usage;
  // Every operation, installed by the application's wiring before the state is made; tests
  // install the ones they look at over operations that do nothing.
  ShellServices services;
};

struct ShellState {
  ShellState(platform::App& app, ShellStateInit init);

  platform::App& app;
  Guarded<ShellCore> core{"shell state"};
  // A write that changes the known places tells `services.known_places_changed`.
  NavCell nav_state;
  SettingsCell current_settings;  // the "settings" lock; knows the path of settings.json
  std::filesystem::path settings_path;
  SharedGuarded<std::optional<cli::CliHandle>> cli_handle{"cli"};
  SharedGuarded<std::optional<std::string>> path_env_value{"path env"};
  std::shared_ptr<UsageRecorder> usage;
  runtime::WatchSender<std::uint64_t> generation_tx;
  // How many "daemon start" runs are going on (sent under the shell state's lock): the quit
  // lets a running start end before it stops the service.
  runtime::WatchSender<std::uint32_t> service_starts{0u};
  // How many reconnects hand a connection's port to an attempt and wait for it (sent under the
  // shell state's lock): the port is outside the shell state then, or already ssh's, so an open
  // by the user waits for them to end before it binds one.
  runtime::WatchSender<std::uint32_t> port_handovers{0u};
  runtime::WakeSignal agents_wake;
  std::atomic<bool> quitting{false};
  // Page commands whose task runs once at a time (spawn_one_at_a_time): set while it runs.
  std::atomic<bool> repair_running{false};
  std::atomic<bool> init_folder_running{false};
  std::atomic<bool> update_app_running{false};
  ShellServices services;
  // The clock of the shell's waits and timers (supervisor, watchdog, notices, agents hold, inbox
  // alerts); null: the real clock.
  runtime::Clock* clock = nullptr;
  // What pages ask for in `main` and are refused (new windows, redirects, browser opens past the
  // bound) is logged one line a second at most per kind, so a page that asks in a loop cannot
  // wipe the log; paced by `clock` (each admission passes its time).
  log::RateLimit nav_refusals_log;
  PendingPushes pending_pushes;  // page deliveries waiting for the main thread
  DeliveryHolds delivery_holds;  // page deliveries the windows are running (main thread only)

  // The application menu's handles; set once by the setup hook (a second set is ignored).
  void set_menu_handles(std::shared_ptr<MenuHandles> handles);
  std::shared_ptr<MenuHandles> menu_handles() const;

 private:
  mutable std::mutex menu_mutex_;
  std::shared_ptr<MenuHandles> menu_handles_;
};

inline auto lock_shell_state(ShellState& state) { return state.core.lock(); }

// The clock the shell's waits and timers follow: the state's (a manual clock in tests), else the
// real one.
inline runtime::Clock& state_clock(const ShellState& state) {
  return state.clock ? *state.clock : runtime::real_clock();
}

// The tool handle, or "The tessmerel command-line tool is not ready yet." before the boot
// has questioned the tool.
Result<cli::CliHandle, std::string> get_cli_handle(const ShellState& state);
std::optional<std::string> get_path_env(const ShellState& state);
// The class of the workbench page in `main`, 255 when no page key is kept.
std::uint8_t get_loaded_page_kind(const ShellState& state);

Settings snapshot_settings(const ShellState& state);
// Applies the change under the "settings" lock, then saves the newest record in the calling
// thread; a failed save is logged ("could not save {}: {}") and the change stays in force.
// The write flushes the file to disk, which can take long (a disk that stopped answering):
// the main thread and the runtime's workers use the forms below, which save on the blocking
// pool; this one is for setting up and for tests.
std::error_code edit_settings(ShellState& state, const std::function<void(Settings&)>& change);
// Hands the save of the newest record to the blocking pool at once (the exit waits for it a
// while); the task tells the save's outcome, a failure having been logged at `level`.
runtime::Task<std::error_code> save_settings_on_pool(
    std::shared_ptr<ShellState> state, SettingsCell::FailureLevel level = SettingsCell::FailureLevel::error);
// For tasks: applies the change when awaited, then waits for its save, holding no worker.
runtime::Task<std::error_code> edit_settings_async(std::shared_ptr<ShellState> state,
                                                   std::function<void(Settings&)> change);
// For the main thread and code that does not wait: applies the change now and returns at once;
// the save runs on the blocking pool, saves handed over in turn leaving the newest record.
void edit_settings_in_background(const std::shared_ptr<ShellState>& state,
                                 const std::function<void(Settings&)>& change);

}  // namespace tessmerel
